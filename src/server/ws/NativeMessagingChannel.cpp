#include "server/ws/NativeMessagingChannel.h"

#include "core/ExchangeSize.h"
#include "core/Log.h"
#include "core/NativeMessaging.h"
#include "core/PeerDeadlines.h"
#include "platform/EndpointFileLogger.h"
#include "server/common/RequestTrust.h"
#include "server/ws/WebSocketCommandHandler.h"
#include "server/ws/WebSocketConsent.h"
#include "server/ws/WebSocketFrame.h"
#include "token/RequestPeer.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>
#include <algorithm>
#include <cstring>
#include <map>
#include <sys/socket.h>
#include <unistd.h>

namespace orvo
{

namespace nm = nativemessaging;

// One host's connection, read a frame at a time: its length, its origin and id (which weigh it
// against the work budget before its message is read), then the message, or its bytes skipped
// when it was refused; or the page's withdrawal of a request it sent.
class NativeMessagingChannel::Connection : public QObject
{
public:
    enum class Stage { length, originLength, prefix, message, skip, tooLarge, cancel };

    Connection(QLocalSocket* socket, QObject* parent)
        : QObject(parent)
        , socket(socket)
        , peer(std::make_shared<RequestPeer>())
    {
        socket->setParent(this);
        deadline.setSingleShot(true);
        readAhead(headReadAhead);
    }

    // Qt reads no further ahead than this; the rest waits in the kernel. A message's bytes are in
    // the work budget before they are read, so they may come in larger steps than a frame's head.
    static constexpr std::size_t headReadAhead = 256 * 1024;
    static constexpr std::size_t messageReadAhead = 4 * 1024 * 1024;
    void readAhead(std::size_t bytes) { socket->setReadBufferSize(qint64(bytes)); }

    QLocalSocket* socket;
    std::shared_ptr<RequestPeer> peer;
    QTimer deadline;
    Stage stage = Stage::length;
    std::size_t frameLength = 0;
    std::size_t originLength = 0;
    std::size_t remaining = 0;
    std::uint32_t id = 0;
    std::string origin;
    SigningRequester requester;
    std::shared_ptr<std::string> message;
    std::shared_ptr<PageWorkBudget::Hold> hold;
    int inFlight = 0;
    bool closing = false;
    // The requests being answered, each with its own peer: withdrawn alone, its dialogs close as
    // a closed connection's do, and the connection's next request gets the dialog turn.
    std::map<std::uint32_t, std::weak_ptr<RequestPeer>> requests;

