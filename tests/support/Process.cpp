/*
 * Starts child programs with posix_spawn and runs them to completion with their output captured.
 * spawnProcess builds the child's environment and descriptor map and places the child at the head
 * of a new process group. reapProcessGroup and endProcessGroup rely on that group: the leader is
 * kept waitable until the whole group has been killed. runProcess connects pipes, spawns the child
 * through spawnProcess, and then drives a poll loop until a scaled deadline passes. After the loop
 * it reaps the child or ends its group. waitForListener keeps retrying connect until a Unix socket
 * accepts.
 */
#include "support/Process.h"

#include "support/TestTime.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace orvo::test
{

namespace
{

// Closes the descriptor once; -1 marks it closed.
void closeFd(int& fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

// Keeps each inherited entry whose name appears neither in `extra` nor in `unset`, then appends
// every `extra` pair as key=value. For example, with environ {PATH=/bin, HOME=/h}, extra {HOME,/t}
// and unset {PATH}, the result is just "HOME=/t". An inherited entry without '=' is matched by its
// whole text, because find returns npos.
std::vector<std::string> mergedEnvironment(const Environment& extra, const std::vector<std::string>& unset)
{
    std::vector<std::string> entries;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& [key, value] : extra)
            replaced = replaced || key == name;
        for (const auto& key : unset)
            replaced = replaced || key == name;
        if (!replaced)
            entries.push_back(entry);
    }
    for (const auto& [key, value] : extra)
        entries.push_back(key + "=" + value);
    return entries;
}

// Builds an argv-style array that ends with a null pointer. The pointers aim into the strings' own
// buffers, so `strings` must outlive the array and must not be resized while the array is in use.
std::vector<char*> pointers(std::vector<std::string>& strings)
{
    std::vector<char*> out;
    for (auto& s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

} // namespace

pid_t spawnProcess(const std::vector<std::string>& argv, const SpawnOptions& options)
{
    if (argv.empty())
        throw std::runtime_error("no program given");
    timeScale(); // the child reads the same factor
    std::vector<std::string> envStrings = mergedEnvironment(options.env, options.unset);
    // Copied because pointers() needs non-const strings.
    std::vector<std::string> args = argv;
    std::vector<char*> envp = pointers(envStrings);
    std::vector<char*> argp = pointers(args);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Each pair duplicates this process's descriptor `source` onto the number `target` in the
    // child.
    for (const auto& [target, source] : options.descriptors)
        posix_spawn_file_actions_adddup2(&actions, source, target);
    // Any standard stream that the caller did not map gets /dev/null: read-only for stdin,
    // write-only for stdout and stderr.
    for (const int standard : { STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO }) {
        if (std::ranges::none_of(options.descriptors, [&](const auto& given) { return given.first == standard; }))
            posix_spawn_file_actions_addopen(
                &actions, standard, "/dev/null", standard == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
    }
    if (!options.workDir.empty())
        posix_spawn_file_actions_addchdir_np(&actions, options.workDir.c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A process group of 0 makes the child's group id equal to its pid, so kill(-pid) later
    // reaches the child and everything it started.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = -1;
    // posix_spawn does not search PATH, which is why argv[0] must be a full path. It returns an
    // error number rather than setting errno.
    const int failed = posix_spawn(&pid, argp[0], &actions, &attributes, argp.data(), envp.data());
    // The actions and attributes are destroyed before the failure check, so neither path leaks
    // them.
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (failed != 0)
        throw std::runtime_error("cannot start " + argv.front() + ": " + std::strerror(failed));
    return pid;
}

std::optional<int> reapProcessGroup(pid_t leader, bool block)
{
    // The ended leader is left a zombie until the group is killed: its pid names the group until
    // then, so the signal cannot reach another program's group of the same number.
    siginfo_t info {};
    // WNOWAIT leaves the leader waitable, which keeps its pid reserved as the group id. The call
    // is retried on EINTR. Any other error yields -1 as a status, not nullopt.
    while (::waitid(P_PID, static_cast<id_t>(leader), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG)) < 0) {
        if (errno != EINTR)
            return -1; // not a child of this process (already reaped)
    }
    // With WNOHANG and a leader that is still running, waitid succeeds but leaves si_pid at the
    // zero it was initialised to.
    if (!block && info.si_pid == 0)
        return std::nullopt;
    ::kill(-leader, SIGKILL);
    int status = 0;
    // This wait actually reaps the leader, retrying on EINTR. The raw status it returns is decoded
    // with WIFEXITED by the caller.
    while (::waitpid(leader, &status, 0) < 0 && errno == EINTR) { }
    return status;
}

void endProcessGroup(pid_t leader, std::chrono::milliseconds grace)
{
    // A pid of 0 or below would make kill(-leader) reach this process's own group or others, so
    // such values are ignored.
    if (leader <= 0)
        return;
    ::kill(-leader, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    // Polls every 20 ms. reapProcessGroup returns a value once the leader has ended, and by then
    // it has already killed and reaped the rest of the group. A 5 s grace allows about 250 polls.
    while (!reapProcessGroup(leader, false)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(-leader, SIGKILL);
            // After the group SIGKILL, the blocking reap waits until the leader is gone.
            reapProcessGroup(leader, true);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options)
{
    ProcessResult result;
    if (argv.empty()) {
        result.err = "no program given";
        return result;
    }
    int outPipe[2] = { -1, -1 }, errPipe[2] = { -1, -1 }, inPipe[2] = { -1, -1 };
    // The short-circuit makes errPipe only when errors are not merged and inPipe only when input
    // is given; pipes that are not made stay -1. O_CLOEXEC keeps the parent's ends out of the
    // child, while the dup2 copies in the child lose the flag.
    const bool pipesMade = pipe2(outPipe, O_CLOEXEC) == 0 && (options.mergeErrors || pipe2(errPipe, O_CLOEXEC) == 0)
        && (!options.input || pipe2(inPipe, O_CLOEXEC) == 0);
    if (!pipesMade) {
        result.err = std::string("pipe: ") + std::strerror(errno);
        for (int* fd : { &outPipe[0], &outPipe[1], &errPipe[0], &errPipe[1], &inPipe[0], &inPipe[1] })
            closeFd(*fd);
        return result;
    }

    SpawnOptions spawn { .env = options.env, .unset = options.unset, .workDir = options.workDir };
    if (options.input)
        spawn.descriptors.emplace_back(STDIN_FILENO, inPipe[0]);
    spawn.descriptors.emplace_back(STDOUT_FILENO, outPipe[1]);
    // When errors are merged, both streams are duplicated onto one write end, so their writes
    // interleave in `out`.
    spawn.descriptors.emplace_back(STDERR_FILENO, options.mergeErrors ? outPipe[1] : errPipe[1]);
    pid_t pid = 0;
    std::string spawnError;
    try {
        pid = spawnProcess(argv, spawn);
    } catch (const std::runtime_error& error) {
        spawnError = error.what();
    }
    // The parent drops its copies of the child's ends here. Without this, read would never see EOF
    // and the loop would run until the time-out.
    closeFd(outPipe[1]);
    closeFd(errPipe[1]);
    closeFd(inPipe[0]);
    if (!spawnError.empty()) {
        closeFd(outPipe[0]);
        closeFd(errPipe[0]);
        closeFd(inPipe[1]);
        result.err = spawnError;
        return result;
    }
    result.started = true;

    // A child that exits without reading its input must not kill the test with SIGPIPE.
    sigset_t pipeSignal, previousMask;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    // The mask is per thread. With SIGPIPE blocked, a write to a closed pipe fails with EPIPE
    // instead of raising the signal.
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previousMask);

    const std::string input = options.input.value_or("");
    std::size_t written = 0;
    if (inPipe[1] >= 0) {
        // Non-blocking, so a full pipe cannot stall the loop while the child is itself blocked
        // writing output that the loop has not yet read.
        fcntl(inPipe[1], F_SETFL, O_NONBLOCK);
        // Empty input is closed at once, so the child reads EOF immediately.
        if (input.empty())
            closeFd(inPipe[1]);
    }
    const auto deadline = std::chrono::steady_clock::now() + scaled(options.timeout);
    char buffer[4096];
    while (outPipe[0] >= 0 || errPipe[0] >= 0 || inPipe[1] >= 0) {
        const auto left
            = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            break;
        }
        // poll ignores entries whose fd is negative, so streams that have been closed drop out of
        // the set.
        pollfd fds[3] = { { outPipe[0], POLLIN, 0 }, { errPipe[0], POLLIN, 0 }, { inPipe[1], POLLOUT, 0 } };
        const int ready = poll(fds, 3, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            break;
        // Each round reads at most 4096 bytes per stream. POLLHUP is included so that the read
        // returning 0 after the child closes its end also closes the stream.
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0)
                (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
            else if (n == 0 || errno != EINTR)
                closeFd(i == 0 ? outPipe[0] : errPipe[0]);
        }
        if (fds[2].fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            // Writes only the part not yet sent. For example, 100000 bytes of input may go as
            // 65536 bytes first and the remainder in a later round.
            const ssize_t n = write(inPipe[1], input.data() + written, input.size() - written);
            if (n > 0)
                written += static_cast<std::size_t>(n);
            // Closes the pipe on a hard error, such as EPIPE once the child has closed stdin, or
            // once all input has been written.
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size())
                closeFd(inPipe[1]);
        }
    }
    // Closes whatever is still open after a time-out or a poll error.
    for (int* fd : { &outPipe[0], &errPipe[0], &inPipe[1] })
        closeFd(*fd);

    // Out of time, the program and what it started get a moment to clean up (a script removes its
    // browser's profile) before the group is killed.
    const int status = result.timedOut ? (endProcessGroup(pid, std::chrono::seconds(5)), -1)
                                       : reapProcessGroup(pid, true).value_or(-1);

    // A SIGPIPE raised while blocked stays pending. It is consumed with a zero-timeout
    // sigtimedwait so that restoring the mask cannot deliver it.
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE)) {
        const timespec now { 0, 0 };
        sigtimedwait(&pipeSignal, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);

    if (result.timedOut) {
        // Reports the unscaled timeout, in seconds.
        result.err += "\ntimed out after " + std::to_string(options.timeout.count()) + " s";
        return result;
    }
    // Only a normal exit gives a code. A death by signal, or the -1 returned by a failed reap,
    // maps to -1.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

bool waitForListener(const std::filesystem::path& path, std::chrono::milliseconds timeout)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const std::string name = path.string();
    // The address is zeroed, so the copied name ends in a NUL byte. A name as long as sun_path
    // would leave no room for that byte, so it is rejected.
    if (name.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, name.data(), name.size());
    const auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
    while (true) {
        // Each attempt uses a new socket, and failing to create one ends the wait with false.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the sockets API
        const bool accepted = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (accepted)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

} // namespace orvo::test
