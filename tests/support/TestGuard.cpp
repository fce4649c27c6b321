// Runs one test command and fails it when it leaves something behind: a process it started (found
// as this process's descendants, which orphans re-parent to) or a file in the private temporary
// folder the command gets as TMPDIR. What is left is ended and removed either way, so that the
// next test, or the next run, starts on a clean machine. ctest starts every test binary through
// it (cmake/OrvoTargets.cmake).
//
//   orvo_test_guard PROGRAM [ARGUMENT]...
//
// A run stopped on the way is cleaned up the same: SIGINT, SIGTERM and SIGHUP (Ctrl-C, a CI's
// time-out, a closed terminal) go to the command's process group, then whatever is left is ended
// and the folder removed; so when the caller (ctest) dies, which sends this process SIGTERM. What
// cannot be handled is SIGKILL of the guard itself, which is how ctest ends a test at its
// time-out: it stops the guard and kills it and every process below it (by parent), so no process
// outlives it, but the folder would. A watcher outside the guard's tree, started before anything
// else, sees the guard gone without having said it finished, kills the command's group (processes
// that left it and the tree are lost then) and removes the folders.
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
#include <sstream>
#include <string>
#include <sys/mount.h>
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
constexpr int stopSignals[] = { SIGTERM, SIGINT, SIGHUP };

void forward(int signalNumber)
{
    stopSignal = signalNumber;
    if (commandPid > 0)
        kill(-commandPid, signalNumber);
}

// Tells the watcher the guard finished its work itself.
constexpr char finished = 'f';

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

// Mount points at or below the folder, deepest first.
std::vector<std::string> mountsBelow(const std::filesystem::path& folder)
{
    std::vector<std::string> found;
    std::istringstream lines(readProcFile("/proc/self/mountinfo"));
    const std::string inside = folder.string() + "/";
    for (std::string line; std::getline(lines, line);) {
        // "id parent major:minor root MOUNT-POINT ..."
        std::istringstream fields(line);
        std::string skipped, point;
        fields >> skipped >> skipped >> skipped >> skipped >> point;
        if (point == folder.string() || point.starts_with(inside))
            found.push_back(point);
    }
    std::ranges::sort(found, [](const auto& a, const auto& b) { return a.size() > b.size(); });
    return found;
}

