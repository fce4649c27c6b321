#include "server/ws/WebSocketConnection.h"

#include "core/Log.h"
#include "core/PeerDeadlines.h"
#include "platform/EndpointFileLogger.h"
#include "server/common/ConnectionStreams.h"
#include "server/common/LoopbackListenerFactory.h"
#include "server/common/RequestTrust.h"
#include "server/ws/WebSocketConsent.h"
#include "server/ws/WebSocketErrors.h"
#include "token/RequestPeer.h"

#include <QHostAddress>

namespace orvo
{

namespace
{

constexpr std::chrono::seconds closeGrace { 5 };
constexpr std::size_t drainedAtClose = 256 * 1024;
// A message refused for its size is read on and dropped, up to this much, while its refusal goes
// out: a browser that is still sending it when the connection ends (Firefox) loses the reply and
// the close it has not read yet. Twice the cap covers a page's document just over it; a larger
// one is cut off at once.
constexpr std::size_t drainedAfterRefusal = 32 * 1024 * 1024;
// Messages one connection is served before the event loop turns to the others: a client that
// keeps its socket full of small commands would otherwise hold the main thread for as long as it
// keeps sending.
constexpr int messagesPerTurn = 32;

// IPv4 peers of a dual-stack listener come as ::ffff:a.b.c.d; name them as IPv4.
QHostAddress plainAddress(const QHostAddress& address)
{
    bool isIPv4 = false;
    const quint32 v4 = address.toIPv4Address(&isIPv4);
    return isIPv4 ? QHostAddress(v4) : address;
}

// The body of a close frame: the status code, big-endian.
std::string closeStatus(std::uint16_t code)
{
    return { char(code >> 8), char(code & 0xFF) };
}

} // namespace

// Where the stream puts what it reads once the handshake is done: the payload of a large frame
// straight into the frame's own buffer, unmasked there (or, for the rest of one, on the transfer
// thread, which hands the buffer back). Anything else is read a chunk at a time for the frame
// reader, so that a large frame is handed off after its first chunk rather than after a burst.
class WebSocketConnection::BulkInbox : public ByteInbox
{
public:
    explicit BulkInbox(WebSocketConnection& connection)
        : connection_(connection)
    {
    }
    std::span<char> room(std::size_t wanted) override { return connection_.frameRoom(wanted); }
    void received(std::size_t count) override { connection_.frameBytesReceived(count); }
    void receivedBulk(std::string buffer) override { connection_.largeFrameReceived(std::move(buffer)); }

private:
    WebSocketConnection& connection_;
};

WebSocketConnection::WebSocketConnection(
    std::unique_ptr<ByteStream> stream, EndpointFileLogger& endpointLog, Options options, QObject* parent)
    : QObject(parent)
    , stream_(std::move(stream))
    , bulkInbox_(std::make_unique<BulkInbox>(*this))
    , endpointLog_(endpointLog)
    , options_(options)
    , peerOwner_(stream_->peerOwner())
    , peer_(std::make_shared<RequestPeer>())
{
    const QHostAddress peer = plainAddress(QHostAddress(stream_->peerAddress()));
    if (!peer.isNull()) {
        QString address = peer.toString();
        // The scope of a link-local peer is not part of its address for trust decisions.
        address = address.section('%', 0, 0);
        peerAddress_ = address.toStdString();
        const QString host = peer.protocol() == QAbstractSocket::IPv6Protocol ? '[' + address + ']' : address;
        clientDescription_ = (host + ':' + QString::number(stream_->peerPort())).toStdString();
    }

    handshakeTimer_.setSingleShot(true);
    handshakeTimer_.setInterval(options_.handshakeTimeout);
    connect(&handshakeTimer_, &QTimer::timeout, this, [this] {
        if (!handshakeComplete_ && !closing_)
            refuseHandshake(handshake_.rejectionFor(WebSocketRejectReason::timedOut), "WS handshake rejected: ");
    });
    closeTimer_.setSingleShot(true);
    closeTimer_.setInterval(closeGrace);
    connect(&closeTimer_, &QTimer::timeout, this, [this] {
        if (stream_)
            stream_->abort();
        finish();
    });

    frameDeadline_.setSingleShot(true);
    connect(&frameDeadline_, &QTimer::timeout, this, [this] {
        // A message announced over the cap is answered as too large with what came of its start.
        auto refusals = frames_.giveUp();
        if (!refusals.empty() && !receivingLarge_ && stream_) {
            // In turn, behind what was read before it.
            for (WebSocketReadEvent& event : refusals)
                pending_.push_back(std::move(event));
            readAvailable();
            return;
        }
        AppLogger::shared().error("WebSocket frame arriving too slowly — closing");
        if (stream_)
            stream_->abort();
        finish();
    });

    messageDeadline_.setSingleShot(true);
    connect(&messageDeadline_, &QTimer::timeout, this, [this] {
        AppLogger::shared().error("WebSocket message arriving in fragments too slowly — closing");
        if (stream_)
            stream_->abort();
        finish();
    });

    connect(stream_.get(), &ByteStream::readyRead, this, &WebSocketConnection::readAvailable);
    // Replies taken by the peer may end a pause.
    connect(stream_.get(), &ByteStream::bytesWritten, this, [this] {
        if (readingPaused_ && !closing_ && !isReadingPaused())
            resumeReadingLater();
    });
    connect(stream_.get(), &ByteStream::endOfStream, this, &WebSocketConnection::onStreamEnded);
    connect(stream_.get(), &ByteStream::closed, this, &WebSocketConnection::onStreamEnded);
}

WebSocketConnection::~WebSocketConnection()
{
    peer_->markLeft();
    if (stream_) {
        stream_->disconnect(this);
        stream_->receiveInto(nullptr);
    }
}

void WebSocketConnection::onStreamEnded()
{
    if (closed_)
        return;
    // A peer that gives up in the middle of its handshake is refused on the record, so the log
    // tells a half-sent request from a port probe.
    if (!handshakeComplete_ && !closing_ && handshake_.status() == WebSocketHandshakeReader::Status::needMore
        && handshake_.receivedBytes() > 0) {
        const auto rejection = handshake_.rejectionFor(WebSocketRejectReason::incomplete);
        endpointLog_.log(std::string(webSocketTransport), "REJECT", "/", clientDescription_, rejection.origin,
            rejection.requestBody, rejection.reason);
    }
    finish();
    // Nothing more is read or sent: the descriptor goes now.
    if (stream_)
        stream_->abort();
}

void WebSocketConnection::start()
{
    if (!stream_ || stream_->peerAddress().isEmpty()) {
        finish();
        return;
    }
    stream_->setLowDelay();
    stream_->endWhenPeerLeavesWhilePaused();
    // A refused peer may be in the middle of 16 MiB: its close frame is not waited for past a
    // little of it, which would cost the main thread the whole message.
    stream_->setDrainLimit(drainedAtClose);
    handshakeTimer_.start();
    stream_->readArrived();
}

void WebSocketConnection::close()
{
    if (closing_ || closed_)
        return;
    closing_ = true;
    handshakeTimer_.stop();
    if (!stream_) {
        finish();
        return;
    }
    // A frame half received on the transfer thread is of no use any more, nor is what is queued
    // behind it.
    if (receivingLarge_) {
        stream_->abort();
        return;
    }
    // Sends what is queued (a reply, a close frame, a refusal) before the stream ends, within the
    // grace; the peer's end is read meanwhile.
    stream_->pauseReading(false);
    stream_->closeAfterWriting();
    if (!closed_)
        closeTimer_.start();
}

void WebSocketConnection::finish()
{
    if (closed_)
        return;
    closed_ = true;
    closing_ = true;
    handshakeTimer_.stop();
    closeTimer_.stop();
    frameDeadline_.stop();
    messageDeadline_.stop();
    // Nobody reads the replies of messages still being answered: their dialogs close.
    peer_->markLeft();
    emit closed();
}

void WebSocketConnection::send(const WebSocketResponse& response)
{
    sendRaw(response.encode());
}

void WebSocketConnection::sendRaw(std::string_view payload)
{
    if (!handshakeComplete_)
        return;
    writeFrame(WebSocketOpcode::text, payload);
}

void WebSocketConnection::sendShared(std::shared_ptr<const std::string> payload)
{
    if (!handshakeComplete_ || !stream_ || closing_ || !payload)
        return;
    if (payload->size() < BulkTransfers::threshold) {
        writeFrame(WebSocketOpcode::text, *payload);
        return;
    }
    const auto header = webSocketFrameHeader(WebSocketOpcode::text, payload->size());
    stream_->writeShared(std::make_shared<const std::string>(header.view()));
    stream_->writeShared(payload);
}

void WebSocketConnection::writeFrame(std::uint8_t opcode, std::string_view payload)
{
    if (!stream_ || closing_)
        return;
    // Header and payload in one write: one segment for a small frame.
    write(encodeWebSocketFrame(opcode, payload));
}

void WebSocketConnection::write(std::string_view bytes)
{
    if (stream_)
        stream_->write(QByteArray(bytes.data(), qsizetype(bytes.size())));
}

bool WebSocketConnection::isReadingPaused() const
{
    return messagesInFlight_ >= options_.maxMessagesInFlight
        || (stream_ && stream_->unsentBytes() > options_.maxUnsentBytes);
}

void WebSocketConnection::messageHandled()
{
    if (messagesInFlight_ > 0)
        --messagesInFlight_;
    lastActivity_ = std::chrono::steady_clock::now();
    resumeReadingLater();
}

void WebSocketConnection::resumeReadingLater()
{
    // Not from inside the reply's own call chain: the next message starts on a fresh stack.
    if (resumeQueued_ || closing_)
        return;
    resumeQueued_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            resumeQueued_ = false;
            readAvailable();
        },
        Qt::QueuedConnection);
}

