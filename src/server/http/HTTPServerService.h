// The loopback JSON API server: HTTP and HTTPS listeners, their connections, and the road of each
// request from bytes to handler to answer. Lives on the main thread; handlers are coroutines.
#pragma once

#include "platform/Settings.h"
#include "server/common/ExchangeEnvelope.h"
#include "server/common/LoopbackListenerFactory.h"
#include "server/common/OriginConsent.h"
#include "server/common/PageWorkBudget.h"
#include "server/common/RefusalLog.h"
#include "server/common/RequestRates.h"
#include "server/common/ServerRunState.h"
#include "server/common/TLSIdentity.h"
#include "server/http/HTTPConnection.h"
#include "server/http/HTTPExchange.h"
#include "server/http/HTTPMessage.h"
#include "server/http/Router.h"
#include "token/AuthenticationService.h"
#include "token/SigningPIN.h"
#include "usecase/SigningPINPolicy.h"

#include <QCoro/QCoroTask>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvo
{

class BulkTransfers;
class ByteStream;
class DescriptorPoller;
class EndpointFileLogger;
class HTTPConnection;
class TLSThread;

class HTTPServerError : public std::runtime_error
{
public:
    enum class Kind { startFailed, portInUse, invalidRequest };

    // "Failed to start server: " and the cause.
    static HTTPServerError startFailed(const std::string& cause);
    static HTTPServerError portInUse();
    static HTTPServerError invalidRequest();

    Kind kind() const { return kind_; }

private:
    HTTPServerError(Kind kind, const std::string& description);
    Kind kind_;
};

// Who sent a request and how it came in, for the handlers.
struct RequestContext {
    std::string peerAddress;
    quint16 peerPort = 0;
    quint16 localPort = 0;
    bool isTLS = false;
    std::optional<std::string> origin; // the Origin header (its name in any case), value as sent
    SigningRequester requester; // request trust: this user's loopback peer, and no or a trusted origin
};

class HTTPServerService : public ServerRunState
{
    Q_OBJECT
public:
    static constexpr quint16 defaultHTTPSPort = quint16(Settings::httpsPort.defaultValue);
    static constexpr std::chrono::seconds defaultIdleTimeout { Settings::httpIdleTimeoutSeconds.defaultValue };

    struct Options {
        quint16 port = quint16(Settings::httpPort.defaultValue); // 0: a free port (tests)
        quint16 httpsPort = defaultHTTPSPort; // 0: a free port (tests)
        // Read at each start: listen on every interface instead of loopback, and accept any Host.
        std::function<bool()> allowRemote;
        // How long a connection may stay idle: while a request is read, while its answer goes out,
        // and between the requests of a connection kept open.
        std::chrono::milliseconds idleTimeout = defaultIdleTimeout;
        // Requests one connection carries before the answer to the last one closes it.
        std::size_t maxRequestsPerConnection = 1000;
        std::size_t requestCap = 16 * 1024 * 1024;
        // Open connections of all peers together: a newcomer past it closes the oldest one still
        // reading its head, else the oldest untrusted one still reading; when there is none it is
        // closed itself. Connections of pages the user has not trusted, of one peer (every
        // loopback address counts as one): past it, a page's request is refused (429) and its
        // connection closed; the user's programs and trusted pages are not counted.
        std::size_t maxConnections = 256;
        std::size_t maxConnectionsPerPeer = 128;
        // The rate a body must arrive at, after a grace.
        HTTPConnection::BodyPace bodyPace {};
        // Work held for requests being handled (each may wait for a dialog): shared with the
        // WebSocket server when given, else one of this server's own with these limits. A request
        // that does not fit is refused at once (429).
        std::shared_ptr<PageWorkBudget> budget;
        PageWorkBudget::Limits budgetLimits {};
        // How often each requester may ask; past it a request is refused at once (429). Shared
        // with the WebSocket server and the extension's channel when given, else one of this
        // server's own with these limits.
        std::shared_ptr<RequestRates> rates;
        RequestRates::Limits rateLimits {};
        std::string version; // answered by getVersion ("1.0.0" when empty)
        // Blocking; runs on a worker thread at each start. Empty: HTTPS stays off.
        std::function<TLSIdentity()> loadIdentity;
        // Where exchanges are recorded; nullptr: nowhere.
        EndpointFileLogger* endpointLog = nullptr;

        // Ports (httpPort, httpsPort), time-out (httpIdleTimeoutSeconds) and remote access from the
        // settings; the identity of TLSIdentity::load(); the process's endpoint log.
        static Options fromSettings();
    };

    using Handler = std::function<QCoro::Task<HTTPResponse>(HTTPRequest request, RequestContext context)>;

    explicit HTTPServerService(Options options, QObject* parent = nullptr);
    ~HTTPServerService() override;

    // Keeps the authentication service weakly; nothing starts.
    void setup(AuthenticationService* authService);
    // The PIN step /auth/request asks.
    void setPINPolicy(SigningPINPolicy* pinPolicy) { pinPolicy_ = pinPolicy; }
    // The handler of a route, named by the path of its row in the route table (Routes.h); throws
    // std::invalid_argument for a name the table does not have. Routes without one answer their
    // family's 404. A route whose requests never wait (`mayWait` false: it asks nothing and
    // answers at once) takes no place among the requests waiting, only its bytes.
    void setHandler(std::string_view route, Handler handler, bool mayWait = true);

    // Opens the HTTP listeners, then the HTTPS ones. Throws HTTPServerError when no HTTP listener
    // can be made; an HTTPS failure is only logged. Does nothing while running.
    QCoro::Task<> start();
    // Closes every listener and connection. Never fails.
    void stop();
    // stop(), half a second, start().
    QCoro::Task<> restart();

    bool isHTTPSRunning() const { return !tlsListeners_.empty(); }
    // The bound ports while running (the configured ones otherwise).
    quint16 port() const;
    // The port of the next start; a running server keeps its listeners until then.
    void setPort(quint16 port) { options_.port = port; }
    quint16 httpsPort() const;
    int connectedClients() const { return int(connections_.size()); }
    // Requests being handled: from untrusted origins, and the bytes of all of them.
    std::size_t untrustedInFlight() const { return untrustedInFlight_; }
    std::size_t heldRequestBytes() const { return heldBytes_; }
    // The budget its requests are held in; the WebSocket server shares it.
    const std::shared_ptr<PageWorkBudget>& budget() const { return options_.budget; }
    // How often each requester may ask; the WebSocket server and the extension's channel share it.
    const std::shared_ptr<RequestRates>& rates() const { return options_.rates; }
    // Addresses of the plain HTTP listeners, in order.
    std::vector<QHostAddress> listeningAddresses() const;

    AuthenticationService* authService() const { return authService_.data(); }
    // The session's answers to pages, which the status routes read; none: only trusted
    // requesters learn the login state.
    void setConsent(OriginConsent* consent) { consent_ = consent; }
    const OriginConsent* consent() const { return consent_.data(); }
    SigningPINPolicy* pinPolicy() const { return pinPolicy_.data(); }
    // The version getVersion answers.
    const std::string& version() const { return options_.version; }

signals:
    void connectedClientsChanged(int connectedClients);
    // The HTTPS listeners came up (after the identity loaded, later than the HTTP ones) or closed.
    void httpsRunningChanged(bool running);

private:
    QCoro::Task<> startTLS(std::uint64_t generation, bool allowRemote);
    void adopt(std::unique_ptr<ByteStream> stream);
    // Makes room for a connection of the peer; false when none can be closed for it.
    bool makeRoom();
    // The open connections of pages of this connection's peer, itself included when it serves one.
    std::size_t pageConnectionsOf(const HTTPConnection& connection) const;
    std::optional<HTTPConnection::Admission> admit(
        HTTPConnection* connection, std::string_view head, std::size_t length);
    void removeConnection(HTTPConnection* connection);
    void onListenerFailed(QAbstractSocket::SocketError error);
    // A request read whole: plan, admit, dispatch, answer.
    QCoro::Task<> serve(QPointer<HTTPConnection> connection, std::string bytes);
    QCoro::Task<ExchangePlan> plan(std::string bytes) const;
    void answerAtOnce(HTTPConnection& connection, const ImmediateAnswer& immediate);
    // A refusal in the system log and the endpoint log, a line a second in each (`refusals`
    // throttles it), each counting those it stands for.
    void logRefusal(RefusalLog& refusals, std::string summary, const ByteStream& stream,
        const std::optional<std::string>& origin, const std::function<std::string()>& line);
    void refuseBusy(
        HTTPConnection& connection, const SigningRequester& requester, const std::optional<std::string>& origin);
    // After a burst of exchanges, once the server is quiet, what they left in the allocator's
    // free lists is given back.
    void countExchange();
    // Counts the request's place as held until the returned call gives it back (once, whoever
    // calls it first: the end of the exchange, or a page's connection that ended).
    // What answers a request whose place among those waiting is taken back: busy, at once; its
    // dialogs end, and `withdrawn` tells the exchange not to answer again.
    std::function<void()> withdrawal(QPointer<HTTPConnection> connection, const SigningRequester& requester,
        const std::optional<std::string>& origin, std::shared_ptr<bool> withdrawn);
    std::function<void()> keepUntilAnswered(QPointer<HTTPConnection> connection, const SigningRequester& requester,
        PageWorkBudget::Hold hold, std::size_t held);
    static RequestContext contextFor(const ByteStream& stream, const std::optional<std::string>& origin);
    static ExchangeRecord recordFor(const ByteStream& stream, const HTTPRequest& request);
    // `announced`: the bytes the request came in, which with the answer's decide where it is written.
    QCoro::Task<> answer(QPointer<HTTPConnection> connection, HTTPResponse response, std::optional<std::string> origin,
        ExchangeRecord record, std::size_t announced);
    QCoro::Task<HTTPResponse> dispatch(RouteMatch match, HTTPRequest request, RequestContext context);

    Options options_;
    // Watches the plain connections' descriptors.
    std::unique_ptr<DescriptorPoller> poller_;
    // Moves their large bodies and answers; shared with the streams, which may outlive the service
    // for a moment (they are deleted later).
    std::shared_ptr<BulkTransfers> transfers_;
    // Where the HTTPS connections' sockets live; shared with their streams likewise.
    std::shared_ptr<TLSThread> tlsThread_;
    QPointer<AuthenticationService> authService_;
    QPointer<OriginConsent> consent_;
    QPointer<SigningPINPolicy> pinPolicy_;
    std::map<std::string, Handler, std::less<>> handlers_;
    std::set<std::string, std::less<>> answeredAtOnce_; // routes whose requests never wait
    std::vector<std::unique_ptr<LoopbackListener>> listeners_;
    std::vector<std::unique_ptr<LoopbackListener>> tlsListeners_;
    std::vector<QPointer<HTTPConnection>> connections_;
    RefusalLog refusals_;
    // Requests for a Host not allowed (a page on a rebound name) are told on their own.
    RefusalLog hostRefusals_;
    std::size_t exchangesSinceTrim_ = 0;
    QTimer quiet_;
    std::size_t untrustedInFlight_ = 0;
    std::size_t heldBytes_ = 0;
    bool allowRemote_ = false;
    std::uint64_t generation_ = 0;
};

} // namespace orvo
