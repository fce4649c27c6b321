/*
 * Runs a program as a child process with its standard output and error sent to files, polls it for
 * its end and for text in its output, and builds the agent's private environment on top of that.
 * BackgroundProcess opens the output files and an optional input pipe, maps them onto the child's
 * standard descriptors through spawnProcess, and then closes its own copies. isRunning reaps the
 * process group when it has ended and latches the end and exit code in mutable fields, which
 * waitForExit, waitForLog and terminate all rely on. AgentProcess writes a settings file and XDG
 * folders under its home, merges the caller's environment over its defaults and starts one
 * BackgroundProcess. runAgain and startAgain reuse the program, environment and unset list it
 * stored.
 */
#include "support/AgentProcess.h"

#include "support/FreePort.h"
#include "support/TestTime.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace orvo::test
{

namespace
{

// A file of the child's output, created or emptied; closed in this process once the child has it.
int openOutputFile(const std::filesystem::path& file)
{
    // O_TRUNC empties a file left by an earlier run; O_CLOEXEC keeps the descriptor out of any
    // program executed without asking for it.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::runtime_error("cannot write " + file.string() + ": " + std::strerror(errno));
    return fd;
}

} // namespace

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, BackgroundOptions options)
    : logFile_(std::move(options.logFile))
    , errorFile_(std::move(options.errorFile))
{
    // With no log file given, a temporary folder owned by this object holds output.log and goes
    // with it.
    if (logFile_.empty()) {
        folder_ = std::make_unique<TempDir>("orvo-process");
        logFile_ = *folder_ / "output.log";
    }
    // Collects every descriptor this process opened, to be closed after the spawn whether it
    // succeeded or not.
    std::vector<int> open { openOutputFile(logFile_) };
    SpawnOptions spawn {
        .env = options.env, .unset = options.unset, .descriptors = { { STDOUT_FILENO, open.front() } }
    };
    try {
        if (!errorFile_.empty())
            open.push_back(openOutputFile(errorFile_));
        // With no error file, open.back() is still the log's descriptor, so standard error goes to
        // the same file as standard output.
        spawn.descriptors.emplace_back(STDERR_FILENO, open.back());
        if (options.input) {
            int ends[2];
            if (::pipe2(ends, O_CLOEXEC) != 0)
                throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
            // The read end goes to the child as standard input; the write end stays in input_
            // until closeInput.
            open.push_back(ends[0]);
            input_ = ends[1];
            spawn.descriptors.emplace_back(STDIN_FILENO, ends[0]);
        }
        pid_ = spawnProcess(argv, spawn);
    } catch (...) {
        // A failed start closes everything it opened, the pipe's write end included, before
        // rethrowing.
        for (const int fd : open)
            ::close(fd);
        closeInput();
        throw;
    }
    // The child holds its own copies; this process reads the files by path only.
    for (const int fd : open)
        ::close(fd);
}

void BackgroundProcess::closeInput()
{
    // Closing the write end gives the child end of file; input_ is reset to -1, so a second call
    // does nothing.
    if (input_ >= 0)
        ::close(input_);
    input_ = -1;
}

BackgroundProcess::~BackgroundProcess()
{
    // The input pipe is closed first; the process group is ended only if isRunning has not already
    // seen it end.
    closeInput();
    if (!ended_)
        endProcessGroup(pid_, scaled(std::chrono::seconds(5)));
}

bool BackgroundProcess::isRunning() const
{
    if (ended_)
        return false;
    // A status means the process has been reaped, so ended_ is latched and later calls answer
    // false without polling. Only a normal exit records a code; a negative status or death by a
    // signal leaves exitCode_ empty.
    if (const auto status = reapProcessGroup(pid_, false)) {
        ended_ = true;
        if (*status >= 0 && WIFEXITED(*status))
            exitCode_ = WEXITSTATUS(*status);
    }
    return !ended_;
}

std::optional<int> BackgroundProcess::terminate(int signalNumber, std::chrono::milliseconds timeout)
{
    // The signal goes to the process itself, not its group, and only while it still runs.
    if (isRunning())
        ::kill(pid_, signalNumber);
    return waitForExit(timeout);
}

