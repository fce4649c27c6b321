#include "server/http/HTTPServerService.h"

#include "core/Log.h"
#include "platform/AnswerWriting.h"
#include "platform/AppConfig.h"
#include "platform/BackgroundCall.h"
#include "platform/EndpointFileLogger.h"
#include "platform/SettingsStore.h"
#include "server/common/BulkTransfers.h"
#include "server/common/ConnectionStreams.h"
#include "server/common/RequestTrust.h"
#include "server/common/TLSStreams.h"
#include "server/http/HTTPConnection.h"
#include "server/http/HTTPErrors.h"
#include "server/http/Routes.h"
#include "token/AuthenticationService.h"
#include "token/RequestPeer.h"

#include <QCoreApplication>
#include <QCoro/QCoroTimer>
#include <QTimer>
#include <algorithm>

namespace orvo
{

namespace
{

std::string endpointText(const std::string& address, quint16 port)
{
    if (address.find(':') != std::string::npos)
        return "[" + address + "]:" + std::to_string(port);
    return address + ":" + std::to_string(port);
}

std::string clientOf(const ByteStream& stream)
{
    return endpointText(stream.peerAddress().toStdString(), stream.peerPort());
}

// Exchanges in a burst after which the allocator is trimmed once the server is quiet: many small
// requests leave free lists behind them as large ones do.
constexpr std::size_t trimAfterExchanges = 256;

// Runs its call when it goes out of scope.
struct RunAtEnd {
    std::function<void()> run;
    ~RunAtEnd() { run(); }
};

} // namespace

HTTPServerError::HTTPServerError(Kind kind, const std::string& description)
    : std::runtime_error(description)
    , kind_(kind)
{
}

HTTPServerError HTTPServerError::startFailed(const std::string& cause)
{
    return { Kind::startFailed, "Failed to start server: " + cause };
}

HTTPServerError HTTPServerError::portInUse()
{
    return { Kind::portInUse, "Port is already in use" };
}

HTTPServerError HTTPServerError::invalidRequest()
{
    return { Kind::invalidRequest, "Invalid HTTP request" };
}

HTTPServerService::Options HTTPServerService::Options::fromSettings()
{
    Options options;
    options.port = quint16(AppConfig::httpPort());
    options.httpsPort = quint16(SettingsStore::shared().read(Settings::httpsPort));
    options.allowRemote = [] { return AppConfig::allowRemoteConnections(); };
    options.idleTimeout = std::chrono::seconds(SettingsStore::shared().read(Settings::httpIdleTimeoutSeconds));
    options.version = QCoreApplication::applicationVersion().toStdString();
    options.loadIdentity = [] { return TLSIdentity::load(); };
    options.endpointLog = &EndpointFileLogger::shared();
    return options;
}

HTTPServerService::HTTPServerService(Options options, QObject* parent)
    : ServerRunState(parent)
    , options_(std::move(options))
    , poller_(std::make_unique<DescriptorPoller>())
    , transfers_(std::make_shared<BulkTransfers>())
{
    if (!options_.rates)
        options_.rates = std::make_shared<RequestRates>(options_.rateLimits);
    if (!options_.budget)
        options_.budget = PageWorkBudget::make(options_.budgetLimits);
    quiet_.setSingleShot(true);
    quiet_.setInterval(std::chrono::milliseconds(500));
    connect(&quiet_, &QTimer::timeout, this, [this] {
        if (std::exchange(exchangesSinceTrim_, 0) >= trimAfterExchanges)
            trimAllocatorSoon();
    });
    installServerRoutes(*this);
}

HTTPServerService::~HTTPServerService()
{
    // Observers may already be gone; they hear nothing of the last stop.
    blockSignals(true);
    stop();
}

void HTTPServerService::setup(AuthenticationService* authService)
{
    authService_ = authService;
}

void HTTPServerService::setHandler(std::string_view route, Handler handler, bool mayWait)
{
    if (!isRoute(route))
        throw std::invalid_argument("No route named " + std::string(route));
    handlers_.insert_or_assign(std::string(route), std::move(handler));
    if (mayWait)
        answeredAtOnce_.erase(std::string(route));
    else
        answeredAtOnce_.emplace(route);
}

quint16 HTTPServerService::port() const
{
    return listeners_.empty() ? options_.port : listeners_.front()->serverPort();
}

quint16 HTTPServerService::httpsPort() const
{
    return tlsListeners_.empty() ? options_.httpsPort : tlsListeners_.front()->serverPort();
}

std::vector<QHostAddress> HTTPServerService::listeningAddresses() const
{
    std::vector<QHostAddress> addresses;
    for (const auto& listener : listeners_)
        addresses.push_back(listener->serverAddress());
    return addresses;
}

QCoro::Task<> HTTPServerService::start()
{
    if (isRunning()) {
        AppLogger::shared().info("Server already running on port " + std::to_string(port()));
        co_return;
    }
    const bool allowRemote = options_.allowRemote && options_.allowRemote();
    std::vector<std::unique_ptr<LoopbackListener>> made;
    try {
        made = LoopbackListenerFactory::make(options_.port, allowRemote);
    } catch (const ListenerError& error) {
        AppLogger::shared().error(std::string("Failed to start HTTP server: ") + error.what());
        setFailed(true);
        throw HTTPServerError::startFailed(error.what());
    }
    listeners_ = std::move(made);
    allowRemote_ = allowRemote;
    for (const auto& listener : listeners_) {
        listener->setDescriptorHandler([this](qintptr descriptor, PeerOwner owner) {
            auto stream = std::make_unique<DescriptorStream>(descriptor, *poller_, transfers_);
            stream->setPeerOwner(owner);
            adopt(std::move(stream));
        });
        connect(listener.get(), &QTcpServer::acceptError, this, &HTTPServerService::onListenerFailed);
    }
    const std::uint64_t generation = ++generation_;
    setRunning(true);
    AppLogger::shared().info("HTTP Server started on port " + std::to_string(port()) + " ("
        + (allowRemote ? "all interfaces" : "loopback IPv4+IPv6") + ", " + std::to_string(listeners_.size())
        + " listener(s))");
    auto tls = startTLS(generation, allowRemote);
    co_await std::move(tls);
}

QCoro::Task<> HTTPServerService::startTLS(std::uint64_t generation, bool allowRemote)
{
    if (!options_.loadIdentity) {
        AppLogger::shared().error("HTTPS disabled: could not load the localhost TLS identity");
        co_return;
    }
    QPointer<HTTPServerService> self(this);
    std::optional<TLSIdentity> identity;
    try {
        auto load = backgroundCall(options_.loadIdentity);
        identity = co_await std::move(load);
    } catch (const std::exception& error) {
        if (self)
            AppLogger::shared().error(
                std::string("HTTPS disabled: could not load the localhost TLS identity (") + error.what() + ")");
        co_return;
    }
    // Stopped, or stopped and started again, while the identity was loading.
    if (!self || generation != generation_ || !isRunning())
        co_return;
    const QSslConfiguration configuration = identity->serverConfiguration();
    try {
        tlsListeners_ = LoopbackListenerFactory::make(
            options_.httpsPort, allowRemote, [&] { return ListenerParameters::withTLS(configuration); });
    } catch (const ListenerError& error) {
        AppLogger::shared().error(
            "Failed to start HTTPS server on " + std::to_string(options_.httpsPort) + ": " + error.what());
        co_return;
    }
    // The TLS sockets are read, decrypted and written on a thread of their own.
    if (!tlsThread_)
        tlsThread_ = std::make_shared<TLSThread>();
    for (const auto& listener : tlsListeners_) {
        listener->setDescriptorHandler([this, configuration](qintptr descriptor, PeerOwner owner) {
            auto stream = std::make_unique<TLSStream>(descriptor, configuration, tlsThread_);
            stream->setPeerOwner(owner);
            adopt(std::move(stream));
        });
    }
    AppLogger::shared().info("HTTPS Server started on port " + std::to_string(httpsPort()) + " ("
        + (allowRemote ? "all interfaces" : "loopback IPv4+IPv6") + ", " + std::to_string(tlsListeners_.size())
        + " listener(s))");
    emit httpsRunningChanged(true);
}

void HTTPServerService::stop()
{
    const bool wasHTTPS = isHTTPSRunning();
    listeners_.clear();
    tlsListeners_.clear();
    const auto open = std::exchange(connections_, {});
    for (const auto& connection : open) {
        if (connection)
            connection->abort();
    }
    ++generation_;
    const bool wasRunning = isRunning();
    markStopped();
    emit connectedClientsChanged(0);
    if (wasHTTPS)
        emit httpsRunningChanged(false);
    if (wasRunning)
        AppLogger::shared().info("HTTP Server stopped");
}

QCoro::Task<> HTTPServerService::restart()
{
    stop();
    QTimer pause;
    pause.setSingleShot(true);
    pause.start(std::chrono::milliseconds(500));
    co_await pause;
    auto again = start();
    co_await std::move(again);
}

void HTTPServerService::onListenerFailed(QAbstractSocket::SocketError)
{
    const auto* listener = qobject_cast<QTcpServer*>(sender());
    AppLogger::shared().error(
        "Server failed: " + (listener ? listener->errorString().toStdString() : std::string("unknown error")));
    markFailed();
}

namespace
{

// The peers a bound on page connections counts together: every loopback address is this machine,
// and a page reaches the agent through localhost, 127.0.0.1 and [::1] alike.
bool sameMachine(const QString& one, const QString& other)
{
    return one == other || (isLoopbackAddress(one.toStdString()) && isLoopbackAddress(other.toStdString()));
}

} // namespace

std::size_t HTTPServerService::pageConnectionsOf(const HTTPConnection& connection) const
{
    return std::size_t(
        std::count_if(connections_.begin(), connections_.end(), [&](const QPointer<HTTPConnection>& entry) {
            return entry && entry->state() != HTTPConnection::State::closed && entry->servesPage()
                && sameMachine(entry->stream().peerAddress(), connection.stream().peerAddress());
        }));
}

bool HTTPServerService::makeRoom()
{
    std::erase_if(connections_, [](const QPointer<HTTPConnection>& entry) {
        return !entry || entry->state() == HTTPConnection::State::closed;
    });
    // Who a newcomer is shows only in its head: it is let in while the whole allows, and a page's
    // connection past its peer's share is refused once its head is read (admit).
    if (connections_.size() < options_.maxConnections)
        return true;
    // The oldest connection still reading: one whose head is not whole (its trust is unknown yet)
    // first, then an untrusted one reading its body. Connections at work, and trusted peers
    // sending theirs, are never closed for a newcomer.
    HTTPConnection* chosen = nullptr;
    int chosenRank = 2;
    for (const auto& entry : connections_) {
        HTTPConnection* connection = entry.data();
        if (connection->state() != HTTPConnection::State::reading)
            continue;
        const bool headRead = connection->headRead();
        if (headRead && connection->admittedTrusted())
            continue;
        const int rank = headRead ? 1 : 0;
        if (rank < chosenRank) {
            chosen = connection;
            chosenRank = rank;
        }
    }
    if (!chosen)
        return false;
    AppLogger::shared().info("HTTP connections at their limit: closing the oldest one still reading");
    removeConnection(chosen);
    chosen->abort();
    return true;
}

std::optional<HTTPConnection::Admission> HTTPServerService::admit(
    HTTPConnection* connection, std::string_view head, std::size_t length)
{
    // The trust of a request is known from its head: its Origin, read as the exchange reads it.
    const HTTPRequest request = parseHTTPRequest(head);
    HTTPConnection::Admission admission;
    connection->setHeadOrigin(request.header("Origin"));
    admission.requester = requesterForRequest(
        connection->stream().peerAddress().toStdString(), connection->stream().peerOwner(), connection->headOrigin());
    const auto who = [&] {
        return clientOf(connection->stream())
            + (admission.requester.trusted ? "" : " (" + admission.requester.origin + ")");
    };
    // A peer's pages share a bound on connections; the user's programs and trusted pages are
    // never counted in it, so they keep their room whatever the pages open.
    connection->setServesPage(!admission.requester.trusted);
    if (!admission.requester.trusted && pageConnectionsOf(*connection) > options_.maxConnectionsPerPeer) {
        connection->setRetryAfter(1);
        connection->closeAfterRefusal();
        logRefusal(refusals_, "Refused", connection->stream(), connection->headOrigin(),
            [&] { return "Refused a request from " + who() + ": its pages hold every connection they may"; });
        return std::nullopt;
    }
    if (const auto wait = options_.rates->take(admission.requester); wait != RequestRates::Clock::duration::zero()) {
        connection->setRetryAfter(RequestRates::retryAfterSeconds(wait));
        logRefusal(refusals_, "Refused", connection->stream(), connection->headOrigin(),
            [&] { return "Refused a request from " + who() + ": it asks more often than its share"; });
        return std::nullopt;
    }
    auto hold = admitExchange(options_.budget.get(), admission.requester, length);
    if (!hold) {
        connection->setRetryAfter(1);
        logRefusal(refusals_, "Refused", connection->stream(), connection->headOrigin(), [&] {
            return "Refused a request of " + std::to_string(length) + " bytes from " + who()
                + ": no room for it among the requests waiting";
        });
        return std::nullopt;
    }
    admission.hold = std::move(*hold);
    return admission;
}

void HTTPServerService::adopt(std::unique_ptr<ByteStream> stream)
{
    if (!makeRoom()) {
        logRefusal(refusals_, "Refused", *stream, std::nullopt,
            [] { return "HTTP connection refused: every open connection is at work"; });
        stream->abort();
        // A plain stream reports its end at once; a Qt socket's is queued to it.
        stream.release()->deleteLater();
        return;
    }
    auto* connection = new HTTPConnection(std::move(stream), options_.idleTimeout, options_.requestCap, this);
    connection->setBodyPace(options_.bodyPace);
    connection->setMaxRequests(options_.maxRequestsPerConnection);
    connection->onHead([this](HTTPConnection* source, std::string_view head, std::size_t length) {
        return admit(source, head, length);
    });
    connection->onRequest([this](HTTPConnection* source, std::string bytes) {
        countExchange();
        [[maybe_unused]] auto exchange = serve(QPointer<HTTPConnection>(source), std::move(bytes));
    });
    connection->onRefused([this](HTTPConnection* source, int statusCode) {
        countExchange();
        if (statusCode == 429) {
            source->answer(tooManyRequestsBytes(
                encodeJSON(apiFailure(HTTPFailure::busy).body), source->headOrigin(), source->retryAfter()));
            return;
        }
        source->answer(refusalBytes(statusCode, source->headOrigin()));
    });
    connect(connection, &HTTPConnection::finished, this, [this, connection] { removeConnection(connection); });
    connections_.emplace_back(connection);
    emit connectedClientsChanged(connectedClients());
    countExchange();
    connection->start();
}

void HTTPServerService::removeConnection(HTTPConnection* connection)
{
    const auto before = connections_.size();
    std::erase_if(connections_,
        [connection](const QPointer<HTTPConnection>& entry) { return !entry || entry.data() == connection; });
    if (connections_.size() != before)
        emit connectedClientsChanged(connectedClients());
}

QCoro::Task<> HTTPServerService::serve(QPointer<HTTPConnection> connection, std::string bytes)
{
    // Declared first: it runs after everything below is freed.
    const TrimAfterLarge trim(bytes.size());
    const std::size_t held = bytes.size();
    QPointer<HTTPServerService> self(this);
    auto planning = plan(std::move(bytes));
    ExchangePlan planned = co_await std::move(planning);
    if (!self || !connection)
        co_return;
    if (const auto* immediate = std::get_if<ImmediateAnswer>(&planned)) {
        answerAtOnce(*connection, *immediate);
        co_return;
    }
    auto& routed = std::get<RoutedExchange>(planned);
    RequestContext context = contextFor(connection->stream(), routed.origin);
    // The place taken when the head was read serves when it was taken for this same requester.
    auto admission = connection->takeAdmission();
    auto hold = admitExchange(options_.budget.get(), context.requester, held,
        admission ? std::optional(std::move(admission->hold)) : std::nullopt);
    admission.reset();
    if (!hold) {
        refuseBusy(*connection, context.requester, routed.origin);
        co_return;
    }
    // A request that may wait takes its place among those waiting; another site may take it back,
    // and the request is then answered busy at once and its dialog ends.
    const auto* match = std::get_if<RouteMatch>(&routed.route);
    const auto withdrawn = std::make_shared<bool>(false);
    if (match && !answeredAtOnce_.contains(match->route)
        && !hold->wait(withdrawal(connection, context.requester, routed.origin, withdrawn))) {
        refuseBusy(*connection, context.requester, routed.origin);
        co_return;
    }
    const RunAtEnd released { keepUntilAnswered(connection, context.requester, std::move(*hold), held) };
    const std::shared_ptr<RequestPeer> timing = context.requester.peer;

    ExchangeRecord record = recordFor(connection->stream(), routed.request);
    const auto started = std::chrono::steady_clock::now();
    // A large body is made into what the log shows of it first, off the main thread, and then
    // handed to the handler: the request's bytes are not held twice while it waits.
    if (options_.endpointLog && routed.request.body && isLargeExchange(routed.request.body->size())) {
        auto showing
            = backgroundCall([&record, body = std::string_view(*routed.request.body)] { record.showRequest(body); });
        co_await std::move(showing);
        if (!self)
            co_return;
    }
    HTTPResponse response;
    if (match) {
        // Copied only for a log that shows it as it is; otherwise handed on whole.
        const bool keptForLog = options_.endpointLog && !record.requestShown;
        auto handled = keptForLog ? dispatch(*match, routed.request, context)
                                  : dispatch(*match, std::move(routed.request), context);
        response = co_await std::move(handled);
    } else {
        response = std::get<HTTPResponse>(routed.route);
    }
    record.durationMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    // Answered busy already, when its place was taken back.
    if (!self || *withdrawn)
        co_return;
    // Its dialog ended unanswered: whatever the handler made of that, the page is told why.
    if (match && timing && timing->timedOut())
        response = dialogTimedOutResponse(match->family);
    if (!record.requestShown)
        record.request = std::move(routed.request.body);
    auto answering = answer(connection, std::move(response), routed.origin, std::move(record), held);
    co_await std::move(answering);
}

QCoro::Task<ExchangePlan> HTTPServerService::plan(std::string bytes) const
{
    if (!isLargeExchange(bytes.size())) {
        ExchangePlan planned = planExchange(bytes, allowRemote_);
        // Not held beside the request made of it.
        std::string().swap(bytes);
        co_return planned;
    }
    // A large request is checked and parsed off the main thread, which stays free for the others;
    // its buffer becomes the body.
    auto planning = backgroundCall(
        [&bytes, allowRemote = allowRemote_] { return planOwnedExchange(std::move(bytes), allowRemote); });
    co_return co_await std::move(planning);
}

void HTTPServerService::answerAtOnce(HTTPConnection& connection, const ImmediateAnswer& immediate)
{
    // A preflight is followed by its request, on the same connection; a head that was not read
    // as a browser writes it, or names another host, ends it.
    if (immediate.reason != ImmediateAnswer::Reason::preflight)
        connection.closeAfterAnswer();
    if (immediate.reason == ImmediateAnswer::Reason::hostNotAllowed) {
        // A page on a rebound name: refused, and kept where the user can find it.
        logRefusal(hostRefusals_, "Host not allowed", connection.stream(), std::nullopt, [&] {
            return "Refused a request for Host \"" + immediate.host + "\" from " + clientOf(connection.stream());
        });
    }
    if (immediate.reason == ImmediateAnswer::Reason::overBounds)
        logRefusal(refusals_, "Refused", connection.stream(), std::nullopt, [&] {
            return "Refused a request from " + clientOf(connection.stream())
                + ": its body holds more than a request may";
        });
    connection.answer(immediate.bytes);
}

void HTTPServerService::logRefusal(RefusalLog& refusals, std::string summary, const ByteStream& stream,
    const std::optional<std::string>& origin, const std::function<std::string()>& line)
{
    const std::optional<std::size_t> more = refusals.write(line);
    if (more && options_.endpointLog)
        options_.endpointLog->event(EndpointFileLogger::Channel::http, "WARN", std::move(summary),
            line() + RefusalLog::andMore(*more), clientOf(stream), origin);
}

void HTTPServerService::refuseBusy(
    HTTPConnection& connection, const SigningRequester& requester, const std::optional<std::string>& origin)
{
    logRefusal(refusals_, "Refused", connection.stream(), origin, [&] {
        return "Refused a request from " + clientOf(connection.stream())
            + (requester.trusted ? "" : " (" + requester.origin + ")") + ": too many requests are waiting";
    });
    connection.answer(tooManyRequestsBytes(encodeJSON(apiFailure(HTTPFailure::busy).body), origin, 1));
}

std::function<void()> HTTPServerService::withdrawal(QPointer<HTTPConnection> connection,
    const SigningRequester& requester, const std::optional<std::string>& origin, std::shared_ptr<bool> withdrawn)
{
    return [this, self = QPointer<HTTPServerService>(this), connection, requester, origin, withdrawn] {
        *withdrawn = true;
        if (requester.peer)
            requester.peer->markLeft();
        if (!self || !connection)
            return;
        // The handler still ends; the connection does not wait for it.
        connection->closeAfterAnswer();
        refuseBusy(*connection, requester, origin);
    };
}

void HTTPServerService::countExchange()
{
    ++exchangesSinceTrim_;
    // Fires once no connection has come for a while: after the burst.
    quiet_.start();
}

std::function<void()> HTTPServerService::keepUntilAnswered(
    QPointer<HTTPConnection> connection, const SigningRequester& requester, PageWorkBudget::Hold hold, std::size_t held)
{
    const bool untrusted = !requester.trusted;
    untrustedInFlight_ += untrusted ? 1 : 0;
    heldBytes_ += held;
    auto released = std::make_shared<bool>(false);
    auto holding = std::make_shared<PageWorkBudget::Hold>(std::move(hold));
    // Undone with the request: a connection kept open for a thousand requests holds none of them.
    auto link = std::make_shared<QMetaObject::Connection>();
    const auto release = [this, self = QPointer<HTTPServerService>(this), released, untrusted, held, holding, link] {
        if (*released || !self)
            return;
        *released = true;
        untrustedInFlight_ -= untrusted ? 1 : 0;
        heldBytes_ -= held;
        holding->release();
        QObject::disconnect(*link);
    };
    // The dialogs shown for it close once nobody is left to read the answer: a peer that ended its
    // stream while its request is handled, a local program as a page (a page gives its place back
    // too), or any peer whose connection is gone. A dialog must not outlive the program that asked.
    RequestPeer* peer = requester.peer.get();
    if (untrusted)
        *link = connect(connection, &HTTPConnection::peerEndedWhileHandling, this, release);
    connect(connection, &HTTPConnection::peerEndedWhileHandling, peer, &RequestPeer::markLeft);
    connect(connection, &HTTPConnection::finished, peer, &RequestPeer::markLeft);
    return release;
}

ExchangeRecord HTTPServerService::recordFor(const ByteStream& stream, const HTTPRequest& request)
{
    ExchangeRecord record;
    record.transport = std::string(stream.isTLS() ? "HTTPS" : "HTTP") + ":" + std::to_string(stream.localPort());
    record.method = request.method;
    record.path = request.path;
    record.client = clientOf(stream);
    return record;
}

QCoro::Task<> HTTPServerService::answer(QPointer<HTTPConnection> connection, HTTPResponse response,
    std::optional<std::string> origin, ExchangeRecord record, std::size_t announced)
{
    EndpointFileLogger* const log = options_.endpointLog;
    record.origin = origin;
    // A large answer is written, and shown for the log, off the main thread too.
    QPointer<HTTPServerService> self(this);
    const std::size_t answerBytes = response.encodedBody ? response.encodedBody->size() : 0;
    auto writing = writeAnswer(
        announced, answerBytes, [&response, &record, &origin, logged = log != nullptr](bool large) -> ShownAnswer {
            record.large = large;
            if (!large) {
                EncodedAnswer encoded = encodeAnswer(response, origin);
                if (logged)
                    record.answer = std::make_shared<const std::string>(std::move(encoded.logText));
                return { std::move(encoded.bytes), {}, {} };
            }
            ShownAnswer shown = showAnswer(std::move(response), origin, record.path, logged);
            if (logged) {
                record.answer = std::make_shared<const std::string>(std::move(shown.shown));
                record.answerShown = true;
                record.show();
            }
            return shown;
        });
    ShownAnswer shown = co_await std::move(writing);
    if (!self)
        co_return;
    response = HTTPResponse {};
    if (log)
        std::move(record).writeTo(*log);
    if (connection)
        connection->answer(std::move(shown.head), std::move(shown.body));
}

RequestContext HTTPServerService::contextFor(const ByteStream& stream, const std::optional<std::string>& origin)
{
    RequestContext context;
    context.peerAddress = stream.peerAddress().toStdString();
    context.peerPort = stream.peerPort();
    context.localPort = stream.localPort();
    context.isTLS = stream.isTLS();
    context.origin = origin;
    context.requester = requesterForRequest(context.peerAddress, stream.peerOwner(), context.origin);
    context.requester.peer = std::make_shared<RequestPeer>();
    return context;
}

QCoro::Task<HTTPResponse> HTTPServerService::dispatch(RouteMatch match, HTTPRequest request, RequestContext context)
{
    const auto handler = handlers_.find(match.route);
    // A route whose handler is not built answers as a path outside the table, never as a success.
    if (handler == handlers_.end())
        co_return notFoundResponse(match.family, match.key);
    const Handler run = handler->second;
    try {
        auto handled = run(std::move(request), std::move(context));
        co_return co_await std::move(handled);
    } catch (const std::exception& error) {
        AppLogger::shared().error("Handler for /" + match.key + " failed: " + error.what());
    }
    co_return apiFailure(HTTPFailure::escaped);
}

} // namespace orvo

#include "moc_HTTPServerService.cpp"
