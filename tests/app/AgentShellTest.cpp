// The agent as a program, offscreen: both servers listen, the apiServerEnabled setting keeps them
// down, and SIGTERM ends it as the menu's quit does, HTTP first; options that print and exit.
#include "AgentTestSupport.h"
#include "server/common/LoopbackListenerFactory.h"
#include "support/BuildLocations.h"

#include <csignal>

namespace orvo::test
{
namespace
{

TEST(AgentShell, BootsOffscreenServesAndQuitsOnSIGTERM)
{
    AgentPorts ports;
    // The agent runs as its own process, with the ports AgentPorts chose passed in through its
    // settings.
    AgentProcess agent({ ORVO_AGENT_PATH, ports.settings(), {} });
    ASSERT_TRUE(agent.waitForLog("✅ API servers started")) << agent.log();
    EXPECT_TRUE(portAnswers(ports.http));
    EXPECT_TRUE(portAnswers(ports.webSocket));
    EXPECT_TRUE(portAnswers(ports.webSocketAdditional));
    // Exactly one line: the missing tray host is reported once, not on every update.
    EXPECT_EQ(countLines(agent.log(), "⚠️ StatusBarManager: statusItem.button is nil"), 1u)
        << "no tray host offscreen: the item shows nothing, said once";

    // An exit code of 0 shows SIGTERM ends the agent in an orderly way, not by the signal's
    // default action.
    EXPECT_EQ(agent.terminate(SIGTERM), 0);
    const std::string log = agent.log();
    // The positions of these log lines give the order of the shutdown steps.
    const auto received = log.find("SIGTERM received, quitting");
    const auto http = log.find("HTTP Server stopped");
    const auto webSocket = log.find("WebSocket Server stopped");
    ASSERT_NE(received, std::string::npos) << log;
    ASSERT_NE(http, std::string::npos) << log;
    ASSERT_NE(webSocket, std::string::npos) << log;
    EXPECT_LT(received, http);
    EXPECT_LT(http, webSocket) << "HTTP stops first, then the WebSocket server";
    EXPECT_FALSE(portAnswers(ports.http));
}

TEST(AgentShell, WithTheAPIServerOffNeitherServerListens)
{
    AgentPorts ports;
    auto settings = ports.settings();
    settings.emplace_back("apiServerEnabled", "false");
    AgentProcess agent({ ORVO_AGENT_PATH, settings, {} });
    ASSERT_TRUE(agent.waitForLog("Token monitoring observers registered")) << agent.log();
    ASSERT_TRUE(agent.waitForLog("Starting token monitor"));
    // A negative check needs a bound. With a 2-second wait, this is false only if no server line
    // appeared in that time.
    EXPECT_FALSE(agent.waitForLog("API servers", std::chrono::seconds(2))) << "no server line is logged";
    EXPECT_FALSE(portAnswers(ports.http));
    EXPECT_FALSE(portAnswers(ports.webSocket));
    EXPECT_EQ(agent.terminate(SIGTERM), 0);
    EXPECT_EQ(agent.log().find("Server started"), std::string::npos);
}

TEST(AgentShell, AnHTTPPortInUseLeavesTheWebSocketServerDown)
{
    AgentPorts ports;
    // The listener holds the HTTP port for as long as taken lives, which is the whole test.
    const auto taken = LoopbackListenerFactory::make(ports.http, false);
    AgentProcess agent({ ORVO_AGENT_PATH, ports.settings(), {} });
    ASSERT_TRUE(agent.waitForLog("❌ Failed to start API servers: ")) << agent.log();
    EXPECT_FALSE(agent.waitForLog("WebSocket Server started", std::chrono::seconds(2)));
    EXPECT_FALSE(portAnswers(ports.webSocket));
    // The failure line appears exactly once.
    EXPECT_EQ(countLines(agent.log(), "❌ Failed to start API servers: "), 1u);
    EXPECT_EQ(agent.terminate(SIGTERM), 0);
}

// Options that print and exit do so before anything starts; an unknown one is refused with the usage.
TEST(AgentShell, OptionsThatPrintAndExit)
{
    struct Case {
        std::vector<std::string> arguments;
        int exitCode;
        std::string out; // a line printed on standard output
        std::string err; // a line printed on standard error
    };
    // Unknown options and stray words exit with 2. When both --version and --help are given, help
    // is printed, which is why that case looks for a help line.
    const Case cases[] = {
        { { "--version" }, 0, "OrvoTokenManager " PROJECT_VERSION_FOR_TESTS "\n", "" },
        { { "--help" }, 0, "  --trust-browsers ", "" },
        { { "--version", "--help" }, 0, "  --untrust-browsers ", "" },
        { { "--no-such-option" }, 2, "", "OrvoTokenManager: unknown option: --no-such-option\n\nUsage:" },
        { { "stray" }, 2, "", "unknown option: stray" },
        { { "-platform", "offscreen", "--version" }, 0, "OrvoTokenManager ", "" },
    };
    for (const auto& c : cases) {
        // Only the first argument labels the trace, so the two cases that begin with --version
        // share a label.
        SCOPED_TRACE(c.arguments.front());
        std::vector<std::string> argv { ORVO_AGENT_PATH };
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        const auto result = runProcess(argv);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.out << result.err;
        EXPECT_NE(result.out.find(c.out), std::string::npos) << result.out;
        EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
        // A refused option prints nothing on standard output; everything it says goes to standard
        // error.
        if (c.exitCode == 2) {
            EXPECT_EQ(result.out, "");
        }
    }
}

} // namespace
} // namespace orvo::test
