// One client connection of the HTTP server: collects a request (however it is split), hands it
// over and sends the answer; then reads the next one when the request let the connection stay
// open (keep-alive), else closes. Each request is read, admitted and judged on its own. An idle
// peer is dropped.
#pragma once

#include "server/common/ConnectionStreams.h"
#include "server/common/PageWorkBudget.h"
#include "server/http/HTTPRequestReader.h"
#include "token/SigningPIN.h"

#include <QObject>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace orvo
{

class HTTPConnection : public QObject, private ByteInbox
{
    Q_OBJECT
public:
    enum class State { reading, handling, answering, closed };

    // Called with each request's whole bytes.
    using RequestHandler = std::function<void(HTTPConnection*, std::string)>;
    // Called for a request refused while reading (too large: 413, bad framing: 400, a head past
    // its cap: 431, no room in the budget for what it announced: 429).
    using RefusalHandler = std::function<void(HTTPConnection*, int statusCode)>;
    // Called once the head is whole, before its body is read: a place in the work budget for the
    // request's announced length, or nothing (refused 429).
    struct Admission {
        PageWorkBudget::Hold hold;
        SigningRequester requester;
    };
    using AdmissionHandler
        = std::function<std::optional<Admission>(HTTPConnection*, std::string_view head, std::size_t length)>;
    // A body must arrive at this rate at least, after a grace: a peer that trickles it is dropped.
    // A head must be whole this long after the connection opened (on a connection kept open,
    // after its first byte arrived), however its bytes trickle in: a peer that sends a byte now
    // and then does not keep its connection past it.
    static constexpr std::chrono::milliseconds headDeadline { 10'000 };

    struct BodyPace {
        std::chrono::milliseconds grace { 10'000 };
        std::size_t bytesPerSecond = 1024 * 1024;
    };

    HTTPConnection(std::unique_ptr<ByteStream> stream, std::chrono::milliseconds idleTimeout, std::size_t requestCap,
        QObject* parent = nullptr);

    void onRequest(RequestHandler handler) { onRequest_ = std::move(handler); }
    void onRefused(RefusalHandler handler) { onRefused_ = std::move(handler); }
    void onHead(AdmissionHandler handler) { onHead_ = std::move(handler); }
    void setBodyPace(BodyPace pace) { pace_ = pace; }
    // Requests one connection carries; the answer to the last one closes it.
    void setMaxRequests(std::size_t count) { maxRequests_ = std::max<std::size_t>(count, 1); }
    // Takes what the peer sent already, once the handlers are set: a request usually arrives
    // with its connection, and need not wait for another turn of the event loop.
    void start() { stream_->readArrived(); }

    // Sends the answer; then reads the next request, or closes once the bytes are out when the
    // connection carries no other. Ignored unless a request is being handled or was refused.
    void answer(std::string bytes) { answer(std::move(bytes), std::string()); }
    // A large answer's head and body, each sent from its own buffer.
    void answer(std::string head, std::string body);
    void answer(const QByteArray& bytes);
    // The answer to the request being handled closes the connection (an answer to a head that
    // could not be read as one).
    void closeAfterAnswer() { keepOpen_ = false; }
    // Drops the connection at once.
    void abort();

    State state() const { return state_; }
    const ByteStream& stream() const { return *stream_; }
    // The place its request took in the budget once its head was read; handed over once.
    std::optional<Admission> takeAdmission() { return std::exchange(admission_, std::nullopt); }
    bool headRead() const { return admitted_; }
    // The Origin its head named, for the CORS headers of a refusal.
    void setHeadOrigin(std::optional<std::string> origin) { headOrigin_ = std::move(origin); }
    const std::optional<std::string>& headOrigin() const { return headOrigin_; }
    // The seconds a request refused as too frequent is told to wait (Retry-After).
    void setRetryAfter(long seconds) { retryAfter_ = seconds; }
    long retryAfter() const { return retryAfter_; }
    // Whether the head was read and its requester is trusted (a trusted page or a local program).
    bool admittedTrusted() const { return trustedAdmission_; }
    // Whether its last request came from a page the user has not trusted: kept while it waits for
    // the next one, so that a peer's page connections are counted whatever they are doing.
    void setServesPage(bool page) { servesPage_ = page; }
    bool servesPage() const { return servesPage_; }
    // The refusal of the request being admitted closes the connection, whatever its kind.
    void closeAfterRefusal() { closeAfterRefusal_ = true; }

signals:
    // The connection is gone; it deletes itself afterwards.
    void finished();
    // The peer ended its stream while its request was being handled. A browser never half-closes:
    // for a page this means it left, and nobody will read the answer.
    void peerEndedWhileHandling();

private:
    // The stream receives straight into the request's buffer while it is read.
    std::span<char> room(std::size_t wanted) override;
    void received(std::size_t count) override;
    void receivedBulk(std::string buffer) override;
    void onReadyRead();
    void onEndOfStream();
    void onClosed();
    // Whether the request read (and not yet taken) lets the connection carry another.
    bool mayStayOpen() const;
    // Once the answer is out, the next request is read, in a turn of its own.
    void resumeWhenSent();
    void readNextRequest();
    void armHeadDeadline();
    void evaluate(HTTPRequestReader::State readerState);
    void refuse(int statusCode);
    // Takes the request's place in the budget once its head is whole; false when refused.
    bool admit();

    std::unique_ptr<ByteStream> stream_;
    std::size_t requestCap_;
    HTTPRequestReader reader_;
    QTimer idle_;
    State state_ = State::reading;
    // The request was read to its end: the answer need not wait for the peer to close.
    bool readWhole_ = false;
    RequestHandler onRequest_;
    RefusalHandler onRefused_;
    AdmissionHandler onHead_;
    std::optional<Admission> admission_;
    bool servesPage_ = false;
    bool closeAfterRefusal_ = false;
    bool admitted_ = false;
    bool trustedAdmission_ = false;
    // The request's buffer is with the stream's transfer thread, which reads the body into it.
    bool bodyLent_ = false;
    std::optional<std::string> headOrigin_;
    long retryAfter_ = 1;
    BodyPace pace_;
    QTimer bodyDeadline_;
    std::size_t maxRequests_ = 1000;
    // Requests read or refused on this connection so far.
    std::size_t requests_ = 0;
    // The answer being given leaves the connection open for the next request.
    bool keepOpen_ = false;
    bool nextPosted_ = false;
    bool peerEnded_ = false;
    bool lowDelay_ = false;
};

} // namespace orvo