std::optional<int> BackgroundProcess::waitForExit(std::chrono::milliseconds timeout) const
{
    // Polls every 20 ms for at most scaled(timeout); the answer is none both on time-out and when
    // a signal ended it.
    const auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
    while (isRunning() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return ended_ ? exitCode_ : std::nullopt;
}

std::string BackgroundProcess::errors() const
{
    // Standard error's own file when there is one, else the shared log.
    std::ifstream in(errorFile_.empty() ? logFile_ : errorFile_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string BackgroundProcess::log() const
{
    std::ifstream in(logFile_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool BackgroundProcess::waitForLog(std::string_view text, std::chrono::milliseconds timeout) const
{
    const auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
    while (true) {
        if (log().find(text) != std::string::npos)
            return true;
        // One last read after the end or the deadline catches text written just before the process
        // exited.
        if (!isRunning() || std::chrono::steady_clock::now() > deadline)
            return log().find(text) != std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::optional<int> BackgroundProcess::waitForNumberAfter(std::string_view text, std::chrono::milliseconds timeout) const
{
    if (!waitForLog(text, timeout))
        return std::nullopt;
    const std::string all = log();
    // Uses the first occurrence, and the digits must follow it at once: "port " in "port 8443\n"
    // gives 8443, while "port :8443" gives none.
    auto at = all.find(text) + text.size();
    std::string digits;
    while (at < all.size() && std::isdigit(static_cast<unsigned char>(all[at])))
        digits += all[at++];
    if (digits.empty())
        return std::nullopt;
    return std::stoi(digits);
}

// home_ always makes a temporary folder, even when options.home is given; it is initialised before
// base_, which may read its path.
AgentProcess::AgentProcess(Options options)
    : home_("orvo-agent")
    , base_(options.home.empty() ? home_.path() : options.home)
{
    // Ports not given are claimed here: the defaults belong to an agent in use, and every test
    // would share them.
    for (const char* key : { "httpPort", "httpsPort", "wsPort", "wsAdditionalPort" }) {
        // A port the caller gave is kept; each missing one gets a separate freePort().
        if (std::ranges::none_of(options.settings, [&](const auto& setting) { return setting.first == key; }))
            options.settings.emplace_back(key, std::to_string(freePort()));
    }
    // The first start's offer to trust the HTTPS authority would stand over the windows a test drives.
    if (std::ranges::none_of(
            options.settings, [](const auto& setting) { return setting.first == "browserTrustOffered"; }))
        options.settings.emplace_back("browserTrustOffered", "true");
    const auto settingsFile = base_ / "settings.conf";
    {
        // The scope flushes and closes the settings file before the agent starts.
        std::ofstream settings(settingsFile);
        settings << "[General]\n";
        for (const auto& [key, value] : options.settings)
            settings << key << "=" << value << "\n";
    }
    for (const char* folder : { "config", "data", "state", "runtime", "tmp" })
        std::filesystem::create_directories(base_ / folder);
    ::chmod((base_ / "runtime").c_str(), 0700);

    Environment env = {
        { "ORVO_SETTINGS_FILE", settingsFile.string() },
        { "XDG_CONFIG_HOME", (base_ / "config").string() },
        { "XDG_DATA_HOME", (base_ / "data").string() },
        { "XDG_STATE_HOME", (base_ / "state").string() },
        { "XDG_RUNTIME_DIR", (base_ / "runtime").string() },
        // What the agent keeps in the temporary folder (Qt's runtime folder when it has none) goes
        // with its home.
        { "TMPDIR", (base_ / "tmp").string() },
        { "ORVO_DEBUG", "stderr" },
        { "QT_QPA_PLATFORM", "offscreen" },
        { "ORVO_PKCS11_MODULE", (base_ / "no-module.so").string() },
    };
    // A caller's entry replaces a default of the same name; names in unset are then removed from
    // defaults and caller entries alike.
    for (const auto& entry : options.env) {
        std::erase_if(env, [&](const auto& existing) { return existing.first == entry.first; });
        env.push_back(entry);
    }
    for (const auto& name : options.unset)
        std::erase_if(env, [&](const auto& existing) { return existing.first == name; });
    program_ = options.program;
    env_ = env;
    unset_ = options.unset;
    // The agent's log lives in home_, the temporary folder, even when base_ is a reused home; its
    // standard error goes into the same file.
    process_ = std::make_unique<BackgroundProcess>(std::vector { options.program },
        BackgroundOptions { .env = env, .logFile = home_ / "agent.log", .unset = unset_ });
}

ProcessResult AgentProcess::runAgain(
    const std::vector<std::string>& arguments, const std::vector<std::string>& unset, const Environment& extra) const
{
    std::vector<std::string> argv { program_ };
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    Environment env = env_;
    std::vector<std::string> without = unset_;
    without.insert(without.end(), unset.begin(), unset.end());
    for (const auto& name : without)
        std::erase_if(env, [&](const auto& existing) { return existing.first == name; });
    // A variable given here is taken out of the unset list as well, so unset {"X"} together with
    // {"X", "1"} runs with X=1.
    for (const auto& entry : extra) {
        std::erase_if(env, [&](const auto& existing) { return existing.first == entry.first; });
        std::erase(without, entry.first);
        env.push_back(entry);
    }
    return runProcess(argv, { .env = env, .unset = without });
}

std::unique_ptr<BackgroundProcess> AgentProcess::startAgain(const std::vector<std::string>& arguments) const
{
    std::vector<std::string> argv { program_ };
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // No log file is given, so this start writes into a temporary folder of its own.
    return std::make_unique<BackgroundProcess>(argv, BackgroundOptions { .env = env_, .unset = unset_ });
}

std::filesystem::path AgentProcess::applicationSupport() const
{
    return base_ / "data" / "OrvoTokenManager";
}

} // namespace orvo::test
