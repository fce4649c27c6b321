// The server object in process: start, second start, stop, taken ports, HTTPS without an
// identity, handlers and what they are told, and connections coming and going.
#include "server/http/HTTPServerService.h"

#include "EndpointLogReader.h"
#include "core/Log.h"
#include "platform/EndpointFileLogger.h"
#include "server/common/ConnectionStreams.h"
#include "support/EventLoop.h"
#include "support/TempDir.h"
#include "support/TestMain.h"
#include "support/TestTime.h"
#include "token/RequestPeer.h"
#include "token/TimedPINPrompt.h"

#include <QCoro/QCoroTimer>
#include <QElapsedTimer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <numeric>
#include <set>
#include <sys/socket.h>
#include <unistd.h>

using namespace orvo;
using orvo::test::waitUntil;

namespace
{

QCoro::Task<> startCatching(HTTPServerService* service, std::optional<HTTPServerError>* error)
{
    try {
        auto start = service->start();
        co_await std::move(start);
    } catch (const HTTPServerError& thrown) {
        *error = thrown;
    }
}

// start() to its end; the error it threw, if any.
std::optional<HTTPServerError> startService(HTTPServerService& service)
{
    std::optional<HTTPServerError> error;
    QCoro::waitFor(startCatching(&service, &error));
    return error;
}

// The length of the first whole answer in `bytes` (its head and the body its Content-Length
// announces); 0 while it is not all there.
qsizetype wholeAnswerLength(const QByteArray& bytes)
{
    const qsizetype headEnd = bytes.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return 0;
    const QByteArray head = bytes.left(headEnd).toLower();
    const qsizetype at = head.indexOf("\r\ncontent-length: ");
    if (at < 0)
        return 0;
    const qsizetype valueAt = at + qsizetype(std::strlen("\r\ncontent-length: "));
    const qsizetype valueEnd = head.indexOf("\r\n", valueAt);
    const qsizetype length = headEnd + 4 + head.mid(valueAt, valueEnd < 0 ? -1 : valueEnd - valueAt).toLongLong();
    return bytes.size() >= length ? length : 0;
}

// A client of the test on the event loop: sends the request and collects the answer until it is
// whole (a connection kept open) or the server closes.
class Client
{
public:
    Client(quint16 port, const QByteArray& request, const QHostAddress& address = QHostAddress::LocalHost)
    {
        QObject::connect(&socket_, &QTcpSocket::readyRead, [this] { answer_ += socket_.readAll(); });
        QObject::connect(&socket_, &QTcpSocket::disconnected, [this] {
            answer_ += socket_.readAll();
            closed_ = true;
        });
        socket_.connectToHost(address, port);
        socket_.write(request);
    }
    bool finished() const { return closed_ || wholeAnswerLength(answer_) > 0; }
    QByteArray answer() const { return answer_; }
    // Waits for the whole answer.
    QByteArray wait()
    {
        waitUntil([this] { return finished(); });
        return answer_;
    }

private:
    QTcpSocket socket_;
    QByteArray answer_;
    bool closed_ = false;
};

QByteArray bodyOf(const QByteArray& answer)
{
    return answer.mid(answer.indexOf("\r\n\r\n") + 4);
}

std::mutex linesMutex;
std::vector<std::string> lines;
void keepLine(std::string_view line)
{
    std::lock_guard lock(linesMutex);
    lines.emplace_back(line);
}
bool logged(std::string_view text)
{
    std::lock_guard lock(linesMutex);
    return std::any_of(lines.begin(), lines.end(), [&](const auto& line) { return line.find(text) != line.npos; });
}

class HTTPServer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Log::setTestSink(keepLine);
        options.port = 0;
        options.httpsPort = 0;
        options.version = "9.8.7";
        options.loadIdentity = [folder = identityFolder.path()] { return TLSIdentity::loadOrCreate(folder); };
    }
    void TearDown() override { Log::setTestSink(nullptr); }

    test::TempDir identityFolder;
    HTTPServerService::Options options;
};

} // namespace

TEST_F(HTTPServer, StartTwiceThenStopFreesThePorts)
{
    HTTPServerService service(options);
    std::vector<bool> runningChanges;
    QObject::connect(
        &service, &HTTPServerService::isRunningChanged, [&](bool running) { runningChanges.push_back(running); });
    ASSERT_FALSE(startService(service));
    EXPECT_TRUE(service.isRunning());
    EXPECT_TRUE(service.isHTTPSRunning());
    EXPECT_EQ(service.listeningAddresses(),
        (std::vector { QHostAddress(QHostAddress::LocalHost), QHostAddress(QHostAddress::LocalHostIPv6) }));
    const quint16 port = service.port();
    const quint16 httpsPort = service.httpsPort();
    EXPECT_NE(port, 0);
    EXPECT_NE(httpsPort, 0);
    EXPECT_TRUE(bodyOf(Client(port, "GET /crypto/getVersion HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").wait())
                    .contains("\"version\":\"9.8.7\""));

    // A second start changes nothing.
    ASSERT_FALSE(startService(service));
    EXPECT_EQ(service.port(), port);
    EXPECT_EQ(service.httpsPort(), httpsPort);
    EXPECT_TRUE(logged("Server already running on port " + std::to_string(port)));
    EXPECT_EQ(runningChanges, std::vector { true });

    service.stop();
    EXPECT_FALSE(service.isRunning());
    EXPECT_FALSE(service.isHTTPSRunning());
    EXPECT_EQ(service.connectedClients(), 0);
    EXPECT_EQ(runningChanges, (std::vector { true, false }));
    for (const quint16 freed : { port, httpsPort }) {
        for (const auto address : { QHostAddress::LocalHost, QHostAddress::LocalHostIPv6 }) {
            QTcpServer taker;
            EXPECT_TRUE(taker.listen(address, freed)) << freed;
        }
    }
    // And it starts again.
    ASSERT_FALSE(startService(service));
    EXPECT_TRUE(service.isRunning());
}

TEST_F(HTTPServer, TakenPortFailsTheStart)
{
    QTcpServer v4;
    ASSERT_TRUE(v4.listen(QHostAddress::LocalHost, 0));
    QTcpServer v6;
    ASSERT_TRUE(v6.listen(QHostAddress::LocalHostIPv6, v4.serverPort()));
    options.port = v4.serverPort();
    HTTPServerService service(options);
    const auto error = startService(service);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), HTTPServerError::Kind::startFailed);
    EXPECT_STREQ(error->what(), "Failed to start server: The bound address is already in use");
    EXPECT_FALSE(service.isRunning());
    EXPECT_FALSE(service.isHTTPSRunning());
    EXPECT_TRUE(logged("Failed to start HTTP server: The bound address is already in use"));

    EXPECT_TRUE(service.hasFailed());

    // 127.0.0.1 alone taken: serving ::1 alone would hand the pages on 127.0.0.1 to the other
    // program, so the start fails just the same.
    v6.close();
    ASSERT_TRUE(startService(service));
    EXPECT_FALSE(service.isRunning());
    EXPECT_TRUE(service.hasFailed());
    EXPECT_TRUE(service.listeningAddresses().empty());

    v4.close();
    ASSERT_FALSE(startService(service));
    EXPECT_FALSE(service.hasFailed());
    EXPECT_EQ(service.listeningAddresses(),
        (std::vector { QHostAddress(QHostAddress::LocalHost), QHostAddress(QHostAddress::LocalHostIPv6) }));
}

