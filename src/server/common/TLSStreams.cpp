#include "server/common/TLSStreams.h"

#include <QSslSocket>
#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <unistd.h>

namespace orvo
{

namespace
{

// Decrypted bytes the socket holds before it stops reading from the peer.
constexpr qint64 socketReadBuffer = 1024 * 1024;
// An answer is handed to the socket in pieces of this size, and the next only once what it holds
// fell below the window: its encrypted copy never holds the whole answer at once.
constexpr std::size_t writePiece = 256 * 1024;
constexpr qint64 writeWindow = 512 * 1024;

} // namespace

// What both sides of a connection touch: the bytes waiting for the main thread, and the way to it.
struct TLSShared {
    std::mutex mutex;
    // Null once the stream is gone: nothing is posted to it after.
    TLSStream* stream = nullptr;
    QByteArray inbox;
    // A readyRead() is on its way to the stream.
    bool readyPosted = false;
    // The main thread took a buffer for a large body: the TLS thread fills that, not the inbox.
    bool bulkPending = false;
    // The TLS thread stopped reading with the inbox full; a read() resumes it.
    bool stalled = false;
    std::atomic<qint64> unsent { 0 };
    std::atomic<bool> writtenPosted { false };

    // Runs `task` on the stream's thread, unless the stream is gone.
    template <typename Task> void toStream(Task task)
    {
        const std::lock_guard lock(mutex);
        postLocked(std::move(task));
    }
    template <typename Task> void postLocked(Task task)
    {
        if (stream) {
            QMetaObject::invokeMethod(
                stream, [stream = stream, task = std::move(task)]() mutable { task(*stream); }, Qt::QueuedConnection);
        }
    }
};

// The socket of one connection, on the TLS thread.
class TLSSocketWorker : public QObject
{
public:
    TLSSocketWorker(qintptr descriptor, std::shared_ptr<TLSShared> shared)
        : descriptor_(descriptor)
        , shared_(std::move(shared))
    {
    }

    ~TLSSocketWorker() override
    {
        // Never started (the thread ended first): the descriptor is still ours.
        if (!socket_ && descriptor_ >= 0)
            ::close(int(descriptor_));
    }

    void start(const QSslConfiguration& configuration)
    {
        socket_ = new QSslSocket(this);
        const qintptr descriptor = std::exchange(descriptor_, -1);
        if (!socket_->setSocketDescriptor(descriptor)) {
            ::close(int(descriptor));
            reportGone();
            return;
        }
        socket_->setReadBufferSize(socketReadBuffer);
        connect(socket_, &QSslSocket::readyRead, this, &TLSSocketWorker::pull);
        connect(socket_, &QSslSocket::encryptedBytesWritten, this, &TLSSocketWorker::onWritten);
        connect(socket_, &QSslSocket::disconnected, this, &TLSSocketWorker::reportGone);
        connect(socket_, &QSslSocket::errorOccurred, this, [this](QAbstractSocket::SocketError) {
            // A failed handshake or a reset: nothing more can be read or sent.
            if (socket_->state() != QAbstractSocket::UnconnectedState)
                socket_->abort();
            reportGone();
        });
        socket_->setSslConfiguration(configuration);
        socket_->startServerEncryption();
    }

    void pull()
    {
        if (!socket_)
            return;
        if (bulk_) {
            while (buffer_.size() < size_ && socket_->bytesAvailable() > 0) {
                const std::size_t at = buffer_.size();
                const auto wanted = std::min(std::size_t(socket_->bytesAvailable()), size_ - at);
                buffer_.resize(at + wanted);
                const qint64 got = socket_->read(buffer_.data() + at, qint64(wanted));
                buffer_.resize(at + std::size_t(std::max<qint64>(got, 0)));
                if (got <= 0)
                    break;
                if (filter_)
                    filter_(buffer_.data() + at, std::size_t(got), at);
            }
            if (buffer_.size() >= size_)
                endBulk();
            else
                return;
        }
        const std::lock_guard lock(shared_->mutex);
        if (shared_->bulkPending)
            return;
        const qint64 available = socket_->bytesAvailable();
        if (available <= 0)
            return;
        const qint64 room = TLSStream::inboxCap - shared_->inbox.size();
        if (room <= 0) {
            shared_->stalled = true;
            return;
        }
        const qint64 taken = std::min(room, available);
        const qsizetype at = shared_->inbox.size();
        shared_->inbox.resize(at + taken);
        const qint64 got = socket_->read(shared_->inbox.data() + at, taken);
        shared_->inbox.resize(at + std::max<qint64>(got, 0));
        if (got < available)
            shared_->stalled = true;
        if (got > 0 && !std::exchange(shared_->readyPosted, true)) {
            shared_->postLocked([shared = shared_](TLSStream& stream) {
                {
                    const std::lock_guard lock(shared->mutex);
                    shared->readyPosted = false;
                }
                emit stream.readyRead();
            });
        }
    }

