/*
 * Gives the HTTP server one ByteStream interface over two kinds of connection. DescriptorStream
 * drives a raw socket descriptor itself with non-blocking recv and send, two socket notifiers and
 * a linger timer. SocketStream wraps a QTcpSocket or QSslSocket and forwards its signals. Both
 * record the peer address and port and the local port at construction, and both announce the end
 * of a connection through a queued closed signal. A graceful close goes through closeAfterWriting:
 * DescriptorStream sends what is pending, shuts down its write side, then waits for the peer's end
 * or the linger timer before it closes. abort closes at once.
 */
#include "server/http/ConnectionStreams.h"

#include <QHostAddress>
#include <QSslSocket>
#include <QTcpSocket>
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orvo
{

namespace
{

// Enough per wake-up to take a large body quickly without starving the other connections.
constexpr qsizetype readBurst = 1024 * 1024;

// Returns the port in host byte order for IPv4 and IPv6 addresses, and 0 for any other family.
quint16 portOf(const sockaddr_storage& address)
{
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return 0;
}

} // namespace

// The stream takes over the descriptor. It is made non-blocking so that recv and send report
// EAGAIN instead of stalling the event loop, and close-on-exec so that started processes don't
// inherit it.
DescriptorStream::DescriptorStream(qintptr descriptor, QObject* parent)
    : ByteStream(parent)
    , fd_(int(descriptor))
{
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    ::fcntl(fd_, F_SETFD, FD_CLOEXEC);

    sockaddr_storage address {};
    socklen_t length = sizeof address;
    // If either lookup fails, the address and ports keep their default values.
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        QHostAddress host(reinterpret_cast<const sockaddr*>(&address));
        peerAddress_ = host.toString();
        peerPort_ = portOf(address);
    }
    // The length is reset because getpeername may have shortened it.
    length = sizeof address;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        localPort_ = portOf(address);

    readNotifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
    connect(readNotifier_.get(), &QSocketNotifier::activated, this, &DescriptorStream::onReadable);
    writeNotifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Write);
    // The write notifier stays off until a send would block; a writable socket would otherwise
    // wake it on every pass.
    writeNotifier_->setEnabled(false);
    connect(writeNotifier_.get(), &QSocketNotifier::activated, this, &DescriptorStream::flush);
    linger_.setSingleShot(true);
    connect(&linger_, &QTimer::timeout, this, &DescriptorStream::finishClosing);
}

DescriptorStream::~DescriptorStream()
{
    closeDescriptor();
}

QByteArray DescriptorStream::read()
{
    // Hands over everything received since the last call and leaves the buffer empty.
    return std::exchange(received_, {});
}

void DescriptorStream::onReadable()
{
    bool gotData = false;
    qsizetype taken = 0;
    char buffer[65536];
    // At most readBurst bytes, which is 16 full 64 KiB reads, are taken per wake-up. The notifier
    // fires again for whatever is left.
    while (fd_ >= 0 && taken < readBurst) {
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n > 0) {
            taken += n;
            // While closing, what the peer still sends is drained and dropped.
            if (!closing_) {
                received_.append(buffer, n);
                gotData = true;
            }
            continue;
        }
        // recv returning 0 is the peer's orderly end. The read notifier is switched off because
        // the descriptor stays readable at end of file.
        if (n == 0) {
            peerEnded_ = true;
            readNotifier_->setEnabled(false);
            break;
        }
        if (errno == EINTR)
            continue;
        // Any error other than would-block closes the connection. abort has already closed the
        // descriptor, so the method returns without emitting.
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            abort();
            return;
        }
        break;
    }
    if (gotData)
        emit readyRead();
    // While closing, the connection finishes only once the write side is also shut down. Otherwise
    // the end is reported to the owner.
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
    pending_.append(bytes);
    flush();
}

void DescriptorStream::flush()
{
    bool progressed = false;
    while (fd_ >= 0 && !pending_.isEmpty()) {
        // MSG_NOSIGNAL keeps a send to a gone peer from raising SIGPIPE; the send fails instead
        // and leads to abort.
        const ssize_t n = ::send(fd_, pending_.constData(), size_t(pending_.size()), MSG_NOSIGNAL);
        if (n > 0) {
            pending_.remove(0, n);
            progressed = true;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // The kernel buffer is full, so the write notifier calls flush again once the socket is
        // writable.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            writeNotifier_->setEnabled(true);
            if (progressed)
                emit bytesWritten();
            return;
        }
        // Reached when send returns 0 or a hard error; the connection is closed.
        abort();
        return;
    }
    if (fd_ < 0)
        return;
    writeNotifier_->setEnabled(false);
    if (progressed)
        emit bytesWritten();
    // Once a closing stream has sent everything, it shuts down its write side. It closes at once
    // if the peer has already ended. Otherwise it waits up to lingerMilliseconds for onReadable to
    // see the peer's end.
    if (closing_ && !writeShutDown_ && pending_.isEmpty()) {
        ::shutdown(fd_, SHUT_WR);
        writeShutDown_ = true;
        if (peerEnded_)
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
    // Unread input is dropped because no further request will be served on this connection.
    received_.clear();
    flush();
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
    // closed is queued, so its receivers run on a later event-loop pass and not inside the call
    // that closed the stream.
    QMetaObject::invokeMethod(this, &DescriptorStream::closed, Qt::QueuedConnection);
}

void DescriptorStream::closeDescriptor()
{
    if (fd_ < 0)
        return;
    linger_.stop();
    // Notifiers go before their descriptor does.
    readNotifier_.reset();
    writeNotifier_.reset();
    ::close(fd_);
    fd_ = -1;
}

SocketStream::SocketStream(QTcpSocket* socket, QObject* parent)
    : ByteStream(parent)
    , socket_(socket)
{
    // The stream becomes the socket's QObject parent, so the socket is deleted along with it.
    socket->setParent(this);
    peerAddress_ = socket->peerAddress().toString();
    peerPort_ = socket->peerPort();
    localPort_ = socket->localPort();
    connect(socket, &QTcpSocket::readyRead, this, &ByteStream::readyRead);
    connect(socket, &QTcpSocket::bytesWritten, this, &ByteStream::bytesWritten);
    // For TLS sockets, encrypted-side progress is forwarded as bytesWritten as well.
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
    // Signals sent while the child socket is torn down no longer reach this stream's slots.
    if (socket_)
        socket_->disconnect(this);
}

QByteArray SocketStream::read()
{
    return socket_ ? socket_->readAll() : QByteArray();
}

void SocketStream::write(const QByteArray& bytes)
{
    // Writes are dropped unless the socket is connected.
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
    // abort may already have emitted disconnected; the closedSent_ guard keeps closed from being
    // queued twice.
    onDisconnected();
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
