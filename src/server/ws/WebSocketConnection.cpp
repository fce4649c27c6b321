#include "server/ws/WebSocketConnection.h"

#include "core/Log.h"
#include "platform/EndpointFileLogger.h"
#include "server/common/LoopbackListenerFactory.h"
#include "server/common/RequestTrust.h"
#include "server/ws/WebSocketConsent.h"
#include "token/RequestPeer.h"

#include <QHostAddress>
#include <QTcpSocket>

namespace orvo
{

namespace
{

constexpr std::chrono::seconds closeGrace { 5 };
constexpr qint64 readChunk = 65'536;
// A reply is given to the socket in slices of this size while it holds less: a 20 MB reply copied
// into the socket's buffer at once held the main thread for a tenth of a second and more.
constexpr qint64 writeSlice = 256 * 1024;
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

} // namespace

WebSocketConnection::WebSocketConnection(
    QTcpSocket* socket, EndpointFileLogger& endpointLog, Options options, QObject* parent)
    : QObject(parent)
    , socket_(socket)
    , endpointLog_(endpointLog)
    , options_(options)
    , peerOwner_(peerOwnerOf(*socket))
    , peer_(std::make_shared<RequestPeer>())
{
    socket->setParent(this);
    const QHostAddress peer = plainAddress(socket->peerAddress());
    if (!peer.isNull()) {
        QString address = peer.toString();
        // The scope of a link-local peer is not part of its address for trust decisions.
        address = address.section('%', 0, 0);
        peerAddress_ = address.toStdString();
        const QString host = peer.protocol() == QAbstractSocket::IPv6Protocol ? '[' + address + ']' : address;
        clientDescription_ = (host + ':' + QString::number(socket->peerPort())).toStdString();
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
        if (socket_)
            socket_->abort();
        finish();
    });

    frameDeadline_.setSingleShot(true);
    connect(&frameDeadline_, &QTimer::timeout, this, [this] {
        AppLogger::shared().error("WebSocket frame arriving too slowly — closing");
        if (socket_)
            socket_->abort();
        finish();
    });

    connect(socket, &QTcpSocket::readyRead, this, &WebSocketConnection::readAvailable);
    // Replies taken by the peer may end a pause.
    connect(socket, &QTcpSocket::bytesWritten, this, [this] {
        writeQueued();
        if (!pending_.empty() || (socket_ && socket_->bytesAvailable() > 0))
            resumeReadingLater();
    });
    // Qt otherwise reads the kernel's buffer into its own without bound while reading pauses.
    socket->setReadBufferSize(readChunk * 4);
    connect(socket, &QTcpSocket::disconnected, this, [this] {
        // A peer that gives up in the middle of its handshake is refused on the record, so the log
        // tells a half-sent request from a port probe.
        if (!handshakeComplete_ && !closing_ && handshake_.status() == WebSocketHandshakeReader::Status::needMore
            && handshake_.receivedBytes() > 0) {
            const auto rejection = handshake_.rejectionFor(WebSocketRejectReason::incomplete);
            endpointLog_.log(std::string(webSocketTransport), "REJECT", "/", clientDescription_, rejection.origin,
                rejection.requestBody, rejection.reason);
        }
        finish();
    });
    connect(socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError) {
        if (!socket_ || socket_->state() == QAbstractSocket::UnconnectedState)
            finish();
        else
            socket_->abort();
    });
}

WebSocketConnection::~WebSocketConnection()
{
    peer_->markLeft();
}

void WebSocketConnection::start()
{
    if (!socket_ || socket_->state() != QAbstractSocket::ConnectedState) {
        finish();
        return;
    }
    socket_->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    handshakeTimer_.start();
    if (socket_->bytesAvailable() > 0)
        readAvailable();
}

