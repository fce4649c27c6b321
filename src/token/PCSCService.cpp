/*
 * Decides whether pcscd can be reached by looking for a socket at its client path. When it cannot,
 * the daemon program being executable tells stopped from missing, and that picks the login-screen
 * text.
 */
#include "token/PCSCService.h"

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace orvo::PCSCService
{

std::filesystem::path socketPath()
{
    const char* named = std::getenv("PCSCLITE_CSOCK_NAME");
    // An empty variable counts as unset, so the default path is used.
    return named && *named ? std::filesystem::path(named) : std::filesystem::path("/run/pcscd/pcscd.comm");
}

bool reachable()
{
    struct stat info {
    };
    return ::stat(socketPath().c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

State state(const std::filesystem::path& daemon)
{
    if (reachable())
        return State::running;
    return ::access(daemon.c_str(), X_OK) == 0 ? State::stopped : State::missing;
}

const char* unreachableText(State state)
{
    switch (state) {
    case State::running:
        break;
    case State::stopped:
        return stoppedText;
    case State::missing:
        return missingText;
    }
    return nullptr;
}

const char* goneText(const std::filesystem::path& daemon)
{
    const State now = state(daemon);
    // A socket still present gives running, which is answered as stopped: only an absent program
    // says missing.
    return now == State::missing ? missingText : stoppedText;
}

bool isServiceText(std::string_view text)
{
    return text == missingText || text == stoppedText;
}

} // namespace orvo::PCSCService
