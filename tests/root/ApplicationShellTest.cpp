// The composition root at work: the servers' start in order and its failures, the stop order, the
// activation policy following the login and the PIN-change state, and the once-a-second refresh.
#include "app/MainWindowServices.h"
#include "app/ServerStatus.h"
#include "platform/SettingsStore.h"
#include "root/Application.h"
#include "server/common/LoopbackListenerFactory.h"
#include "server/http/HTTPServerService.h"
#include "server/ws/WebSocketService.h"
#include "support/FreePort.h"
#include "support/LogCapture.h"
#include "support/TestTime.h"
#include "token/TokenMonitorService.h"
#include "ui/shell/ShellTestSupport.h"
#include "ui/shell/StatusBarManager.h"

#include <QAction>
#include <QMenu>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>
#include <netinet/in.h>
#include <optional>

namespace orvo::test
{
namespace
{

bool answers(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    return socket.waitForConnected(orvo::test::scaledMs(2000));
}

// Counts the captured lines that begin with the prefix, not the ones that merely contain it. The
// start test expects each summary line exactly once, or not at all, so a count is needed where a
// mention would not be enough.
std::size_t linesStarting(const LogCapture& log, std::string_view prefix)
{
    std::size_t count = 0;
    for (const auto& line : log.lines())
        count += line.starts_with(prefix) ? 1 : 0;
    return count;
}

// Returns the index of the first line that contains the text anywhere in it, or -1 when no line
// does. Callers assert that the index is at least zero before they compare, because -1 would pass
// any less-than check.
std::ptrdiff_t indexOf(const std::vector<std::string>& lines, std::string_view text)
{
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find(text) != std::string::npos)
            return std::ptrdiff_t(i);
    }
    return -1;
}

// Each test builds its own Application on four fresh ports, and shares the process-wide
// SettingsStore with every other test.
class ApplicationShellTest : public ::testing::Test
{
protected:
    // Writes the ports and the server switch before make() runs, so the Application reads them
    // when it is built. A test that wants the servers off overwrites apiServerEnabled before
    // calling make().
    void SetUp() override
    {
        ports = { freePort(), freePort(), freePort(), freePort() };
        auto& settings = SettingsStore::shared();
        settings.setValue(Settings::apiServerEnabled.key, true);
        settings.setValue(Settings::httpPort.key, int(ports[0]));
        settings.setValue("httpsPort", int(ports[1]));
        settings.setValue(Settings::wsPort.key, int(ports[2]));
        settings.setValue(Settings::wsAdditionalPort.key, int(ports[3]));
    }

    // The hooks stand in for the window and the tray. raiseWindow counts calls and reports
    // success, the status item only records, and quit counts, so tests can check raised and quits
    // afterwards.
    std::unique_ptr<Application> make()
    {
        Application::Options options;
        options.raiseWindow = [this] {
            ++raised;
            return true;
        };
        options.makeStatusItem = [] { return std::make_unique<RecordingStatusItem>(); };
        options.quit = [this] { ++quits; };
        return std::make_unique<Application>(options);
    }

    // Runs the loop until the start has settled: one of the two server lines, or a moment.
    static void settle(const LogCapture& log)
    {
        waitUntil([&] {
            return linesStarting(log, "✅ API servers started") + linesStarting(log, "❌ Failed to start API servers: ")
                > 0;
        });
    }

    // Initializes the manager and returns the first slot with a token present whose label matches
    // the SoftHSM2 token. If no such slot exists it throws, so the test fails instead of logging
    // in elsewhere.
    static CK_SLOT_ID tokenSlot(PKCS11Manager& manager)
    {
        manager.initialize();
        for (const auto& candidate : manager.getSlots()) {
            if (candidate.isTokenPresent
                && manager.getTokenInfo(candidate.slotID).label == SoftHSMEnvironment::token().label())
                return candidate.slotID;
        }
        throw std::runtime_error("the SoftHSM2 token is not listed");
    }

    // Index 0 is HTTP, 1 is HTTPS, 2 is the WebSocket port and 3 is its additional port, in the
    // order SetUp writes them.
    std::vector<quint16> ports;
    // raised counts calls to the raiseWindow hook and quits counts calls to the quit hook.
    int raised = 0;
    int quits = 0;
};