    // The frame's head (its length and the id) and the text written as they are: a large reply is
    // not copied into a frame first.
    void sendReply(std::uint32_t replyID, std::string_view text)
    {
        if (closing)
            return;
        std::string head = nm::frame(nm::encodeAgentReply(replyID, {}));
        const auto length = static_cast<std::uint32_t>(4 + text.size());
        std::memcpy(head.data(), &length, sizeof length);
        socket->write(head.data(), qint64(head.size()));
        socket->write(text.data(), qint64(text.size()));
    }
};

namespace
{

// Whether the peer process runs as this user.
bool peerIsThisUser(QLocalSocket* socket)
{
    ucred peer {};
    socklen_t length = sizeof peer;
    const int fd = int(socket->socketDescriptor());
    return fd >= 0 && ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == ::geteuid();
}

template <typename Number> Number readNumber(QLocalSocket* socket)
{
    Number value {};
    socket->read(reinterpret_cast<char*>(&value), sizeof value);
    return value;
}

} // namespace

NativeMessagingChannel::NativeMessagingChannel(EndpointFileLogger& endpointLog, NativeActionHandler& nativeActions,
    WebSocketCommandHandler* commands, QObject* parent)
    : QObject(parent)
    , endpointLog_(endpointLog)
    , router_(nativeActions, commands)
{
}

NativeMessagingChannel::~NativeMessagingChannel()
{
    stop();
}

bool NativeMessagingChannel::isListening() const
{
    return server_ && server_->isListening();
}

bool NativeMessagingChannel::start(const std::filesystem::path& socket)
{
    stop();
    socket_ = socket;
    server_ = new QLocalServer(this);
    // The folder is the user's alone (0700); the socket itself is the user's too.
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    const QString path = QString::fromStdString(socket.string());
    // One agent runs per installation (its lock is held): a socket left here is a dead agent's.
    QLocalServer::removeServer(path);
    error_.clear();
    if (!server_->listen(path)) {
        error_ = socket.string() + ": " + server_->errorString().toStdString();
        AppLogger::shared().error("Extension channel cannot listen on " + error_);
        delete server_;
        server_ = nullptr;
        return false;
    }
    connect(server_, &QLocalServer::newConnection, this, &NativeMessagingChannel::acceptConnections);
    AppLogger::shared().info("Extension channel listening on " + socket.string());
    return true;
}

void NativeMessagingChannel::stop()
{
    std::vector<Connection*> open;
    open.swap(connections_);
    for (Connection* connection : open) {
        connection->closing = true;
        connection->peer->markLeft();
        connection->socket->disconnect(this);
        connection->socket->abort();
        connection->deleteLater();
    }
    if (server_) {
        server_->close();
        delete server_;
        server_ = nullptr;
        QLocalServer::removeServer(QString::fromStdString(socket_.string()));
    }
}

void NativeMessagingChannel::acceptConnections()
{
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        if (!peerIsThisUser(socket)) {
            AppLogger::shared().error("Extension channel: refused a connection of another user");
            socket->abort();
            socket->deleteLater();
            continue;
        }
        if (connections_.size() >= maxConnections) {
            AppLogger::shared().error("Extension channel: too many hosts connected, refused one");
            // The host's word for it (an empty frame): its page hears it is busy, not that the
            // host is missing. Four bytes fit any socket's buffer: the close does not wait.
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            const std::string turnedAway = nm::frame("");
            socket->write(turnedAway.data(), qint64(turnedAway.size()));
            socket->disconnectFromServer();
            if (socket->state() == QLocalSocket::UnconnectedState)
                socket->deleteLater();
            continue;
        }
        auto* connection = new Connection(socket, this);
        connections_.push_back(connection);
        connect(&connection->deadline, &QTimer::timeout, connection, [connection] {
            AppLogger::shared().error("Extension channel: a frame arriving too slowly; closing the host's connection");
            connection->closing = true;
            connection->socket->abort();
        });
        connect(socket, &QLocalSocket::readyRead, connection, [this, connection] { readFrom(connection); });
        connect(socket, &QLocalSocket::disconnected, connection, [this, connection] { removeConnection(connection); });
        readFrom(connection);
    }
}

void NativeMessagingChannel::removeConnection(Connection* connection)
{
    // A host leaves with its page: dialogs shown for it close.
    connection->closing = true;
    connection->peer->markLeft();
    const auto found = std::find(connections_.begin(), connections_.end(), connection);
    if (found == connections_.end())
        return;
    connections_.erase(found);
    connection->deleteLater();
}

// The frame's origin and id are in: the message takes its place in the budget, or is answered busy
// and skipped.
void NativeMessagingChannel::admitMessage(Connection* c)
{
    c->origin = c->socket->read(qint64(c->originLength)).toStdString();
    c->id = readNumber<std::uint32_t>(c->socket);
    c->remaining = c->frameLength - 2 - c->originLength - 4;
    // The page's origin as the browser named it; none names no site, as an empty header.
    const std::string origin = c->origin.empty() ? std::string("null") : c->origin;
    // A message over the WebSocket's cap (the frame's own bound leaves room for the origin) is
    // refused as the WebSocket refuses one, by what its start says, and the connection closed.
    if (c->remaining > WebSocketFrameReader::maxPayload) {
        c->remaining = WebSocketFrameReader::refusalPrefix;
        c->message = std::make_shared<std::string>();
        c->stage = Connection::Stage::tooLarge;
        return;
    }
    // The channel admits only this user's programs (its peers' uid is checked as they connect).
    c->requester = requesterForRequest("127.0.0.1", PeerOwner::thisUser, origin);
    c->requester.peer = RequestPeer::forRequest(c->peer);
    if (rates_ && rates_->take(c->requester) != RequestRates::Clock::duration::zero()) {
        refusals_.write([&] {
            return "Extension channel: refused a message from " + origin + ": it asks more often than its share";
        });
        c->sendReply(c->id, busyFunctionReply(PageWorkBudget::refusedMessage));
        c->stage = Connection::Stage::skip;
        return;
    }
    std::optional<PageWorkBudget::Hold> hold;
    if (budget_)
        hold = budget_->take(c->requester, c->frameLength);
    if (!hold) {
        const std::string reply = busyFunctionReply(PageWorkBudget::refusedMessage);
        c->sendReply(c->id, reply);
        // A flood of refusals writes a line a second to either log, each counting those it stands for.
        const std::optional<std::size_t> more = refusals_.write(
            [&] { return "Extension channel: refused a message from " + origin + ": too many requests are waiting"; });
        if (more)
            endpointLog_.log(std::string(nativeMessagingTransport), "BUSY", "/", std::nullopt, origin,
                std::to_string(c->remaining) + " bytes" + RefusalLog::andMore(*more), reply);
        c->stage = Connection::Stage::skip;
        return;
    }
    c->hold = std::make_shared<PageWorkBudget::Hold>(std::move(*hold));
    c->message = std::make_shared<std::string>();
    c->message->reserve(c->remaining);
    c->readAhead(std::clamp(c->remaining, Connection::headReadAhead, Connection::messageReadAhead));
    c->stage = Connection::Stage::message;
}

