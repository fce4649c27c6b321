#include "server/common/ConnectionStreams.h"

#include <QHostAddress>
#include <QSslSocket>
#include <QTcpSocket>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orvo
{

namespace
{

// Enough per wake-up to take a large body quickly without starving the other connections.
constexpr qsizetype readBurst = 1024 * 1024;

quint16 portOf(const sockaddr_storage& address)
{
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return 0;
}

} // namespace

void ByteStream::learnEndpoints(int descriptor)
{
    sockaddr_storage address {};
    socklen_t length = sizeof address;
    if (::getpeername(descriptor, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        QHostAddress host(reinterpret_cast<const sockaddr*>(&address));
        peerAddress_ = host.toString();
        peerPort_ = portOf(address);
    }
    length = sizeof address;
    if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        localPort_ = portOf(address);
}

DescriptorPoller::DescriptorPoller(QObject* parent)
    : QObject(parent)
    , epoll_(::epoll_create1(EPOLL_CLOEXEC))
{
    if (epoll_ < 0)
        qFatal("epoll_create1 failed: %s", std::strerror(errno));
    notifier_ = std::make_unique<QSocketNotifier>(epoll_, QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &DescriptorPoller::dispatch);
}

DescriptorPoller::~DescriptorPoller()
{
    notifier_.reset();
    ::close(epoll_);
}

void DescriptorPoller::watch(DescriptorStream& stream)
{
    const int fd = stream.fd_;
    const bool leaving = stream.watchesPeerLeaving();
    if (!stream.wantRead_ && !stream.wantWrite_ && !leaving) {
        forget(fd);
        return;
    }
    epoll_event event {};
    event.events
        = (stream.wantRead_ ? EPOLLIN : 0u) | (stream.wantWrite_ ? EPOLLOUT : 0u) | (leaving ? EPOLLRDHUP : 0u);
    event.data.fd = fd;
    const int operation = watched_.contains(fd) ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    if (::epoll_ctl(epoll_, operation, fd, &event) != 0) {
        qWarning("epoll_ctl failed for descriptor %d: %s", fd, std::strerror(errno));
        return;
    }
    watched_[fd] = &stream;
}

void DescriptorPoller::forget(int fd)
{
    if (watched_.erase(fd) > 0)
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
}

void DescriptorPoller::dispatch()
{
    epoll_event events[64];
    const int count = ::epoll_wait(epoll_, events, 64, 0);
    for (int i = 0; i < count; ++i) {
        const int fd = events[i].data.fd;
        const std::uint32_t what = events[i].events;
        // Earlier handlers may have closed this descriptor (and forgotten it) meanwhile; no
        // descriptor is opened during a dispatch, so a number still here is the same stream's.
        auto found = watched_.find(fd);
        if (found != watched_.end() && found->second->wantRead_ && (what & (EPOLLIN | EPOLLHUP | EPOLLERR)))
            found->second->onReadable();
        found = watched_.find(fd);
        if (found != watched_.end() && found->second->wantWrite_ && (what & (EPOLLOUT | EPOLLHUP | EPOLLERR)))
            found->second->flush();
        found = watched_.find(fd);
        if (found == watched_.end())
            continue;
        if (found->second->watchesPeerLeaving() && (what & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)))
            found->second->onPeerLeft();
        else if ((what & EPOLLRDHUP) && !found->second->wantRead_)
            watch(*found->second); // an interest the stream no longer has: reported again otherwise
    }
}

DescriptorStream::DescriptorStream(
    qintptr descriptor, DescriptorPoller& poller, std::shared_ptr<BulkTransfers> transfers, QObject* parent)
    : ByteStream(parent)
    , fd_(int(descriptor))
    , poller_(&poller)
    , transfers_(std::move(transfers))
{
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    ::fcntl(fd_, F_SETFD, FD_CLOEXEC);

    learnEndpoints(fd_);
    watch();
    linger_.setSingleShot(true);
    connect(&linger_, &QTimer::timeout, this, &DescriptorStream::finishClosing);
}

DescriptorStream::~DescriptorStream()
{
    closeDescriptor();
}

QByteArray DescriptorStream::read()
{
    return std::exchange(received_, {});
}

void DescriptorStream::onReadable()
{
    bool gotData = false;
    qsizetype taken = 0;
    char buffer[65536];
    while (fd_ >= 0 && taken < readBurst) {
        // A reader's own buffer takes the bytes where it has room; otherwise they are queued (or
        // drained and dropped while closing).
        auto* const reader = closing_ ? nullptr : inbox_;
        const std::span<char> room = reader ? reader->room(sizeof buffer) : std::span<char>();
        // The reader takes no more for now (a head to decide on first): the rest waits for it.
        if (reader && room.empty() && taken > 0)
            break;
        char* const into = room.empty() ? buffer : room.data();
        const std::size_t wanted = room.empty() ? sizeof buffer : room.size();
        const ssize_t n = ::recv(fd_, into, wanted, 0);
        if (reader && !room.empty())
            reader->received(n > 0 ? std::size_t(n) : 0);
        if (n > 0) {
            taken += n;
            if (!room.empty()) {
                gotData = true;
            } else if (!closing_) {
                received_.append(buffer, n);
                gotData = true;
            } else if ((drained_ += std::size_t(n)) > drainLimit_) {
                // Past what is worth reading to let the answer arrive: closed at once.
                finishClosing();
                return;
            }
            // A short read took all there was; what comes later is reported again.
            if (std::size_t(n) < wanted)
                break;
            continue;
        }
        if (n == 0) {
            peerEnded_ = true;
            wantRead_ = false;
            watch();
            break;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            abort();
            return;
        }
        break;
    }
    if (gotData)
        emit readyRead();
    if (peerEnded_ && fd_ >= 0) {
        if (closing_) {
            if (writeShutDown_)
                finishClosing();
        } else {
            emit endOfStream();
        }
    }
}

void DescriptorStream::write(const QByteArray& bytes)
{
    if (fd_ < 0)
        return;
    queue(std::string(bytes.constData(), std::size_t(bytes.size())));
    flush();
}

void DescriptorStream::writeParts(std::string head, std::string body)
{
    if (fd_ < 0 || closing_)
        return;
    queue(std::move(head));
    queue(std::move(body));
    flush();
}

void DescriptorStream::writeShared(const std::shared_ptr<const std::string>& bytes)
{
    if (fd_ < 0)
        return;
    queue(bytes);
    flush();
}

void DescriptorStream::queue(std::string bytes)
{
    if (!bytes.empty())
        queue(std::make_shared<const std::string>(std::move(bytes)));
}

void DescriptorStream::queue(std::shared_ptr<const std::string> bytes)
{
    if (!bytes || bytes->empty())
        return;
    pendingBytes_ += bytes->size();
    pending_.push_back(std::move(bytes));
}

void DescriptorStream::flush()
{
    // The transfer thread is sending: its end resumes here.
    if (transfer_ != 0)
        return;
    if (transfers_ && fd_ >= 0 && pendingBytes_ - sent_ >= BulkTransfers::threshold) {
        if (wantWrite_) {
            wantWrite_ = false;
            watch();
        }
        // Called on the transfer thread; handed to this one, where cancelBulk() in the destructor
        // keeps it from arriving after the stream is gone.
        const auto sent = [this](BulkTransfers::Id id, BulkTransfers::Outcome outcome) {
            QMetaObject::invokeMethod(
                this, [this, id, outcome] { bulkSent(id, int(outcome)); }, Qt::QueuedConnection);
        };
        const auto progress = [this](BulkTransfers::Id id) {
            QMetaObject::invokeMethod(
                this,
                [this, id] {
                    if (transfer_ == id)
                        emit bytesWritten();
                },
                Qt::QueuedConnection);
        };
        sending_ = std::exchange(pendingBytes_, 0) - sent_;
        transfer_ = transfers_->send(
            fd_, std::exchange(pending_, {}), std::exchange(sent_, 0), closing_ ? MSG_MORE : 0, sent, progress);
        return;
    }
    bool progressed = false;
    while (fd_ >= 0 && !pending_.empty()) {
        // The last bytes before the shutdown wait for it, so that the end of the stream travels
        // in their segment rather than in one of its own (one wake-up of the peer, not two); an
        // answer's head waits for its body likewise.
        const int flags = MSG_NOSIGNAL | (closing_ || pending_.size() > 1 ? MSG_MORE : 0);
        const std::string& front = *pending_.front();
        const ssize_t n = ::send(fd_, front.data() + sent_, front.size() - sent_, flags);
        if (n > 0) {
            sent_ += std::size_t(n);
            if (sent_ == front.size()) {
                pendingBytes_ -= front.size();
                pending_.pop_front();
                sent_ = 0;
            }
            progressed = true;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wantWrite_) {
                wantWrite_ = true;
                watch();
            }
            if (progressed)
                emit bytesWritten();
            return;
        }
        abort();
        return;
    }
    if (fd_ < 0)
        return;
    if (wantWrite_) {
        wantWrite_ = false;
        watch();
    }
    if (progressed)
        emit bytesWritten();
    if (closing_ && !writeShutDown_ && pending_.empty()) {
        ::shutdown(fd_, SHUT_WR);
        writeShutDown_ = true;
        if (peerEnded_ || (peerIsDone_ && nothingUnread()))
            finishClosing();
        else
            linger_.start(lingerMilliseconds);
    }
}