TEST_F(ApplicationShellTest, ServersStartHTTPFirstAndFailuresAreLoggedOnce)
{
    // httpTaken and webSocketTaken put an IPv4 holder on that server's port. The Runs fields and
    // the two line counts are what the case expects afterwards.
    struct Case {
        const char* name;
        bool enabled;
        bool httpTaken;
        bool webSocketTaken;
        bool httpRuns;
        bool webSocketRuns;
        std::size_t failureLines;
        std::size_t successLines;
    };
    // Take the third row as an example: HTTP cannot bind, so neither server runs, one failure line
    // is logged and no success line is.
    const Case cases[] = {
        { "both start", true, false, false, true, true, 0, 1 },
        { "apiServerEnabled off", false, false, false, false, false, 0, 0 },
        { "HTTP port taken on 127.0.0.1: the WebSocket start is skipped", true, true, false, false, false, 1, 0 },
        { "WebSocket port taken on 127.0.0.1: HTTP keeps listening", true, false, true, true, false, 1, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The shared store keeps the previous case's value, so each case writes this setting
        // again.
        SettingsStore::shared().setValue(Settings::apiServerEnabled.key, c.enabled);
        // Another program on 127.0.0.1 alone: ::1 is free, and serving it alone would be half a server.
        std::optional<PortHolder> squatter;
        if (c.httpTaken)
            squatter.emplace(AF_INET, ports[0]);
        if (c.webSocketTaken)
            squatter.emplace(AF_INET, ports[2]);
        // A holder that failed to bind would leave the port free, and the case would then test
        // nothing.
        ASSERT_TRUE(!squatter || squatter->ok());
        LogCapture log;
        auto application = make();
        // Taken before start(), so the checks below show that these status objects follow later
        // changes rather than keep the state they had when taken.
        const MainWindowServices shown = application->mainWindowServices();
        application->start();
        EXPECT_FALSE(application->httpServer().isRunning()) << "the servers start after start() returns";
        settle(log);
        // One more pass of the event loop, so that work queued together with the summary line is
        // delivered before the checks.
        QCoreApplication::processEvents();
        EXPECT_EQ(application->httpServer().isRunning(), c.httpRuns);
        EXPECT_EQ(application->webSocketServer().isRunning(), c.webSocketRuns);
        EXPECT_EQ(linesStarting(log, "❌ Failed to start API servers: "), c.failureLines);
        EXPECT_EQ(linesStarting(log, "✅ API servers started"), c.successLines);
        // The windows' state: running, or failed (red) for the one that could not bind.
        EXPECT_EQ(shown.httpServer.isRunning(), c.httpRuns);
        EXPECT_EQ(shown.httpServer.hasFailed(), c.httpTaken);
        EXPECT_EQ(shown.webSocketServer.isRunning(), c.webSocketRuns);
        EXPECT_EQ(shown.webSocketServer.hasFailed(), c.webSocketTaken);
        // And the tray says it too, at the top of its menu.
        const bool taken = c.httpTaken || c.webSocketTaken;
        // The status bar has a problem text exactly when some port was taken.
        EXPECT_EQ(application->statusBar().serverProblem().isEmpty(), !taken);
        const auto actions = application->statusBar().menu()->actions();
        // The isEmpty guard keeps front() off an empty list. The problem action must be the first
        // entry, found by its object name.
        EXPECT_EQ(!actions.isEmpty() && actions.front()->objectName() == "serverProblem", taken);
        if (c.httpTaken) {
            EXPECT_TRUE(log.mentions("Failed to start HTTP server: The bound address is already in use"));
            EXPECT_FALSE(log.mentions("HTTP Server started"));
        }
        if (c.webSocketTaken) {
            EXPECT_TRUE(log.mentions("Failed to start WebSocket server: The bound address is already in use"));
        }
        // In the WebSocket-taken case ::1 is free on both ports. Even so, only HTTP's ::1 must
        // accept, because the WebSocket server never finished its start.
        for (const quint16 port : { ports[0], ports[2] }) {
            const bool ours = port == ports[0] ? c.httpRuns : c.webSocketRuns;
            QTcpSocket v6;
            v6.connectToHost(QHostAddress::LocalHostIPv6, port);
            EXPECT_EQ(v6.waitForConnected(2000), ours) << "::1 of port " << port << " is bound only by a whole start";
        }
        if (c.httpRuns) {
            EXPECT_TRUE(answers(ports[0]));
        }
        if (c.webSocketRuns) {
            EXPECT_TRUE(answers(ports[2]));
        }
        if (!c.enabled) {
            EXPECT_FALSE(log.mentions("Server started")) << "nothing listens and no server line is logged";
        }
        // Stopping inside the loop frees both ports and clears the failure flags before the next
        // case builds a new Application.
        application->stop();
        EXPECT_FALSE(application->httpServer().isRunning());
        EXPECT_FALSE(application->webSocketServer().isRunning());
        EXPECT_FALSE(shown.httpServer.hasFailed() || shown.webSocketServer.hasFailed()) << "a stop clears the failure";
    }
}

// Stopping must log HTTP's stop line before the WebSocket one, and must leave neither port
// listening on 127.0.0.1.
TEST_F(ApplicationShellTest, StopEndsHTTPThenTheWebSocketServer)
{
    LogCapture log;
    auto application = make();
    application->start();
    settle(log);
    ASSERT_TRUE(application->webSocketServer().isRunning());
    application->stop();
    const auto lines = log.lines();
    const auto http = indexOf(lines, "HTTP Server stopped");
    const auto webSocket = indexOf(lines, "WebSocket Server stopped");
    ASSERT_GE(http, 0);
    ASSERT_GE(webSocket, 0);
    EXPECT_LT(http, webSocket);
    EXPECT_FALSE(answers(ports[0]));
    EXPECT_FALSE(answers(ports[2]));
}

// stop() arrives while the queued start is still in its HTTP step. After the wait the WebSocket
// server must not have started, so the start has to give up after a stop rather than carry on to
// the next server.
TEST_F(ApplicationShellTest, AStopWhileHTTPStartsKeepsTheWebSocketServerDown)
{
    LogCapture log;
    auto application = make();
    application->start();
    QCoreApplication::processEvents(); // the queued start begins; HTTPS is still loading its identity
    application->stop();
    QTest::qWait(orvo::test::scaledMs(1500)); // whatever was under way finishes
    EXPECT_FALSE(log.mentions("WebSocket Server started"));
    EXPECT_FALSE(application->webSocketServer().isRunning());
    EXPECT_FALSE(answers(ports[2]));
}

// With the servers off nothing binds. The notification recorder watches only
// showChangePINFromMenu, and the spy counts every policy change.
TEST_F(ApplicationShellTest, ThePolicyFollowsTheLoginAndThePINChangeState)
{
    SettingsStore::shared().setValue(Settings::apiServerEnabled.key, false);
    auto application = make();
    auto& auth = application->authentication();
    const CK_SLOT_ID slot = tokenSlot(application->pkcs11());
    PostedNotifications posted({ Notifications::showChangePINFromMenu });
    QSignalSpy policies(&application->activation(), &AppActivation::policyChanged);

    application->start();
    EXPECT_EQ(application->activation().policy(), ActivationPolicy::regular);
    // Right after start() the policy is regular and the window has not yet been raised; waitUntil
    // then waits for the delayed raise.
    EXPECT_EQ(raised, 0) << "the window comes forward half a second later";
    ASSERT_TRUE(waitUntil([&] { return raised >= 1; }));

    QCoro::waitFor(auth.authenticate(slot, SoftHSMEnvironment::token().userPin()));
    ASSERT_TRUE(auth.isAuthenticated());
    EXPECT_EQ(application->activation().policy(), ActivationPolicy::accessory) << "at once, by the change handler";
    QCoro::waitFor(auth.logout());
    EXPECT_EQ(application->activation().policy(), ActivationPolicy::regular);
    EXPECT_EQ(posted.count(Notifications::showChangePINFromMenu), 0u);

    // A weak default PIN on the token: the login asks for a change.
    const std::string weak = *AuthenticationService::defaultPINs().begin();
    QCoro::waitFor(auth.authenticate(slot, SoftHSMEnvironment::token().userPin()));
    application->pkcs11().changePIN(*auth.currentSessionID(), SoftHSMEnvironment::token().userPin(), weak);
    QCoro::waitFor(auth.logout());
    QCoro::waitFor(auth.authenticate(slot, weak));
    ASSERT_TRUE(auth.isAuthenticated());
    ASSERT_TRUE(auth.requiresPINChange());
    EXPECT_EQ(application->activation().policy(), ActivationPolicy::regular) << "a pending PIN change keeps it";
    EXPECT_EQ(posted.count(Notifications::showChangePINFromMenu), 1u);
    application->updateStatusMenu();
    EXPECT_EQ(application->activation().policy(), ActivationPolicy::regular) << "and so does every tick";
    QCoro::waitFor(auth.logout());
    EXPECT_FALSE(auth.requiresPINChange());
    EXPECT_EQ(posted.count(Notifications::showChangePINFromMenu), 1u) << "the flag turning false posts nothing";
    // The logins without a pending change and their logouts each flip the policy, so the spy must
    // record several changes. The check is only a lower bound.
    EXPECT_GE(policies.count(), 3);
}

TEST_F(ApplicationShellTest, TheStatusItemIsRefreshedOnlyWhenItHasWork)
{
    // With the servers off, only the token monitor and the login drive the status item. The spy
    // counts menu rebuilds.
    SettingsStore::shared().setValue(Settings::apiServerEnabled.key, false);
    auto application = make();
    QSignalSpy rebuilt(&application->statusBar(), &StatusBarManager::menuRebuilt);
    application->start();
    // Right after start() the icon shows no token. It changes only after a poll finds the SoftHSM2
    // token, which the test waits up to a scaled five seconds for.
    EXPECT_EQ(application->statusBar().currentIconStatus(), TokenStatusIcon::removed);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return application->statusBar().currentIconStatus() == TokenStatusIcon::connectedNotLoggedIn; },
        orvo::test::scaledMs(5000)))
        << "the token monitor's token shows as connected";
    // An idle agent sleeps: a tick that finds nothing changed rebuilds nothing, and none is armed.
    const int settled = rebuilt.count();
    application->updateStatusMenu();
    application->updateStatusMenu();
    EXPECT_EQ(rebuilt.count(), settled);
    EXPECT_EQ(application->statusRefreshDueForTesting(), std::nullopt) << "logged out with the item on show";

    // Logged in, the next refresh is the list's recheck; a change announced brings it near.
    auto& auth = application->authentication();
    QCoro::waitFor(auth.authenticate(tokenSlot(application->pkcs11()), SoftHSMEnvironment::token().userPin()));
    ASSERT_TRUE(auth.isAuthenticated());
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            const auto due = application->statusRefreshDueForTesting();
            // The due time is a delay that shrinks from the moment it is scheduled, so anything
            // within ten seconds of the recheck interval still counts as the recheck coming next.
            return due && *due > StatusBarManager::certificateRecheckInterval - std::chrono::seconds(10);
        },
        orvo::test::scaledMs(5000)))
        << "once the login's read settles, the recheck of the list is what comes next";
    // Announcing a possible change pulls the next refresh in to under two seconds.
    application->statusBar().certificatesMayHaveChanged();
    const auto soon = application->statusRefreshDueForTesting();
    ASSERT_TRUE(soon.has_value());
    EXPECT_LT(*soon, std::chrono::seconds(2)) << "as soon as a read could be retried";
    QCoro::waitFor(auth.logout());
    EXPECT_EQ(application->statusRefreshDueForTesting(), std::nullopt) << "logged out again";

    // The tray's exit goes through the quit hook from make(), and it must be called exactly once.
    application->statusBar().exit();
    EXPECT_EQ(quits, 1);
    application->stop();
    // The rebuild count at stop() must not grow during the following scaled 1.5 seconds.
    const int atStop = rebuilt.count();
    QTest::qWait(orvo::test::scaledMs(1500));
    EXPECT_EQ(rebuilt.count(), atStop) << "stop() ends the refresh";
}

} // namespace
} // namespace orvo::test
