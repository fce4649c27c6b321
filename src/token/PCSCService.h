// The PC/SC service (pcscd) that smart-card drivers reach USB tokens through. Without it OpenSC and
// the vendors' modules fail to start or list nothing: that is "no token", said with a hint.
#pragma once

#include <filesystem>

namespace orvo::PCSCService
{

// The socket pcsclite connects to: $PCSCLITE_CSOCK_NAME, else /run/pcscd/pcscd.comm.
std::filesystem::path socketPath();
// Whether a socket is there (pcscd running, or its systemd socket waiting for a client).
bool reachable();

// What the login screen says when the service is missing.
inline constexpr const char* missingText
    = "No token is connected. The smart-card service (pcscd) is not running: install the pcscd package.";

} // namespace orvo::PCSCService