    void beginBulk(std::string buffer, std::size_t size, BulkTransfers::Filter filter)
    {
        bulk_ = true;
        buffer_ = std::move(buffer);
        size_ = size;
        filter_ = std::move(filter);
        if (gone_) {
            endBulk();
            return;
        }
        pull();
    }

    void send(std::string bytes, bool close)
    {
        if (!bytes.empty())
            parts_.push_back(std::move(bytes));
        closeWhenSent_ = closeWhenSent_ || close;
        feed();
    }

    void abortNow()
    {
        gone_ = true;
        parts_.clear();
        if (socket_)
            socket_->abort();
    }

    void setLowDelay()
    {
        if (socket_)
            socket_->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    }

private:
    void endBulk()
    {
        bulk_ = false;
        filter_ = {};
        const std::lock_guard lock(shared_->mutex);
        shared_->bulkPending = false;
        shared_->postLocked(
            [buffer = std::move(buffer_)](TLSStream& stream) mutable { stream.bulkReceived(std::move(buffer)); });
        buffer_ = {};
    }

    void feed()
    {
        if (!socket_ || gone_)
            return;
        while (!parts_.empty() && socket_->bytesToWrite() < writeWindow) {
            const std::string& front = parts_.front();
            const std::size_t piece = std::min(writePiece, front.size() - offset_);
            socket_->write(front.data() + offset_, qint64(piece));
            offset_ += piece;
            if (offset_ == front.size()) {
                parts_.pop_front();
                offset_ = 0;
            }
        }
        qint64 unsent = socket_->bytesToWrite();
        for (const std::string& part : parts_)
            unsent += qint64(part.size());
        shared_->unsent = unsent - qint64(offset_);
        if (parts_.empty() && closeWhenSent_ && !disconnecting_) {
            disconnecting_ = true;
            socket_->disconnectFromHost();
        }
    }

    void onWritten()
    {
        feed();
        if (!shared_->writtenPosted.exchange(true)) {
            shared_->toStream([shared = shared_](TLSStream& stream) {
                shared->writtenPosted = false;
                emit stream.bytesWritten();
            });
        }
    }

    void reportGone()
    {
        if (std::exchange(gone_, true))
            return;
        // A body being read ends with what arrived of it, before the end is told.
        if (bulk_) {
            pull();
            if (bulk_)
                endBulk();
        }
        shared_->unsent = 0;
        shared_->toStream([](TLSStream& stream) { stream.reportClosed(); });
    }

