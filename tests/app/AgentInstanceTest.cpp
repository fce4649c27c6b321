// The agent's command line and its one instance per installation: a second start hands over to the
// running agent and exits before it serves or opens anything, --quit ends the running agent and
// returns once it has ended, another account's requests are refused, and a killed agent leaves no
// lock behind.
#include "AgentTestSupport.h"
#include "app/CommandLine.h"
#include "support/BuildLocations.h"
#include "support/Process.h"
#include "support/SharedSocketFolder.h"
#include "support/TempDir.h"
#include "support/TestTime.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <unistd.h>

namespace orvo::test
{
namespace
{

TEST(CommandLine, ReadsTheOptionsOfItsTable)
{
    using enum CommandLineAction;
    struct Case {
        std::vector<std::string> arguments;
        CommandLineAction action;
        std::string refusal;
        bool background = false;
    };
    const Case cases[] = {
        { {}, run, "" },
        { { "--background" }, run, "", true },
        { { "--background", "-platform", "offscreen" }, run, "", true },
        { { "--background", "--quit" }, refused, "one option at a time: --background --quit" },
        { { "--trust-browsers", "--background" }, refused, "one option at a time: --background --trust-browsers" },
        { { "--background", "--help" }, help, "", true },
        { { "--version" }, version, "" },
        { { "--help" }, help, "" },
        { { "-h" }, help, "" },
        { { "--quit" }, quit, "" },
        { { "--Version" }, refused, "unknown option: --Version" },
        { { "--version=1" }, refused, "unknown option: --version=1" },
        { { "-platform", "offscreen" }, run, "" }, // Qt's own, with its value
        { { "-platform", "offscreen", "--quit" }, quit, "" },
        { { "--trust-browsers" }, trustBrowsers, "" },
        { { "file.txt" }, refused, "unknown option: file.txt" },
        { { "" }, refused, "unknown option: " },
        { { "--version", "--help" }, help, "" }, // help wins over any other
        { { "--version", "--version" }, version, "" },
        { { "--version", "--quit" }, refused, "one option at a time: --version --quit" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        const CommandLine parsed = parseCommandLine(c.arguments);
        EXPECT_EQ(parsed.action, c.action);
        EXPECT_EQ(parsed.refusal, c.refusal);
        EXPECT_EQ(parsed.background, c.background);
    }
    const std::string usage = usageText();
    for (const CommandLineOption& option : commandLineOptions()) {
        SCOPED_TRACE(option.name);
        EXPECT_NE(usage.find("  " + std::string(option.name) + " "), std::string::npos) << usage;
        EXPECT_EQ(parseCommandLine({ std::string(option.name) }).action, option.action);
    }
}

// The stop line's command is one a person can paste into a shell: an agent the PATH finds (as an
// installed one is found, also through a link) by its name, any other by its full path, quoted where
// the shell would split it. Each command is run through sh, and must run that very program.
TEST(CommandLine, NamesACommandThatRunsThisProgram)
{
    TempDir folder("orvo-command");
    const auto program = [&](const std::filesystem::path& path) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << "#!/bin/sh\necho \"$0\" \"$@\"\n";
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path;
    };
    const auto installed = program(folder / "usr" / "bin" / "OrvoTokenManager");
    const auto built = program(folder / "clone" / "build-run" / "src" / "OrvoTokenManager");
    const auto quoted = program(folder / "it's my clone" / "OrvoTokenManager");
    std::filesystem::create_directories(folder / "links");
    std::filesystem::create_symlink(built, folder / "links" / "OrvoTokenManager");
    const std::string bin = (folder / "usr" / "bin").string();
    struct Case {
        const char* name;
        std::filesystem::path program;
        std::string searchPath;
        std::string command;
    };
    const Case cases[] = {
        { "installed, on the PATH", installed, "/nonexistent:" + bin, "OrvoTokenManager --quit" },
        { "a link to it on the PATH", built, (folder / "links").string(), "OrvoTokenManager --quit" },
        { "a build, another on the PATH", built, bin, built.string() + " --quit" },
        { "a build, no PATH", built, "", built.string() + " --quit" },
        // An empty entry is the folder the command is typed in, which the line cannot know.
        { "the current folder's", built, ":" + bin, built.string() + " --quit" },
        { "a folder the shell would split", quoted, bin,
            "'" + (folder / "it'\\''s my clone" / "OrvoTokenManager").string() + "' --quit" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string command = commandToRun(c.program, c.searchPath, "--quit");
        EXPECT_EQ(command, c.command);
        const ProcessResult run = runProcess({ "/bin/sh", "-c", command },
            { .env = { { "PATH", c.searchPath.empty() ? "/nonexistent" : c.searchPath } },
                .workDir = built.parent_path() });
        EXPECT_EQ(run.exitCode, 0) << run.err;
        const std::string option = " --quit\n";
        ASSERT_TRUE(run.out.ends_with(option)) << run.out;
        EXPECT_TRUE(std::filesystem::equivalent(run.out.substr(0, run.out.size() - option.size()), c.program))
            << run.out;
    }
}

// The program itself: what it prints, where, and its exit code; none of these starts an agent.
TEST(CommandLine, PrintsOrRefusesAndExits)
{
    struct Case {
        std::vector<std::string> arguments;
        int exitCode;
        std::string out; // at the start of standard output
        std::string err; // in standard error
    };
    const Case cases[] = {
        { { "--version" }, 0, "OrvoTokenManager " PROJECT_VERSION "\n", "" },
        { { "--help" }, 0, "Usage: OrvoTokenManager [option]", "" },
        { { "--frobnicate" }, 2, "", "OrvoTokenManager: unknown option: --frobnicate\n\nUsage: OrvoTokenManager" },
    };
    TempDir home("orvo-command-line");
    const Environment env
        = { { "XDG_CONFIG_HOME", (home / "config").string() }, { "XDG_DATA_HOME", (home / "data").string() },
              { "XDG_STATE_HOME", (home / "state").string() }, { "QT_QPA_PLATFORM", "offscreen" } };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        std::vector<std::string> argv { ORVO_AGENT_PATH };
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        const ProcessResult result = runProcess(argv, { .env = env });
        EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
        EXPECT_TRUE(result.out.starts_with(c.out)) << result.out;
        EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
        if (c.exitCode != 0) {
            EXPECT_TRUE(result.out.empty()) << result.out;
        }
    }
    EXPECT_FALSE(std::filesystem::exists(home / "data")) << "nothing of an installation is made";
}

TEST(AgentInstance, ASecondStartHandsOverToTheRunningAgent)
{
    AgentPorts ports;
    AgentProcess first({ ORVO_AGENT_PATH, ports.settings(), {} });
    ASSERT_TRUE(first.waitForLog("✅ API servers started")) << first.log();
    // No display: where it listens and how to stop it, on standard output.
    // A build is on no PATH: the line names it by its path.
    ASSERT_TRUE(first.waitForLog(
        "Stop it with Ctrl+C or " + std::filesystem::canonical(ORVO_AGENT_PATH).string() + " --quit.\n"))
        << first.log();
    EXPECT_NE(first.log().find("  HTTP       http://127.0.0.1:" + std::to_string(ports.http) + "\n"), std::string::npos)
        << first.log();
    EXPECT_NE(first.log().find("  HTTPS      https://localhost:" + std::to_string(ports.https)), std::string::npos)
        << first.log();
    EXPECT_NE(first.log().find("  WebSocket  ws://127.0.0.1:" + std::to_string(ports.webSocket)
                  + ", ws://127.0.0.1:" + std::to_string(ports.webSocketAdditional) + "\n"),
        std::string::npos)
        << first.log();

    // A start at login finds it running and leaves its window alone.
    const ProcessResult atLogin = first.runAgain({ "--background" });
    EXPECT_EQ(atLogin.exitCode, 0) << atLogin.err;
    EXPECT_EQ(atLogin.out, "OrvoTokenManager is already running.\n");

    const ProcessResult second = first.runAgain({});
    EXPECT_EQ(second.exitCode, 0) << second.err;
    EXPECT_EQ(second.out, "OrvoTokenManager is already running: its window is brought forward.\n");
    EXPECT_EQ(second.err.find("OrvoTokenManager starting"), std::string::npos)
        << "it ends before it starts anything: " << second.err;
    EXPECT_TRUE(first.waitForLog("Another start asked for the window")) << first.log();
    EXPECT_EQ(
        first.log().find("Another start asked for the window"), first.log().rfind("Another start asked for the window"))
        << "once, for the start without --background";

    EXPECT_TRUE(first.isRunning());
    const ProcessResult version = runProcess({ "/usr/bin/curl", "-sS", "--max-time", "10",
        "http://127.0.0.1:" + std::to_string(ports.http) + "/crypto/getVersion" });
    EXPECT_EQ(version.exitCode, 0) << version.err;
    EXPECT_NE(version.out.find("\"version\""), std::string::npos) << version.out;

    const ProcessResult quit = first.runAgain({ "--quit" });
    EXPECT_EQ(quit.exitCode, 0) << quit.err;
    EXPECT_EQ(quit.out, "OrvoTokenManager has quit.\n");
    EXPECT_FALSE(first.isRunning()) << "--quit returns once the process has ended";
    EXPECT_NE(first.log().find("WebSocket Server stopped"), std::string::npos)
        << "--quit returns once the agent has stopped: " << first.log();
    EXPECT_EQ(first.waitForExit(), 0);
    EXPECT_TRUE(first.log().find("Another start asked the agent to quit") < first.log().find("HTTP Server stopped"))
        << first.log();

    const ProcessResult none = first.runAgain({ "--quit" });
    EXPECT_EQ(none.exitCode, 1);
    EXPECT_NE(none.err.find("OrvoTokenManager is not running.\n"), std::string::npos) << none.err;
}

// A later start hands over the desktop's activation token for it (Wayland's, or X11's startup id),
// with which the running agent may come to the front; a token no desktop makes is not sent.
TEST(AgentInstance, ASecondStartHandsOverItsActivationToken)
{
    AgentPorts ports;
    AgentProcess first({ ORVO_AGENT_PATH, ports.settings(), {} });
    ASSERT_TRUE(first.waitForLog("✅ API servers started")) << first.log();
    struct Case {
        const char* variable;
        std::string token;
        bool handed;
    };
    const Case cases[] = {
        { "XDG_ACTIVATION_TOKEN", "gnome-shell/OrvoTokenManager/2139-3-host_TIME81234", true },
        { "DESKTOP_STARTUP_ID", "launcher-1234-host-OrvoTokenManager-1_TIME81234", true },
        { "XDG_ACTIVATION_TOKEN", "two words", false },
        { "XDG_ACTIVATION_TOKEN", std::string(300, 'a'), false },
    };
    const std::string asked = "Another start asked for the window";
    std::size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.variable) + "=" + c.token);
        const ProcessResult second
            = first.runAgain({}, { "XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID" }, { { c.variable, c.token } });
        EXPECT_EQ(second.exitCode, 0) << second.err;
        // The handover is answered before the agent logs it.
        std::string log;
        std::size_t count = 0;
        for (const auto deadline = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(10));
             count <= seen && std::chrono::steady_clock::now() < deadline;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            log = first.log();
            count = 0;
            for (auto at = log.find(asked); at != std::string::npos; at = log.find(asked, at + 1))
                ++count;
        }
        ASSERT_EQ(count, ++seen) << log;
        const std::string line = log.substr(log.rfind(asked), log.find('\n', log.rfind(asked)) - log.rfind(asked));
        EXPECT_EQ(line, c.handed ? asked + ", with an activation token" : asked);
    }
    EXPECT_EQ(first.terminate(SIGTERM), 0);
}

