// Runs one test command and fails it when it leaves something behind: a process it started (found
// as this process's descendants, which orphans re-parent to) or a file in the private temporary
// folder the command gets as TMPDIR. What is left is ended and removed either way, so that the
// next test, or the next run, starts on a clean machine. ctest starts every test binary through
// it (cmake/OrvoTargets.cmake).
//
//   orvo_test_guard PROGRAM [ARGUMENT]...
//
// ORVO_KEEP_TEST_FILES=1 keeps the temporary folder for a post-mortem and says where it is.
// ORVO_GUARD_GRACE_MS: how long descendants may take to end after the command (default 3000).

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

volatile sig_atomic_t stopSignal = 0;
volatile pid_t commandPid = -1;

void forward(int signalNumber)
{
    stopSignal = signalNumber;
    if (commandPid > 0)
        kill(-commandPid, signalNumber);
}

// A file of /proc, read with plain reads: one whose process ends meanwhile reads as empty (a
// stream would throw from the middle of its iterator).
std::string readProcFile(const std::string& path)
{
    std::string text;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) != 0;) {
        if (n < 0) {
            if (errno == EINTR)
                continue;
            text.clear();
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return text;
}

// pid → parent pid of every process of the system.
std::map<pid_t, pid_t> parents()
{
    std::map<pid_t, pid_t> out;
    DIR* proc = opendir("/proc");
    if (!proc)
        return out;
    while (const dirent* entry = readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0')
            continue;
        const std::string text = readProcFile("/proc/" + std::string(entry->d_name) + "/stat");
        // The name in parentheses may hold spaces and parentheses: the fields resume after the last ')'.
        const auto close = text.rfind(')');
        if (close == std::string::npos)
            continue;
        // " S 1234 ...": the state, then the parent's pid.
        if (close + 4 >= text.size() || text[close + 2] == 'Z')
            continue;
        char* parentEnd = nullptr;
        const long parent = std::strtol(text.c_str() + close + 3, &parentEnd, 10);
        if (parentEnd != text.c_str() + close + 3)
            out[static_cast<pid_t>(pid)] = static_cast<pid_t>(parent);
    }
    closedir(proc);
    return out;
}

std::set<pid_t> descendants()
{
    const auto all = parents();
    std::set<pid_t> found { getpid() };
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [pid, parent] : all) {
            if (found.contains(parent) && found.insert(pid).second)
                grew = true;
        }
    }
    found.erase(getpid());
    return found;
}

std::string commandLine(pid_t pid)
{
    std::string text = readProcFile("/proc/" + std::to_string(pid) + "/cmdline");
    for (char& c : text)
        c = c == '\0' ? ' ' : c;
    if (text.size() > 160)
        text = text.substr(0, 160) + "...";
    return text;
}

// Reaps whatever child has ended (orphans re-parented to this process included).
void reapEnded()
{
    int status = 0;
    while (waitpid(-1, &status, WNOHANG) > 0) { }
}

// Descendants still there after the grace time; each is named, then ended.
std::vector<std::string> endLeftovers(std::chrono::milliseconds grace)
{
    const auto deadline = std::chrono::steady_clock::now() + grace;
    std::set<pid_t> left = descendants();
    while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        reapEnded();
        left = descendants();
    }
    std::vector<std::string> named;
    for (const pid_t pid : left)
        named.push_back(std::to_string(pid) + " " + commandLine(pid));
    for (int round = 0; round < 2 && !left.empty(); ++round) {
        for (const pid_t pid : left)
            kill(pid, round == 0 ? SIGTERM : SIGKILL);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!left.empty() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            reapEnded();
            left = descendants();
        }
    }
    reapEnded();
    return named;
}

std::vector<std::string> filesIn(const std::filesystem::path& folder)
{
    std::vector<std::string> names;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator(folder, error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error))
        names.push_back(it->path().filename().string());
    return names;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: orvo_test_guard PROGRAM [ARGUMENT]...\n");
        return 2;
    }
    // Orphans of the command (a daemon it forked, a browser whose script died) become this
    // process's children instead of init's: they stay visible and can be ended.
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        std::perror("orvo_test_guard: PR_SET_CHILD_SUBREAPER");
        return 2;
    }
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/t-XXXXXX";
    if (!mkdtemp(pattern.data())) {
        std::perror("orvo_test_guard: mkdtemp");
        return 2;
    }
    // A short name: a test's socket paths lie below it, and a socket's path has room for 107 bytes.
    const std::filesystem::path folder = pattern;
    // Others may pass through it, not list it: a test hands a folder inside to another account.
    chmod(folder.c_str(), 0711);
    // Without a runtime folder Qt makes one in TMPDIR (a test listed at build time has none): one of
    // the guard's own, removed with it, is not the test's leftover.
    std::filesystem::path runtime;
    if (!std::getenv("XDG_RUNTIME_DIR")) {
        std::string runtimePattern = std::string(base && *base ? base : "/tmp") + "/orvo-runtime-XXXXXX";
        if (mkdtemp(runtimePattern.data())) {
            runtime = runtimePattern;
            setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        }
    }
    setenv("TMPDIR", folder.c_str(), 1);

    struct sigaction action {
    };
    action.sa_handler = forward;
    sigemptyset(&action.sa_mask);
    for (const int signalNumber : { SIGTERM, SIGINT, SIGHUP })
        sigaction(signalNumber, &action, nullptr);

    const pid_t pid = fork();
    if (pid < 0) {
        std::perror("orvo_test_guard: fork");
        return 2;
    }
    if (pid == 0) {
        // A group of its own, so that a signal forwarded reaches what the command started in it.
        setpgid(0, 0);
        for (const int signalNumber : { SIGTERM, SIGINT, SIGHUP })
            signal(signalNumber, SIG_DFL);
        execvp(argv[1], argv + 1);
        std::fprintf(stderr, "orvo_test_guard: cannot run %s: %s\n", argv[1], std::strerror(errno));
        _exit(127);
    }
    setpgid(pid, pid);
    commandPid = pid;

    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    commandPid = -1;
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);

    // A fixture's last child may still be on its way out (pcscd takes about a second on SIGTERM).
    const char* graceText = std::getenv("ORVO_GUARD_GRACE_MS");
    const char* scaleText = std::getenv("ORVO_TEST_TIME_SCALE");
    const double scale = std::max(1.0, scaleText ? std::strtod(scaleText, nullptr) : 1.0);
    const auto grace
        = std::chrono::milliseconds(graceText ? std::strtol(graceText, nullptr, 10) : static_cast<long>(3000 * scale));
    const auto leftovers = endLeftovers(grace);
    for (const auto& process : leftovers)
        std::fprintf(stderr, "orvo_test_guard: a process the test started is still running: %s\n", process.c_str());

    // Asked to keep them, what the test left is for a post-mortem, not a fault.
    const char* keepText = std::getenv("ORVO_KEEP_TEST_FILES");
    const bool keep = keepText && std::string(keepText) == "1";
    auto files = filesIn(folder);
    if (keep && !files.empty()) {
        std::fprintf(stderr, "orvo_test_guard: kept the test's temporary files in %s\n", folder.c_str());
        files.clear();
    } else {
        for (const auto& name : files)
            std::fprintf(stderr, "orvo_test_guard: the test left %s in its temporary folder\n", name.c_str());
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    if (!runtime.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(runtime, ignored);
    }

    if (stopSignal != 0)
        return 128 + stopSignal;
    if (code == 0 && (!leftovers.empty() || !files.empty()))
        code = 1;
    return code;
}