void DescriptorStream::closeAfterWriting()
{
    if (fd_ < 0 || closing_)
        return;
    closing_ = true;
    received_.clear();
    watch();
    flush();
}

void DescriptorStream::writeAndClose(const QByteArray& bytes, bool peerIsDone)
{
    if (fd_ < 0 || closing_)
        return;
    peerIsDone_ = peerIsDone;
    queue(std::string(bytes.constData(), std::size_t(bytes.size())));
    closeAfterWriting();
}

void DescriptorStream::writeAndClose(std::string head, std::string body, bool peerIsDone)
{
    if (fd_ < 0 || closing_)
        return;
    peerIsDone_ = peerIsDone;
    queue(std::move(head));
    queue(std::move(body));
    closeAfterWriting();
}

// Closing with unread bytes would reset the connection; with none, the close is an orderly end
// and what is still queued for the peer is sent all the same.
bool DescriptorStream::nothingUnread() const
{
    int unread = 0;
    return ::ioctl(fd_, FIONREAD, &unread) == 0 && unread == 0;
}

void DescriptorStream::abort()
{
    finishClosing();
}

void DescriptorStream::finishClosing()
{
    if (fd_ < 0)
        return;
    closeDescriptor();
    // At once: a queued signal would cost the event loop one more wake-up per connection, and
    // the connection above only marks itself closed and deletes itself later.
    emit closed();
}

