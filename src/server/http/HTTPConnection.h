// One client connection of the HTTP server: collects one request (however it is split), hands
// it over, sends the answer and closes; an idle peer is dropped.
#pragma once

#include "server/http/ConnectionStreams.h"
#include "server/http/HTTPRequestReader.h"

#include <QObject>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace orvo
{

class HTTPConnection : public QObject, private ByteInbox
{
    Q_OBJECT
public:
    enum class State { reading, handling, answering, closed };

    // Called once with the whole request's bytes.
    using RequestHandler = std::function<void(HTTPConnection*, std::string)>;
    // Called for a request refused while reading (too large: 413, bad framing: 400).
    using RefusalHandler = std::function<void(HTTPConnection*, int statusCode)>;

    HTTPConnection(std::unique_ptr<ByteStream> stream, std::chrono::milliseconds idleTimeout, std::size_t requestCap,
        QObject* parent = nullptr);

    void onRequest(RequestHandler handler) { onRequest_ = std::move(handler); }
    void onRefused(RefusalHandler handler) { onRefused_ = std::move(handler); }
    // Takes what the peer sent already, once the handlers are set: a request usually arrives
    // with its connection, and need not wait for another turn of the event loop.
    void start() { stream_->readArrived(); }

    // Sends the bytes and closes once they are out. Ignored unless a request is being handled or
    // was refused.
    void answer(std::string bytes) { answer(std::move(bytes), std::string()); }
    // A large answer's head and body, each sent from its own buffer.
    void answer(std::string head, std::string body);
    void answer(const QByteArray& bytes);
    // Drops the connection at once.
    void abort();

    State state() const { return state_; }
    const ByteStream& stream() const { return *stream_; }

signals:
    // The connection is gone; it deletes itself afterwards.
    void finished();
    // The peer ended its stream while its request was being handled. A browser never half-closes:
    // for a page this means it left, and nobody will read the answer.
    void peerEndedWhileHandling();

private:
    // The stream receives straight into the request's buffer while it is read.
    std::span<char> room(std::size_t wanted) override;
    void received(std::size_t count) override { reader_.received(count); }
    void onReadyRead();
    void onEndOfStream();
    void onClosed();
    void evaluate(HTTPRequestReader::State readerState);

    std::unique_ptr<ByteStream> stream_;
    HTTPRequestReader reader_;
    QTimer idle_;
    State state_ = State::reading;
    // The request was read to its end: the answer need not wait for the peer to close.
    bool readWhole_ = false;
    RequestHandler onRequest_;
    RefusalHandler onRefused_;
};

} // namespace orvo