void WebSocketConnection::close()
{
    if (closing_ || closed_)
        return;
    closing_ = true;
    handshakeTimer_.stop();
    if (!socket_) {
        finish();
        return;
    }
    // Frames still queued go out first, within the same grace.
    if (!queued_.empty()) {
        closeWhenWritten_ = true;
        closeTimer_.start();
        return;
    }
    // Flushes what is written (a close frame, a refusal) before the socket goes.
    socket_->disconnectFromHost();
    if (socket_ && socket_->state() != QAbstractSocket::UnconnectedState)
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
    if (!handshakeComplete_ || !socket_ || closing_ || !payload)
        return;
    if (queued_.empty() && qint64(payload->size()) <= writeSlice) {
        writeFrame(WebSocketOpcode::text, *payload);
        return;
    }
    const auto header = webSocketFrameHeader(WebSocketOpcode::text, payload->size());
    queuedBytes_ += qint64(header.size + payload->size());
    queued_.push_back(std::make_shared<const std::string>(header.view()));
    queued_.push_back(std::move(payload));
    writeQueued();
}

void WebSocketConnection::writeFrame(std::uint8_t opcode, std::string_view payload)
{
    if (!socket_ || closing_)
        return;
    const auto header = webSocketFrameHeader(opcode, payload.size());
    if (!queued_.empty()) {
        // Behind a large frame still being written: queued whole, in order.
        auto frame = std::make_shared<std::string>(header.view());
        frame->append(payload);
        queuedBytes_ += qint64(frame->size());
        queued_.push_back(std::move(frame));
        writeQueued();
        return;
    }
    socket_->write(reinterpret_cast<const char*>(header.bytes.data()), qint64(header.size));
    if (!payload.empty())
        socket_->write(payload.data(), qint64(payload.size()));
}

void WebSocketConnection::writeQueued()
{
    while (socket_ && !queued_.empty() && socket_->bytesToWrite() < writeSlice) {
        const std::string& front = *queued_.front();
        const qint64 slice = std::min<qint64>(writeSlice, qint64(front.size() - queuedSent_));
        if (socket_->write(front.data() + queuedSent_, slice) != slice) {
            socket_->abort();
            return;
        }
        queuedSent_ += std::size_t(slice);
        queuedBytes_ -= slice;
        if (queuedSent_ == front.size()) {
            queued_.pop_front();
            queuedSent_ = 0;
        }
    }
    if (socket_ && queued_.empty() && closeWhenWritten_) {
        closeWhenWritten_ = false;
        socket_->disconnectFromHost();
    }
}