void NativeMessagingChannel::withdraw(Connection* c, std::uint32_t id)
{
    const auto found = c->requests.find(id);
    if (found == c->requests.end())
        return; // answered already, or refused before it was read
    const std::shared_ptr<RequestPeer> peer = found->second.lock();
    c->requests.erase(found);
    if (!peer)
        return;
    AppLogger::shared().info("Extension channel: the page withdrew its request " + std::to_string(id));
    peer->markLeft();
}

void NativeMessagingChannel::readFrom(Connection* c)
{
    readFrames(c);
    armDeadline(c);
}

void NativeMessagingChannel::armDeadline(Connection* c)
{
    // The host is not to blame while a message waits for one in flight to end.
    const bool owed = !c->closing && (c->stage != Connection::Stage::length || c->socket->bytesAvailable() > 0)
        && !(c->stage == Connection::Stage::prefix && c->inFlight >= maxMessagesInFlight);
    if (!owed) {
        c->deadline.stop();
    } else if (!c->deadline.isActive()) {
        const auto pace
            = std::chrono::milliseconds(c->frameLength * 1000 / std::max<std::size_t>(pace_.bytesPerSecond, 1));
        c->deadline.start(peerDeadlineHere(pace_.grace + pace));
    }
}

void NativeMessagingChannel::readFrames(Connection* c)
{
    QLocalSocket* socket = c->socket;
    const auto refuse = [&](const std::string& why) {
        AppLogger::shared().error("Extension channel: " + why + "; closing the host's connection");
        c->closing = true;
        socket->abort();
    };
    while (!c->closing) {
        const auto available = std::size_t(socket->bytesAvailable());
        switch (c->stage) {
        case Connection::Stage::length: {
            if (available < 4)
                return;
            c->frameLength = readNumber<std::uint32_t>(socket);
            // Each frame has its own deadline, from its length on.
            c->deadline.stop();
            if (c->frameLength > nm::maxAgentFrame || c->frameLength < 6)
                return refuse("a frame of " + std::to_string(c->frameLength) + " bytes");
            c->stage = Connection::Stage::originLength;
            break;
        }
        case Connection::Stage::originLength:
            if (available < 2)
                return;
            c->originLength = readNumber<std::uint16_t>(socket);
            if (c->originLength == nm::cancelMark && c->frameLength == 6) {
                c->stage = Connection::Stage::cancel;
                break;
            }
            if (c->originLength > nm::maxOriginBytes || 2 + c->originLength + 4 > c->frameLength)
                return refuse("a malformed frame");
            c->stage = Connection::Stage::prefix;
            break;
        case Connection::Stage::prefix:
            // A message waits until one in flight ends; a withdrawal before it was read at once.
            if (c->inFlight >= maxMessagesInFlight || available < c->originLength + 4)
                return;
            admitMessage(c);
            break;
        case Connection::Stage::cancel:
            if (available < 4)
                return;
            withdraw(c, readNumber<std::uint32_t>(socket));
            c->stage = Connection::Stage::length;
            break;
        case Connection::Stage::message:
            if (!readMessage(c, available))
                return;
            break;
        case Connection::Stage::tooLarge: {
            const std::size_t take = std::min(available, c->remaining);
            c->message->append(socket->read(qint64(take)).toStdString());
            c->remaining -= take;
            if (c->remaining > 0)
                return;
            return refuseTooLarge(c);
        }
        case Connection::Stage::skip: {
            const std::size_t take = std::min(available, c->remaining);
            socket->skip(qint64(take));
            c->remaining -= take;
            if (c->remaining > 0)
                return;
            c->stage = Connection::Stage::length;
            break;
        }
        }
    }
}

