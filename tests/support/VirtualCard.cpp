/*
 * Runs a virtual smart card for tests: an NSS database holding an RSA key and its certificate,
 * pcscd started in a mount namespace whose /run is a private folder, a vpcd reader configuration
 * on a free port pair, and the card program that serves the database on that port.
 * PCSCLITE_CSOCK_NAME is pointed at the private socket, so PC/SC calls in this process and in the
 * programs it starts reach this pcscd. The constructor prepares the folder, database and reader
 * configuration; startService must run before insert can wait for pcscd to see the card. The card
 * program shares the PIN counter and hold-signature files in dir_ with the methods that set and
 * read them, and Second adds another card on the next port through the same pcscd.
 */
#include "support/VirtualCard.h"

#include "support/BuildLocations.h"
#include "support/FreePort.h"
#include "support/TestTime.h"

#include <PCSC/winscard.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sched.h>
#include <sstream>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// The child passes the current environ to execve, so variables set with setenv before the fork,
// such as PCSCLITE_CSOCK_NAME, reach the started program.
extern char** environ;

namespace orvo::test
{

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace
{

// unavailable() checks the first five of these paths before a test relies on them.
constexpr const char* pcscdPath = "/usr/sbin/pcscd";
constexpr const char* vpcdDriver = "/usr/lib/pcsc/drivers/serial/libifdvpcd.so";
constexpr const char* certutilPath = "/usr/bin/certutil";
constexpr const char* pk12utilPath = "/usr/bin/pk12util";
constexpr const char* openscToolPath = "/usr/bin/opensc-tool";
// The name the key and certificate are imported under in the NSS database, and the name the card
// program is given to find them.
constexpr const char* nickname = "orvo-card";

fs::path cardProgram()
{
    return inBuild(ORVO_VIRTUAL_CARD_PROGRAM);
}

void check(const ProcessResult& result, const std::string& step)
{
    // Standard output follows the error text, so the message shows what the tool printed on either
    // stream.
    if (result.exitCode != 0)
        throw std::runtime_error(step + " failed: " + result.err + result.out);
}

// The steps of a child that are not async-signal-safe are done before the fork; the child only
// makes system calls. A failing step writes its number and errno to `report` and exits.
[[noreturn]] void childFailed(int report, int step)
{
    // errno is captured into the array before write can change it. The parent reads exactly these
    // two ints, and _exit skips the atexit handlers and static destructors of the forked copy.
    const int failure[2] = { step, errno };
    [[maybe_unused]] const ssize_t written = ::write(report, failure, sizeof failure);
    ::_exit(127);
}

bool writeFile(const char* path, const std::string& text)
{
    // The whole text goes out in one write, which the /proc map files require; a short write
    // counts as failure.
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    ::close(fd);
    return ok;
}

// Indexed by the step number childFailed reports, from 1 for the process group to 9 for exec.
const char* const stepNames[] = { "fork", "the process group", "the namespace (unshare)", "setgroups", "the uid map",
    "the gid map", "private mounts", "the bind mount over /run", "the log", "exec" };

// A pid of -1 means the start failed, with `failure` saying at which step and why.
struct Child {
    pid_t pid = -1;
    std::string failure; // why it did not start
};

// Starts `argv` in a process group of its own, its output appended to `log`. With `runFolder`, in
// a mount namespace whose /run is that folder (pcscd's socket folder is compiled in as /run/pcscd),
// entered through a user namespace when this process is not root.
Child startChild(const std::vector<std::string>& argv, const fs::path& log, const std::optional<fs::path>& runFolder)
{
    // Everything that allocates is built before the fork, because the child may only make
    // async-signal-safe calls.
    std::vector<char*> args;
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const bool root = ::geteuid() == 0;
    // Maps uid 0 inside the namespace to this user outside: for an effective uid of 1000 the text
    // is "0 1000 1\n", which makes the child root there so it may mount.
    const std::string uidMap = "0 " + std::to_string(::geteuid()) + " 1\n";
    const std::string gidMap = "0 " + std::to_string(::getegid()) + " 1\n";
    const std::string logPath = log.string();
    const std::string run = runFolder ? runFolder->string() : std::string();

    int report[2];
    // Both ends are close-on-exec: a successful execve closes the child's write end, so the
    // parent's read sees end of file, while a failing step writes 8 bytes first.
    if (::pipe2(report, O_CLOEXEC) != 0)
        return { -1, std::string("pipe: ") + std::strerror(errno) };
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(report[0]);
        ::close(report[1]);
        return { -1, std::string("fork: ") + std::strerror(errno) };
    }
    if (pid == 0) {
        ::close(report[0]);
        // A group of its own lets endGroup signal the leader and anything it starts through -pid.
        if (::setpgid(0, 0) != 0)
            childFailed(report[1], 1);
        if (runFolder) {
            // Root needs only the mount namespace; otherwise the new user namespace supplies the
            // privilege to mount.
            if (::unshare(root ? CLONE_NEWNS : CLONE_NEWNS | CLONE_NEWUSER) != 0)
                childFailed(report[1], 2);
            if (!root) {
                // setgroups must be denied before an unprivileged process may write its gid_map.
                if (!writeFile("/proc/self/setgroups", "deny"))
                    childFailed(report[1], 3);
                if (!writeFile("/proc/self/uid_map", uidMap))
                    childFailed(report[1], 4);
                if (!writeFile("/proc/self/gid_map", gidMap))
                    childFailed(report[1], 5);
            }
            // Making every mount private first keeps the bind over /run from propagating back to
            // the parent's namespace.
            if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                childFailed(report[1], 6);
            // After this bind, pcscd's compiled-in /run/pcscd is dir/run/pcscd, so its socket
            // appears at socketPath_ outside the namespace.
            if (::mount(run.c_str(), "/run", nullptr, MS_BIND, nullptr) != 0)
                childFailed(report[1], 7);
        }
        // The log is opened after the mounts, in append mode, so a restarted pcscd adds to the
        // same file; stdin comes from /dev/null.
        const int out = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        const int in = ::open("/dev/null", O_RDONLY);
        if (out < 0 || in < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0)
            childFailed(report[1], 8);
        ::execve(args[0], args.data(), environ);
        // Reached only when execve returned, that is, failed.
        childFailed(report[1], 9);
    }
    ::close(report[1]);
    // The parent sets the group too, so that a kill right after the fork reaches the child's group.
    ::setpgid(pid, pid);
    int failure[2] = { 0, 0 };
    // Blocks until the child either execs (end of file, nothing read) or reports a failed step.
    const ssize_t got = ::read(report[0], failure, sizeof failure);
    ::close(report[0]);
    // The child has already exited through _exit, so the waitpid reaps it at once and leaves no
    // zombie.
    if (got == ssize_t(sizeof failure)) {
        ::waitpid(pid, nullptr, 0);
        return { -1, std::string(stepNames[failure[0]]) + ": " + std::strerror(failure[1]) };
    }
    return { pid, {} };
}

// Ends a process group started by startChild and reaps its leader.
void endGroup(pid_t& pid, int signalNumber, std::chrono::milliseconds grace)
{
    // A pid of zero or less means never started or already ended; because the pid is reset below,
    // calling this twice is harmless.
    if (pid <= 0)
        return;
    ::kill(-pid, signalNumber);
    // Polls every 10 ms until the leader exits; when the grace runs out it escalates to SIGKILL.
    // With SIGKILL as the first signal, the grace only bounds the reaping.
    const auto until = std::chrono::steady_clock::now() + grace;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= until) {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    // What the leader left in its group (none of these programs forks, but a group is cheap).
    ::kill(-pid, SIGKILL);
    // Reset so that later calls, such as the destructor's after pull or stopService, do nothing.
    pid = -1;
}

std::string readText(const fs::path& path)
{
    // A missing log file yields empty text rather than an error, so logs() still reads well.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

// The card is built on the first call; the environment is exported on each call because other
// VirtualCard instances set the same variable to their own socket.
VirtualCard& VirtualCard::shared()
{
    // Destroyed at exit, which ends its processes.
    static const std::unique_ptr<VirtualCard> card = std::make_unique<VirtualCard>();
    card->exportEnvironment();
    return *card;
}

// Both steps return early when their process already runs, so ready() may be called repeatedly.
void VirtualCard::ready()
{
    startService();
    insert();
}

std::optional<std::string> VirtualCard::unavailable()
{
    // The first missing path gives the reason; none of them is needed for the probe below.
    for (const char* path : { pcscdPath, vpcdDriver, certutilPath, pk12utilPath, openscToolPath }) {
        if (!fs::exists(path))
            return std::string(path) + " is not installed (scripts/install-deps installs it)";
    }
    if (!fs::exists(cardProgram()))
        return "the card program " + cardProgram().string() + " is not built (libcacard-dev missing at configure time)";
    // A namespace of a child that does nothing else: whether pcscd could get one here.
    TempDir probe("orvo-card-probe");
    // /bin/true goes through every namespace step pcscd would, so a refusal shows up here as the
    // failing step's name and errno.
    const Child child = startChild({ "/bin/true" }, probe / "log", probe.path());
    if (child.pid < 0)
        return "pcscd cannot get a mount namespace of its own here (" + child.failure
            + "); unprivileged user namespaces may be switched off";
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    return std::nullopt;
}

VirtualCard::VirtualCard()
    : VirtualCard(Options {})
{
}

VirtualCard::VirtualCard(Options options)
    : options_(std::move(options))
    , dir_("orvo-card")
{
    const auto started = std::chrono::steady_clock::now();
    // run/pcscd must exist before pcscd starts, because the bind mount exposes it as /run/pcscd.
    fs::create_directories(dir_ / "run/pcscd");
    fs::create_directories(dir_ / "readers");
    socketPath_ = (dir_ / "run/pcscd/pcscd.comm").string();
    // vpcd listens on the port and on the next one (its second reader).
    port_ = freePortPair();
    // Order matters: the port must be chosen before the reader configuration records it, and the
    // database must exist before the card program opens it.
    makeDatabase();
    writeReaderConfiguration();
    if (options_.startService) {
        startService();
        if (options_.insert)
            insert();
    }
    // The measured time covers the database and, with the options set, the service and card start
    // as well.
    startTime_ = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
}

VirtualCard::~VirtualCard()
{
    // The card goes before the service; SIGKILL with a 2 s grace only bounds the reaping.
    endGroup(cardPID_, SIGKILL, 2s);
    endGroup(servicePID_, SIGKILL, 2s);
}

namespace
{

// An NSS database in `dir`/db holding an RSA key and its certificate (`dir`/certificate.pem) named
// `commonName`, `pin` its password; the certificate's DER.
std::vector<std::uint8_t> makeCardDatabase(
    const fs::path& dir, const std::string& pinText, const std::string& commonName)
{
    // pin.txt serves as the password file for both certutil -f and pk12util -k, so the database's
    // password is the PIN.
    const fs::path db = dir / "db";
    fs::create_directories(db);
    {
        std::ofstream pin(dir / "pin.txt");
        pin << pinText << "\n";
    }
    const std::string pinFile = (dir / "pin.txt").string();
    check(runProcess({ certutilPath, "-N", "-d", "sql:" + db.string(), "-f", pinFile }), "certutil -N");
    const std::string key = (dir / "key.pem").string();
    const std::string certificate = (dir / "certificate.pem").string();
    check(runProcess({ "/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out",
              certificate, "-subj", "/CN=" + commonName, "-days", "30" }),
        "openssl req");
    const std::string p12 = (dir / "id.p12").string();
    // The "transfer" password protects the PKCS#12 only between export and import.
    check(runProcess({ "/usr/bin/openssl", "pkcs12", "-export", "-inkey", key, "-in", certificate, "-name", nickname,
              "-passout", "pass:transfer", "-out", p12 }),
        "openssl pkcs12");
    check(runProcess({ pk12utilPath, "-i", p12, "-d", "sql:" + db.string(), "-k", pinFile, "-W", "transfer" }),
        "pk12util -i");
    // After the import, the private key remains only inside the NSS database; certificate.pem
    // stays for certificatePath().
    fs::remove(key);
    fs::remove(p12);
    const ProcessResult der = runProcess(
        { "/usr/bin/openssl", "x509", "-in", certificate, "-outform", "DER", "-out", (dir / "c.der").string() });
    check(der, "openssl x509");
    std::ifstream in(dir / "c.der", std::ios::binary);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

} // namespace

void VirtualCard::makeDatabase()
{
    certificateDER_ = makeCardDatabase(dir_.path(), options_.pin, options_.commonName);
}

void VirtualCard::writeReaderConfiguration()
{
    // 16 bytes hold "0x", up to eight hex digits and the terminating NUL; port 35963, for
    // instance, is written as 0x8c7b.
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%x", unsigned(port_));
    // pcscd reads this file from the folder passed as --config in startService.
    std::ofstream conf(dir_ / "readers/vpcd");
    conf << "FRIENDLYNAME \"Virtual PCD\"\n"
         << "DEVICENAME /dev/null:" << hex << "\n"
         << "LIBPATH " << vpcdDriver << "\n"
         << "CHANNELID " << hex << "\n";
}

std::string VirtualCard::certificatePath() const
{
    return (dir_ / "certificate.pem").string();
}

void VirtualCard::exportEnvironment() const
{
    ::setenv("PCSCLITE_CSOCK_NAME", socketPath_.c_str(), 1);
}

void VirtualCard::startService()
{
    // The stale socket and pid file of an earlier pcscd are removed so the existence check below
    // only succeeds for the new process.
    if (servicePID_ > 0)
        return;
    std::error_code ignored;
    fs::remove(socketPath_, ignored);
    fs::remove(dir_ / "run/pcscd/pcscd.pid", ignored);
    Child child = startChild(
        { pcscdPath, "--foreground", "--config", (dir_ / "readers").string() }, dir_ / "pcscd.log", dir_ / "run");
    if (child.pid < 0)
        throw std::runtime_error("pcscd did not start: " + child.failure);
    servicePID_ = child.pid;
    // Ready once a client gets a context from it.
    const auto until = std::chrono::steady_clock::now() + scaled(5s);
    while (std::chrono::steady_clock::now() < until) {
        if (fs::exists(socketPath_)) {
            ::setenv("PCSCLITE_CSOCK_NAME", socketPath_.c_str(), 1);
            SCARDCONTEXT context = 0;
            if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) == SCARD_S_SUCCESS) {
                SCardReleaseContext(context);
                return;
            }
        }
        std::this_thread::sleep_for(20ms);
    }
    throw std::runtime_error("pcscd did not answer on " + socketPath_ + ": " + logs());
}

// SIGTERM with a scaled grace, then SIGKILL; servicePID_ becomes -1, so startService can start
// pcscd again.
void VirtualCard::stopService()
{
    // pcscd ends its readers on SIGTERM, which takes it about a second.
    endGroup(servicePID_, SIGTERM, scaled(5s));
}

void VirtualCard::startCard()
{
    // The arguments are the vpcd port, the NSS database, the nickname, the PIN counter file and
    // the hold-signature path; no runFolder, since the card program needs no private /run.
    Child child = startChild({ cardProgram().string(), std::to_string(port_), (dir_ / "db").string(), nickname,
                                 counterPath().string(), (dir_ / "hold-signature").string() },
        dir_ / "card.log", std::nullopt);
    if (child.pid < 0)
        throw std::runtime_error("the card program did not start: " + child.failure);
    cardPID_ = child.pid;
}

void VirtualCard::setPINCounter(int left, int most)
{
    // Written to a .set file and renamed over the counter, which replaces it in one step on the
    // same filesystem; the presented count starts at 0.
    const fs::path next = counterPath().string() + ".set";
    std::ofstream(next) << left << ' ' << most << " 0\n";
    // Replaced whole: the card program never reads half a file.
    fs::rename(next, counterPath());
}

std::optional<VirtualCard::PINCounter> VirtualCard::pinCounter() const
{
    std::ifstream file(counterPath());
    PINCounter counter;
    // A missing or malformed file gives none; the file holds three whitespace-separated numbers:
    // left, most and presented.
    if (!(file >> counter.left >> counter.most >> counter.presented))
        return std::nullopt;
    return counter;
}

void VirtualCard::clearPINCounter()
{
    std::error_code ignored;
    // Removing a counter that does not exist is not an error.
    fs::remove(counterPath(), ignored);
}

void VirtualCard::insert()
{
    // Without a running service the card program is only started, and pcscd finds it when
    // startService runs later.
    if (cardPID_ > 0)
        return;
    startCard();
    if (servicePID_ > 0 && !waitForCard(true, scaled(5s)))
        throw std::runtime_error("pcscd did not see the card inserted: " + logs());
}

void VirtualCard::holdNextSignature()
{
    // signatureHeld waits for the card program to answer this file with hold-signature.held.
    std::ofstream(dir_ / "hold-signature") << "held\n";
}

bool VirtualCard::signatureHeld(std::chrono::milliseconds timeout) const
{
    // The timeout is used as given and not scaled here; the file is polled every 10 ms.
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!fs::exists(dir_ / "hold-signature.held")) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

void VirtualCard::pull(bool seen)
{
    // Killing the card program is the pull; with seen false no wait for pcscd to notice is made.
    endGroup(cardPID_, SIGKILL, 2s);
    // A signature held or still to be held ends with the card.
    std::error_code ignored;
    fs::remove(dir_ / "hold-signature", ignored);
    fs::remove(dir_ / "hold-signature.held", ignored);
    if (seen && servicePID_ > 0 && !waitForCard(false, scaled(5s)))
        throw std::runtime_error("pcscd did not see the card pulled: " + logs());
}

void VirtualCard::reset()
{
    // Resets reader 0 through opensc-tool; mergeErrors puts stderr into result.out for the
    // message.
    const ProcessResult result = runProcess(
        { openscToolPath, "--reader", "0", "--reset", "cold" }, { .env = environment(), .mergeErrors = true });
    if (result.exitCode != 0)
        throw std::runtime_error("opensc-tool --reset failed: " + result.out);
}

bool VirtualCard::waitForCard(bool present, std::chrono::milliseconds timeout) const
{
    return waitForCard(readerName, present, timeout);
}

bool VirtualCard::waitForCard(const char* reader, bool present, std::chrono::milliseconds timeout) const
{
    ::setenv("PCSCLITE_CSOCK_NAME", socketPath_.c_str(), 1);
    SCARDCONTEXT context = 0;
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) != SCARD_S_SUCCESS)
        return false;
    SCARD_READERSTATE state {};
    state.szReader = reader;
    // An unaware current state makes the first SCardGetStatusChange report the reader's state at
    // once rather than wait for a change.
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    bool reached = false;
    const auto until = std::chrono::steady_clock::now() + timeout;
    // The first pass runs even when the timeout is already used up, so a zero timeout still checks
    // the present state once.
    for (bool first = true;; first = false) {
        const auto left
            = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0 && !first)
            break;
        // The remaining time is the call's timeout, clamped at zero.
        const LONG answer = SCardGetStatusChange(context, DWORD(std::max<long long>(left.count(), 0)), &state, 1);
        if (answer == SCARD_S_SUCCESS) {
            const bool there = (state.dwEventState & SCARD_STATE_PRESENT) != 0;
            if (there == present) {
                reached = true;
                break;
            }
            // The observed state, minus its changed bit, becomes the current one, so the next call
            // blocks until a further change.
            state.dwCurrentState = state.dwEventState & ~SCARD_STATE_CHANGED;
        } else if (answer == SCARD_E_TIMEOUT) {
            break;
        } else {
            // The reader is not listed yet: pcscd is still starting its driver.
            std::this_thread::sleep_for(20ms);
            // Back to unaware, so once the reader appears the next call reports its state
            // immediately; this retry repeats until the deadline.
            state.dwCurrentState = SCARD_STATE_UNAWARE;
        }
    }
    SCardReleaseContext(context);
    return reached;
}