void WebSocketConnection::updateReading()
{
    if (!stream_ || closing_)
        return;
    readingPaused_ = !pending_.empty() || (handshakeComplete_ && isReadingPaused());
    stream_->pauseReading(readingPaused_);
    // The peer is not to blame for bytes the agent does not read while it serves what it read: a
    // frame's deadline waits meanwhile, and a message's does not count the time. Replies the peer
    // does not take are its own doing (what was read then waits for them too): both clocks run on,
    // and a message begun does not keep its place in the budget for as long as they stay unread.
    const bool repliesUntaken = handshakeComplete_ && stream_->unsentBytes() > options_.maxUnsentBytes;
    const bool agentsPause = (handshakeComplete_ && messagesInFlight_ >= options_.maxMessagesInFlight)
        || (!pending_.empty() && !repliesUntaken);
    const auto now = std::chrono::steady_clock::now();
    if (agentsPause) {
        frameDeadline_.stop();
        messageDeadline_.stop();
        if (!pausedSince_)
            pausedSince_ = now;
        return;
    }
    if (pausedSince_ && messageStarted_)
        *messageStarted_ += now - *pausedSince_;
    pausedSince_.reset();
    armFrameDeadline();
}

void WebSocketConnection::readAvailable()
{
    QPointer<WebSocketConnection> self(this);
    int delivered = 0;
    while (self && stream_ && !closing_) {
        if (handshakeComplete_ && isReadingPaused())
            break;
        if (!pending_.empty()) {
            if (delivered++ == messagesPerTurn) {
                resumeReadingLater();
                break;
            }
            WebSocketReadEvent event = std::move(pending_.front());
            pending_.pop_front();
            deliver(event);
            continue;
        }
        if (receivingLarge_)
            break;
        const QByteArray chunk = stream_->read();
        if (chunk.isEmpty())
            break;
        lastActivity_ = std::chrono::steady_clock::now();
        if (!handshakeComplete_)
            readHandshake(chunk);
        else
            readFrames(std::string_view(chunk.constData(), std::size_t(chunk.size())));
    }
    if (self)
        updateReading();
}