TEST_F(HTTPServer, NoIdentityLeavesHTTPServing)
{
    options.loadIdentity = []() -> TLSIdentity { throw TLSIdentityError("TLS identity: cannot read"); };
    HTTPServerService service(options);
    ASSERT_FALSE(startService(service));
    EXPECT_TRUE(service.isRunning());
    EXPECT_FALSE(service.isHTTPSRunning());
    EXPECT_TRUE(logged("HTTPS disabled: could not load the localhost TLS identity"));
    EXPECT_TRUE(Client(service.port(), "GET /crypto/getVersion HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                    .wait()
                    .startsWith("HTTP/1.1 200 OK"));
}

TEST_F(HTTPServer, HandlersAreToldWhoAsks)
{
    HTTPServerService service(options);
    std::vector<RequestContext> seen;
    std::vector<HTTPRequest> requests;
    service.setHandler(
        "/crypto/signMSG", [&](HTTPRequest request, RequestContext context) -> QCoro::Task<HTTPResponse> {
            requests.push_back(request);
            seen.push_back(context);
            co_return HTTPResponse { 200, OrderedJSON { { "ok", true } } };
        });
    ASSERT_FALSE(startService(service));
    const quint16 port = service.port();

    EXPECT_EQ(
        bodyOf(Client(port, "POST /crypto/signMSG HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}").wait()),
        "{\"ok\":true}");
    // A route without a handler answers as a path outside the table, never as a success.
    const QByteArray unbuilt = Client(port, "POST /crypto/HashKey HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").wait();
    EXPECT_TRUE(unbuilt.startsWith("HTTP/1.1 404 ")) << unbuilt.toStdString();
    EXPECT_EQ(bodyOf(unbuilt),
        R"({"result":1,"status":"error","errorCode":1,"comments":"Endpoint not found: \/crypto\/HashKey","tokenStatus":"error"})");
    const QByteArray fromPage
        = Client(port, "POST /crypto/signMSG HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://bank.example\r\n\r\n",
            QHostAddress::LocalHostIPv6)
              .wait();
    EXPECT_TRUE(fromPage.contains("\r\nAccess-Control-Allow-Origin: https://bank.example\r\n"));
    ASSERT_EQ(seen.size(), 2u);

    EXPECT_EQ(requests[0].body, "{}");
    EXPECT_EQ(seen[0].peerAddress, "127.0.0.1");
    EXPECT_EQ(seen[0].localPort, port);
    EXPECT_FALSE(seen[0].isTLS);
    EXPECT_EQ(seen[0].origin, std::nullopt);
    EXPECT_TRUE(seen[0].requester.trusted); // a local program
    EXPECT_EQ(seen[1].peerAddress, "::1");
    EXPECT_EQ(seen[1].origin, "https://bank.example");
    EXPECT_FALSE(seen[1].requester.trusted); // a page the user has not trusted
    EXPECT_EQ(seen[1].requester.origin, "https://bank.example");

    // A route's aliases reach its handler; only a route's own name plants one.
    EXPECT_EQ(
        bodyOf(Client(port, "POST /crypto/cryptoSign HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").wait()), "{\"ok\":true}");
    for (const char* name : { "/crypto/cryptoSign", "/crypto/signMsg", "signMSG", "/crypto/signMSG/" }) {
        EXPECT_THROW(service.setHandler(name, {}), std::invalid_argument) << name;
    }
}

TEST_F(HTTPServer, ItsOwnRoutesNeedNoServices)
{
    HTTPServerService service(options);
    ASSERT_FALSE(startService(service));
    const std::string status
        = R"({"service":"OrvoTokenManager","version":"1.0.0","isAuthenticated":false,"tokenConnected":false,"timestamp":")";
    const struct {
        const char* request;
        std::string bodyStart;
    } cases[] = {
        { "GET /crypto/getVersion HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
            R"({"result":0,"status":"success","errorCode":0,"comments":null,"version":"9.8.7",)" },
        { "GET /api/v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", status },
        { "POST /crypto/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", status }, // in the /api/v1 form
        { "GET /auth/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
            R"({"status":"ok","result":"false","comment":"Authentication service not available"})" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        const QByteArray answer = Client(service.port(), c.request).wait();
        EXPECT_TRUE(answer.startsWith("HTTP/1.1 200 OK\r\n"));
        EXPECT_TRUE(bodyOf(answer).startsWith(QByteArray::fromStdString(c.bodyStart))) << bodyOf(answer).toStdString();
    }
}

TEST_F(HTTPServer, AWaitingHandlerDoesNotHoldOthersUp)
{
    HTTPServerService service(options);
    bool released = false;
    service.setHandler("/crypto/HashKey", [&](HTTPRequest, RequestContext) -> QCoro::Task<HTTPResponse> {
        QTimer wait;
        wait.setSingleShot(true);
        wait.start(std::chrono::milliseconds(300));
        co_await wait;
        released = true;
        co_return HTTPResponse { 200, OrderedJSON { { "waited", true } } };
    });
    service.setHandler("/crypto/deleteKey", [](HTTPRequest, RequestContext) -> QCoro::Task<HTTPResponse> {
        throw std::runtime_error("broken handler");
        co_return HTTPResponse {};
    });
    ASSERT_FALSE(startService(service));

    Client slow(service.port(), "POST /crypto/HashKey HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    Client quick(service.port(), "GET /auth/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(waitUntil([&] { return quick.finished(); }));
    EXPECT_FALSE(released);
    EXPECT_FALSE(slow.finished());
    EXPECT_EQ(
        bodyOf(quick.answer()), R"({"status":"ok","result":"false","comment":"Authentication service not available"})");
    EXPECT_EQ(bodyOf(slow.wait()), "{\"waited\":true}");

    const QByteArray failed
        = Client(service.port(), "POST /crypto/deleteKey HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").wait();
    EXPECT_TRUE(failed.startsWith("HTTP/1.1 500 Internal Server Error\r\n"));
    EXPECT_EQ(bodyOf(failed), R"({"code":"ERROR","message":"Internal server error"})");

    const QByteArray request = Client(service.port(), "POST /auth/request HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").wait();
    EXPECT_EQ(
        bodyOf(request), R"({"status":"error","result":"false","comment":"Authentication service not available"})");
}

TEST_F(HTTPServer, WorkHeldForPagesIsBounded)
{
    options.budgetLimits = { .pageRequests = 3,
        .pageBytes = 64 * 1024,
        .originRequests = 3,
        .originBytes = 64 * 1024,
        .trustedRequests = 8,
        .trustedBytes = 64 * 1024 };
    // Refusals are kept in the endpoint log, which the user exports.
    const auto owner = test::OwnerKeys::generate();
    test::TempDir logs;
    EndpointFileLogger::Options logOptions;
    logOptions.baseDir = logs.path();
    logOptions.ownerPublicKey = [key = owner.publicKey] { return std::optional(key); };
    EndpointFileLogger logger(logOptions);
    options.endpointLog = &logger;
    HTTPServerService service(options);
    bool release = false;
    int started = 0;
    // Stands for a handler waiting for the user.
    service.setHandler("/crypto/signMSG", [&](HTTPRequest, RequestContext) -> QCoro::Task<HTTPResponse> {
        ++started;
        while (!release) {
            QTimer tick;
            tick.setSingleShot(true);
            tick.start(std::chrono::milliseconds(10));
            co_await tick;
        }
        co_return HTTPResponse { 200, OrderedJSON { { "done", true } } };
    });
    ASSERT_FALSE(startService(service));
    const QByteArray fromPage = "POST /crypto/signMSG HTTP/1.1\r\nHost: localhost\r\nOrigin: https://evil.example\r\n"
                                "Content-Length: 2\r\n\r\n{}";

    // A page that leaves: its connection ends while its request waits.
    QTcpSocket leaving;
    leaving.connectToHost(QHostAddress::LocalHost, service.port());
    leaving.write(fromPage);
    std::vector<std::unique_ptr<Client>> waiting;
    for (int i = 0; i < 2; ++i)
        waiting.push_back(std::make_unique<Client>(service.port(), fromPage));
    ASSERT_TRUE(waitUntil([&] { return service.untrustedInFlight() == 3; }));

    // One more from a page is refused at once, with the page's CORS headers so it can read why.
    const QByteArray refused = Client(service.port(), fromPage).wait();
    EXPECT_TRUE(refused.startsWith("HTTP/1.1 429 Too Many Requests\r\n")) << refused.toStdString();
    EXPECT_TRUE(refused.contains("Access-Control-Allow-Origin: https://evil.example\r\n"));
    EXPECT_EQ(bodyOf(refused), R"({"code":"ERROR","message":"Too many requests waiting; try again later"})");
    // A local program is not counted among the pages; it has a budget of its own.
    EXPECT_TRUE(Client(service.port(), "GET /crypto/getVersion HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                    .wait()
                    .startsWith("HTTP/1.1 200"));
    const QByteArray large
        = "POST /crypto/signMSG HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 70000\r\n\r\n" + QByteArray(70000, 'x');
    EXPECT_TRUE(Client(service.port(), large).wait().startsWith("HTTP/1.1 429 Too Many Requests\r\n"));
    EXPECT_EQ(started, 3);

    // The page leaves: its request no longer counts, and another page's request is taken.
    leaving.disconnectFromHost();
    ASSERT_TRUE(waitUntil([&] { return service.untrustedInFlight() == 2; }));
    waiting.push_back(std::make_unique<Client>(service.port(), fromPage));
    ASSERT_TRUE(waitUntil([&] { return started == 4 && service.untrustedInFlight() == 3; }));

    release = true;
    for (auto& client : waiting)
        EXPECT_EQ(bodyOf(client->wait()), "{\"done\":true}");
    ASSERT_TRUE(waitUntil([&] { return service.untrustedInFlight() == 0; }));
    EXPECT_EQ(service.heldRequestBytes(), 0u);

    // The refusal is in the log with the page's origin.
    logger.waitUntilIdle();
    const auto http = test::readChannel(logger.currentSessionDirectory(), "http", owner.privateKey);
    const auto refusals = std::count_if(http.begin(), http.end(),
        [](const std::string& entry) { return entry.find("  Refused\n") != std::string::npos; });
    EXPECT_GE(refusals, 1);
    const std::string all = std::accumulate(http.begin(), http.end(), std::string());
    EXPECT_NE(all.find("origin=https://evil.example"), std::string::npos) << all;
    EXPECT_NE(all.find("(https://evil.example): too many requests are waiting"), std::string::npos) << all;
}

// Pages of other sites cannot take a page's share: two origins of one site and a second site
// fill the pages' requests with signatures waiting for the user, yet a third site's getVersion is
// answered and its signature taken; and five sites flooding getVersion leave a sixth answered.
TEST_F(HTTPServer, PagesOfOtherSitesLeaveAPageItsShare)
{
    options.rateLimits = { .originPerSecond = 20,
        .originBurst = 10,
        .pagesPerSecond = 40,
        .pagesBurst = 20,
        .newcomerPerSecond = 2,
        .newcomerBurst = 2 };
    HTTPServerService service(options);
    bool release = false;
    std::vector<std::string> started;
    // Stands for a handler waiting for the user.
    service.setHandler("/crypto/signMSG", [&](HTTPRequest, RequestContext context) -> QCoro::Task<HTTPResponse> {
        started.push_back(context.origin.value_or(""));
        while (!release) {
            QTimer tick;
            tick.setSingleShot(true);
            tick.start(std::chrono::milliseconds(10));
            co_await tick;
        }
        co_return HTTPResponse { 200, OrderedJSON { { "done", true } } };
    });
    ASSERT_FALSE(startService(service));
    const auto request = [](const char* path, const std::string& origin) {
        const bool post = QByteArray(path).startsWith("POST");
        return QByteArray(path) + " HTTP/1.1\r\nHost: localhost\r\nOrigin: " + QByteArray::fromStdString(origin)
            + (post ? "\r\nContent-Length: 2\r\n\r\n{}" : "\r\n\r\n");
    };
    const auto status = [](const QByteArray& answer) { return answer.left(answer.indexOf("\r\n")).toStdString(); };

    std::vector<std::unique_ptr<Client>> waiting;
    for (const char* origin : { "https://evil.example", "https://www.evil.example", "https://bad.example" })
        for (int i = 0; i < 8; ++i)
            waiting.push_back(std::make_unique<Client>(service.port(), request("POST /crypto/signMSG", origin)));
    // One site's share, though two origins asked, and a second site's: the pages' pool is full.
    ASSERT_TRUE(waitUntil([&] { return service.untrustedInFlight() == 16 && started.size() == 16; }));
    // The refusals are on their way to the clients: counted once they have read them.
    const auto refused = [&] {
        int count = 0;
        for (const auto& client : waiting)
            count += client->finished() && client->answer().startsWith("HTTP/1.1 429");
        return count;
    };
    EXPECT_TRUE(waitUntil([&] { return refused() == 8; })) << refused();

    const std::string bank = "https://online.bank.example";
    EXPECT_EQ(status(Client(service.port(), request("GET /crypto/getVersion", bank)).wait()), "HTTP/1.1 200 OK");
    Client signature(service.port(), request("POST /crypto/signMSG", bank));
    ASSERT_TRUE(waitUntil([&] { return started.size() == 17 || signature.finished(); }));
    EXPECT_FALSE(signature.finished()) << signature.answer().toStdString();
    EXPECT_EQ(started.back(), bank);
    release = true;
    EXPECT_EQ(bodyOf(signature.wait()), "{\"done\":true}");
    ASSERT_TRUE(waitUntil([&] { return service.untrustedInFlight() == 0; }));

    // Five sites flood getVersion, three connections each, for three seconds; the sixth asks now
    // and then, within its share of the rate.
    std::vector<std::pair<std::string, std::unique_ptr<Client>>> flood;
    for (int site = 0; site < 5; ++site)
        for (int lane = 0; lane < 3; ++lane)
            flood.emplace_back("https://flood" + std::to_string(site) + ".example", nullptr);
    std::vector<std::unique_ptr<Client>> asked;
    int floodRefused = 0;
    QElapsedTimer clock;
    clock.start();
    qint64 nextAsk = 500;
    while (clock.elapsed() < 3000) {
        for (auto& [origin, client] : flood) {
            if (client && !client->finished())
                continue;
            if (client)
                floodRefused += client->answer().startsWith("HTTP/1.1 429");
            client = std::make_unique<Client>(service.port(), request("GET /crypto/getVersion", origin));
        }
        if (clock.elapsed() >= nextAsk) {
            asked.push_back(std::make_unique<Client>(service.port(), request("GET /crypto/getVersion", bank)));
            nextAsk += 300;
        }
        test::pumpFor(5);
    }
    EXPECT_GT(floodRefused, 0) << "the floods were past their share";
    ASSERT_FALSE(asked.empty());
    for (const auto& client : asked)
        EXPECT_EQ(status(client->wait()), "HTTP/1.1 200 OK");
}

// Twenty hostile sites hold every place pages may hold with signatures waiting for the user, and ask
// again the moment one is answered. The bank's getVersion waits for nothing and is answered every
// time; its signature is admitted at once, room taken back from the hostile sites (their oldest
// requests answered busy while their handlers still ran).
TEST_F(HTTPServer, TwentyHostileSitesLeaveAnUntrustedBankItsRoom)
{
    HTTPServerService service(options);
    std::vector<std::string> started;
    std::set<std::string> startedSeqs;
    bool release = false;
    // Stands for a handler waiting for the user's dialog, which ends once its request is withdrawn.
    service.setHandler(
        "/crypto/signMSG", [&](HTTPRequest request, RequestContext context) -> QCoro::Task<HTTPResponse> {
            started.push_back(context.origin.value_or(""));
            startedSeqs.insert(request.header("X-Seq").value_or(""));
            const auto peer = context.requester.peer;
            while (!release && !peer->hasLeft()) {
                QTimer tick;
                tick.setSingleShot(true);
                tick.start(std::chrono::milliseconds(10));
                co_await tick;
            }
            co_return HTTPResponse { 200, OrderedJSON { { "done", true } } };
        });
    ASSERT_FALSE(startService(service));
    int seq = 0;
    const auto request = [&](const char* path, const std::string& origin) {
        const bool post = QByteArray(path).startsWith("POST");
        return QByteArray(path) + " HTTP/1.1\r\nHost: localhost\r\nX-Seq: " + QByteArray::number(++seq) + "\r\nOrigin: "
            + QByteArray::fromStdString(origin) + (post ? "\r\nContent-Length: 2\r\n\r\n{}" : "\r\n\r\n");
    };
    const auto status = [](const QByteArray& answer) { return answer.left(answer.indexOf("\r\n")).toStdString(); };

    struct Slot {
        std::string origin;
        int seq = 0;
        std::unique_ptr<Client> client;
    };
    std::vector<Slot> hostile;
    for (int site = 0; site < 20; ++site)
        for (int lane = 0; lane < 2; ++lane)
            hostile.push_back({ "https://hostile" + std::to_string(site) + ".example", 0, nullptr });
    int refused = 0;
    int withdrawn = 0; // answered busy once its handler had started
    const auto keepAsking = [&] {
        for (auto& slot : hostile) {
            if (slot.client && !slot.client->finished())
                continue;
            if (slot.client && slot.client->answer().startsWith("HTTP/1.1 429")) {
                ++refused;
                withdrawn += startedSeqs.contains(std::to_string(slot.seq));
            }
            slot.client = std::make_unique<Client>(service.port(), request("POST /crypto/signMSG", slot.origin));
            slot.seq = seq;
        }
        test::pumpFor(5);
    };
    // The hostile sites fill every place (32) and keep them full.
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 1000 || service.untrustedInFlight() < 32)
        keepAsking();

    const std::string bank = "https://online.bank.example";
    for (int i = 0; i < 10; ++i) {
        Client version(service.port(), request("GET /crypto/getVersion", bank));
        while (!version.finished())
            keepAsking();
        EXPECT_EQ(status(version.answer()), "HTTP/1.1 200 OK") << i;
    }
    const int withdrawnBefore = withdrawn;
    Client signature(service.port(), request("POST /crypto/signMSG", bank));
    clock.restart();
    while (std::find(started.begin(), started.end(), bank) == started.end() && !signature.finished()
        && clock.elapsed() < test::scaled(std::chrono::milliseconds(5000)).count())
        keepAsking();
    EXPECT_FALSE(signature.finished()) << signature.answer().toStdString();
    EXPECT_NE(std::find(started.begin(), started.end(), bank), started.end())
        << "the bank's signature was not admitted";
    // Its place stays its own while the hostile sites keep asking.
    clock.restart();
    while (clock.elapsed() < 500)
        keepAsking();
    EXPECT_FALSE(signature.finished()) << signature.answer().toStdString();
    EXPECT_GT(refused, 0);
    EXPECT_GT(withdrawn, withdrawnBefore) << "no hostile request was taken back for the bank";

    release = true;
    EXPECT_EQ(bodyOf(signature.wait()), "{\"done\":true}");
    for (auto& slot : hostile)
        slot.client->wait();
    ASSERT_TRUE(waitUntil([&] { return service.untrustedInFlight() == 0; }));
    EXPECT_EQ(service.heldRequestBytes(), 0u);
}

// A request whose dialog nobody answers ends after the time-out with its family's own answer, which
// says so: the PIN dialog and a consent question alike, each through the seam the agent asks by.
TEST_F(HTTPServer, ADialogNobodyAnswersEndsWithTheTimeOutAnswer)
{
    // The window nobody answers: as the real ones, it ends only once its request's peer leaves.
    struct Unanswered : PINPrompt {
        QCoro::Task<PINInputResult> requestPIN(PINRequestContext context) override
        {
            const auto peer = context.peer;
            while (peer && !peer->hasLeft()) {
                QTimer tick;
                tick.setSingleShot(true);
                tick.start(std::chrono::milliseconds(10));
                co_await tick;
            }
            co_return PINInputResult::cancelled();
        }
    } window;
    TimedPINPrompt prompt(&window, std::chrono::milliseconds(300));
    HTTPServerService service(options);
    const auto handler = [&prompt](HTTPRequest, RequestContext context) -> QCoro::Task<HTTPResponse> {
        auto asking = prompt.requestPIN(PINRequestContext::of(context.requester));
        const PINInputResult answer = co_await std::move(asking);
        co_return HTTPResponse { 200, OrderedJSON { { "typed", answer.kind == PINInputResult::Kind::success } } };
    };
    service.setHandler("/crypto/signMSG", handler);
    service.setHandler("/api/v1/sign", handler);
    ASSERT_FALSE(startService(service));
    const struct {
        const char* path;
        const char* origin; // none: a local program
        std::string status;
        std::string code;
    } cases[] = {
        { "/crypto/signMSG", "https://bank.example", "HTTP/1.1 200 OK", "\"errorCode\":111" },
        { "/api/v1/sign", "https://bank.example", "HTTP/1.1 403 Forbidden", "\"code\":\"TIMED_OUT\"" },
        { "/crypto/signMSG", nullptr, "HTTP/1.1 200 OK", "\"errorCode\":111" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + std::string(" ") + (c.origin ? c.origin : "local"));
        QElapsedTimer clock;
        clock.start();
        const QByteArray answer = Client(service.port(),
            QByteArray("POST ") + c.path + " HTTP/1.1\r\nHost: localhost\r\n"
                + (c.origin ? QByteArray("Origin: ") + c.origin + "\r\n" : QByteArray())
                + "Content-Length: 2\r\n\r\n{}")
                                      .wait();
        EXPECT_EQ(answer.left(answer.indexOf("\r\n")).toStdString(), c.status);
        EXPECT_TRUE(bodyOf(answer).contains(c.code.c_str())) << answer.toStdString();
        EXPECT_TRUE(bodyOf(answer).contains("Timed out")) << answer.toStdString();
        EXPECT_GE(clock.elapsed(), 250) << "answered before its time";
    }
}

// What a head announces takes its place in the budget before the body is read: past the budget the
// request is refused at once, a head past its cap at once too, a body that trickles is dropped, and
// a newcomer past the connection limit closes a connection still reading its head.
TEST_F(HTTPServer, AnnouncedBytesAreRefusedBeforeTheyAreRead)
{
    options.budgetLimits = { .pageBytes = 64 * 1024, .originBytes = 64 * 1024, .trustedBytes = 64 * 1024 };
    options.bodyPace = { .grace = std::chrono::milliseconds(300), .bytesPerSecond = 1024 * 1024 };
    options.maxConnections = 3;
    HTTPServerService service(options);
    service.setHandler("/crypto/signMSG", [](HTTPRequest request, RequestContext) -> QCoro::Task<HTTPResponse> {
        co_return HTTPResponse { 200, OrderedJSON { { "size", request.body ? request.body->size() : 0 } } };
    });
    ASSERT_FALSE(startService(service));
    const auto head = [](const char* origin, std::size_t length) {
        return QByteArray("POST /crypto/signMSG HTTP/1.1\r\nHost: localhost\r\n")
            + (origin ? QByteArray("Origin: ") + origin + "\r\n" : QByteArray())
            + "Content-Length: " + QByteArray::number(qulonglong(length)) + "\r\n\r\n";
    };
    const struct {
        const char* name;
        QByteArray sent; // the body is never sent whole
        QByteArray answer; // its start; empty: closed with no answer
        QByteArray cors = {}; // the origin its CORS headers name
    } cases[] = {
        { "a page announcing more than its share, with no body yet", head("https://evil.example", 70'000),
            "HTTP/1.1 429 Too Many Requests\r\n" },
        { "a local program likewise", head(nullptr, 70'000), "HTTP/1.1 429 Too Many Requests\r\n" },
        { "a head past 64 KiB", "GET /crypto/getVersion HTTP/1.1\r\nHost: 127.0.0.1\r\nX: " + QByteArray(70'000, 'a'),
            "HTTP/1.1 431 Request Header Fields Too Large\r\n" },
        // Its page reads the refusal: the Origin sent before the cap gives it its CORS headers.
        { "a page's head past 64 KiB",
            "GET /crypto/getVersion HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://bank.example\r\nX: "
                + QByteArray(70'000, 'a'),
            "HTTP/1.1 431 Request Header Fields Too Large\r\n", "https://bank.example" },
        { "a body that trickles", head(nullptr, 30'000) + "{", "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(service.port(), c.sent);
        const QByteArray answer = client.wait();
        EXPECT_TRUE(answer.startsWith(c.answer)) << answer.left(200).toStdString();
        EXPECT_EQ(answer.contains("\r\nAccess-Control-Allow-Origin: " + c.cors + "\r\n"), !c.cors.isEmpty())
            << answer.left(400).toStdString();
        if (c.answer.isEmpty()) {
            EXPECT_TRUE(answer.isEmpty()) << answer.left(200).toStdString();
        }
    }
    // What fits is read and answered.
    EXPECT_EQ(bodyOf(Client(service.port(), head(nullptr, 10) + "0123456789").wait()), R"({"size":10})");

    // Three connections still reading their heads; a fourth closes the oldest of them.
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 3; ++i) {
        idle.push_back(std::make_unique<Client>(service.port(), "GET /"));
        ASSERT_TRUE(waitUntil([&] { return service.connectedClients() == i + 1; }));
    }
    Client newcomer(service.port(), "GET /crypto/getVersion HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_TRUE(newcomer.wait().startsWith("HTTP/1.1 200"));
    EXPECT_TRUE(idle.front()->finished() || waitUntil([&] { return idle.front()->finished(); }));
    EXPECT_TRUE(idle.front()->answer().isEmpty());
    EXPECT_FALSE(idle.back()->finished());
    EXPECT_EQ(service.budget()->trustedBytes() + service.budget()->pageBytes(), 0u) << "every place is given back";
}

// Bodies and answers of megabytes are moved by the server's transfer thread: the body arrives whole
// and in order however the peer splits it, the answer leaves whole, a peer that half-closes early
// is answered for what it sent, and one that resets or trickles leaves nothing held.
TEST_F(HTTPServer, LargeBodiesAndAnswersArriveWhole)
{
    options.bodyPace = { .grace = std::chrono::milliseconds(500), .bytesPerSecond = 1024 * 1024 };
    HTTPServerService service(options);
    // Answers with the body's size and sum, and on the second route the body again.
    const auto answer = [](HTTPRequest request, RequestContext) -> QCoro::Task<HTTPResponse> {
        const std::string body = request.body.value_or(std::string {});
        const auto sum = std::accumulate(body.begin(), body.end(), std::uint64_t(0),
            [](std::uint64_t total, char c) { return total * 31 + static_cast<unsigned char>(c); });
        OrderedJSON fields { { "size", body.size() }, { "sum", sum } };
        if (request.path == "/crypto/HashKey")
            fields["echo"] = body;
        co_return HTTPResponse::encoded(200, std::move(fields));
    };
    service.setHandler("/crypto/signMSG", answer);
    service.setHandler("/crypto/HashKey", answer);
    ASSERT_FALSE(startService(service));
    const std::size_t size = 3 * 1024 * 1024 + 17;
    QByteArray body(qsizetype(size), '\0');
    for (qsizetype i = 0; i < body.size(); ++i)
        body[i] = char('a' + (i * 7 + i / 4096) % 26);
    const auto sumOf = [](const QByteArray& bytes) {
        return std::accumulate(bytes.begin(), bytes.end(), std::uint64_t(0),
            [](std::uint64_t total, char c) { return total * 31 + static_cast<unsigned char>(c); });
    };
    const auto head = [](const char* path, std::size_t length) {
        return QByteArray("POST ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: "
            + QByteArray::number(qulonglong(length)) + "\r\n\r\n";
    };
    const auto expected = [&](const QByteArray& sent) {
        return QByteArray(R"({"size":)") + QByteArray::number(sent.size()) + R"(,"sum":)"
            + QByteArray::number(qulonglong(sumOf(sent))) + "}";
    };

    enum class Send { whole, inPieces, halfCloseEarly, resetEarly, trickle };
    const struct {
        const char* name;
        Send send;
    } cases[] = {
        { "sent whole", Send::whole },
        { "sent in pieces, with pauses", Send::inPieces },
        { "half-closed after part of it", Send::halfCloseEarly },
        { "reset after part of it", Send::resetEarly },
        { "stopped after part of it", Send::trickle },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTcpSocket socket;
        QByteArray answer;
        bool closed = false;
        QObject::connect(&socket, &QTcpSocket::readyRead, [&] { answer += socket.readAll(); });
        QObject::connect(&socket, &QTcpSocket::disconnected, [&] {
            answer += socket.readAll();
            closed = true;
        });
        socket.connectToHost(QHostAddress::LocalHost, service.port());
        ASSERT_TRUE(socket.waitForConnected(test::scaledMs(5000)));
        const QByteArray part = body.left(1024 * 1024 + 5);
        switch (c.send) {
        case Send::whole:
            socket.write(head("/crypto/signMSG", size) + body);
            break;
        case Send::inPieces:
            socket.write(head("/crypto/signMSG", size) + body.left(300 * 1024));
            for (qsizetype at = 300 * 1024; at < body.size(); at += 700 * 1024) {
                test::pumpFor(30);
                socket.write(body.mid(at, 700 * 1024));
            }
            break;
        case Send::halfCloseEarly:
        case Send::resetEarly:
        case Send::trickle:
            socket.write(head("/crypto/signMSG", size) + part);
            ASSERT_TRUE(waitUntil([&] { return socket.bytesToWrite() == 0; }));
            test::pumpFor(50);
            if (c.send == Send::halfCloseEarly)
                ::shutdown(int(socket.socketDescriptor()), SHUT_WR);
            if (c.send == Send::resetEarly)
                socket.abort();
            break;
        }
        if (c.send == Send::resetEarly) {
            ASSERT_TRUE(waitUntil([&] { return service.connectedClients() == 0; }));
        } else {
            ASSERT_TRUE(waitUntil([&] { return closed; }, 15000));
        }
        switch (c.send) {
        case Send::whole:
        case Send::inPieces:
            EXPECT_EQ(bodyOf(answer), expected(body));
            break;
        case Send::halfCloseEarly:
            EXPECT_EQ(bodyOf(answer), expected(part));
            break;
        case Send::resetEarly:
        case Send::trickle:
            EXPECT_TRUE(answer.isEmpty()) << answer.left(200).toStdString();
            break;
        }
        EXPECT_TRUE(waitUntil([&] { return service.budget()->trustedBytes() == 0 && service.connectedClients() == 0; }))
            << "every place is given back";
    }

    // An answer of megabytes, read a little at a time: it arrives whole.
    QTcpSocket reader;
    reader.setReadBufferSize(16 * 1024);
    QByteArray echoed;
    bool done = false;
    QObject::connect(&reader, &QTcpSocket::readyRead, [&] { echoed += reader.readAll(); });
    QObject::connect(&reader, &QTcpSocket::disconnected, [&] {
        echoed += reader.readAll();
        done = true;
    });
    reader.connectToHost(QHostAddress::LocalHost, service.port());
    ASSERT_TRUE(reader.waitForConnected(test::scaledMs(5000)));
    reader.write(head("/crypto/HashKey", size) + body);
    ASSERT_TRUE(waitUntil([&] { return done; }, 30000));
    const QByteArray echo = bodyOf(echoed);
    EXPECT_TRUE(echo.startsWith(R"({"size":)")) << echo.left(100).toStdString();
    EXPECT_TRUE(echo.endsWith("\"" + body + "\"}")) << echo.size();
}

// The same over HTTPS, whose sockets are read, decrypted and written on their own thread: a body
// of megabytes arrives whole however it is split, an answer of megabytes leaves whole to a slow
// reader, and a peer that resets or stalls leaves nothing held.
TEST_F(HTTPServer, LargeHTTPSBodiesAndAnswersArriveWhole)
{
    options.bodyPace = { .grace = std::chrono::milliseconds(500), .bytesPerSecond = 1024 * 1024 };
    HTTPServerService service(options);
    const auto sumOf = [](std::string_view bytes) {
        return std::accumulate(bytes.begin(), bytes.end(), std::uint64_t(0),
            [](std::uint64_t total, char c) { return total * 31 + static_cast<unsigned char>(c); });
    };
    // Answers with the body's size and sum, and on the second route the body again.
    const auto answer = [sumOf](HTTPRequest request, RequestContext context) -> QCoro::Task<HTTPResponse> {
        const std::string body = request.body.value_or(std::string {});
        OrderedJSON fields { { "size", body.size() }, { "sum", sumOf(body) }, { "tls", context.isTLS } };
        if (request.path == "/crypto/HashKey")
            fields["echo"] = body;
        co_return HTTPResponse::encoded(200, std::move(fields));
    };
    service.setHandler("/crypto/signMSG", answer);
    service.setHandler("/crypto/HashKey", answer);
    ASSERT_FALSE(startService(service));
    ASSERT_TRUE(service.isHTTPSRunning());
    const std::size_t size = 3 * 1024 * 1024 + 17;
    QByteArray body(qsizetype(size), '\0');
    for (qsizetype i = 0; i < body.size(); ++i)
        body[i] = char('a' + (i * 7 + i / 4096) % 26);
    const auto head = [](const char* path, std::size_t length) {
        return QByteArray("POST ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: "
            + QByteArray::number(qulonglong(length)) + "\r\n\r\n";
    };
    const auto expected = [&](const QByteArray& sent) {
        return QByteArray(R"({"size":)") + QByteArray::number(sent.size()) + R"(,"sum":)"
            + QByteArray::number(qulonglong(sumOf(std::string_view(sent.constData(), std::size_t(sent.size())))))
            + R"(,"tls":true})";
    };
    // A client that trusts whatever the server shows: the identity is not what is tested here.
    struct TLSClient {
        QSslSocket socket;
        QByteArray answer;
        bool closed = false;
        explicit TLSClient(quint16 port, qint64 readBuffer = 0)
        {
            socket.setPeerVerifyMode(QSslSocket::VerifyNone);
            socket.setReadBufferSize(readBuffer);
            QObject::connect(&socket, &QSslSocket::readyRead, [this] { answer += socket.readAll(); });
            QObject::connect(&socket, &QSslSocket::disconnected, [this] {
                answer += socket.readAll();
                closed = true;
            });
            socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
        }
        bool sent() const { return socket.bytesToWrite() == 0 && socket.encryptedBytesToWrite() == 0; }
    };

    enum class Send { whole, inPieces, resetEarly, stall };
    const struct {
        const char* name;
        Send send;
    } cases[] = {
        { "sent whole", Send::whole },
        { "sent in pieces, with pauses", Send::inPieces },
        { "reset after part of it", Send::resetEarly },
        { "stopped after part of it", Send::stall },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TLSClient client(service.httpsPort());
        // The server accepts on this thread: its event loop runs while the handshake is awaited.
        ASSERT_TRUE(waitUntil([&] { return client.socket.isEncrypted(); }))
            << client.socket.errorString().toStdString();
        const QByteArray part = body.left(1024 * 1024 + 5);
        switch (c.send) {
        case Send::whole:
            client.socket.write(head("/crypto/signMSG", size) + body);
            break;
        case Send::inPieces:
            // The head alone first, then the body in pieces that do not match its records.
            client.socket.write(head("/crypto/signMSG", size));
            for (qsizetype at = 0; at < body.size(); at += 700 * 1024 + 3) {
                test::pumpFor(30);
                client.socket.write(body.mid(at, 700 * 1024 + 3));
            }
            break;
        case Send::resetEarly:
        case Send::stall:
            client.socket.write(head("/crypto/signMSG", size) + part);
            ASSERT_TRUE(waitUntil([&] { return client.sent(); }));
            test::pumpFor(50);
            if (c.send == Send::resetEarly)
                client.socket.abort();
            break;
        }
        if (c.send == Send::resetEarly) {
            ASSERT_TRUE(waitUntil([&] { return service.connectedClients() == 0; }));
        } else {
            ASSERT_TRUE(waitUntil([&] { return client.closed; }, 15000));
        }
        switch (c.send) {
        case Send::whole:
        case Send::inPieces:
            EXPECT_EQ(bodyOf(client.answer), expected(body));
            break;
        case Send::resetEarly:
        case Send::stall:
            EXPECT_TRUE(client.answer.isEmpty()) << client.answer.left(200).toStdString();
            break;
        }
        EXPECT_TRUE(waitUntil([&] { return service.budget()->trustedBytes() == 0 && service.connectedClients() == 0; }))
            << "every place is given back";
    }

    // An answer of megabytes, read a little at a time: it arrives whole.
    TLSClient reader(service.httpsPort(), 16 * 1024);
    reader.socket.write(head("/crypto/HashKey", size) + body);
    ASSERT_TRUE(waitUntil([&] { return reader.closed; }, 30000));
    const QByteArray echo = bodyOf(reader.answer);
    EXPECT_TRUE(echo.startsWith(R"({"size":)")) << echo.left(100).toStdString();
    EXPECT_TRUE(echo.endsWith("\"" + body + "\"}")) << echo.size();
}

// A request's dialogs go once nobody is left to read its answer: a peer that ends its stream, a
// local program as a page (an end of stream cannot be told from a program that is gone, and a
// dialog must not outlive the program that asked), or any peer whose connection is gone.
TEST_F(HTTPServer, ARequestIsAbandonedOnceNobodyReadsItsAnswer)
{
    enum class End { halfClose, reset };
    const struct {
        const char* name;
        bool fromPage;
        End end;
        bool abandoned;
    } cases[] = {
        { "a page ends its stream", true, End::halfClose, true },
        { "a page's connection is reset", true, End::reset, true },
        { "a local program ends its stream", false, End::halfClose, true },
        { "a local program's connection is reset", false, End::reset, true },
    };
    HTTPServerService service(options);
    std::shared_ptr<RequestPeer> peer;
    bool release = false;
    std::size_t handled = 0;
    service.setHandler("/crypto/signMSG", [&](HTTPRequest, RequestContext context) -> QCoro::Task<HTTPResponse> {
        // Stands for a handler whose dialog waits for the user.
        peer = context.requester.peer;
        const auto mine = peer;
        while (!release) {
            QTimer tick;
            tick.setSingleShot(true);
            tick.start(std::chrono::milliseconds(10));
            co_await tick;
        }
        ++handled;
        co_return HTTPResponse { 200, OrderedJSON { { "abandoned", mine->hasLeft() } } };
    });
    ASSERT_FALSE(startService(service));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peer.reset();
        release = false;
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(service.port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        const std::string request = std::string("POST /crypto/signMSG HTTP/1.1\r\nHost: 127.0.0.1\r\n")
            + (c.fromPage ? "Origin: https://evil.example\r\n" : "") + "Content-Length: 2\r\n\r\n{}";
        ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
        ASSERT_TRUE(waitUntil([&] { return peer != nullptr; }));
        EXPECT_FALSE(peer->hasLeft()) << "while its peer is there";

        if (c.end == End::halfClose) {
            ::shutdown(fd, SHUT_WR);
        } else {
            const linger reset { 1, 0 };
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            ::close(fd);
        }
        if (c.abandoned) {
            EXPECT_TRUE(waitUntil([&] { return peer->hasLeft(); }));
        } else {
            waitUntil([] { return false; }, 300);
            EXPECT_FALSE(peer->hasLeft());
        }
        release = true;
        // The server runs on this thread: the answer is read once it has closed. The handler ends
        // before the next case, so that none is left waiting when the service goes.
        const std::size_t before = handled;
        ASSERT_TRUE(waitUntil([&] { return service.connectedClients() == 0 && handled > before; }));
        if (c.end == End::halfClose) {
            std::string answer;
            char buffer[4096];
            for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
                answer.append(buffer, std::size_t(n));
            ::close(fd);
            // A program that only half-closed still reads the answer, told it was withdrawn.
            if (!c.fromPage) {
                EXPECT_EQ(bodyOf(QByteArray::fromStdString(answer)), R"({"abandoned":true})");
            }
        }
    }
}

TEST_F(HTTPServer, ConnectionsAreCountedAndStopEndsThem)
{
    HTTPServerService service(options);
    bool handlerResumed = false;
    service.setHandler("/crypto/HashKey", [&](HTTPRequest, RequestContext) -> QCoro::Task<HTTPResponse> {
        QTimer wait;
        wait.setSingleShot(true);
        wait.start(std::chrono::milliseconds(200));
        co_await wait;
        handlerResumed = true;
        co_return HTTPResponse { 200, OrderedJSON::object() };
    });
    ASSERT_FALSE(startService(service));
    std::vector<int> counts;
    QObject::connect(
        &service, &HTTPServerService::connectedClientsChanged, [&](int count) { counts.push_back(count); });

    QTcpSocket idle;
    idle.connectToHost(QHostAddress::LocalHost, service.port());
    ASSERT_TRUE(waitUntil([&] { return service.connectedClients() == 1; }));
    Client waiting(service.port(), "POST /crypto/HashKey HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(waitUntil([&] { return service.connectedClients() == 2; }));
    idle.disconnectFromHost();
    ASSERT_TRUE(waitUntil([&] { return service.connectedClients() == 1; }));

    // Stopping while a handler waits: the connection ends and the late answer goes nowhere.
    service.stop();
    EXPECT_EQ(service.connectedClients(), 0);
    EXPECT_TRUE(waitUntil([&] { return waiting.finished(); }));
    EXPECT_TRUE(waitUntil([&] { return handlerResumed; }));
    EXPECT_EQ(waiting.answer(), "");
    EXPECT_EQ(counts, (std::vector { 1, 2, 1, 0 }));
}

TEST_F(HTTPServer, RestartListensAgain)
{
    HTTPServerService service(options);
    ASSERT_FALSE(startService(service));
    QCoro::waitFor(service.restart());
    EXPECT_TRUE(service.isRunning());
    EXPECT_TRUE(Client(service.port(), "GET /crypto/getVersion HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                    .wait()
                    .startsWith("HTTP/1.1 200 OK"));
}

TEST_F(HTTPServer, EndpointLogKeepsRoutedExchangesOnly)
{
    const auto owner = test::OwnerKeys::generate();
    test::TempDir logs;
    EndpointFileLogger::Options logOptions;
    logOptions.baseDir = logs.path();
    logOptions.ownerPublicKey = [key = owner.publicKey] { return std::optional(key); };
    EndpointFileLogger logger(logOptions);
    options.endpointLog = &logger;
    HTTPServerService service(options);
    ASSERT_FALSE(startService(service));
    const quint16 port = service.port();

    Client(port,
        "POST /crypto/getVersion HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://a.example\r\nContent-Length: "
        "9\r\n\r\n{\"pin\":1}")
        .wait();
    Client(port, "OPTIONS /crypto/getVersion HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://a.example\r\n\r\n").wait();
    Client(port, "GET /crypto/getVersion\xFF HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").wait();
    // A page on a rebound name asking again and again is one entry a second, not one a request.
    QElapsedTimer asking;
    asking.start();
    for (int i = 0; i < 5; ++i)
        Client(port, "GET /crypto/getVersion HTTP/1.1\r\nHost: evil.example\r\n\r\n").wait();
    const auto seconds = asking.elapsed() / 1000;
    logger.waitUntilIdle();

    const auto http = test::readChannel(logger.currentSessionDirectory(), "http", owner.privateKey);
    const auto exchanges = std::count_if(http.begin(), http.end(),
        [](const std::string& entry) { return entry.find(" /crypto/getVersion") != std::string::npos; });
    EXPECT_EQ(exchanges, 1);
    const std::string all = std::accumulate(http.begin(), http.end(), std::string());
    EXPECT_NE(all.find("HTTP:" + std::to_string(port) + " POST /crypto/getVersion"), std::string::npos) << all;
    EXPECT_NE(all.find("client 127.0.0.1:"), std::string::npos) << all;
    EXPECT_NE(all.find("origin=https://a.example"), std::string::npos) << all;
    EXPECT_NE(all.find("req   {\"pin\":\"***\"}"), std::string::npos) << all;
    EXPECT_NE(all.find("\"version\":\"9.8.7\""), std::string::npos) << all;
    EXPECT_EQ(all.find("OPTIONS"), std::string::npos) << all;
    const auto hostEntries = std::count_if(http.begin(), http.end(),
        [](const std::string& entry) { return entry.find("Host not allowed") != std::string::npos; });
    EXPECT_GE(hostEntries, 1);
    EXPECT_LE(hostEntries, 1 + seconds);
    EXPECT_NE(all.find("Refused a request for Host \"evil.example\""), std::string::npos) << all;
}

// A request read to its end whose answer ends its connection is answered and the descriptor
// closed at once, even while the peer keeps its end open; the peer still reads the whole answer
// and then the end of the stream.
TEST_F(HTTPServer, AnsweredConnectionsCloseWithoutWaitingForThePeer)
{
    HTTPServerService service(options);
    ASSERT_FALSE(startService(service));
    std::vector<int> counts;
    QObject::connect(
        &service, &HTTPServerService::connectedClientsChanged, [&](int count) { counts.push_back(count); });

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(service.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    const std::string request = "GET /crypto/getVersion HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));

    // Before the linger a refused request gets could end (a coarse timer may end it 5% early).
    EXPECT_TRUE(waitUntil(
        [&] { return !counts.empty() && counts.back() == 0; }, DescriptorStream::lingerMilliseconds * 9 / 10));

    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
        answer.append(buffer, std::size_t(n));
    ::close(fd);
    EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_NE(answer.find("9.8.7"), std::string::npos);
}

// A connection that stays open between requests: each request on it is read, framed and judged on
// its own, and the connection ends where the next request's start would be a guess, when the
// client asks, after its last request or once idle.
TEST_F(HTTPServer, ConnectionsKeptOpenBetweenRequests)
{
    options.maxRequestsPerConnection = 4;
    options.requestCap = 4096;
    options.idleTimeout = test::scaled(std::chrono::milliseconds(1500));
    HTTPServerService service(options);
    service.setHandler("/crypto/signMSG", [&](HTTPRequest, RequestContext context) -> QCoro::Task<HTTPResponse> {
        co_return HTTPResponse { 200,
            OrderedJSON { { "trusted", context.requester.trusted }, { "origin", context.origin.value_or("") } } };
    });
    ASSERT_FALSE(startService(service));

    // A client that keeps its connection and takes each answer by its length; over TLS it trusts
    // whatever the server shows.
    struct KeptClient {
        QSslSocket socket;
        QByteArray received;
        bool closed = false;
        KeptClient(quint16 port, bool tls)
        {
            socket.setPeerVerifyMode(QSslSocket::VerifyNone);
            QObject::connect(&socket, &QSslSocket::readyRead, [this] { received += socket.readAll(); });
            QObject::connect(&socket, &QSslSocket::disconnected, [this] { closed = true; });
            if (tls)
                socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
            else
                socket.connectToHost(QHostAddress::LocalHost, port);
        }
        // The next whole answer; empty when the connection ended without one.
        QByteArray next()
        {
            waitUntil([this] { return closed || wholeAnswerLength(received) > 0; });
            const qsizetype length = wholeAnswerLength(received);
            QByteArray answer = received.left(length);
            received.remove(0, length);
            return answer;
        }
    };

    const QByteArray version = "GET /crypto/getVersion HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const QByteArray sign = "POST /crypto/signMSG HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}";
    struct Exchange {
        QByteArray request;
        const char* status;
        bool kept; // answered "Connection: keep-alive" (else "close")
        const char* body = ""; // a part of the answer's body
    };
    enum class End { open, closed, closedWhenIdle };
    const struct {
        const char* name;
        std::vector<Exchange> exchanges;
        End end;
    } cases[] = {
        { "HTTP/1.1 keeps it for the next requests",
            { { version, "200", true, "9.8.7" }, { version, "200", true }, { version, "200", true } }, End::open },
        { "Connection: close ends it",
            { { version, "200", true },
                { "GET /crypto/getVersion HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Close\r\n\r\n", "200", false } },
            End::closed },
        { "HTTP/1.0 ends it", { { "GET /crypto/getVersion HTTP/1.0\r\n\r\n", "200", false } }, End::closed },
        { "HTTP/1.0 asking to keep it",
            { { "GET /crypto/getVersion HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "200", true },
                { "GET /crypto/getVersion HTTP/1.0\r\n\r\n", "200", false } },
            End::closed },
        { "its last request ends it",
            { { version, "200", true }, { version, "200", true }, { version, "200", true }, { version, "200", false } },
            End::closed },
        { "a preflight keeps it for its request",
            { { "OPTIONS /crypto/signMSG HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://a.example\r\n\r\n", "204",
                  true },
                { "POST /crypto/signMSG HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://a.example\r\nContent-Length: "
                  "2\r\n\r\n{}",
                    "200", true, R"("trusted":false)" } },
            End::open },
        // A hostile page must not ride on a trusted request's connection.
        { "each request judged by its own Origin",
            { { sign, "200", true, R"("trusted":true)" },
                { "POST /crypto/signMSG HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://evil.example\r\nContent-Length: "
                  "2\r\n\r\n{}",
                    "200", true, R"({"trusted":false,"origin":"https:\/\/evil.example"})" },
                { sign, "200", true, R"({"trusted":true,"origin":""})" } },
            End::open },
        { "each request judged by its own Host",
            { { version, "200", true },
                { "GET /crypto/getVersion HTTP/1.1\r\nHost: evil.example\r\n\r\n", "403", false } },
            End::closed },
        { "a body refused as too large ends it",
            { { version, "200", true },
                { "POST /crypto/signMSG HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n{}", "413",
                    false } },
            End::closed },
        { "a head that is not read as a browser writes it ends it",
            { { "GET /crypto/getVersion HTTP/1.1\r\nHost: 127.0.0.1\r\n folded\r\n\r\n", "400", false } },
            End::closed },
        { "a body without a length ends it",
            { { "POST /crypto/signMSG HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n{}", "200", false } }, End::closed },
        { "a transfer coding ends it",
            { { "POST /crypto/signMSG HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\nTransfer-Encoding: "
                "chunked\r\n\r\n{}",
                "200", false } },
            End::closed },
        // Pipelined: the second request came before the first one's answer; it is not read.
        { "a request sent before the last one's answer ends it", { { version + version, "200", false } }, End::closed },
        { "an idle connection is closed", { { version, "200", true } }, End::closedWhenIdle },
    };
    for (const bool tls : { false, true }) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(tls ? "HTTPS: " : "HTTP: ") + c.name);
            KeptClient client(tls ? service.httpsPort() : service.port(), tls);
            for (const auto& exchange : c.exchanges) {
                client.socket.write(exchange.request);
                const QByteArray answer = client.next();
                EXPECT_TRUE(answer.startsWith(QByteArray("HTTP/1.1 ") + exchange.status)) << answer.toStdString();
                EXPECT_TRUE(answer.contains(
                    exchange.kept ? "\r\nConnection: keep-alive\r\nKeep-Alive: timeout=" : "\r\nConnection: close\r\n"))
                    << answer.toStdString();
                EXPECT_TRUE(answer.contains(exchange.body)) << answer.toStdString();
            }
            switch (c.end) {
            case End::open:
                test::pumpFor(50);
                EXPECT_FALSE(client.closed);
                break;
            case End::closed:
                EXPECT_TRUE(waitUntil([&] { return client.closed; }, 1000));
                EXPECT_TRUE(client.received.isEmpty()) << client.received.toStdString();
                break;
            case End::closedWhenIdle: {
                QElapsedTimer idle;
                idle.start();
                EXPECT_TRUE(waitUntil([&] { return client.closed; }, 3 * 1500));
                EXPECT_GE(idle.elapsed(), test::scaledMs(1500) * 9 / 10);
                break;
            }
            }
        }
    }
}

namespace orvo::test
{

const TestMain testMain({
    .application = TestMainOptions::Application::core,
    .platform = TestMainOptions::Platform::offscreenUnlessGiven,
});

} // namespace orvo::test
