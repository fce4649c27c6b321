// The PC/SC service (pcscd) that smart-card drivers reach USB tokens through. Without it OpenSC and
// the vendors' modules fail to start or list nothing: no token can be reached, and the user is told
// what to do, which depends on whether the service is installed.
#pragma once

#include <filesystem>
#include <string_view>

namespace orvo::PCSCService
{

// The socket pcsclite connects to: $PCSCLITE_CSOCK_NAME, else /run/pcscd/pcscd.comm.
std::filesystem::path socketPath();
// Whether a socket is there (pcscd running, or its systemd socket waiting for a client).
bool reachable();

enum class State {
    running, // its socket is there: a token that is not listed is not connected
    stopped, // installed, but neither running nor waiting on its systemd socket
    missing, // not installed
};
// Where Debian's pcscd package puts the service.
inline constexpr const char* daemonPath = "/usr/sbin/pcscd";
State state(const std::filesystem::path& daemon = daemonPath);

// What the login screen says when the service is not installed, and when it does not run. On a
// desktop pcscd starts through its systemd socket when a program first connects.
inline constexpr const char* missingText = "No token can be reached: the smart-card service (pcscd) is not "
                                           "installed. Install the pcscd package: sudo apt install pcscd";
inline constexpr const char* stoppedText
    = "No token can be reached: the smart-card service (pcscd) is installed but not running. Start it: "
      "sudo systemctl enable --now pcscd.socket";
// The text for a service that cannot be reached, by its state; null while it runs.
const char* unreachableText(State state);
// The text for a service known to have gone away: its socket may still be there for a moment, or
// stay behind a pcscd that crashed, and it is installed unless the program is missing.
const char* goneText(const std::filesystem::path& daemon = daemonPath);
// Whether a text is one of the above.
bool isServiceText(std::string_view text);

} // namespace orvo::PCSCService