void WebSocketConnection::receiveLargeFrame()
{
    if (receivingLarge_ || !stream_ || closing_ || frames_.streamingRemaining() < BulkTransfers::threshold)
        return;
    WebSocketFrameReader::Handoff handoff = frames_.handOff();
    if (stream_->receiveBulk(handoff.payload, handoff.size, std::move(handoff.unmask))) {
        receivingLarge_ = true;
        return;
    }
    for (WebSocketReadEvent& event : frames_.takeBack(std::move(handoff.payload)))
        pending_.push_back(std::move(event));
}

void WebSocketConnection::largeFrameReceived(std::string payload)
{
    receivingLarge_ = false;
    lastActivity_ = std::chrono::steady_clock::now();
    for (WebSocketReadEvent& event : frames_.takeBack(std::move(payload)))
        pending_.push_back(std::move(event));
    if (frames_.streamingRemaining() == 0)
        frameDeadline_.stop();
    // readyRead follows and delivers what it completed.
}

std::span<char> WebSocketConnection::frameRoom(std::size_t wanted)
{
    if (receivingLarge_ || closing_)
        return {};
    return frames_.room(wanted);
}

void WebSocketConnection::frameBytesReceived(std::size_t count)
{
    // Called by the stream in the middle of its read: what completes waits in the queue for the
    // readyRead that follows.
    lastActivity_ = std::chrono::steady_clock::now();
    for (WebSocketReadEvent& event : frames_.received(count))
        pending_.push_back(std::move(event));
    if (frames_.streamingRemaining() == 0)
        frameDeadline_.stop();
}