// The lock is the installation's, whatever the session's environment: a start without a runtime
// folder (XDG_RUNTIME_DIR unset) still finds the running agent, and its socket, and hands over.
TEST(AgentInstance, OneAgentWithOrWithoutARuntimeFolder)
{
    struct Case {
        const char* name;
        bool firstHasRuntime;
        bool secondHasRuntime;
    };
    const Case cases[] = {
        { "the second start has none", true, false },
        { "the first start had none", false, true },
        { "neither has one", false, false },
    };
    const std::vector<std::string> noRuntime { "XDG_RUNTIME_DIR" };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AgentPorts ports;
        AgentProcess first(
            { ORVO_AGENT_PATH, ports.settings(), {}, {}, c.firstHasRuntime ? std::vector<std::string> {} : noRuntime });
        ASSERT_TRUE(first.waitForLog("✅ API servers started")) << first.log();

        const std::vector<std::string> unset = c.secondHasRuntime ? std::vector<std::string> {} : noRuntime;
        const Environment runtime = c.secondHasRuntime
            ? Environment { { "XDG_RUNTIME_DIR", (first.home() / "runtime").string() } }
            : Environment {};
        const ProcessResult second = first.runAgain({}, unset, runtime);
        EXPECT_EQ(second.exitCode, 0) << second.err;
        EXPECT_EQ(second.out, "OrvoTokenManager is already running: its window is brought forward.\n") << second.err;
        EXPECT_TRUE(first.waitForLog("Another start asked for the window")) << first.log();
        EXPECT_TRUE(first.isRunning());

        const ProcessResult quit = first.runAgain({ "--quit" }, unset);
        EXPECT_EQ(quit.exitCode, 0) << quit.err;
        EXPECT_EQ(first.waitForExit(), 0);
    }
}