void DescriptorStream::closeDescriptor()
{
    if (fd_ < 0)
        return;
    cancelBulk();
    linger_.stop();
    // Forgotten before the number can be another descriptor's.
    if (poller_)
        poller_->forget(fd_);
    ::close(fd_);
    fd_ = -1;
}

void DescriptorStream::watch()
{
    if (fd_ >= 0 && poller_)
        poller_->watch(*this);
}

bool DescriptorStream::receiveBulk(std::string& buffer, std::size_t size, BulkTransfers::Filter filter)
{
    if (!transfers_ || fd_ < 0 || closing_ || peerEnded_ || transfer_ != 0 || !received_.isEmpty()
        || size < buffer.size() + BulkTransfers::threshold)
        return false;
    // Not read here until the transfer thread hands the buffer back.
    wantRead_ = false;
    receivingBulk_ = true;
    watch();
    const auto received = [this](BulkTransfers::Id id, std::string filled, BulkTransfers::Outcome outcome) {
        QMetaObject::invokeMethod(
            this,
            [this, id, filled = std::move(filled), outcome]() mutable {
                bulkReceived(id, std::move(filled), int(outcome));
            },
            Qt::QueuedConnection);
    };
    transfer_ = transfers_->receive(fd_, std::move(buffer), size, received, std::move(filter));
    buffer.clear();
    return true;
}

void DescriptorStream::pauseReading(bool paused)
{
    if (readPaused_ == paused)
        return;
    readPaused_ = paused;
    if (fd_ < 0 || peerEnded_ || receivingBulk_ || wantRead_ == !paused)
        return;
    wantRead_ = !paused;
    watch();
}

void DescriptorStream::endWhenPeerLeavesWhilePaused()
{
    endsWhenPeerLeaves_ = true;
    watch();
}