void WebSocketConnection::readHandshake(const QByteArray& bytes)
{
    const auto status
        = handshake_.feed(reinterpret_cast<const std::uint8_t*>(bytes.constData()), std::size_t(bytes.size()));
    if (status == WebSocketHandshakeReader::Status::needMore)
        return;
    if (status == WebSocketHandshakeReader::Status::rejected) {
        const auto& rejection = handshake_.rejection();
        if (rejection.reason == WebSocketRejectReason::malformedHead)
            write(handshakeRefusal(WebSocketFailure::handshakeMalformed));
        const bool missingKey = rejection.reason == WebSocketRejectReason::plainHTTP
            || rejection.reason == WebSocketRejectReason::unrecognised;
        refuseHandshake(rejection, missingKey ? "Missing Sec-WebSocket-Key header — " : "WS handshake rejected: ");
        return;
    }

    const WebSocketHandshakeRequest& request = handshake_.request();
    // Every client names the server it asks (RFC 6455 4.1, 4.2.1), as HTTP requires of its requests.
    const auto host = request.header("host");
    if (!host) {
        write(handshakeRefusal(WebSocketFailure::handshakeMalformed));
        refuseHandshake(handshake_.rejectionFor(WebSocketRejectReason::noHost), "WS handshake rejected: ");
        return;
    }
    // A page on a rebound DNS name comes with its own name in Host.
    if (!isAllowedHostHeader(*host, options_.allowRemote)) {
        write(handshakeRefusal(WebSocketFailure::handshakeHostNotAllowed));
        refuseHandshake(handshake_.rejectionFor(WebSocketRejectReason::hostNotAllowed), "WS handshake rejected: ");
        return;
    }

    if (request.header("sec-websocket-version") != "13") {
        write(handshakeRefusal(WebSocketFailure::handshakeVersion));
        refuseHandshake(handshake_.rejectionFor(WebSocketRejectReason::unsupportedVersion), "WS handshake rejected: ");
        return;
    }

    origin_ = request.header("origin");
    endpointLog_.log(
        std::string(webSocketTransport), "OPEN", "/", clientDescription_, origin_, std::nullopt, "handshake accepted");
    const std::string answer = webSocketHandshakeResponse(request);
    if (!stream_) {
        close();
        return;
    }
    write(answer);
    handshakeComplete_ = true;
    handshakeTimer_.stop();
    stream_->receiveInto(bulkInbox_.get());
    AppLogger::shared().info("WebSocket handshake complete");
    QPointer<WebSocketConnection> self(this);
    emit handshakeCompleted();
    if (!self || closing_)
        return;
    const std::string remainder = handshake_.takeRemainder();
    if (!remainder.empty())
        readFrames(remainder);
}

void WebSocketConnection::refuseHandshake(const WebSocketHandshakeRejection& rejection, std::string_view logLine)
{
    endpointLog_.log(std::string(webSocketTransport), "REJECT", "/", clientDescription_, rejection.origin,
        rejection.requestBody, rejection.reason);
    AppLogger::shared().error(std::string(logLine) + rejection.reason);
    close();
}

void WebSocketConnection::readFrames(std::string_view bytes)
{
    for (WebSocketReadEvent& event : frames_.feed(bytes))
        pending_.push_back(std::move(event));
    receiveLargeFrame();
    armFrameDeadline();
}