// A long home leaves no room in the runtime folder for a socket's path (the session bus scripts/run
// makes puts it deep below the home, and without one the sockets go to the data folder): the agent
// still listens, where the path fits, and --quit and the extension reach it.
TEST(AgentInstance, ALongHomeStillHasItsSockets)
{
    const SharedSocketFolder shared;
    TempDir folder("orvo-home");
    std::string home = folder.path().string() + "/";
    home.append(std::max<std::size_t>(home.size() + 1, 60) - home.size(), 'h');
    const std::string deepRuntime = home + "/.local/share/OrvoTokenManager-run/runtime";
    std::filesystem::create_directories(deepRuntime);
    std::filesystem::permissions(deepRuntime, std::filesystem::perms::owner_all);
    struct Case {
        const char* name;
        std::vector<std::string> unset;
        Environment env;
    };
    const Case cases[] = {
        { "a runtime folder deep in the home", {}, { { "XDG_RUNTIME_DIR", deepRuntime } } },
        { "no runtime folder", { "XDG_RUNTIME_DIR" }, {} },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AgentPorts ports;
        AgentProcess agent({ ORVO_AGENT_PATH, ports.settings(), c.env, home, c.unset });
        ASSERT_TRUE(agent.waitForLog("✅ API servers started")) << agent.log();
        EXPECT_TRUE(agent.waitForLog("Extension channel listening on /tmp/OrvoTokenManager-")) << agent.log();
        EXPECT_EQ(agent.log().find("cannot reach this agent"), std::string::npos) << agent.log();
        const ProcessResult quit = agent.runAgain({ "--quit" }, c.unset, c.env);
        EXPECT_EQ(quit.exitCode, 0) << quit.err;
        EXPECT_EQ(agent.waitForExit(), 0);
    }
}

