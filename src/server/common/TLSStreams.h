// TLS connections read, decrypted and written on a thread of their own: the main thread sees the
// bytes of a request's head, takes a large body whole once it is in, and hands an answer over
// whole, as it does for a plain connection with its transfer thread.
#pragma once

#include "server/common/ConnectionStreams.h"

#include <QSslConfiguration>
#include <QThread>
#include <memory>

namespace orvo
{

// The thread the TLS sockets live on. Shared by the streams, which may outlive their server for a
// moment; the last one to go ends it (the sockets still open are closed as it ends).
class TLSThread
{
public:
    TLSThread();
    ~TLSThread();
    TLSThread(const TLSThread&) = delete;
    TLSThread& operator=(const TLSThread&) = delete;

    QThread* thread() { return &thread_; }

private:
    QThread thread_;
};

class TLSSocketWorker;
struct TLSShared;

// The main thread's side of one TLS connection; its socket, handshake, decryption and encryption
// are on the TLS thread. Bytes arrive here through a bounded buffer (the socket is not read on
// while it is full); a large body is read on that thread straight into the buffer lent for it.
class TLSStream : public ByteStream
{
    Q_OBJECT
public:
    // Takes ownership of the accepted descriptor; the server's handshake starts at once.
    TLSStream(qintptr descriptor, const QSslConfiguration& configuration, std::shared_ptr<TLSThread> thread,
        QObject* parent = nullptr);
    ~TLSStream() override;

    // What waits here for read() before the socket is read on.
    static constexpr qsizetype inboxCap = 64 * 1024;

    QByteArray read() override;
    void write(const QByteArray& bytes) override;
    void writeParts(std::string head, std::string body) override;
    void closeAfterWriting() override;
    void writeAndClose(const QByteArray& bytes, bool peerIsDone) override;
    void writeAndClose(std::string head, std::string body, bool peerIsDone) override;
    void abort() override;
    bool isTLS() const override { return true; }
    void receiveInto(ByteInbox* inbox) override { inbox_ = inbox; }
    bool receiveBulk(std::string& buffer, std::size_t size, BulkTransfers::Filter filter) override;
    void setLowDelay() override;
    qint64 unsentBytes() const override;

private:
    friend class TLSSocketWorker;
    // Told by the TLS thread, on this one.
    void bulkReceived(std::string buffer);
    void reportClosed();
    void send(std::string bytes, bool close);

    std::shared_ptr<TLSThread> thread_;
    std::shared_ptr<TLSShared> shared_;
    TLSSocketWorker* worker_ = nullptr;
    ByteInbox* inbox_ = nullptr;
    bool receivingBulk_ = false;
    bool closing_ = false;
    bool closedSent_ = false;
};

} // namespace orvo