void WebSocketConnection::armMessageDeadline()
{
    if (!frames_.inFragment()) {
        messageStarted_.reset();
        messageDeadline_.stop();
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!messageStarted_)
        messageStarted_ = now;
    // A large fragment on its way has its own deadline; its bytes count here once they are in.
    if (receivingLarge_ || frames_.awaitedBytes() > 0) {
        messageDeadline_.stop();
        return;
    }
    const auto pace = std::chrono::milliseconds(
        frames_.fragmentedBytes() * 1000 / std::max<std::size_t>(options_.frameBytesPerSecond, 1));
    const auto left = *messageStarted_ + peerDeadlineHere(options_.frameGrace + pace) - now;
    messageDeadline_.start(
        std::max(std::chrono::duration_cast<std::chrono::milliseconds>(left), std::chrono::milliseconds::zero()));
}

void WebSocketConnection::armFrameDeadline()
{
    armMessageDeadline();
    // A large frame whose header is in has a deadline for what it still needs: all of its payload,
    // or the start it is answered by.
    const std::size_t remaining = frames_.awaitedBytes();
    if (remaining == 0) {
        frameDeadline_.stop();
    } else if (!frameDeadline_.isActive()) {
        const auto pace
            = std::chrono::milliseconds(remaining * 1000 / std::max<std::size_t>(options_.frameBytesPerSecond, 1));
        frameDeadline_.start(peerDeadlineHere(options_.frameGrace + pace));
    }
}

void WebSocketConnection::deliver(WebSocketReadEvent& event)
{
    switch (event.kind) {
    case WebSocketReadEvent::Kind::message:
        // Both protocols are JSON text: a binary message is data of a type the agent does not take
        // (RFC 6455 7.4.1), closed with 1003 and never served.
        if (!event.isText) {
            AppLogger::shared().error("WebSocket binary message — closing");
            writeFrame(WebSocketOpcode::close, closeStatus(WebSocketCloseCode::unsupportedData));
            close();
            break;
        }
        ++messagesInFlight_;
        emit messageReceived(std::make_shared<std::string>(std::move(event.payload)), event.isText,
            event.hold ? std::make_shared<PageWorkBudget::Hold>(std::move(*event.hold)) : nullptr);
        break;
    case WebSocketReadEvent::Kind::overBudget: {
        AppLogger::shared().error("Refused a WebSocket message from " + clientDescription_.value_or("?") + " ("
            + origin_.value_or("no origin") + "): no room for it among the requests waiting — closing");
        refuseMessage(busyReplyFor(event.payload, PageWorkBudget::refusedMessage), "BUSY");
        break;
    }
    case WebSocketReadEvent::Kind::ping:
        writeFrame(WebSocketOpcode::pong, event.payload);
        break;
    case WebSocketReadEvent::Kind::close:
        // A browser reads nothing after its close (a page that gave up, or was left): the requests
        // it sent are withdrawn now, not once its side of the connection ends.
        peer_->markLeft();
        writeFrame(WebSocketOpcode::close, event.payload);
        close();
        break;
    case WebSocketReadEvent::Kind::protocolError: {
        AppLogger::shared().error("WebSocket protocol error — closing");
        // Behind what is already queued, with the status code saying why.
        writeFrame(WebSocketOpcode::close, closeStatus(WebSocketCloseCode::protocolError));
        close();
        break;
    }
    case WebSocketReadEvent::Kind::messageTooBig: {
        AppLogger::shared().error("WebSocket message over 16 MiB — closing");
        refuseMessage(tooLargeReplyFor(event.payload), "TOO LARGE");
        break;
    }
    case WebSocketReadEvent::Kind::invalidText:
        closeForInvalidText();
        break;
    }
}

void WebSocketConnection::refuseMessage(const std::string& reply, std::string_view logged)
{
    // Said as what it is, in the message's own protocol, then the close that says it too, behind
    // whatever is still queued before it.
    writeFrame(WebSocketOpcode::text, reply);
    endpointLog_.log(
        std::string(webSocketTransport), std::string(logged), "/", clientDescription_, origin_, std::nullopt, reply);
    writeFrame(WebSocketOpcode::close, closeStatus(WebSocketCloseCode::messageTooBig));
    if (stream_)
        stream_->setDrainLimit(drainedAfterRefusal);
    close();
}

void WebSocketConnection::closeForInvalidText()
{
    if (closing_ || closed_)
        return;
    AppLogger::shared().error("WebSocket text message that is not UTF-8 — closing");
    writeFrame(WebSocketOpcode::close, closeStatus(WebSocketCloseCode::invalidPayload));
    close();
}

} // namespace orvo

#include "moc_WebSocketConnection.cpp"