bool WebSocketConnection::isReadingPaused() const
{
    return messagesInFlight_ >= options_.maxMessagesInFlight
        || (socket_ && socket_->bytesToWrite() + queuedBytes_ > options_.maxUnsentBytes);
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

void WebSocketConnection::readAvailable()
{
    QPointer<WebSocketConnection> self(this);
    int delivered = 0;
    while (self && socket_ && !closing_) {
        if (handshakeComplete_ && isReadingPaused())
            return;
        if (!pending_.empty()) {
            if (delivered++ == messagesPerTurn) {
                resumeReadingLater();
                return;
            }
            WebSocketReadEvent event = std::move(pending_.front());
            pending_.pop_front();
            deliver(event);
            continue;
        }
        if (socket_->bytesAvailable() <= 0)
            return;
        const QByteArray chunk = socket_->read(readChunk);
        if (chunk.isEmpty())
            return;
        lastActivity_ = std::chrono::steady_clock::now();
        if (!handshakeComplete_)
            readHandshake(chunk);
        else
            readFrames(std::string_view(chunk.constData(), std::size_t(chunk.size())));
    }
}

void WebSocketConnection::readHandshake(const QByteArray& bytes)
{
    const auto status
        = handshake_.feed(reinterpret_cast<const std::uint8_t*>(bytes.constData()), std::size_t(bytes.size()));
    if (status == WebSocketHandshakeReader::Status::needMore)
        return;
    if (status == WebSocketHandshakeReader::Status::rejected) {
        const auto& rejection = handshake_.rejection();
        if (rejection.reason == WebSocketRejectReason::malformedHead && socket_)
            socket_->write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        const bool missingKey = rejection.reason == WebSocketRejectReason::plainHTTP
            || rejection.reason == WebSocketRejectReason::unrecognised;
        refuseHandshake(rejection, missingKey ? "Missing Sec-WebSocket-Key header — " : "WS handshake rejected: ");
        return;
    }

    const WebSocketHandshakeRequest& request = handshake_.request();
    // A page on a rebound DNS name comes with its own name in Host; a client without Host is no page.
    if (const auto host = request.header("host"); host && !isAllowedHostHeader(*host, options_.allowRemote)) {
        if (socket_)
            socket_->write("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        refuseHandshake(handshake_.rejectionFor(WebSocketRejectReason::hostNotAllowed), "WS handshake rejected: ");
        return;
    }

    // RFC 6455 is version 13; a client speaking another is told which one this server speaks.
    if (request.header("sec-websocket-version") != "13") {
        if (socket_)
            socket_->write("HTTP/1.1 426 Upgrade Required\r\nSec-WebSocket-Version: 13\r\nContent-Length: 0\r\n"
                           "Connection: close\r\n\r\n");
        refuseHandshake(handshake_.rejectionFor(WebSocketRejectReason::unsupportedVersion), "WS handshake rejected: ");
        return;
    }

    origin_ = request.header("origin");
    endpointLog_.log(
        std::string(webSocketTransport), "OPEN", "/", clientDescription_, origin_, std::nullopt, "handshake accepted");
    const std::string answer = webSocketHandshakeResponse(request);
    if (!socket_ || socket_->write(answer.data(), qint64(answer.size())) != qint64(answer.size())) {
        close();
        return;
    }
    handshakeComplete_ = true;
    handshakeTimer_.stop();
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
    // A large frame being received has a deadline for all of its payload.
    const std::size_t remaining = frames_.streamingRemaining();
    if (remaining == 0) {
        frameDeadline_.stop();
    } else if (!frameDeadline_.isActive()) {
        const auto pace
            = std::chrono::milliseconds(remaining * 1000 / std::max<std::size_t>(options_.frameBytesPerSecond, 1));
        frameDeadline_.start(options_.frameGrace + pace);
    }
}

void WebSocketConnection::deliver(WebSocketReadEvent& event)
{
    switch (event.kind) {
    case WebSocketReadEvent::Kind::message:
        ++messagesInFlight_;
        emit messageReceived(std::make_shared<std::string>(std::move(event.payload)), event.isText,
            event.hold ? std::make_shared<PageWorkBudget::Hold>(std::move(*event.hold)) : nullptr);
        break;
    case WebSocketReadEvent::Kind::overBudget: {
        AppLogger::shared().error("Refused a WebSocket message from " + clientDescription_.value_or("?") + " ("
            + origin_.value_or("no origin") + "): no room for it among the requests waiting — closing");
        const std::string reply = busyReplyFor(event.payload, PageWorkBudget::refusedMessage);
        writeFrame(WebSocketOpcode::text, reply);
        endpointLog_.log(
            std::string(webSocketTransport), "BUSY", "/", clientDescription_, origin_, std::nullopt, reply);
        // Behind the reply, in order, whatever is still queued before it.
        const char code[2]
            = { char(WebSocketCloseCode::messageTooBig >> 8), char(WebSocketCloseCode::messageTooBig & 0xFF) };
        writeFrame(WebSocketOpcode::close, std::string_view(code, 2));
        close();
        break;
    }
    case WebSocketReadEvent::Kind::ping:
        writeFrame(WebSocketOpcode::pong, event.payload);
        break;
    case WebSocketReadEvent::Kind::close:
        writeFrame(WebSocketOpcode::close, {});
        close();
        break;
    case WebSocketReadEvent::Kind::protocolError: {
        AppLogger::shared().error("WebSocket protocol error — closing");
        // Behind what is already queued, with the status code saying why (big-endian).
        const char status[2]
            = { char(WebSocketCloseCode::protocolError >> 8), char(WebSocketCloseCode::protocolError & 0xFF) };
        writeFrame(WebSocketOpcode::close, std::string_view(status, 2));
        close();
        break;
    }
    case WebSocketReadEvent::Kind::messageTooBig:
        AppLogger::shared().error("WebSocket message over 16 MiB — closing");
        if (socket_) {
            const std::string frame = encodeWebSocketClose(WebSocketCloseCode::messageTooBig);
            socket_->write(frame.data(), qint64(frame.size()));
        }
        close();
        break;
    }
}

} // namespace orvo

#include "moc_WebSocketConnection.cpp"