// The message's next bytes; once it is whole, it is answered and the next frame's length is read.
// False while more is to come.
bool NativeMessagingChannel::readMessage(Connection* c, std::size_t available)
{
    const std::size_t take = std::min(available, c->remaining);
    if (take > 0) {
        const std::size_t at = c->message->size();
        c->message->resize(at + take);
        c->socket->read(c->message->data() + at, qint64(take));
        c->remaining -= take;
    }
    if (c->remaining > 0) {
        c->readAhead(std::clamp(c->remaining, Connection::headReadAhead, Connection::messageReadAhead));
        return false;
    }
    c->readAhead(Connection::headReadAhead);
    ++c->inFlight;
    c->requests[c->id] = c->requester.peer;
    auto task
        = answer(QPointer<Connection>(c), c->id, std::move(c->requester), std::move(c->message), std::move(c->hold));
    c->stage = Connection::Stage::length;
    return true;
}

void NativeMessagingChannel::refuseTooLarge(Connection* c)
{
    const std::string origin = c->origin.empty() ? std::string("null") : c->origin;
    AppLogger::shared().error(
        "Extension channel: a message from " + origin + " over 16 MiB; closing the host's connection");
    const std::string reply = tooLargeReplyFor(*c->message);
    c->sendReply(c->id, reply);
    endpointLog_.log(
        std::string(nativeMessagingTransport), "TOO LARGE", "/", std::nullopt, origin, std::nullopt, reply);
    c->message.reset();
    // The reply goes out before the connection ends.
    c->closing = true;
    c->socket->disconnectFromServer();
}

QCoro::Task<> NativeMessagingChannel::answer(QPointer<Connection> connection, std::uint32_t id,
    SigningRequester requester, std::shared_ptr<std::string> message, std::shared_ptr<PageWorkBudget::Hold> hold)
{
    QPointer<NativeMessagingChannel> self(this);
    const std::string origin = requester.origin;
    const std::shared_ptr<RequestPeer> peer = requester.peer;
    // Read before routing, which gives a large message's text up.
    const bool smallMessage = !isLargeExchange(message->size());
    // A request that may wait takes a place among those waiting; should another site take it back,
    // it is answered busy at once and its dialog ends (its later answer has nobody to read it).
    auto waitForRoom = [held = std::weak_ptr(hold), connection, peer, id](std::string busy) {
        const auto hold = held.lock();
        return hold && hold->wait([connection, peer, id, busy = std::move(busy)] {
            peer->markLeft();
            if (connection)
                connection->sendReply(id, busy);
        });
    };
    auto routing = router_.route(
        *message, std::move(requester), QPointer<QObject>(connection.data()), false, std::move(waitForRoom));
    WebSocketRouter::Reply reply = co_await std::move(routing);
    hold.reset();
    if (!self || !connection)
        co_return;
    if (const auto found = connection->requests.find(id);
        found != connection->requests.end() && found->second.lock() == peer)
        connection->requests.erase(found);
    // A withdrawn request's answer has nobody to read it; one whose dialog timed out is told so.
    if (!peer->hasLeft() || peer->timedOut())
        connection->sendReply(id, reply.text);
    --connection->inFlight;
    const bool small = smallMessage && !isLargeExchange(reply.text.size());
    endpointLog_.log(std::string(nativeMessagingTransport), std::string(reply.protocol), reply.path, std::nullopt,
        origin, small && reply.validUtf8 ? std::optional(*message) : std::nullopt,
        small ? reply.logged.value_or(reply.text) : std::to_string(reply.text.size()) + " bytes");
    // The next message of the connection may be read now.
    QMetaObject::invokeMethod(
        this,
        [channel = self, connection] {
            if (channel && connection)
                channel->readFrom(connection.data());
        },
        Qt::QueuedConnection);
}

} // namespace orvo

#include "moc_NativeMessagingChannel.cpp"
