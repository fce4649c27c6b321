// The loopback WebSocket server: listeners on two ports, the registry of client connections, each
// message handed to the router (WebSocketRouter) and its reply sent and logged, token events to
// every client that may learn them.
#pragma once

#include "platform/Settings.h"
#include "server/common/PageWorkBudget.h"
#include "server/common/RefusalLog.h"
#include "server/common/RequestRates.h"
#include "server/common/RequestTrust.h"
#include "server/common/ServerRunState.h"
#include "server/ws/WebSocketConsent.h"
#include "server/ws/WebSocketMessages.h"
#include "server/ws/WebSocketRouter.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QtGlobal>
#include <chrono>
#include <memory>
#include <vector>

namespace orvo
{

class BulkTransfers;
class DescriptorPoller;
class EndpointFileLogger;
class LoopbackListener;
class NativeActionHandler;
class OriginConsent;
class TokenMonitorService;
class WebSocketCommandHandler;
class WebSocketConnection;

class WebSocketService : public ServerRunState
{
    Q_OBJECT
    Q_PROPERTY(quint16 port READ port WRITE setPort NOTIFY portChanged)
    Q_PROPERTY(int connectedClients READ connectedClients NOTIFY connectedClientsChanged)
public:
    static constexpr quint16 defaultPort = quint16(Settings::wsPort.defaultValue);
    // The second port; Settings::wsAdditionalPort moves it (tests, a second instance).
    static constexpr quint16 defaultAdditionalPort = quint16(Settings::wsAdditionalPort.defaultValue);

    // commandHandler may be null while the command protocol is not built: its messages are then
    // answered with a command-protocol error.
    WebSocketService(EndpointFileLogger& endpointLog, NativeActionHandler& nativeActions,
        WebSocketCommandHandler* commandHandler, QObject* parent = nullptr);
    ~WebSocketService() override;

    // Turns the token monitor's tokenConnected / tokenDisconnected into events for every client
    // that may learn the login state (see broadcastEvent).
    void observeTokenEvents(TokenMonitorService& monitor);
    // Asks the user before an untrusted page's command reads identifying data or acts; without
    // it such commands are refused, and no untrusted page hears token events.
    void setConsent(OriginConsent* consent) { router_.setConsent(consent); }
    // Work held for messages being answered, shared with the HTTP server; the service starts with
    // one of its own.
    void setBudget(std::shared_ptr<PageWorkBudget> budget) { budget_ = std::move(budget); }
    const std::shared_ptr<PageWorkBudget>& budget() const { return budget_; }
    // How often each requester may send messages, shared with the HTTP server; the service starts
    // with one of its own. A message past its requester's rate is answered busy at once and not
    // run; the connection stays open.
    void setRates(std::shared_ptr<RequestRates> rates) { rates_ = std::move(rates); }
    const std::shared_ptr<RequestRates>& rates() const { return rates_; }
    // Connections of one untrusted site (its origins' registrable domain, whatever their
    // subdomain) that may have messages being answered at once; a message that would make one more
    // is refused at once (busy).
    static constexpr std::size_t maxBusyConnectionsPerOrigin = 4;

    // Listens on port() and additionalPort() (loopback IPv4 and IPv6, or every interface with
    // allowRemoteConnections). Does nothing when running. Listeners left from an earlier start
    // are closed first. Throws WebSocketError when a port cannot be bound; nothing listens then.
    void start();
    // Closes every listener and every connection. Never fails.
    void stop();

    quint16 port() const { return port_; }
    void setPort(quint16 port);
    // The second port (13589); tests move it to a free one.
    quint16 additionalPort() const { return additionalPort_; }
    void setAdditionalPort(quint16 port) { additionalPort_ = port; }
    int connectedClients() const { return connectedClients_; }
    // Open connections allowed. A new one past it closes one: idle before busy, a page the user
    // did not trust before a trusted page or a local program, the oldest first. Only when every
    // open connection is a trusted one with messages being answered is the new one refused.
    static constexpr std::size_t defaultMaxConnections = 64;
    void setMaxConnections(std::size_t count) { maxConnections_ = count; }
    // A large frame's payload must arrive at this rate at least, after the grace (connections
    // opened from now on).
    void setFramePace(std::chrono::milliseconds grace, std::size_t bytesPerSecond)
    {
        frameGrace_ = grace;
        frameBytesPerSecond_ = bytesPerSecond;
    }
    // The ports actually bound (port 0 asks for free ones), first port first; empty when stopped.
    std::vector<quint16> listeningPorts() const;
    std::size_t listenerCount() const { return listeners_.size(); }
    const std::vector<std::unique_ptr<LoopbackListener>>& listeners() const { return listeners_; }

    // Sends the event to every connection whose handshake is complete and whose requester may
    // learn the login state: a trusted page, a local program, or a page the user allowed to
    // identify them in this session. Any other page hears none, as the status tells it nobody is
    // logged in: when a token comes or goes is not told to a page the user has not allowed.
    void broadcastEvent(const WebSocketEvent& event);
    void handleTokenConnected();
    void handleTokenDisconnected();

signals:
    void portChanged(quint16 port);
    void connectedClientsChanged(int connectedClients);

private:
    void closeListeners();
    void acceptConnection(qintptr descriptor, PeerOwner owner);
    // Makes room for one more connection; false when every open one is a trusted busy one.
    bool makeRoom();
    // Whether the connection's messages come from a page the user did not trust.
    static bool isUntrusted(const WebSocketConnection& connection);
    // Other connections of the origin's site with messages being answered.
    std::size_t busyConnectionsOf(const std::string& origin, const WebSocketConnection* besides) const;
    void removeConnection(WebSocketConnection* connection);
    QCoro::Task<> handleMessage(QPointer<WebSocketConnection> connection, std::shared_ptr<std::string> payload,
        bool text, std::shared_ptr<PageWorkBudget::Hold> reserved);
    // The message's place in the budget (`taken`: the one it took before it was read), or nothing
    // when it is refused.
    std::optional<PageWorkBudget::Hold> admit(const WebSocketConnection& connection, const SigningRequester& requester,
        std::size_t bytes, std::optional<PageWorkBudget::Hold> taken);
    void refuseBusy(WebSocketConnection& connection, const std::string& message);
    // The busy reply to a message past its requester's rate.
    void refuseTooFrequent(
        WebSocketConnection& connection, const SigningRequester& requester, const std::string& message);
    void recount();

    EndpointFileLogger& endpointLog_;
    WebSocketRouter router_;
    std::shared_ptr<PageWorkBudget> budget_ = PageWorkBudget::make();
    std::shared_ptr<RequestRates> rates_ = std::make_shared<RequestRates>();
    RefusalLog refusals_;
    quint16 port_ = defaultPort;
    quint16 additionalPort_ = defaultAdditionalPort;
    int connectedClients_ = 0;
    std::size_t maxConnections_ = defaultMaxConnections;
    std::chrono::milliseconds frameGrace_ { 10'000 };
    std::size_t frameBytesPerSecond_ = 1024 * 1024;
    bool allowRemote_ = false;
    std::vector<std::unique_ptr<LoopbackListener>> listeners_;
    std::vector<WebSocketConnection*> connections_;
    // Watches the connections' descriptors; large frames and replies move on the transfer thread.
    std::unique_ptr<DescriptorPoller> poller_;
    std::shared_ptr<BulkTransfers> transfers_;
};

} // namespace orvo
