// The real agent as a child process, with a settings file and XDG folders of its own; its log
// (ORVO_DEBUG=stderr) is read back to learn its ports and what it did.
#pragma once

#include "support/Process.h"
#include "support/TempDir.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace orvo::test
{

struct BackgroundOptions {
    Environment env {};
    std::filesystem::path logFile {}; // empty: a file in a temporary folder of the process's own
    std::filesystem::path errorFile {}; // empty: standard error goes to the log as well
    bool input = false; // standard input: a pipe open until closeInput(); otherwise /dev/null
    std::vector<std::string> unset {}; // variables of the test process the child does not get
};

// A child process that runs until it ends or is stopped, with standard output and error in a file.
// The test's event loop, if any, goes on meanwhile: wait with isRunning() in the loop's own waits.
class BackgroundProcess
{
public:
    // Throws std::runtime_error when the program cannot start.
    explicit BackgroundProcess(const std::vector<std::string>& argv, BackgroundOptions options = {});
    BackgroundProcess(const std::vector<std::string>& argv, const Environment& env, std::filesystem::path logFile)
        : BackgroundProcess(argv, BackgroundOptions { .env = env, .logFile = std::move(logFile) })
    {
    }
    // SIGTERM, then SIGKILL when it has not ended after five seconds.
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    // Waits until the output holds the text; false after the time-out or once the process ended.
    bool waitForLog(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    // The decimal number that follows the text in the output, once it is there.
    std::optional<int> waitForNumberAfter(
        std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    // Standard output (with standard error when it has no file of its own) so far.
    std::string log() const;
    // Standard error so far; the log when it has no file of its own.
    std::string errors() const;
    bool isRunning() const;
    pid_t pid() const { return pid_; }
    // The exit code once the process has ended by itself; none while it runs or when a signal ended it.
    std::optional<int> exitCode() const { return isRunning() ? std::nullopt : exitCode_; }
    // Sends the signal and waits for the end: the exit code, or none when it did not end in time
    // or died of a signal.
    std::optional<int> terminate(int signalNumber, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    std::optional<int> waitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Ends the standard input the process was given (BackgroundOptions::input).
    void closeInput();

private:
    std::unique_ptr<TempDir> folder_;
    int input_ = -1;
    std::filesystem::path logFile_;
    std::filesystem::path errorFile_;
    pid_t pid_ = -1;
    mutable bool ended_ = false;
    mutable std::optional<int> exitCode_;
};

class AgentProcess
{
public:
    struct Options {
        std::string program; // the agent's executable
        // Written to the settings file ([General] section of the INI file). The ports not given
        // (httpPort, httpsPort, wsPort, wsAdditionalPort) are free ones from freePort().
        std::vector<std::pair<std::string, std::string>> settings;
        // Added to the environment. ORVO_PKCS11_MODULE defaults to a missing file: no token.
        Environment env;
        // The folder of its settings and XDG folders: an earlier start's, to start again on what
        // it left; empty: a temporary one removed with the object.
        std::filesystem::path home {};
        // Variables it does not get (of the test process's, or of those set above).
        std::vector<std::string> unset {};
    };

    // Starts the agent; throws std::runtime_error when it cannot.
    explicit AgentProcess(Options options);

    bool waitForLog(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const
    {
        return process_->waitForLog(text, timeout);
    }
    std::optional<int> waitForNumberAfter(
        std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const
    {
        return process_->waitForNumberAfter(text, timeout);
    }
    std::string log() const { return process_->log(); }
    bool isRunning() const { return process_->isRunning(); }
    pid_t pid() const { return process_->pid(); }
    std::optional<int> terminate(int signalNumber, std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        return process_->terminate(signalNumber, timeout);
    }
    std::optional<int> waitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const
    {
        return process_->waitForExit(timeout);
    }

    // The program once more on the same folders and settings, with these arguments: run to its
    // end, or started in the background.
    // `unset` and `env` as in Options, for this run alone, over the first start's.
    ProcessResult runAgain(const std::vector<std::string>& arguments, const std::vector<std::string>& unset = {},
        const Environment& env = {}) const;
    std::unique_ptr<BackgroundProcess> startAgain(const std::vector<std::string>& arguments = {}) const;

    const std::filesystem::path& home() const { return base_; }
    // $XDG_DATA_HOME/OrvoTokenManager
    std::filesystem::path applicationSupport() const;

private:
    TempDir home_;
    std::filesystem::path base_;
    std::string program_;
    Environment env_;
    std::vector<std::string> unset_;
    std::unique_ptr<BackgroundProcess> process_;
};

} // namespace orvo::test