// An agent started at login makes no offer to trust it in the browsers; a start from the menu brings
// its window forward with the offer, unless it was answered before, and never with a second one.
// Quitting with the offer open does not answer it.
TEST(AgentInstance, AMenuStartBringsTheUnansweredTrustOffer)
{
    struct Case {
        const char* name;
        const char* answered;
        std::size_t offers;
    };
    const Case cases[] = { { "not answered yet", "false", 1 }, { "answered before", "true", 0 } };
    const std::string offered = "Offering to let the browsers trust the agent";
    const std::string asked = "Another start asked for the window";
    const auto count = [](const std::string& log, const std::string& line) {
        std::size_t found = 0;
        for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
            ++found;
        return found;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AgentPorts ports;
        auto settings = ports.settings();
        settings.emplace_back("browserTrustOffered", c.answered);
        AgentProcess installed({ ORVO_AGENT_PATH, settings, {} });
        ASSERT_TRUE(installed.waitForLog("✅ API servers started")) << installed.log();
        ASSERT_EQ(installed.terminate(SIGTERM), 0);

        const auto atLogin = installed.startAgain({ "--background" });
        ASSERT_TRUE(atLogin->waitForLog("✅ API servers started")) << atLogin->log();
        EXPECT_EQ(count(atLogin->log(), offered), 0u) << atLogin->log();
        for (int start = 0; start < 2; ++start) {
            const ProcessResult fromMenu = installed.runAgain({});
            EXPECT_EQ(fromMenu.exitCode, 0) << fromMenu.err;
        }
        // Its log is whole once it has ended.
        EXPECT_EQ(installed.runAgain({ "--quit" }).exitCode, 0);
        EXPECT_EQ(count(atLogin->log(), asked), 2u) << atLogin->log();
        EXPECT_EQ(count(atLogin->log(), offered), c.offers) << atLogin->log();
        EXPECT_LT(atLogin->log().find(asked), atLogin->log().find(offered)) << atLogin->log();
        std::ifstream file(installed.home() / "settings.conf");
        const std::string kept { std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>() };
        EXPECT_NE(kept.find(std::string("browserTrustOffered=") + c.answered), std::string::npos) << kept;
    }
}