// The second card uses the first's pcscd and socket, but a folder, database and PIN counter of its
// own.
VirtualCard::Second::Second(VirtualCard& first, std::string commonName, std::string pin)
    : first_(first)
    , dir_("orvo-card-2")
    , pin_(std::move(pin))
{
    makeCardDatabase(dir_.path(), pin_, commonName);
    // vpcd's second reader listens on the port after the first's.
    Child child = startChild({ cardProgram().string(), std::to_string(first_.port_ + 1), (dir_ / "db").string(),
                                 nickname, (dir_ / "pin-counter").string() },
        dir_ / "card.log", std::nullopt);
    if (child.pid < 0)
        throw std::runtime_error("the second card program did not start: " + child.failure);
    cardPID_ = child.pid;
    // Waits through the first card's context, since only one pcscd serves both readers.
    if (!first_.waitForCard(readerName, true, scaled(5s)))
        throw std::runtime_error("pcscd did not see the second card inserted: " + first_.logs());
}

VirtualCard::Second::~Second()
{
    endGroup(cardPID_, SIGKILL, 2s);
    // The result of this wait is ignored, so a destructor never throws.
    first_.waitForCard(readerName, false, scaled(5s));
}

void VirtualCard::Second::setPINCounter(int left, int most)
{
    // Same whole-file replacement as the first card's counter, in this card's own folder.
    const fs::path counter = dir_ / "pin-counter";
    const fs::path next = counter.string() + ".set";
    std::ofstream(next) << left << ' ' << most << " 0\n";
    fs::rename(next, counter);
}

std::optional<VirtualCard::PINCounter> VirtualCard::Second::pinCounter() const
{
    std::ifstream file(dir_ / "pin-counter");
    PINCounter counter;
    if (!(file >> counter.left >> counter.most >> counter.presented))
        return std::nullopt;
    return counter;
}

std::string VirtualCard::Second::certificatePath() const
{
    return (dir_ / "certificate.pem").string();
}

std::string VirtualCard::logs() const
{
    // Only the first card's folder is read, so the second card's log is not included.
    return "\n--- pcscd:\n" + readText(dir_ / "pcscd.log") + "\n--- card:\n" + readText(dir_ / "card.log");
}

} // namespace orvo::test
