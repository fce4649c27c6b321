// The guard every test runs under: what a test leaves behind (a process, however detached; a file
// in its temporary folder) fails it and is ended or removed, and a test that ends cleanly passes. A
// run stopped mid-way (a signal to the guard, its caller gone, ctest's time-out killing its tree)
// leaves nothing either.

#include "support/BuildLocations.h"
#include "support/Process.h"
#include "support/TempDir.h"
#include "support/TestTime.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace orvo::test
{
namespace
{

std::string procFile(const std::string& pid, const char* name)
{
    try {
        std::ifstream in("/proc/" + pid + "/" + name);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
        return {}; // it ended while read
    }
}

// Processes whose command line holds the text, or whose environment has MARK=text (this test's
// own folder names them); the guard and its watcher are not counted.
std::vector<std::string> processesNaming(const std::string& text)
{
    std::vector<std::string> found;
    DIR* proc = opendir("/proc");
    while (const dirent* entry = proc ? readdir(proc) : nullptr) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        std::string line = procFile(entry->d_name, "cmdline");
        const std::string environment = procFile(entry->d_name, "environ");
        for (char& c : line)
            c = c == '\0' ? ' ' : c;
        const bool marked = line.find(text) != std::string::npos
            || environment.find(std::string("MARK=") + text + '\0') != std::string::npos;
        if (marked && line.find("orvo_test_guard") == std::string::npos)
            found.push_back(std::string(entry->d_name) + " " + line);
    }
    if (proc)
        closedir(proc);
    return found;
}

struct GuardCase {
    const char* name;
    // Run by /bin/sh under the guard; $MARK is a path unique to the case, named by what it starts.
    std::string script;
    bool passes; // the guard's verdict: exit 0
    const char* told; // what the guard says, or "" for nothing
};

TEST(TestGuard, FailsATestThatLeavesSomethingAndEndsOrRemovesIt)
{
    // A script of the browser tests' own client opens Chromium in a profile under TMPDIR.
    const std::string withBrowser = std::string("/usr/bin/python3 -c 'import os, signal, sys; sys.path.insert(0, \"")
        + ORVO_API_TEST_DIR + "\"); import cdp\n";
    const std::vector<GuardCase> cases = {
        { "a clean test", "true", true, "" },
        { "a failing clean test keeps its own code", "exit 3", false, "" },
        { "a process left in the background", "sh -c 'sleep 300; true' \"$MARK\" & exit 0", false, "still running" },
        { "a daemon in a session of its own", "setsid sh -c 'sleep 300; true' \"$MARK\" & sleep 0.2; exit 0", false,
            "still running" },
        { "a file in the temporary folder", "touch \"$TMPDIR/left\"", false, "left left in its temporary folder" },
        { "a test that fails mid-way with its browser open",
            withBrowser
                + "with cdp.Chromium([\"--marker=\" + sys.argv[1]]):\n    print(\"opened\", flush=True)\n    raise "
                  "SystemExit(1)' \"$MARK\"",
            false, "" },
        { "a test killed with its browser open",
            withBrowser
                + "b = cdp.Chromium([\"--marker=\" + sys.argv[1]])\nos.kill(os.getpid(), signal.SIGKILL)' "
                  "\"$MARK\"",
            false, "still running" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A short name: the browser's socket lies five folders below it.
        TempDir base("g");
        const std::string mark = (base / "mark").string();
        const ProcessResult run = runProcess({ ORVO_TEST_GUARD_PATH, "/bin/sh", "-c", c.script },
            { .env = { { "TMPDIR", base.path().string() }, { "MARK", mark }, { "ORVO_GUARD_GRACE_MS", "3000" } },
                .timeout = std::chrono::seconds(120) });
        ASSERT_TRUE(run.started) << run.err;
        // (A browser killed with its script is seen by the guard's own words.)
        if (c.script.find("with cdp.Chromium") != std::string::npos) {
            EXPECT_NE(run.out.find("opened"), std::string::npos) << "the browser did not start: " << run.err;
        }
        EXPECT_EQ(run.exitCode == 0, c.passes) << run.err;
        if (*c.told)
            EXPECT_NE(run.err.find(c.told), std::string::npos) << run.err;
        else
            EXPECT_EQ(run.err.find("orvo_test_guard:"), std::string::npos) << run.err;
        // Nothing of the case is left, whatever the verdict: no process, no file.
        EXPECT_EQ(processesNaming(mark), std::vector<std::string> {});
        EXPECT_TRUE(std::filesystem::is_empty(base.path()));
    }
}

// Kills the process and every process below it, children first, as ctest does at a test's time-out.
void killTree(pid_t pid, const std::multimap<pid_t, pid_t>& children)
{
    kill(pid, SIGSTOP);
    const auto [first, last] = children.equal_range(pid);
    for (auto it = first; it != last; ++it)
        killTree(it->second, children);
    kill(pid, SIGKILL);
}

std::multimap<pid_t, pid_t> childrenOfAll()
{
    std::multimap<pid_t, pid_t> children;
    DIR* proc = opendir("/proc");
    while (const dirent* entry = proc ? readdir(proc) : nullptr) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        const std::string stat = procFile(entry->d_name, "stat");
        const auto close = stat.rfind(')');
        if (close != std::string::npos && close + 4 < stat.size())
            children.emplace(std::stoi(stat.substr(close + 3)), std::stoi(entry->d_name));
    }
    if (proc)
        closedir(proc);
    return children;
}

// Reads the child's output until it holds `text` or the time is up.
bool waitForOutput(int fd, const std::string& text, std::string& out, std::chrono::seconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
    while (out.find(text) == std::string::npos) {
        const auto left
            = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready { fd, POLLIN, 0 };
        if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0)
            return false;
        char buffer[4096];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0)
            return false;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

bool eventually(const std::function<bool()>& check, std::chrono::seconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
    while (!check()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

enum class Stop { Signal, CallerKilled, TreeKilled };

struct StopCase {
    const char* name;
    Stop how;
    int signalNumber; // sent to the guard (Stop::Signal); the exit status it gives
    const char* opens; // "full": a browser and an agent; "light": a daemon
};

// A run stopped while its browser, an agent and a SoftHSM2-sized heap of files are open: the
// guard ends every process and removes its folder, whichever way the stop comes.
TEST(TestGuard, AStoppedRunLeavesNoProcessAndNoFile)
{
    // argv: MARK, the browser client's folder, the agent, "full" (a browser and an agent) or "light"
    // (a daemon of its own).
    const std::string script = std::string(R"(
import os, socket, subprocess, sys, time
home = os.path.join(os.environ["TMPDIR"], "agent")
for folder in ("config", "data", "state", "tmp", "token"):
    os.makedirs(os.path.join(home, folder))
for n in range(150):
    open(os.path.join(home, "token", "object-%d" % n), "w").write("x")

def start_agent():
    sockets = [socket.socket() for _ in range(4)]
    for s in sockets:
        s.bind(("127.0.0.1", 0))
    ports = [s.getsockname()[1] for s in sockets]
    for s in sockets:
        s.close()
    with open(os.path.join(home, "settings.conf"), "w") as out:
        out.write("[General]\nbrowserTrustOffered=true\nhttpPort=%d\nhttpsPort=%d\nwsPort=%d\nwsAdditionalPort=%d\n"
                  % tuple(ports))
    log = os.path.join(home, "agent.log")
    env = dict(os.environ, ORVO_SETTINGS_FILE=os.path.join(home, "settings.conf"), QT_QPA_PLATFORM="offscreen",
               XDG_CONFIG_HOME=os.path.join(home, "config"), XDG_DATA_HOME=os.path.join(home, "data"),
               XDG_STATE_HOME=os.path.join(home, "state"), TMPDIR=os.path.join(home, "tmp"), ORVO_DEBUG="stderr")
    agent = subprocess.Popen([sys.argv[3], "--background"], env=env, stdout=open(log, "w"), stderr=subprocess.STDOUT)
    deadline = time.monotonic() + 60 * float(os.environ.get("ORVO_TEST_TIME_SCALE", "1"))
    while "API servers started" not in open(log, errors="replace").read():
        if agent.poll() is not None or time.monotonic() > deadline:
            sys.exit("the agent did not start: " + open(log, errors="replace").read()[-2000:])
        time.sleep(0.1)

if sys.argv[4] == "full":
    sys.path.insert(0, sys.argv[2])
    import cdp
    browser = cdp.Chromium(["--marker=" + sys.argv[1]])
    start_agent()
else:
    subprocess.Popen(["setsid", "sleep", "600"])
print("opened", flush=True)
time.sleep(600)
)");
    const std::vector<StopCase> cases = {
        { "SIGINT to the guard (Ctrl-C)", Stop::Signal, SIGINT, "full" },
        { "SIGTERM to the guard (a CI's time-out)", Stop::Signal, SIGTERM, "full" },
        { "SIGHUP to the guard (its terminal closed)", Stop::Signal, SIGHUP, "full" },
        // The ways around a signal, on a lighter run.
        { "the guard's caller killed (ctest interrupted alone)", Stop::CallerKilled, SIGTERM, "light" },
        { "the guard and all below it killed (ctest's time-out)", Stop::TreeKilled, SIGKILL, "light" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir base("g");
        const std::string mark = (base / "mark").string();
        std::vector<std::string> argv = { ORVO_TEST_GUARD_PATH, "/usr/bin/python3", "-c", script, mark,
            ORVO_API_TEST_DIR, ORVO_AGENT_PATH, c.opens };
        // The caller: a shell that starts the guard and waits, as ctest would.
        if (c.how == Stop::CallerKilled)
            argv = { "/bin/sh", "-c", "\"$@\" & wait", "sh", ORVO_TEST_GUARD_PATH, "/usr/bin/python3", "-c", script,
                mark, ORVO_API_TEST_DIR, ORVO_AGENT_PATH, c.opens };
        int output[2];
        ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
        const pid_t pid = spawnProcess(argv,
            { .env = { { "TMPDIR", base.path().string() }, { "MARK", mark }, { "ORVO_GUARD_GRACE_MS", "3000" } },
                .descriptors = { { STDOUT_FILENO, output[1] }, { STDERR_FILENO, output[1] } } });
        close(output[1]);
        std::string out;
        const bool opened = waitForOutput(output[0], "opened", out, std::chrono::seconds(90));
        // Whoever read the test's output is gone first, as ctest is at a Ctrl-C: what the guard
        // says from now on meets a closed pipe.
        close(output[0]);
        if (!opened) {
            endProcessGroup(pid, std::chrono::seconds(10));
            FAIL() << "the browser and the agent did not open: " << out;
        }
        if (c.how == Stop::Signal)
            kill(pid, c.signalNumber);
        else if (c.how == Stop::CallerKilled)
            kill(pid, SIGKILL);
        else
            killTree(pid, childrenOfAll());
        // ctest interrupted alone leaves the guard running: only the caller is reaped here (its
        // group, which the guard shares, is not killed), and the guard must see to the rest.
        std::optional<int> status;
        if (c.how == Stop::CallerKilled) {
            int callerStatus = 0;
            while (waitpid(pid, &callerStatus, 0) < 0 && errno == EINTR) { }
            status = callerStatus;
        } else {
            status = reapProcessGroup(pid, true);
        }
        // It ends as the signal says, not killed by a closed pipe on the way.
        if (c.how == Stop::Signal) {
            EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 128 + c.signalNumber)
                << "wait status " << status.value_or(-1);
        }
        // The guard (or its watcher) is done within moments, not at the script's end.
        EXPECT_TRUE(eventually([&] { return processesNaming(mark).empty(); }, std::chrono::seconds(30)))
            << testing::PrintToString(processesNaming(mark));
        EXPECT_TRUE(eventually([&] { return std::filesystem::is_empty(base.path()); }, std::chrono::seconds(30)));
    }
}

} // namespace
} // namespace orvo::test