// Removes the folder, never through a mount point: what a killed test mounted inside (a root's
// /dev bound, say) is detached first, and the folder stays when that fails.
void removeFolder(const std::filesystem::path& folder)
{
    if (folder.empty())
        return; // (an empty prefix would match every mount of the system)
    for (const auto& point : mountsBelow(folder))
        umount2(point.c_str(), MNT_DETACH);
    if (!mountsBelow(folder).empty()) {
        std::fprintf(stderr, "orvo_test_guard: %s keeps a mount of the test's: left in place\n", folder.c_str());
        return;
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

bool keepFiles()
{
    const char* keepText = std::getenv("ORVO_KEEP_TEST_FILES");
    return keepText && std::string(keepText) == "1";
}

// The watcher: a process outside the guard's tree (its parent exits at once, and the guard is no
// subreaper yet), which waits on a pipe the guard holds. The guard writes the command's pid, then
// `finished` once it cleaned up; the pipe's end without that means the guard was killed.
int startWatcher(const std::vector<std::filesystem::path>& folders)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return -1;
    const pid_t middle = fork();
    if (middle == 0) {
        if (fork() != 0)
            _exit(0);
        setsid();
        close(ends[1]);
        // ctest reads the test's output until every writer has closed it.
        const int null = open("/dev/null", O_RDWR);
        for (const int standard : { STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO })
            dup2(null, standard);
        for (const int signalNumber : stopSignals)
            signal(signalNumber, SIG_IGN);
        pid_t command = -1;
        char done = 0;
        if (read(ends[0], &command, sizeof command) == sizeof command && read(ends[0], &done, 1) == 1
            && done == finished)
            _exit(0);
        if (command > 0)
            kill(-command, SIGKILL);
        if (!keepFiles())
            for (const auto& folder : folders)
                removeFolder(folder);
        _exit(0);
    }
    close(ends[0]);
    if (middle < 0) {
        close(ends[1]);
        return -1;
    }
    while (waitpid(middle, nullptr, 0) < 0 && errno == EINTR) { }
    return ends[1];
}

void tellWatcher(int watcher, const void* data, std::size_t size)
{
    if (watcher >= 0)
        while (write(watcher, data, size) < 0 && errno == EINTR) { }
}

// A private folder from a pattern under the caller's TMPDIR (or /tmp); empty when none can be made.
std::filesystem::path makeFolder(const char* base, const char* name)
{
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + name + "-XXXXXX";
    return mkdtemp(pattern.data()) ? std::filesystem::path(pattern) : std::filesystem::path();
}

pid_t startCommand(char** argv)
{
    // Blocked until commandPid is set, so that a stop signal that comes meanwhile reaches the command.
    sigset_t stops, previous;
    sigemptyset(&stops);
    for (const int signalNumber : stopSignals)
        sigaddset(&stops, signalNumber);
    sigprocmask(SIG_BLOCK, &stops, &previous);
    const pid_t pid = fork();
    if (pid == 0) {
        // A group of its own, so that a signal forwarded reaches what the command started in it.
        setpgid(0, 0);
        for (const int signalNumber : stopSignals)
            signal(signalNumber, SIG_DFL);
        signal(SIGPIPE, SIG_DFL);
        sigprocmask(SIG_SETMASK, &previous, nullptr);
        execvp(argv[0], argv);
        std::fprintf(stderr, "orvo_test_guard: cannot run %s: %s\n", argv[0], std::strerror(errno));
        _exit(127);
    }
    if (pid > 0) {
        setpgid(pid, pid);
        commandPid = pid;
    }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    return pid;
}

// The command's wait status. Once stopped, the command has the grace time to end, then its group
// is killed.
int waitForCommand(pid_t pid, std::chrono::milliseconds grace)
{
    int status = 0;
    while (true) {
        if (stopSignal == 0) {
            if (waitpid(pid, &status, 0) == pid)
                break;
            continue; // EINTR: a stop signal, most likely
        }
        const auto deadline = std::chrono::steady_clock::now() + grace;
        pid_t ended = 0;
        while ((ended = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (ended == pid)
            break;
        kill(-pid, SIGKILL);
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
        break;
    }
    commandPid = -1;
    return status;
}

std::chrono::milliseconds graceTime()
{
    // A fixture's last child may still be on its way out (pcscd takes about a second on SIGTERM).
    const char* graceText = std::getenv("ORVO_GUARD_GRACE_MS");
    const char* scaleText = std::getenv("ORVO_TEST_TIME_SCALE");
    const double scale = std::max(1.0, scaleText ? std::strtod(scaleText, nullptr) : 1.0);
    return std::chrono::milliseconds(graceText ? std::strtol(graceText, nullptr, 10) : static_cast<long>(3000 * scale));
}

// Names what the test left in its folder (unless asked to keep it) and removes the folder.
std::vector<std::string> clearFolder(const std::filesystem::path& folder)
{
    auto files = filesIn(folder);
    if (keepFiles()) {
        if (!files.empty())
            std::fprintf(stderr, "orvo_test_guard: kept the test's temporary files in %s\n", folder.c_str());
        return {};
    }
    // A test stopped mid-way has not had its chance to clean up: what it had open is no fault.
    if (stopSignal != 0 && !files.empty())
        std::fprintf(stderr, "orvo_test_guard: stopped: removed the test's temporary folder\n");
    for (const auto& name : stopSignal != 0 ? std::vector<std::string> {} : files)
        std::fprintf(stderr, "orvo_test_guard: the test left %s in its temporary folder\n", name.c_str());
    removeFolder(folder);
    return files;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: orvo_test_guard PROGRAM [ARGUMENT]...\n");
        return 2;
    }
    // The caller gone (ctest interrupted) stops the test as a signal would. What the guard says
    // after that goes nowhere: a closed output must not kill it before it has cleaned up.
    const pid_t caller = getppid();
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    signal(SIGPIPE, SIG_IGN);
    struct sigaction action {
    };
    action.sa_handler = forward;
    sigemptyset(&action.sa_mask);
    for (const int signalNumber : stopSignals)
        sigaction(signalNumber, &action, nullptr);
    if (getppid() != caller)
        stopSignal = SIGTERM;

    const char* base = std::getenv("TMPDIR");
    // A short name: a test's socket paths lie below it, and a socket's path has room for 107 bytes.
    const std::filesystem::path folder = makeFolder(base, "t");
    if (folder.empty()) {
        std::perror("orvo_test_guard: mkdtemp");
        return 2;
    }
    // Others may pass through it, not list it: a test hands a folder inside to another account.
    chmod(folder.c_str(), 0711);
    // Without a runtime folder Qt makes one in TMPDIR (a test listed at build time has none): one of
    // the guard's own, removed with it, is not the test's leftover.
    std::filesystem::path runtime;
    if (!std::getenv("XDG_RUNTIME_DIR")) {
        runtime = makeFolder(base, "orvo-runtime");
        if (!runtime.empty())
            setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    }
    setenv("TMPDIR", folder.c_str(), 1);
    const int watcher = startWatcher(runtime.empty() ? std::vector { folder } : std::vector { folder, runtime });

    // Orphans of the command (a daemon it forked, a browser whose script died) become this
    // process's children instead of init's: they stay visible and can be ended.
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        std::perror("orvo_test_guard: PR_SET_CHILD_SUBREAPER");
        return 2;
    }

    const pid_t pid = startCommand(argv + 1);
    if (pid < 0) {
        std::perror("orvo_test_guard: fork");
        return 2;
    }
    tellWatcher(watcher, &pid, sizeof pid);
    if (stopSignal != 0)
        kill(-pid, stopSignal);
    const auto grace = graceTime();
    const int status = waitForCommand(pid, grace);
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);

    // Stopped, the test's processes are ended at once; otherwise they have the grace time to go.
    const auto leftovers = endLeftovers(stopSignal != 0 ? std::chrono::milliseconds(0) : grace);
    for (const auto& process : leftovers)
        std::fprintf(stderr, "orvo_test_guard: a process the test started is still running: %s\n", process.c_str());
    const auto files = clearFolder(folder);
    if (!runtime.empty())
        removeFolder(runtime);
    tellWatcher(watcher, &finished, 1);

    if (stopSignal != 0)
        return 128 + stopSignal;
    if (code == 0 && (!leftovers.empty() || !files.empty()))
        code = 1;
    return code;
}