// The instance socket hears this user's later starts only: another account's quit or show is
// refused as it connects, even where the folders would let it reach the socket.
TEST(AgentInstance, AnotherUsersRequestIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "running a client as another account (setpriv) needs root";
    AgentPorts ports;
    AgentProcess first({ ORVO_AGENT_PATH, ports.settings(), {} });
    ASSERT_TRUE(first.waitForLog("✅ API servers started")) << first.log();
    std::filesystem::path socket;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(first.home() / "runtime")) {
        if (entry.path().extension() == ".socket")
            socket = entry.path();
    }
    ASSERT_FALSE(socket.empty());
    // Open the way to the socket for everyone: only the peer check is left to refuse.
    const auto temporary = std::filesystem::temp_directory_path();
    for (auto folder = socket.parent_path(); folder.has_relative_path() && folder != temporary.parent_path();
         folder = folder.parent_path())
        std::filesystem::permissions(folder, std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
    std::filesystem::permissions(socket, std::filesystem::perms::all);
    const std::string client = "import socket, sys\n"
                               "s = socket.socket(socket.AF_UNIX)\n"
                               "s.connect(sys.argv[1])\n"
                               "try:\n"
                               "    s.sendall(sys.argv[2].encode() + b'\\n')\n"
                               "    print(s.recv(16).decode().strip() or 'closed')\n"
                               "except OSError:\n"
                               "    print('closed')\n";
    const std::vector<std::string> asNobody { "/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups" };
    struct Case {
        const char* request;
        bool nobody;
        const char* answer;
    };
    const Case cases[] = { { "quit", true, "closed\n" }, { "show", true, "closed\n" }, { "show", false, "ok\n" } };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.request) + (c.nobody ? " as nobody" : " as this user"));
        std::vector<std::string> argv = c.nobody ? asNobody : std::vector<std::string> {};
        argv.insert(argv.end(), { "/usr/bin/python3", "-c", client, socket.string(), c.request });
        const ProcessResult result = runProcess(argv);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.out, c.answer) << result.err;
        EXPECT_TRUE(first.isRunning());
    }
    EXPECT_NE(first.log().find("Refused a request of another user on the instance socket"), std::string::npos)
        << first.log();
    EXPECT_TRUE(first.waitForLog("Another start asked for the window")) << first.log();
    EXPECT_EQ(
        first.log().find("Another start asked for the window"), first.log().rfind("Another start asked for the window"))
        << "once, for this user's request alone";
    EXPECT_EQ(first.terminate(SIGTERM), 0);
}

// The system releases the lock of a killed agent: the next start is the agent, not a handover.
TEST(AgentInstance, AKilledAgentLeavesNoLock)
{
    AgentPorts ports;
    AgentProcess first({ ORVO_AGENT_PATH, ports.settings(), {} });
    ASSERT_TRUE(first.waitForLog("✅ API servers started")) << first.log();
    first.terminate(SIGKILL);

    const auto next = first.startAgain();
    ASSERT_TRUE(next->waitForLog("✅ API servers started")) << next->log();
    const ProcessResult third = first.runAgain({});
    EXPECT_EQ(third.exitCode, 0) << third.err;
    EXPECT_TRUE(next->waitForLog("Another start asked for the window")) << next->log();
    EXPECT_EQ(next->terminate(SIGTERM), 0);
}

} // namespace
} // namespace orvo::test
