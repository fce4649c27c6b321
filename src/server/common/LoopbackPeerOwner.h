// Which account owns the other end of an accepted TCP connection. The servers serve programs of
// the user they run for; a program of another account on the same machine reaches 127.0.0.1 too,
// and only the kernel can tell them apart. Plain C++ over Linux interfaces, no Qt.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <sys/types.h>

namespace orvo
{

// Both ends of one TCP connection as the accepting side sees them. IPv4 peers of a dual-stack
// socket (::ffff:a.b.c.d) are kept as IPv4, the family the peer's own socket has.
struct TCPEndpoints {
    int family = 0; // AF_INET or AF_INET6
    std::array<std::uint8_t, 16> localAddress {}; // network order; IPv4 in the first four bytes
    std::uint16_t localPort = 0;
    std::array<std::uint8_t, 16> peerAddress {};
    std::uint16_t peerPort = 0;

    bool operator==(const TCPEndpoints&) const = default;
};

// One row of /proc/net/tcp or /proc/net/tcp6, the fields the lookup needs.
struct ProcTCPRow {
    int family = 0;
    std::array<std::uint8_t, 16> localAddress {};
    std::uint16_t localPort = 0;
    std::array<std::uint8_t, 16> remoteAddress {};
    std::uint16_t remotePort = 0;
    int state = 0;
    uid_t uid = 0;
    std::uint64_t inode = 0;
};

// The ends of a connected socket; nothing for a socket that is not TCP over IPv4/IPv6 or whose
// peer is gone.
std::optional<TCPEndpoints> endpointsOf(int descriptor);

// A data row of the kernel's table (addresses as it prints them: 32-bit words in host order);
// nothing for the heading or a line that does not read whole.
std::optional<ProcTCPRow> parseProcTCPRow(std::string_view line);

// The owner of the peer's socket in the text of a /proc/net/tcp* table: the row whose local end
// is the peer and whose remote end is us. A row without a socket behind it (an orphan, a
// connection in TIME_WAIT: the kernel shows uid 0 for these) names no owner.
std::optional<uid_t> peerOwnerInProcTable(std::string_view table, const TCPEndpoints& endpoints);

// What inet socket diagnostics (NETLINK_SOCK_DIAG) said of the exact 4-tuple: `answered` when
// the kernel replied (with the socket, or that there is none), so there is nothing to ask again.
struct DiagnosticsAnswer {
    bool answered = false;
    std::optional<uid_t> owner;
};
DiagnosticsAnswer peerOwnerByDiagnostics(const TCPEndpoints& endpoints);
// The owner from /proc/net/tcp or tcp6 (read up to a bound).
std::optional<uid_t> peerOwnerFromProc(const TCPEndpoints& endpoints);

// Diagnostics first, the /proc table when they do not answer. Nothing when no owner is known:
// the peer has gone, it is on another machine, or neither source can be read.
std::optional<uid_t> peerOwner(const TCPEndpoints& endpoints);
std::optional<uid_t> peerOwner(int descriptor);

} // namespace orvo
