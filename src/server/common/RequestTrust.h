// Who is asking: request trust from the peer address and the Origin header, and the Host check
// that keeps pages on rebound DNS names away from the loopback servers.
#pragma once

#include "token/SigningPIN.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvo
{

// 127.0.0.0/8, ::1 and IPv4-mapped loopback addresses, in their text forms ("[::1]" too).
bool isLoopbackAddress(std::string_view address);

// Whose program holds the other end of a connection, as its listener learned (connections of
// other accounts are closed there and never reach a request).
enum class PeerOwner {
    thisUser, // a program of the user the agent runs for
    unknown, // the kernel did not say: a remote peer, or one that left
};

// A request is trusted when it comes from a loopback address, from a program of this user, and
// has no Origin header (a local program) or an origin listed in trustedOrigins (compared without
// regard to case). An empty Origin names no site: it is the opaque origin "null". The requester
// names the page's origin, or the peer when there is no header, for the PIN dialog.
SigningRequester requesterForRequest(std::string_view peerAddress, PeerOwner owner,
    const std::optional<std::string>& origin, const std::vector<std::string>& trustedOrigins);
// Same, with the origins of the `trustedOrigins` setting.
SigningRequester requesterForRequest(
    std::string_view peerAddress, PeerOwner owner, const std::optional<std::string>& origin);

// A page on a name that resolves to 127.0.0.1 reaches the servers with its own name in Host.
// Allowed: "localhost", "127.0.0.1" and "[::1]", each with or without ":<port>"; anything when
// allowRemote is on. The caller decides what a request without a Host header means.
bool isAllowedHostHeader(std::string_view host, bool allowRemote);

} // namespace orvo
