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
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace orvo::test
{

namespace
{

std::vector<std::string> environmentWith(const Environment& extra)
{
    std::vector<std::string> entries;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& [key, value] : extra)
            replaced = replaced || key == name;
        if (!replaced)
            entries.push_back(entry);
    }
    for (const auto& [key, value] : extra)
        entries.push_back(key + "=" + value);
    return entries;
}

} // namespace

BackgroundProcess::BackgroundProcess(
    const std::vector<std::string>& argv, const Environment& env, std::filesystem::path logFile)
    : logFile_(std::move(logFile))
{
    timeScale(); // the child reads the same factor
    std::vector<std::string> envStrings = environmentWith(env);
    std::vector<char*> envp;
    for (auto& entry : envStrings)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& arg : args)
        argp.push_back(arg.data());
    argp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    const int failed = posix_spawn(&pid_, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0)
        throw std::runtime_error("cannot start " + args.front() + ": " + std::strerror(failed));
}

BackgroundProcess::~BackgroundProcess()
{
    if (!isRunning())
        return;
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(5));
    while (isRunning() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (isRunning()) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

bool BackgroundProcess::isRunning() const
{
    if (ended_)
        return false;
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_ || (done < 0 && errno == ECHILD)) {
        ended_ = true;
        if (done == pid_ && WIFEXITED(status))
            exitCode_ = WEXITSTATUS(status);
    }
    return !ended_;
}

std::optional<int> BackgroundProcess::terminate(int signalNumber, std::chrono::milliseconds timeout)
{
    if (isRunning())
        ::kill(pid_, signalNumber);
    return waitForExit(timeout);
}

std::optional<int> BackgroundProcess::waitForExit(std::chrono::milliseconds timeout) const
{
    const auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
    while (isRunning() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return ended_ ? exitCode_ : std::nullopt;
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
    auto at = all.find(text) + text.size();
    std::string digits;
    while (at < all.size() && std::isdigit(static_cast<unsigned char>(all[at])))
        digits += all[at++];
    if (digits.empty())
        return std::nullopt;
    return std::stoi(digits);
}

AgentProcess::AgentProcess(Options options)
    : home_("orvo-agent")
{
    // Ports not given are claimed here: the defaults belong to an agent in use, and every test
    // would share them.
    for (const char* key : { "httpPort", "httpsPort", "wsPort", "wsAdditionalPort" }) {
        if (std::ranges::none_of(options.settings, [&](const auto& setting) { return setting.first == key; }))
            options.settings.emplace_back(key, std::to_string(freePort()));
    }
    const auto settingsFile = home_ / "settings.conf";
    {
        std::ofstream settings(settingsFile);
        settings << "[General]\n";
        for (const auto& [key, value] : options.settings)
            settings << key << "=" << value << "\n";
    }
    for (const char* folder : { "config", "data", "state", "runtime" })
        std::filesystem::create_directories(home_ / folder);
    ::chmod((home_ / "runtime").c_str(), 0700);

    Environment env = {
        { "ORVO_SETTINGS_FILE", settingsFile.string() },
        { "XDG_CONFIG_HOME", (home_ / "config").string() },
        { "XDG_DATA_HOME", (home_ / "data").string() },
        { "XDG_STATE_HOME", (home_ / "state").string() },
        { "XDG_RUNTIME_DIR", (home_ / "runtime").string() },
        { "ORVO_DEBUG", "stderr" },
        { "QT_QPA_PLATFORM", "offscreen" },
        { "ORVO_PKCS11_MODULE", (home_ / "no-module.so").string() },
    };
    for (const auto& entry : options.env) {
        std::erase_if(env, [&](const auto& existing) { return existing.first == entry.first; });
        env.push_back(entry);
    }
    process_ = std::make_unique<BackgroundProcess>(std::vector { options.program }, env, home_ / "agent.log");
}

std::filesystem::path AgentProcess::applicationSupport() const
{
    return home_ / "data" / "OrvoTokenManager";
}

} // namespace orvo::test
