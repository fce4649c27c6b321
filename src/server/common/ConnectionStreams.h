// The byte streams under a connection of the loopback servers: a plain socket descriptor that
// survives the peer's half-close, and a Qt socket for TLS.
#pragma once

#include "server/common/BulkTransfers.h"
#include "server/common/RequestTrust.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QString>
#include <QTimer>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>

class QTcpSocket;

namespace orvo
{

// A reader that takes received bytes straight into its own buffer, with no queue in between.
class ByteInbox
{
public:
    virtual ~ByteInbox() = default;
    // Where up to `wanted` bytes may be written next; empty when no more are taken.
    virtual std::span<char> room(std::size_t wanted) = 0;
    // How many bytes of the last room were written.
    virtual void received(std::size_t count) = 0;
    // The buffer handed to ByteStream::receiveBulk, back with what arrived in it.
    virtual void receivedBulk([[maybe_unused]] std::string buffer) { }
};

class ByteStream : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    // Streams that can receive in place do so into `inbox` from now on (null: into their own
    // queue again), and still signal readyRead(); the others ignore it.
    virtual void receiveInto([[maybe_unused]] ByteInbox* inbox) { }
    // Streams with a transfer thread may take the rest of a large body over: `buffer` (with its
    // capacity reserved) is filled up to `size` bytes on that thread and handed back to the inbox
    // (ByteInbox::receivedBulk), followed by readyRead() and, when the peer ended first,
    // endOfStream(). False (and `buffer` untouched) when the stream reads it itself. `filter` is
    // applied there to the bytes as they arrive.
    virtual bool receiveBulk([[maybe_unused]] std::string& buffer, [[maybe_unused]] std::size_t size,
        [[maybe_unused]] BulkTransfers::Filter filter = {})
    {
        return false;
    }
    // Stops taking bytes from the peer while paused (its sends are held up by TCP, not queued
    // here); a stream that cannot pause ignores it.
    virtual void pauseReading([[maybe_unused]] bool paused) { }
    // While reading is paused, the peer's end of sending (its FIN) still ends the stream
    // (endOfStream()), whatever it sent before and was not read: a page that left must not keep
    // its queued requests (and their dialogs) alive until reading resumes.
    virtual void endWhenPeerLeavesWhilePaused() { }
    // Sends small writes at once rather than waiting to fill a segment.
    virtual void setLowDelay() { }
    // While closing, at most this many bytes of the peer are read and dropped before the stream
    // closes at once (by default, all it sends within the linger).
    virtual void setDrainLimit([[maybe_unused]] std::size_t bytes) { }
    // Bytes written and not yet taken by the kernel.
    virtual qint64 unsentBytes() const = 0;

    // Everything received since the last call.
    virtual QByteArray read() = 0;
    virtual void write(const QByteArray& bytes) = 0;
    // An answer in two parts, head and body, sent in turn; the stream stays open after them.
    virtual void writeParts(std::string head, std::string body)
    {
        QByteArray bytes;
        bytes.reserve(qsizetype(head.size() + body.size()));
        bytes.append(head.data(), qsizetype(head.size()));
        bytes.append(body.data(), qsizetype(body.size()));
        write(bytes);
    }
    // A text shared with the caller, who only reads it meanwhile: sent from where it lies.
    virtual void writeShared(const std::shared_ptr<const std::string>& bytes)
    {
        write(QByteArray::fromRawData(bytes->data(), qsizetype(bytes->size())));
    }
    // Sends what is queued, then closes; closed() follows.
    virtual void closeAfterWriting() = 0;
    // The last bytes: write() and closeAfterWriting() in one. `peerIsDone`: the peer's whole
    // message was read, so nothing more is awaited from it.
    virtual void writeAndClose(const QByteArray& bytes, [[maybe_unused]] bool peerIsDone)
    {
        write(bytes);
        closeAfterWriting();
    }
    // The same for an answer in two parts, head and body, sent in turn; a stream that cannot
    // send from them as they are joins them.
    virtual void writeAndClose(std::string head, std::string body, bool peerIsDone)
    {
        QByteArray bytes;
        bytes.reserve(qsizetype(head.size() + body.size()));
        bytes.append(head.data(), qsizetype(head.size()));
        bytes.append(body.data(), qsizetype(body.size()));
        writeAndClose(bytes, peerIsDone);
    }
    // Closes at once; closed() follows (for a plain descriptor before this returns, for a Qt
    // socket queued). Receivers of closed() must not delete the stream at once.
    virtual void abort() = 0;
    virtual bool isTLS() const = 0;
    // Reads what has arrived already, without waiting for the event loop to report it.
    virtual void readArrived() { }

    QString peerAddress() const { return peerAddress_; }
    quint16 peerPort() const { return peerPort_; }
    quint16 localPort() const { return localPort_; }
    // Whose program is at the other end, as the listener learned it.
    PeerOwner peerOwner() const { return peerOwner_; }
    void setPeerOwner(PeerOwner owner) { peerOwner_ = owner; }

signals:
    void readyRead();
    // The peer ended its side. A plain stream may still be written; a Qt socket closes as well.
    void endOfStream();
    // Progress while sending, so a slow reader is not taken for an idle one.
    void bytesWritten();
    void closed();

protected:
    // The peer's address and port, and the local port, of a connected socket's descriptor.
    void learnEndpoints(int descriptor);

