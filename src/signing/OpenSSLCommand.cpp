/*
 * Runs the openssl program directly through posix_spawn and builds private files for its runs.
 * `run` creates an output pipe and, when a password is given, a second pipe that already holds the
 * password. It starts the child in a new process group with stdin from /dev/null, stdout and
 * stderr sharing the output pipe, and the password pipe on descriptor 3. It reads output until end
 * of file or the deadline, kills the whole group on time-out, and reaps the child.
 * PrivateWorkFolder makes a mkdtemp folder, creates files in it exclusively with mode 0600, reads
 * them back, and removes the whole tree when it goes.
 */
#include "signing/OpenSSLCommand.h"

#include "platform/SettingsStore.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

// The child is started with the agent's own environment.
extern char** environ;

namespace orvo
{

namespace
{

// The number the child sees the password on; it must agree with `passwordSource`, "fd:3".
constexpr int passwordDescriptor = 3;

// Closes a descriptor once.
class Descriptor
{
public:
    // A value of -1 means no descriptor is held. Copying is deleted so that exactly one object
    // ever closes a given descriptor.
    explicit Descriptor(int fd = -1)
        : fd_(fd)
    {
    }
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    // The old descriptor is closed before the new one is taken, so calling reset() with no
    // argument simply closes.
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// A spawn setting that is set up on construction and torn down with its scope.
template <typename Setting, int (*setUp)(Setting*), int (*tearDown)(Setting*)> class SpawnSetting
{
public:
    // The init call runs at construction so that the destroy call in the destructor is paired with
    // it on every exit path of the spawn.
    SpawnSetting() { setUp(&setting_); }
    ~SpawnSetting() { tearDown(&setting_); }
    SpawnSetting(const SpawnSetting&) = delete;
    SpawnSetting& operator=(const SpawnSetting&) = delete;
    Setting* get() { return &setting_; }

private:
    Setting setting_;
};

using SpawnActions
    = SpawnSetting<posix_spawn_file_actions_t, posix_spawn_file_actions_init, posix_spawn_file_actions_destroy>;
using SpawnAttributes = SpawnSetting<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;

std::system_error lastError(const std::string& what)
{
    // errno is read at construction, so this must be called straight after the failing call,
    // before anything else can change it.
    return std::system_error(errno, std::generic_category(), what);
}

// The read end of a pipe holding the password as one line, blocking, never on descriptor 3 itself;
// else why it could not be made.
std::optional<std::string> handPasswordPipe(std::string_view password, Descriptor& readEnd)
{
    int passwordPipe[2];
    // Both flags apply to both ends. Close-on-exec keeps the pipe out of the child except through
    // the dup2 action, and non-blocking makes the write below fail rather than hang.
    if (::pipe2(passwordPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return std::string("cannot create a pipe: ") + std::strerror(errno);
    // The read end is owned before anything else can fail, so it is closed on every return path
    // that follows.
    readEnd.reset(passwordPipe[0]);
    // The write end closes when the function returns, so after the one line the child reads end of
    // file rather than waiting for more.
    Descriptor passwordWrite(passwordPipe[1]);
    // openssl reads one line; the whole password fits the pipe, so the write cannot block.
    std::string line(password);
    line.push_back('\n');
    const ssize_t written = ::write(passwordWrite.get(), line.data(), line.size());
    // The local copy of the password is overwritten as soon as it has been written to the pipe.
    std::fill(line.begin(), line.end(), '\0');
    if (written != ssize_t(line.size()))
        return std::string("cannot hand the password to openssl");
    // Keep it off descriptor 3 itself: dup2 onto the same number would leave close-on-exec set.
    if (readEnd.get() == passwordDescriptor)
        readEnd.reset(::fcntl(passwordDescriptor, F_DUPFD_CLOEXEC, passwordDescriptor + 1));
    int flags = ::fcntl(readEnd.get(), F_GETFL);
    ::fcntl(readEnd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return std::nullopt;
}

// Starts the program in a process group of its own, so that the time-out ends whatever a wrapper
// script started too: no input, both outputs to `output`, the password (when `password` >= 0) on
// descriptor 3. Answers posix_spawn's error number.
int spawnInGroup(
    const std::string& program, const std::vector<std::string>& arguments, int output, int password, pid_t& pid)
{
    SpawnActions actions;
    // With no input, a prompt in the child reads end of file instead of waiting on a terminal.
    posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // dup2 clears close-on-exec on the new descriptor, so the child keeps standard output and
    // standard error while the original pipe end still closes at exec.
    posix_spawn_file_actions_adddup2(actions.get(), output, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(actions.get(), output, STDERR_FILENO);
    if (password >= 0)
        posix_spawn_file_actions_adddup2(actions.get(), password, passwordDescriptor);

    std::vector<char*> argv;
    // posix_spawn takes non-const pointers; the strings stay owned by `program` and `arguments`
    // for the length of the call.
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    // argv must end with a null pointer.
    argv.push_back(nullptr);

    SpawnAttributes attributes;
    posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETPGROUP);
    // Group 0 makes the child's own pid the group id, which is why `kill(-pid, ...)` later reaches
    // everything the child started.
    posix_spawnattr_setpgroup(attributes.get(), 0);
    // posix_spawn returns an error number instead of setting errno; zero means the child started.
    return ::posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), environ);
}

// Keeps up to `maxOutput` bytes of what the child writes until it closes its output or the
// deadline passes; then the child's group is killed and `timedOut` set.
void readUntilDeadline(int output, pid_t pid, std::chrono::steady_clock::time_point deadline, std::size_t maxOutput,
    OpenSSLCommand::Result& result)
{
    char buffer[4096];
    while (true) {
        // Recomputed on every pass, so the deadline is tracked however many reads and poll
        // wake-ups came before.
        const auto left
            = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            // The unreaped leader keeps the group's id from being reused until it is waited for.
            ::kill(-pid, SIGKILL);
            return;
        }
        pollfd waiting { output, POLLIN, 0 };
        // The wait is capped at one second, so the deadline is checked at least that often; with
        // 2500 ms left, the poll waits 1000 ms.
        const int ready = ::poll(&waiting, 1, int(std::min<std::int64_t>(left.count(), 1000)));
        // A real poll error stops reading without setting `timedOut`, and the caller then waits
        // for the child to exit.
        if (ready < 0 && errno != EINTR)
            return;
        // A poll that timed out or was interrupted goes back to the deadline check.
        if (ready <= 0)
            continue;
        const ssize_t got = ::read(output, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        // End of file comes only once every write end is closed, including the parent's own, which
        // `run` closes right after the spawn.
        if (got <= 0)
            return;
        // Bytes past the cap are still read and then dropped, so the child never blocks on a full
        // pipe. With a cap of 10, 8 bytes kept and 4096 read, only 2 more are kept.
        if (result.output.size() < maxOutput)
            result.output.append(buffer, std::min<std::size_t>(std::size_t(got), maxOutput - result.output.size()));
    }
}

} // namespace

// Delegates with default Options: the default program, a 30 s time-out and a 1 MiB output cap.
OpenSSLCommand::OpenSSLCommand()
    : OpenSSLCommand(Options {})
{
}

OpenSSLCommand::OpenSSLCommand(Options options)
    : options_(std::move(options))
{
}

OpenSSLCommand::Options OpenSSLCommand::optionsFromSettings()
{
    Options options;
    const std::string program = SettingsStore::shared().read(Settings::opensslPath);
    // An empty setting keeps the default program.
    if (!program.empty())
        options.program = program;
    return options;
}

OpenSSLCommand::Result OpenSSLCommand::run(
    const std::vector<std::string>& arguments, std::optional<std::string_view> password) const
{
    Result result;
    int outputPipe[2];
    // Close-on-exec keeps the child from holding the read end; it gets the write end only through
    // the dup2 actions.
    if (::pipe2(outputPipe, O_CLOEXEC) != 0) {
        result.output = std::string("cannot create a pipe: ") + std::strerror(errno);
        return result;
    }
    Descriptor outputRead(outputPipe[0]);
    Descriptor outputWrite(outputPipe[1]);
    Descriptor passwordRead;
    if (password) {
        // A password that cannot be handed over stops the run before anything is started, with
        // `started` still false.
        if (std::optional<std::string> failure = handPasswordPipe(*password, passwordRead)) {
            result.output = std::move(*failure);
            return result;
        }
    }

    pid_t pid = 0;
    const int spawned
        = spawnInGroup(options_.program, arguments, outputWrite.get(), password ? passwordRead.get() : -1, pid);
    // The parent's write end must be closed, or reading would never see end of file. The password
    // read end is closed too, since the child now has its own copy on descriptor 3.
    outputWrite.reset();
    passwordRead.reset();
    if (spawned != 0) {
        result.output = "cannot run " + options_.program + ": " + std::strerror(spawned);
        return result;
    }
    result.started = true;
    readUntilDeadline(
        outputRead.get(), pid, std::chrono::steady_clock::now() + options_.timeout, options_.maxOutput, result);

    int status = 0;
    // The child is reaped even after a kill, which also frees its group id.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    // After a time-out, or a death by signal, `exitStatus` stays -1, so `succeeded()` is false.
    if (!result.timedOut && WIFEXITED(status))
        result.exitStatus = WEXITSTATUS(status);
    if (result.timedOut)
        result.output += "\n" + timedOutMessage();
    return result;
}

std::string OpenSSLCommand::timedOutMessage() const
{
    // For example, 30000 ms reads "30 s", while 1500 ms reads "1500 ms".
    const auto milliseconds = options_.timeout.count();
    return "openssl timed out after "
        + (milliseconds % 1000 == 0 ? std::to_string(milliseconds / 1000) + " s"
                                    : std::to_string(milliseconds) + " ms");
}

PrivateWorkFolder::PrivateWorkFolder()
{
    // An empty TMPDIR is treated the same as an unset one.
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/orvo-openssl-XXXXXX";
    // mkdtemp makes the folder 0700 whatever the umask.
    if (!::mkdtemp(pattern.data()))
        throw lastError("cannot create a private temporary folder");
    path_ = pattern;
}

PrivateWorkFolder::~PrivateWorkFolder()
{
    std::error_code ignored;
    // The error_code overload is used so the destructor never throws; anything that cannot be
    // removed stays behind.
    std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path PrivateWorkFolder::write(std::string_view name, const Bytes& data) const
{
    const std::filesystem::path target = file(name);
    // O_EXCL refuses a name that already exists, and O_NOFOLLOW refuses a symbolic link as the
    // last component. Mode 0600 keeps the file to this user.
    Descriptor fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0)
        throw lastError("cannot create " + target.string());
    std::size_t written = 0;
    // Loops because a single write may take only part of the data; an interrupted write is
    // retried.
    while (written < data.size()) {
        const ssize_t step = ::write(fd.get(), data.data() + written, data.size() - written);
        if (step < 0 && errno == EINTR)
            continue;
        // A write that returns zero throws as well, so this loop cannot spin.
        if (step <= 0)
            throw lastError("cannot write " + target.string());
        written += std::size_t(step);
    }
    return target;
}

std::optional<Bytes> PrivateWorkFolder::read(std::string_view name) const
{
    // A missing file and an unreadable file both give none, so callers cannot tell the two apart.
    Descriptor fd(::open(file(name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0)
        return std::nullopt;
    Bytes data;
    std::uint8_t buffer[8192];
    while (true) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::nullopt;
        if (got == 0)
            return data;
        // Reads in 8 KiB steps until end of file; an error partway through discards what was
        // already read.
        data.insert(data.end(), buffer, buffer + got);
    }
}

} // namespace orvo
