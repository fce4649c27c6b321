// The settings screen's hold on the real loopback servers: the API switch, HTTP before
// WebSocket, a start that fails on a taken port, and stopping both; curl is the client.
#include "app/APIServerControl.h"

#include "platform/AppConfig.h"
#include "platform/EndpointFileLogger.h"
#include "platform/SettingsStore.h"
#include "server/http/HTTPServerService.h"
#include "server/ws/NativeActionHandler.h"
#include "server/ws/WebSocketService.h"
#include "support/AgentProcess.h"
#include "support/EventLoop.h"
#include "support/TempDir.h"
#include "support/TestTime.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QThread>
#include <gtest/gtest.h>
#include <memory>

namespace orvo::test
{
namespace
{

// curl in its own process while this one keeps serving; its exit code and output.
std::pair<int, QString> curl(const QStringList& arguments)
{
    // The -s option silences curl's progress meter and error text, so the output holds only what
    // -w prints. The time limit goes through scaledSeconds, so a slower run gets a longer bound.
    std::vector<std::string> argv { "/usr/bin/curl", "-s", "--max-time", orvo::test::scaledSeconds(1) };
    for (const QString& argument : arguments)
        argv.push_back(argument.toStdString());
    BackgroundProcess process(argv);
    // If curl has not exited within the bound, this expectation fails but the function still
    // returns, with whatever curl has produced so far.
    EXPECT_TRUE(waitUntil([&] { return !process.isRunning(); }, 10000));
    // A missing exit code becomes -1, which no test expects, so a curl that never ended also fails
    // the caller's check.
    return { process.exitCode().value_or(-1), QString::fromStdString(process.log()) };
}

// The status code of a plain GET; curl's exit code 7 when nothing listens.
std::pair<int, QString> httpGet(quint16 port)
{
    // The body is discarded and -w prints only the status. curl exits with 0 on any answer,
    // whatever its status, which is what the first test checks.
    return curl({ "-o", "/dev/null", "-w", "%{http_code}", QStringLiteral("http://127.0.0.1:%1/").arg(port) });
}

// The status code of a WebSocket handshake (101 once the server takes it).
std::pair<int, QString> webSocketHandshake(quint16 port)
{
    // The headers ask for a WebSocket upgrade with a fixed key. Callers compare the printed status
    // and show curl's exit code only as context.
    return curl({ "-o", "/dev/null", "-w", "%{http_code}", "-H", "Connection: Upgrade", "-H", "Upgrade: websocket",
        "-H", "Sec-WebSocket-Version: 13", "-H",
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", QStringLiteral("http://127.0.0.1:%1/").arg(port) });
}

// Holds a port on both loopback addresses, as another program would.
class Squatter
{
public:
    Squatter()
    {
        // Port 0 lets the system choose a free port. The IPv6 listener then takes the same number,
        // so a server binding either loopback address finds it taken.
        EXPECT_TRUE(v4.listen(QHostAddress::LocalHost, 0));
        // Without IPv6 on the machine nobody can take [::1] either.
        v6.listen(QHostAddress::LocalHostIPv6, v4.serverPort());
    }
    // The port comes from the IPv4 listener, the one whose listen is checked.
    quint16 port() const { return v4.serverPort(); }

private:
    QTcpServer v4;
    QTcpServer v6;
};

class APIServerControlTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The stored switch is removed before the defaults are registered, so each test starts
        // from the default (on, as the first test checks) and not from a value an earlier test
        // left.
        SettingsStore::shared().remove(Settings::apiServerEnabled.key);
        AppConfig::registerDefaults();
        EndpointFileLogger::Options logOptions;
        logOptions.baseDir = dir / "logs";
        logOptions.ownerPublicKey = [] { return std::optional<LogCrypto::Key32>(); };
        endpointLog = std::make_unique<EndpointFileLogger>(logOptions);
        webSocket = std::make_unique<WebSocketService>(*endpointLog, native, nullptr);
        // Port 0 for both WebSocket listeners lets the system pick free ports; tests read the
        // chosen one through webSocketPort().
        webSocket->setPort(0);
        webSocket->setAdditionalPort(0);
    }

    // The HTTP service is made per test rather than in SetUp, so a test can pick its port, such as
    // the squatter's, first.
    void makeHTTP(quint16 port)
    {
        HTTPServerService::Options options;
        options.port = port;
        options.httpsPort = 0;
        http = std::make_unique<HTTPServerService>(options);
    }

    // The control goes first. TearDown checks http for null because a test may never call
    // makeHTTP; the WebSocket service always exists after SetUp.
    void TearDown() override
    {
        control.reset();
        if (http)
            http->stop();
        webSocket->stop();
    }

    // Needs makeHTTP to have run, since it dereferences http.
    void makeControl() { control = std::make_unique<APIServerControl>(*http, *webSocket); }

    quint16 webSocketPort() const
    {
        const auto ports = webSocket->listeningPorts();
        // Returns 0 when nothing listens; otherwise the first listening port.
        return ports.empty() ? 0 : ports.front();
    }

    TempDir dir { "orvo-api-control" };
    std::unique_ptr<EndpointFileLogger> endpointLog;
    NativeActionHandler native { {} };
    std::unique_ptr<HTTPServerService> http;
    std::unique_ptr<WebSocketService> webSocket;
    // Declared last, so it is destroyed before the services it holds references to.
    std::unique_ptr<APIServerControl> control;
};

TEST_F(APIServerControlTest, TheSwitchStartsHTTPThenWebSocketAndStopsBoth)
{
    makeHTTP(0);
    makeControl();
    EXPECT_TRUE(control->apiEnabled()) << "on by default";
    EXPECT_FALSE(control->anyRunning()) << "making the control starts nothing";

    std::vector<std::pair<bool, bool>> order; // (HTTP, WebSocket) at each change of either
    // Each isRunningChanged of either service records both states, so the vector shows the order
    // in which they came up.
    const auto record = [&] { order.emplace_back(http->isRunning(), webSocket->isRunning()); };
    QObject::connect(http.get(), &HTTPServerService::isRunningChanged, record);
    QObject::connect(webSocket.get(), &WebSocketService::isRunningChanged, record);

    control->setAPIEnabled(false);
    EXPECT_FALSE(AppConfig::apiServerEnabled());
    control->setAPIEnabled(true);
    EXPECT_TRUE(AppConfig::apiServerEnabled());
    // The start ends asynchronously; the test waits until the control no longer reports it as
    // starting.
    ASSERT_TRUE(waitUntil([&] { return !control->isStarting(); }, 10000));
    EXPECT_FALSE(control->errorMessage());
    ASSERT_TRUE(http->isRunning() && webSocket->isRunning());
    // HTTP runs alone before WebSocket joins. There are no entries from switching off, because
    // neither service was running then.
    EXPECT_EQ(order, (std::vector<std::pair<bool, bool>> { { true, false }, { true, true } }));

    EXPECT_EQ(httpGet(http->port()).first, 0) << "the HTTP server answers";
    const auto [code, status] = webSocketHandshake(webSocketPort());
    EXPECT_EQ(status, QStringLiteral("101")) << "curl exit " << code;

    // The port is kept before the stop, so the check afterwards asks the same port.
    const quint16 httpPort = http->port();
    control->setAPIEnabled(false);
    EXPECT_FALSE(http->isRunning());
    EXPECT_FALSE(webSocket->isRunning());
    EXPECT_FALSE(control->anyRunning());
    EXPECT_EQ(httpGet(httpPort).first, 7) << "nothing listens any more";
}

TEST_F(APIServerControlTest, ATakenHTTPPortShowsTheFailureAndLeavesWebSocketOff)
{
    Squatter squatter;
    makeHTTP(squatter.port());
    makeControl();

    // start() is called directly, without touching the switch.
    control->start();
    ASSERT_TRUE(waitUntil([&] { return !control->isStarting(); }, 10000));
    ASSERT_TRUE(control->errorMessage());
    EXPECT_TRUE(control->errorMessage()->starts_with("Failed to start server: ")) << *control->errorMessage();
    EXPECT_FALSE(http->isRunning());
    EXPECT_FALSE(webSocket->isRunning()) << "no WebSocket start after a failed HTTP start";
    EXPECT_FALSE(control->anyRunning());

    // A stop clears the message; so does a start that succeeds.
    control->stop();
    EXPECT_FALSE(control->errorMessage());
}

TEST_F(APIServerControlTest, OneRunningServerOffersStopAndAWebSocketFailureIsShown)
{
    Squatter squatter;
    makeHTTP(0);
    // Overrides SetUp's 0, so only the WebSocket start meets the taken port, while HTTP still
    // starts.
    webSocket->setPort(squatter.port());
    makeControl();

    control->start();
    ASSERT_TRUE(waitUntil([&] { return !control->isStarting(); }, 10000));
    ASSERT_TRUE(control->errorMessage());
    EXPECT_TRUE(control->errorMessage()->starts_with("Failed to start WebSocket server: ")) << *control->errorMessage();
    EXPECT_TRUE(http->isRunning());
    EXPECT_FALSE(webSocket->isRunning());
    EXPECT_TRUE(control->anyRunning()) << "Stop, not Start, while one runs";

    control->stop();
    EXPECT_FALSE(control->anyRunning());
    EXPECT_FALSE(control->errorMessage());
    EXPECT_TRUE(control->apiEnabled()) << "Stop leaves the switch on";
}

TEST_F(APIServerControlTest, StartedElsewhereTheSwitchStillStopsBothAndAutoStartIsOnlyKept)
{
    makeHTTP(0);
    // The WebSocket service is started outside the control, and the control sees it running as
    // soon as it is made.
    webSocket->start();
    makeControl();
    EXPECT_TRUE(control->anyRunning());
    control->setAutoStart(false);
    EXPECT_FALSE(AppConfig::autoStartAPI());
    EXPECT_TRUE(webSocket->isRunning()) << "the auto-start choice acts on nothing";
    control->setAPIEnabled(false);
    EXPECT_FALSE(control->anyRunning());
    // Puts the stored setting back to true, so later tests and runs find auto-start on.
    control->setAutoStart(true);
}

TEST_F(APIServerControlTest, AStartThatEndsAfterTheScreenWentStillStartsWebSocket)
{
    makeHTTP(0);
    makeControl();
    control->start();
    // The control is destroyed while its start is still in progress; the HTTP start's end must
    // still bring up WebSocket.
    control.reset();
    ASSERT_TRUE(waitUntil([&] { return webSocket->isRunning(); }, 10000));
    EXPECT_TRUE(http->isRunning());
}

} // namespace
} // namespace orvo::test
