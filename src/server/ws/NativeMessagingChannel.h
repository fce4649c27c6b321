// The agent's end of the browser extension's native messaging host: a local socket only the user
// can open (in the private runtime folder, each peer's uid checked), carrying the pages' messages
// of the WebSocket protocols with the origin the browser gave the extension. Each message is
// answered by the WebSocket router, as an Origin header's page would be: the same trust, consent,
// PIN dialog, message cap, work budget and rates.
#pragma once

#include "server/common/PageWorkBudget.h"
#include "server/common/RefusalLog.h"
#include "server/common/RequestRates.h"
#include "server/ws/WebSocketRouter.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class QLocalServer;
class QLocalSocket;

namespace orvo
{

class EndpointFileLogger;
class NativeActionHandler;
class OriginConsent;
class WebSocketCommandHandler;

inline constexpr std::string_view nativeMessagingTransport = "EXT";

class NativeMessagingChannel : public QObject
{
    Q_OBJECT
public:
    // Hosts connected at once (one per page the extension serves); a newcomer past it is closed.
    static constexpr std::size_t maxConnections = 64;
    // Messages of one connection being answered at once; the next is read when one ends.
    static constexpr int maxMessagesInFlight = 4;

    NativeMessagingChannel(EndpointFileLogger& endpointLog, NativeActionHandler& nativeActions,
        WebSocketCommandHandler* commands, QObject* parent = nullptr);
    ~NativeMessagingChannel() override;

    void setConsent(OriginConsent* consent) { router_.setConsent(consent); }
    // Shared with the loopback servers: a page's work counts the same by either door.
    void setBudget(std::shared_ptr<PageWorkBudget> budget) { budget_ = std::move(budget); }
    // Likewise how often each origin may ask: a message past its origin's rate is answered busy
    // and its bytes skipped.
    void setRates(std::shared_ptr<RequestRates> rates) { rates_ = std::move(rates); }

    // A frame begun must arrive whole within the grace and its bytes at this rate (as a large
    // WebSocket frame must): a host that trickles it, or stops, is cut and its place given back.
    struct Pace {
        std::chrono::milliseconds grace { 10'000 };
        std::size_t bytesPerSecond = 1024 * 1024;
    };
    void setPace(Pace pace) { pace_ = pace; }

    // Listens on the socket, replacing one an earlier agent left. False, with a log line, when it
    // cannot (why: errorString()); the loopback servers serve on.
    bool start(const std::filesystem::path& socket);
    const std::string& errorString() const { return error_; }
    void stop();
    bool isListening() const;
    std::size_t connectionCount() const { return connections_.size(); }

    class Connection;

private:
    void acceptConnections();
    void removeConnection(Connection* connection);
    void readFrom(Connection* connection);
    void readFrames(Connection* connection);
    // Starts the frame's deadline while the host owes bytes of it; stops it otherwise.
    void armDeadline(Connection* connection);
    void admitMessage(Connection* connection);
    bool readMessage(Connection* connection, std::size_t available);
    void refuseTooLarge(Connection* connection);
    // The page no longer waits for request `id`: it is withdrawn as a closed connection's would be.
    void withdraw(Connection* connection, std::uint32_t id);
    QCoro::Task<> answer(QPointer<Connection> connection, std::uint32_t id, SigningRequester requester,
        std::shared_ptr<std::string> message, std::shared_ptr<PageWorkBudget::Hold> hold);

    EndpointFileLogger& endpointLog_;
    WebSocketRouter router_;
    std::shared_ptr<PageWorkBudget> budget_ = PageWorkBudget::make();
    std::shared_ptr<RequestRates> rates_ = std::make_shared<RequestRates>();
    RefusalLog refusals_;
    Pace pace_;
    QLocalServer* server_ = nullptr;
    std::filesystem::path socket_;
    std::string error_;
    std::vector<Connection*> connections_;
};

} // namespace orvo