    qintptr descriptor_ = -1;
    std::shared_ptr<TLSShared> shared_;
    QSslSocket* socket_ = nullptr;
    bool gone_ = false;
    bool bulk_ = false;
    std::string buffer_;
    std::size_t size_ = 0;
    BulkTransfers::Filter filter_;
    std::deque<std::string> parts_;
    std::size_t offset_ = 0;
    bool closeWhenSent_ = false;
    bool disconnecting_ = false;
};

TLSThread::TLSThread()
{
    thread_.setObjectName(QStringLiteral("TLS connections"));
    thread_.start();
}

TLSThread::~TLSThread()
{
    // Its workers deleted later are deleted as it ends.
    thread_.quit();
    thread_.wait();
}

TLSStream::TLSStream(
    qintptr descriptor, const QSslConfiguration& configuration, std::shared_ptr<TLSThread> thread, QObject* parent)
    : ByteStream(parent)
    , thread_(std::move(thread))
    , shared_(std::make_shared<TLSShared>())
{
    learnEndpoints(int(descriptor));
    shared_->stream = this;
    worker_ = new TLSSocketWorker(descriptor, shared_);
    worker_->moveToThread(thread_->thread());
    QMetaObject::invokeMethod(
        worker_, [worker = worker_, configuration] { worker->start(configuration); }, Qt::QueuedConnection);
}

TLSStream::~TLSStream()
{
    {
        const std::lock_guard lock(shared_->mutex);
        shared_->stream = nullptr;
    }
    // Its socket closes with it, on its own thread.
    worker_->deleteLater();
}

QByteArray TLSStream::read()
{
    bool resume = false;
    QByteArray bytes;
    {
        const std::lock_guard lock(shared_->mutex);
        bytes = std::exchange(shared_->inbox, {});
        resume = std::exchange(shared_->stalled, false);
    }
    if (resume)
        QMetaObject::invokeMethod(
            worker_, [worker = worker_] { worker->pull(); }, Qt::QueuedConnection);
    return bytes;
}

bool TLSStream::receiveBulk(std::string& buffer, std::size_t size, BulkTransfers::Filter filter)
{
    if (closing_ || closedSent_ || receivingBulk_)
        return false;
    {
        const std::lock_guard lock(shared_->mutex);
        // What waits here joins the body first; when the body is nearly in, it is read here.
        if (size < buffer.size() + std::size_t(shared_->inbox.size()) + BulkTransfers::threshold)
            return false;
        buffer.append(shared_->inbox.constData(), std::size_t(shared_->inbox.size()));
        shared_->inbox.clear();
        shared_->bulkPending = true;
        shared_->stalled = false;
    }
    receivingBulk_ = true;
    QMetaObject::invokeMethod(
        worker_,
        [worker = worker_, buffer = std::move(buffer), size, filter = std::move(filter)]() mutable {
            worker->beginBulk(std::move(buffer), size, std::move(filter));
        },
        Qt::QueuedConnection);
    buffer.clear();
    return true;
}

void TLSStream::bulkReceived(std::string buffer)
{
    if (!receivingBulk_)
        return;
    receivingBulk_ = false;
    if (inbox_)
        inbox_->receivedBulk(std::move(buffer));
    emit readyRead();
}

void TLSStream::send(std::string bytes, bool close)
{
    if (closing_ || closedSent_)
        return;
    closing_ = close;
    shared_->unsent += qint64(bytes.size());
    QMetaObject::invokeMethod(
        worker_,
        [worker = worker_, bytes = std::move(bytes), close]() mutable { worker->send(std::move(bytes), close); },
        Qt::QueuedConnection);
}

void TLSStream::write(const QByteArray& bytes)
{
    send(bytes.toStdString(), false);
}

void TLSStream::writeParts(std::string head, std::string body)
{
    send(std::move(head), false);
    if (!body.empty())
        send(std::move(body), false);
}

void TLSStream::closeAfterWriting()
{
    send({}, true);
}

void TLSStream::writeAndClose(const QByteArray& bytes, bool)
{
    send(bytes.toStdString(), true);
}

void TLSStream::writeAndClose(std::string head, std::string body, bool)
{
    send(std::move(head), false);
    send(std::move(body), true);
}

void TLSStream::abort()
{
    if (closedSent_)
        return;
    closing_ = true;
    QMetaObject::invokeMethod(
        worker_, [worker = worker_] { worker->abortNow(); }, Qt::QueuedConnection);
    // Told later, as a Qt socket tells it.
    QMetaObject::invokeMethod(this, &TLSStream::reportClosed, Qt::QueuedConnection);
}

void TLSStream::reportClosed()
{
    if (std::exchange(closedSent_, true))
        return;
    emit closed();
}

void TLSStream::setLowDelay()
{
    QMetaObject::invokeMethod(
        worker_, [worker = worker_] { worker->setLowDelay(); }, Qt::QueuedConnection);
}

qint64 TLSStream::unsentBytes() const
{
    return shared_->unsent;
}

} // namespace orvo

#include "moc_TLSStreams.cpp"
