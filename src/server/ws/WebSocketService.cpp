#include "server/ws/WebSocketService.h"

#include "core/Log.h"
#include "core/OriginDisplay.h"
#include "platform/AppConfig.h"
#include "platform/BackgroundCall.h"
#include "platform/EndpointFileLogger.h"
#include "server/common/BulkTransfers.h"
#include "server/common/ConnectionStreams.h"
#include "server/common/ExchangeEnvelope.h"
#include "server/common/LoopbackListenerFactory.h"
#include "server/common/OriginConsent.h"
#include "server/common/RequestTrust.h"
#include "server/ws/WebSocketCommandHandler.h"
#include "server/ws/WebSocketConnection.h"
#include "token/TokenMonitorService.h"

#include <algorithm>
#include <unistd.h>

namespace orvo
{

namespace
{

std::string format(const char* pattern, auto... values)
{
    char text[256];
    std::snprintf(text, sizeof text, pattern, values...);
    return text;
}

// Lets the connection read its next message when destroyed.
struct MessageHandled {
    QPointer<WebSocketConnection> connection;
    ~MessageHandled()
    {
        if (connection)
            connection->messageHandled();
    }
};

} // namespace

WebSocketService::WebSocketService(EndpointFileLogger& endpointLog, NativeActionHandler& nativeActions,
    WebSocketCommandHandler* commandHandler, QObject* parent)
    : ServerRunState(parent)
    , endpointLog_(endpointLog)
    , router_(nativeActions, commandHandler)
    , poller_(std::make_unique<DescriptorPoller>())
    , transfers_(std::make_shared<BulkTransfers>())
{
}

WebSocketService::~WebSocketService()
{
    closeListeners();
    // The connections are children; they go with the service without reporting back, and before
    // the poller their streams are watched by.
    for (WebSocketConnection* connection : connections_)
        connection->disconnect(this);
    // A copy: each deletion takes the child off the list.
    const QObjectList children = this->children();
    for (QObject* child : children)
        if (auto* connection = qobject_cast<WebSocketConnection*>(child))
            delete connection;
}

void WebSocketService::observeTokenEvents(TokenMonitorService& monitor)
{
    // The token's identifier is not part of the event.
    connect(&monitor, &TokenMonitorService::tokenConnected, this, &WebSocketService::handleTokenConnected);
    connect(&monitor, &TokenMonitorService::tokenDisconnected, this, &WebSocketService::handleTokenDisconnected);
}

void WebSocketService::setPort(quint16 port)
{
    if (port_ == port)
        return;
    port_ = port;
    emit portChanged(port);
}

std::vector<quint16> WebSocketService::listeningPorts() const
{
    std::vector<quint16> ports;
    for (const auto& listener : listeners_) {
        const quint16 port = listener->serverPort();
        if (std::find(ports.begin(), ports.end(), port) == ports.end())
            ports.push_back(port);
    }
    return ports;
}

void WebSocketService::closeListeners()
{
    // Destroying a listener closes its socket, and a destroyed listener reports nothing later.
    for (auto& listener : listeners_) {
        listener->disconnect(this);
        listener->close();
        AppLogger::shared().info("WebSocket Server cancelled");
    }
    listeners_.clear();
}

void WebSocketService::start()
{
    if (isRunning()) {
        AppLogger::shared().info(format("WebSocket Server already running on port %hu", port_));
        return;
    }
    // A listener that failed left the server stopped while its siblings still listen; they are
    // replaced, not left serving beside the new ones.
    closeListeners();

    allowRemote_ = AppConfig::allowRemoteConnections();
    std::vector<std::unique_ptr<LoopbackListener>> made;
    try {
        made = LoopbackListenerFactory::make(port_, allowRemote_);
        auto more = LoopbackListenerFactory::make(additionalPort_, AppConfig::allowRemoteConnections());
        for (auto& listener : more)
            made.push_back(std::move(listener));
    } catch (const std::exception& error) {
        // The first port's listeners already listen; closing them leaves nothing half started.
        made.clear();
        AppLogger::shared().error(std::string("Failed to start WebSocket server: ") + error.what());
        setFailed(true);
        throw WebSocketError::startFailed(error.what());
    }

    listeners_ = std::move(made);
    for (const auto& listener : listeners_) {
        LoopbackListener* raw = listener.get();
        raw->setDescriptorHandler([this](qintptr descriptor, PeerOwner owner) { acceptConnection(descriptor, owner); });
        connect(raw, &QTcpServer::acceptError, this, [this, raw](QAbstractSocket::SocketError) {
            const bool current = std::any_of(
                listeners_.begin(), listeners_.end(), [raw](const auto& listener) { return listener.get() == raw; });
            if (!current)
                return;
            AppLogger::shared().error("WebSocket Server failed: " + raw->errorString().toStdString());
            markFailed();
        });
        AppLogger::shared().info("WebSocket Server ready to accept connections");
    }
    setRunning(true);
    AppLogger::shared().info(format("WebSocket Server started on ports %hu+%hu (loopback IPv4+IPv6, %ld listener(s))",
        port_, additionalPort_, long(listeners_.size())));
}

void WebSocketService::stop()
{
    closeListeners();
    // Closing may report the end at once; the registry is emptied first so that nothing is
    // removed from it while it is walked.
    std::vector<WebSocketConnection*> open;
    open.swap(connections_);
    for (WebSocketConnection* connection : open)
        connection->close();
    markStopped();
    recount();
    AppLogger::shared().info("WebSocket Server stopped");
}

void WebSocketService::recount()
{
    const int count = int(connections_.size());
    if (connectedClients_ == count)
        return;
    connectedClients_ = count;
    emit connectedClientsChanged(count);
}

bool WebSocketService::isUntrusted(const WebSocketConnection& connection)
{
    // Before its handshake a connection has said nothing: counted as a page's.
    if (!connection.isHandshakeComplete())
        return true;
    return !requesterForRequest(connection.peerAddress(), connection.peerOwner(), connection.origin()).trusted;
}

std::size_t WebSocketService::busyConnectionsOf(const std::string& origin, const WebSocketConnection* besides) const
{
    // By site: a page's subdomains do not multiply the connections it may keep at work.
    const std::string site = pageSite(origin);
    return std::size_t(std::count_if(connections_.begin(), connections_.end(), [&](WebSocketConnection* connection) {
        if (connection == besides || connection->isClosed() || connection->messagesInFlight() == 0)
            return false;
        // Named as its requester is: the page's origin, "null" for an empty one, else the peer.
        const std::optional<std::string>& named = connection->origin();
        return pageSite(!named ? connection->peerAddress() : named->empty() ? "null" : *named) == site;
    }));
}

bool WebSocketService::makeRoom()
{
    if (connections_.size() < maxConnections_)
        return true;
    // Lower ranks go first: an idle page, an idle trusted peer, a busy page. A trusted peer with
    // work under way is never closed for a newcomer: pages cannot lock the user's bank out, and
    // the bank's own connections are not closed by a page that keeps reconnecting.
    const auto rank = [](WebSocketConnection* connection) {
        const bool busy = connection->messagesInFlight() > 0;
        const bool untrusted = isUntrusted(*connection);
        if (!busy)
            return untrusted ? 0 : 1;
        return untrusted ? 2 : 3;
    };
    WebSocketConnection* chosen = nullptr;
    int chosenRank = 3;
    for (WebSocketConnection* connection : connections_) {
        if (connection->isClosed())
            continue;
        const int r = rank(connection);
        if (r >= 3)
            continue;
        if (!chosen || r < chosenRank || (r == chosenRank && connection->lastActivity() < chosen->lastActivity())) {
            chosen = connection;
            chosenRank = r;
        }
    }
    if (!chosen)
        return false;
    AppLogger::shared().info(format("WebSocket connections at their limit (%ld): closing %s", long(maxConnections_),
        chosenRank == 2 ? "the oldest busy connection of a page" : "the one idle the longest"));
    // Out of the registry at once: its end is reported later, and the new one needs the place now.
    connections_.erase(std::remove(connections_.begin(), connections_.end(), chosen), connections_.end());
    chosen->close();
    return true;
}

void WebSocketService::acceptConnection(qintptr descriptor, PeerOwner owner)
{
    if (!makeRoom()) {
        AppLogger::shared().error("WebSocket connection refused: every open connection is a trusted one at work");
        ::close(int(descriptor));
        return;
    }
    auto stream = std::make_unique<DescriptorStream>(descriptor, *poller_, transfers_);
    stream->setPeerOwner(owner);
    WebSocketConnection::Options options;
    options.allowRemote = allowRemote_;
    options.frameGrace = frameGrace_;
    options.frameBytesPerSecond = frameBytesPerSecond_;
    auto* connection = new WebSocketConnection(std::move(stream), endpointLog_, options, this);
    connect(connection, &WebSocketConnection::messageReceived, this,
        [this, connection](
            std::shared_ptr<std::string> payload, bool text, std::shared_ptr<PageWorkBudget::Hold> reserved) {
            auto task = handleMessage(
                QPointer<WebSocketConnection>(connection), std::move(payload), text, std::move(reserved));
        });
    // A large message's place is taken from its header, by the trust its handshake gave.
    connection->reserveWith([this, connection](std::size_t bytes) -> std::optional<PageWorkBudget::Hold> {
        return admitExchange(budget_.get(),
            requesterForRequest(connection->peerAddress(), connection->peerOwner(), connection->origin()), bytes);
    });
    connect(connection, &WebSocketConnection::closed, this, [this, connection] { removeConnection(connection); });
    connections_.push_back(connection);
    recount();
    connection->start();
    AppLogger::shared().info(format("New WebSocket client connected. Total: %ld", long(connectedClients_)));
}

void WebSocketService::removeConnection(WebSocketConnection* connection)
{
    endpointLog_.log(std::string(webSocketTransport), "CLOSE", "/", connection->clientDescription(),
        connection->origin(), std::nullopt, "disconnected");
    connections_.erase(std::remove(connections_.begin(), connections_.end(), connection), connections_.end());
    recount();
    AppLogger::shared().info(format("WebSocket client disconnected. Total: %ld", long(connectedClients_)));
    // A message still being answered holds a guarded pointer and finds the connection gone.
    connection->deleteLater();
}

QCoro::Task<> WebSocketService::handleMessage(QPointer<WebSocketConnection> connection,
    std::shared_ptr<std::string> payload, bool text, std::shared_ptr<PageWorkBudget::Hold> reserved)
{
    QPointer<WebSocketService> self(this);
    // However the handling ends, the connection may read its next message.
    const MessageHandled handled { connection };
    SigningRequester requester
        = requesterForRequest(connection->peerAddress(), connection->peerOwner(), connection->origin());
    // Its own peer: the request can be withdrawn (or its dialog time out) alone.
    requester.peer = RequestPeer::forRequest(connection->peer());
    const std::shared_ptr<RequestPeer> peer = requester.peer;
    // A requester past its rate is answered at once, whatever it asks.
    if (rates_->take(requester) != RequestRates::Clock::duration::zero()) {
        refuseTooFrequent(*connection, requester, *payload);
        co_return;
    }
    // A large message took its place before it was read.
    std::optional<PageWorkBudget::Hold> taken;
    if (reserved && *reserved)
        taken = std::move(*reserved);
    reserved.reset();
    // What the message holds until it is answered.
    std::optional<PageWorkBudget::Hold> hold = admit(*connection, requester, payload->size(), std::move(taken));
    if (!hold) {
        refuseBusy(*connection, *payload);
        co_return;
    }
    // Declared first: it runs after everything below is freed.
    const TrimAfterLarge trim(payload->size());
    const std::size_t announced = payload->size();
    // Read now: the connection may be gone by the time the reply is logged.
    ExchangeRecord record;
    record.transport = std::string(webSocketTransport);
    record.client = connection->clientDescription();
    record.origin = connection->origin();
    // The message's bytes are held once, here: a small one until the reply is logged, a large one
    // until the router has parsed it.
    std::string message = std::move(*payload);
    payload.reset();
    // The router parses the message once and answers it.
    // A request that may wait takes a place among those waiting; should another site take it back,
    // it is answered busy at once and its dialog ends.
    const auto withdrawn = std::make_shared<bool>(false);
    auto waitForRoom = [&hold, connection, peer, withdrawn](std::string busy) {
        return hold->wait([connection, peer, withdrawn, busy = std::move(busy)] {
            *withdrawn = true;
            peer->markLeft();
            if (connection)
                connection->sendRaw(busy);
        });
    };
    auto routing = router_.route(message, std::move(requester), QPointer<QObject>(this), text, waitForRoom);
    WebSocketRouter::Reply reply = co_await std::move(routing);
    if (!self || *withdrawn)
        co_return;
    if (reply.invalidText) {
        if (connection)
            connection->closeForInvalidText();
        co_return;
    }
    // Sent from the reply's own text, which the log below still reads.
    const auto replyText = std::make_shared<const std::string>(std::move(reply.text));
    if (connection)
        connection->sendShared(replyText);
    record.method = std::string(reply.protocol);
    record.path = reply.path;
    record.large = isLargeAnswer(announced, replyText->size());
    // What the log shows of a large message was made as it was parsed.
    record.requestShown = trim.large();
    if (trim.large())
        record.request = std::move(reply.shownMessage);
    else if (reply.validUtf8)
        record.request = std::move(message);
    record.answer = reply.logged ? std::make_shared<const std::string>(std::move(*reply.logged)) : replyText;
    auto logging = logExchange(endpointLog_, std::move(record), QPointer<QObject>(this));
    co_await std::move(logging);
}

std::optional<PageWorkBudget::Hold> WebSocketService::admit(const WebSocketConnection& connection,
    const SigningRequester& requester, std::size_t bytes, std::optional<PageWorkBudget::Hold> taken)
{
    // Past the connections one page may keep at work, a message is refused at once.
    const bool roomForOrigin = requester.trusted || connection.messagesInFlight() > 1
        || busyConnectionsOf(requester.origin, &connection) < maxBusyConnectionsPerOrigin;
    if (!roomForOrigin)
        return std::nullopt;
    return admitExchange(budget_.get(), requester, bytes, std::move(taken));
}

void WebSocketService::refuseBusy(WebSocketConnection& connection, const std::string& message)
{
    const std::optional<std::string> client = connection.clientDescription();
    const std::optional<std::string> origin = connection.origin();
    const std::string reply = busyReplyFor(message, PageWorkBudget::refusedMessage);
    connection.sendRaw(reply);
    // A flood of refusals writes a line a second to either log, each counting those it stands for.
    const std::optional<std::size_t> more = refusals_.write([&] {
        return "Refused a WebSocket message from " + client.value_or("?") + " (" + origin.value_or("no origin")
            + "): too many requests are waiting";
    });
    if (more)
        endpointLog_.log(std::string(webSocketTransport), "BUSY", "/", client, origin,
            std::to_string(message.size()) + " bytes" + RefusalLog::andMore(*more), reply);
}

void WebSocketService::refuseTooFrequent(
    WebSocketConnection& connection, const SigningRequester& requester, const std::string& message)
{
    connection.sendRaw(busyReplyFor(message, PageWorkBudget::refusedMessage));
    refusals_.write([&] {
        return "Refused a WebSocket message from " + connection.clientDescription().value_or("?")
            + (requester.trusted ? "" : " (" + requester.origin + ")") + ": it asks more often than its share";
    });
}

void WebSocketService::broadcastEvent(const WebSocketEvent& event)
{
    const std::string encoded = event.encode();
    const OriginConsent* consent = router_.consent();
    long told = 0;
    for (WebSocketConnection* connection : std::vector(connections_)) {
        // An event ahead of the 101 answer would break the client's handshake.
        if (!connection->isHandshakeComplete())
            continue;
        const SigningRequester requester
            = requesterForRequest(connection->peerAddress(), connection->peerOwner(), connection->origin());
        if (!OriginConsent::mayReadLoginState(requester, consent))
            continue;
        connection->sendRaw(encoded);
        ++told;
    }
    AppLogger::shared().debug(format("Broadcast event: %s to %ld of %ld clients",
        std::string(rawValue(event.type)).c_str(), told, long(connections_.size())));
}

void WebSocketService::handleTokenConnected()
{
    broadcastEvent(WebSocketEvent(WebSocketEventType::tokenConnected, { { "message", "Token connected" } }));
}

void WebSocketService::handleTokenDisconnected()
{
    broadcastEvent(WebSocketEvent(WebSocketEventType::tokenDisconnected, { { "message", "Token disconnected" } }));
}

} // namespace orvo

#include "moc_WebSocketService.cpp"