bool DescriptorStream::watchesPeerLeaving() const
{
    // While reading, the end is read as any byte is; during a bulk receive the transfer thread
    // reads it.
    return endsWhenPeerLeaves_ && fd_ >= 0 && !wantRead_ && !peerEnded_ && !receivingBulk_ && !closing_;
}

void DescriptorStream::onPeerLeft()
{
    peerEnded_ = true;
    watch();
    emit endOfStream();
}

void DescriptorStream::setLowDelay()
{
    const int one = 1;
    if (fd_ >= 0)
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void DescriptorStream::bulkReceived(std::uint64_t id, std::string buffer, int outcome)
{
    if (id != transfer_ || fd_ < 0)
        return;
    transfer_ = 0;
    receivingBulk_ = false;
    const auto result = BulkTransfers::Outcome(outcome);
    if (result == BulkTransfers::Outcome::failed) {
        abort();
        return;
    }
    if (result == BulkTransfers::Outcome::ended) {
        peerEnded_ = true;
    } else {
        wantRead_ = !readPaused_;
        watch();
    }
    QPointer<DescriptorStream> self(this);
    if (inbox_)
        inbox_->receivedBulk(std::move(buffer));
    emit readyRead();
    if (!self || !peerEnded_ || fd_ < 0)
        return;
    // As when the end is read here.
    if (!closing_)
        emit endOfStream();
    else if (writeShutDown_)
        finishClosing();
}

void DescriptorStream::bulkSent(std::uint64_t id, int outcome)
{
    if (id != transfer_ || fd_ < 0)
        return;
    transfer_ = 0;
    sending_ = 0;
    if (BulkTransfers::Outcome(outcome) == BulkTransfers::Outcome::failed) {
        abort();
        return;
    }
    QPointer<DescriptorStream> self(this);
    emit bytesWritten();
    // The rest, if anything was queued behind it, and the close that waited.
    if (self)
        flush();
}

void DescriptorStream::cancelBulk()
{
    if (transfer_ == 0)
        return;
    transfers_->cancel(std::exchange(transfer_, 0));
    receivingBulk_ = false;
    sending_ = 0;
}

SocketStream::SocketStream(QTcpSocket* socket, QObject* parent)
    : ByteStream(parent)
    , socket_(socket)
{
    socket->setParent(this);
    peerAddress_ = socket->peerAddress().toString();
    peerPort_ = socket->peerPort();
    localPort_ = socket->localPort();
    connect(socket, &QTcpSocket::readyRead, this, &ByteStream::readyRead);
    connect(socket, &QTcpSocket::bytesWritten, this, &ByteStream::bytesWritten);
    if (auto* tls = qobject_cast<QSslSocket*>(socket))
        connect(tls, &QSslSocket::encryptedBytesWritten, this, &ByteStream::bytesWritten);
    connect(socket, &QTcpSocket::disconnected, this, &SocketStream::onDisconnected);
    connect(socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError) {
        // A failed handshake or a reset: nothing more can be read or sent.
        if (!socket_ || socket_->state() == QAbstractSocket::UnconnectedState)
            onDisconnected();
        else
            socket_->abort();
    });
}

SocketStream::~SocketStream()
{
    if (socket_)
        socket_->disconnect(this);
}

QByteArray SocketStream::read()
{
    return socket_ ? socket_->readAll() : QByteArray();
}

void SocketStream::write(const QByteArray& bytes)
{
    if (socket_ && socket_->state() == QAbstractSocket::ConnectedState)
        socket_->write(bytes);
}

void SocketStream::closeAfterWriting()
{
    if (socket_)
        socket_->disconnectFromHost();
}

void SocketStream::abort()
{
    if (socket_)
        socket_->abort();
    onDisconnected();
}

void SocketStream::setLowDelay()
{
    if (socket_)
        socket_->setSocketOption(QAbstractSocket::LowDelayOption, 1);
}

qint64 SocketStream::unsentBytes() const
{
    return socket_ ? socket_->bytesToWrite() : 0;
}

bool SocketStream::isTLS() const
{
    return qobject_cast<QSslSocket*>(socket_.data()) != nullptr;
}

void SocketStream::onDisconnected()
{
    if (closedSent_)
        return;
    closedSent_ = true;
    QMetaObject::invokeMethod(this, &SocketStream::closed, Qt::QueuedConnection);
}

} // namespace orvo

#include "moc_ConnectionStreams.cpp"