    QString peerAddress_;
    quint16 peerPort_ = 0;
    quint16 localPort_ = 0;
    PeerOwner peerOwner_ = PeerOwner::unknown;
};

class BulkTransfers;
class DescriptorStream;

// Readiness of many descriptors through one epoll descriptor, itself a single notifier of the
// event loop. Descriptors come and go without changing what the loop polls: with the glib loop,
// every notifier added or removed wakes the loop once more, and every wake polls them all.
// Level-triggered, as socket notifiers are; lives on the thread of its streams.
class DescriptorPoller : public QObject
{
    Q_OBJECT
public:
    explicit DescriptorPoller(QObject* parent = nullptr);
    ~DescriptorPoller() override;

    // Waits for what the stream wants; wanting nothing at all removes its descriptor, since a
    // peer's hang-up (both directions closed) is reported whatever is asked. Its end of sending
    // alone is reported only to a stream that watches for it while reading is paused.
    void watch(DescriptorStream& stream);
    void forget(int fd);

private:
    void dispatch();

    int epoll_ = -1;
    std::unique_ptr<QSocketNotifier> notifier_;
    // What each stream waits for is its own (wantRead_, wantWrite_).
    std::unordered_map<int, DescriptorStream*> watched_;
};

// A plain TCP connection on its own descriptor (non-blocking), watched by a poller.
class DescriptorStream : public ByteStream
{
    Q_OBJECT
public:
    // After the answer, unread bytes are drained this long before the descriptor is closed, so
    // the kernel does not reset the connection under an answer the peer has not read yet. A peer
    // whose whole message was read and that sent nothing more is not waited for.
    static constexpr int lingerMilliseconds = 2000;

    // Takes ownership of the descriptor. With `transfers`, large bodies and answers are moved by
    // their thread.
    DescriptorStream(qintptr descriptor, DescriptorPoller& poller, std::shared_ptr<BulkTransfers> transfers = {},
        QObject* parent = nullptr);
    ~DescriptorStream() override;

    QByteArray read() override;
    void write(const QByteArray& bytes) override;
    void writeParts(std::string head, std::string body) override;
    void writeShared(const std::shared_ptr<const std::string>& bytes) override;
    void closeAfterWriting() override;
    void writeAndClose(const QByteArray& bytes, bool peerIsDone) override;
    void writeAndClose(std::string head, std::string body, bool peerIsDone) override;
    void abort() override;
    bool isTLS() const override { return false; }
    void readArrived() override { onReadable(); }
    void receiveInto(ByteInbox* inbox) override { inbox_ = inbox; }
    bool receiveBulk(std::string& buffer, std::size_t size, BulkTransfers::Filter filter) override;
    void pauseReading(bool paused) override;
    void endWhenPeerLeavesWhilePaused() override;
    void setLowDelay() override;
    void setDrainLimit(std::size_t bytes) override { drainLimit_ = bytes; }
    qint64 unsentBytes() const override { return qint64(pendingBytes_ - sent_ + sending_); }

private:
    friend class DescriptorPoller;
    void onReadable();
    void onPeerLeft();
    // Waits for the peer's end of sending while reading waits.
    bool watchesPeerLeaving() const;
    void queue(std::string bytes);
    void queue(std::shared_ptr<const std::string> bytes);
    void flush();
    void finishClosing();
    void closeDescriptor();
    bool nothingUnread() const;
    void watch();
    // What the transfer thread reports, on this stream's thread.
    void bulkReceived(std::uint64_t id, std::string buffer, int outcome);
    void bulkSent(std::uint64_t id, int outcome);
    void cancelBulk();

    int fd_ = -1;
    QPointer<DescriptorPoller> poller_;
    bool wantRead_ = true;
    bool readPaused_ = false;
    bool endsWhenPeerLeaves_ = false;
    bool receivingBulk_ = false;
    std::size_t drainLimit_ = SIZE_MAX;
    std::size_t drained_ = 0;
    bool wantWrite_ = false;
    QByteArray received_;
    ByteInbox* inbox_ = nullptr;
    // What is still to be sent, in order; a large answer's body is sent from its own buffer.
    BulkTransfers::Parts pending_;
    std::size_t pendingBytes_ = 0;
    // Bytes handed to the transfer thread and not yet reported sent.
    std::size_t sending_ = 0;
    // Bytes of the first pending text already sent: a 20 MB answer is not moved forward after
    // every send.
    std::size_t sent_ = 0;
    bool peerEnded_ = false;
    bool closing_ = false;
    bool writeShutDown_ = false;
    bool peerIsDone_ = false;
    QTimer linger_;
    std::shared_ptr<BulkTransfers> transfers_;
    // The transfer under way on the transfer thread (0: none); the descriptor's direction it
    // moves is not touched here meanwhile.
    std::uint64_t transfer_ = 0;
};

// A Qt socket (a QSslSocket for HTTPS), owned by the stream.
class SocketStream : public ByteStream
{
    Q_OBJECT
public:
    explicit SocketStream(QTcpSocket* socket, QObject* parent = nullptr);
    ~SocketStream() override;

    QByteArray read() override;
    void write(const QByteArray& bytes) override;
    void closeAfterWriting() override;
    void abort() override;
    bool isTLS() const override;
    void setLowDelay() override;
    qint64 unsentBytes() const override;

private:
    void onDisconnected();

    QPointer<QTcpSocket> socket_;
    bool closedSent_ = false;
};

} // namespace orvo
