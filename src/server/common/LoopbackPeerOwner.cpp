/*
 * Finds which user account owns the program at the other end of an accepted loopback TCP
 * connection. endpointsOf reads both ends of the descriptor and folds IPv4-mapped IPv6 addresses
 * back to IPv4. peerOwner then asks the kernel's socket diagnostics over netlink for the peer's
 * own socket, looked up with source and destination swapped. Only when that query yields no answer
 * does it read /proc/net/tcp or tcp6 and search it for the matching row. Any failure, and a
 * matching socket in TIME_WAIT, LISTEN or NEW_SYN_RECV state or with inode 0, gives no owner.
 */
#include "server/common/LoopbackPeerOwner.h"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace orvo
{

namespace
{

// Kernel TCP states (include/net/tcp_states.h) whose row has no process behind it, or is no
// connection: a listener, a connection in TIME_WAIT, a request not yet accepted.
constexpr int tcpTimeWait = 6;
constexpr int tcpListen = 10;
constexpr int tcpNewSynRecv = 12;

// Larger than any table of a desktop; past it the owner is unknown, not guessed.
constexpr std::size_t procTableCap = 8 * 1024 * 1024;

bool rowHasOwner(int state, std::uint64_t inode)
{
    // An orphaned socket (its program closed it) has no inode and is shown as uid 0.
    return state != tcpTimeWait && state != tcpListen && state != tcpNewSynRecv && inode != 0;
}

// Four bytes for AF_INET and sixteen for anything else, so copies and comparisons touch only the
// meaningful part of the 16-byte arrays.
std::size_t addressSize(int family)
{
    return family == AF_INET ? 4 : 16;
}

// Copies the address and the port, converted from network order, into the caller's fields; any
// family other than IPv4 or IPv6 returns false, and endpointsOf then gives nothing.
bool readEnd(const sockaddr_storage& storage, std::array<std::uint8_t, 16>& address, std::uint16_t& port, int& family)
{
    const auto take = [&](int endFamily, const void* endAddress, in_port_t endPort) {
        std::memcpy(address.data(), endAddress, addressSize(endFamily));
        port = ntohs(endPort);
        family = endFamily;
        return true;
    };
    if (storage.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(storage);
        return take(AF_INET, &v4.sin_addr, v4.sin_port);
    }
    if (storage.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(storage);
        return take(AF_INET6, &v6.sin6_addr, v6.sin6_port);
    }
    return false;
}

// Compares the first 12 bytes with ten zeros followed by 0xff 0xff, the prefix of an
// ::ffff:a.b.c.d address.
bool isV4Mapped(const std::array<std::uint8_t, 16>& address)
{
    static constexpr std::uint8_t prefix[12] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff };
    return std::memcmp(address.data(), prefix, sizeof prefix) == 0;
}

// Moves the last four bytes to the front and zeroes the rest, so a four-byte comparison as AF_INET
// sees the plain IPv4 address.
void foldToV4(std::array<std::uint8_t, 16>& address)
{
    std::array<std::uint8_t, 16> folded {};
    std::memcpy(folded.data(), address.data() + 12, 4);
    address = folded;
}

// The whole text must be consumed, so "1F9x" fails rather than reading as 0x1F9; empty text is
// rejected before from_chars.
template <typename Number> bool parseNumber(std::string_view text, Number& value, int base)
{
    if (text.empty())
        return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return error == std::errc {} && end == text.data() + text.size();
}

// "0100007F:1F90": the kernel prints each 32-bit word of the address as a number in host order.
bool parseEnd(std::string_view text, int& family, std::array<std::uint8_t, 16>& address, std::uint16_t& port)
{
    const auto colon = text.find(':');
    if (colon == std::string_view::npos)
        return false;
    const std::string_view hex = text.substr(0, colon);
    if (hex.size() != 8 && hex.size() != 32)
        return false;
    family = hex.size() == 8 ? AF_INET : AF_INET6;
    address = {};
    // Each eight hex digits become one 32-bit number copied in host byte order, undoing the
    // kernel's printing: on a little-endian host "0100007F" is 0x0100007F, stored as bytes 7F 00
    // 00 01, that is 127.0.0.1. An IPv6 address takes four such words.
    for (std::size_t word = 0; word * 8 < hex.size(); ++word) {
        std::uint32_t value = 0;
        if (!parseNumber(hex.substr(word * 8, 8), value, 16))
            return false;
        std::memcpy(address.data() + word * 4, &value, 4);
    }
    const std::string_view portText = text.substr(colon + 1);
    // The port is exactly four hex digits, e.g. "1F90" is 8080.
    return portText.size() == 4 && parseNumber(portText, port, 16);
}

// Splits on runs of spaces and tabs and stops after `wanted` fields, so the rest of a long line is
// not scanned; fewer fields come back when the line is shorter.
std::vector<std::string_view> fields(std::string_view line, std::size_t wanted)
{
    std::vector<std::string_view> found;
    std::size_t at = 0;
    while (found.size() < wanted) {
        at = line.find_first_not_of(" \t", at);
        if (at == std::string_view::npos)
            break;
        const auto end = std::min(line.find_first_of(" \t", at), line.size());
        found.push_back(line.substr(at, end - at));
        at = end;
    }
    return found;
}

bool sameAddress(int family, const std::array<std::uint8_t, 16>& a, const std::array<std::uint8_t, 16>& b)
{
    return std::memcmp(a.data(), b.data(), addressSize(family)) == 0;
}

// Closes the descriptor when it goes out of scope, so every early return in the readers below
// releases it; copying is deleted so that only one object can close it.
class FileDescriptor
{
public:
    explicit FileDescriptor(int fd)
        : fd_(fd)
    {
    }
    ~FileDescriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

} // namespace

std::optional<TCPEndpoints> endpointsOf(int descriptor)
{
    sockaddr_storage local {}, peer {};
    socklen_t localSize = sizeof local, peerSize = sizeof peer;
    // Both ends are needed to identify the connection; if either call fails there is no owner to
    // look for.
    if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&local), &localSize) != 0
        || ::getpeername(descriptor, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0)
        return std::nullopt;
    TCPEndpoints endpoints;
    int peerFamily = 0;
    // Both ends must be of the same family, since the lookups below match one family's addresses.
    if (!readEnd(local, endpoints.localAddress, endpoints.localPort, endpoints.family)
        || !readEnd(peer, endpoints.peerAddress, endpoints.peerPort, peerFamily) || peerFamily != endpoints.family)
        return std::nullopt;
    // A dual-stack listener sees an IPv4 client as ::ffff:a.b.c.d; the client's socket is IPv4.
    if (endpoints.family == AF_INET6 && isV4Mapped(endpoints.localAddress) && isV4Mapped(endpoints.peerAddress)) {
        foldToV4(endpoints.localAddress);
        foldToV4(endpoints.peerAddress);
        endpoints.family = AF_INET;
    }
    return endpoints;
}

std::optional<ProcTCPRow> parseProcTCPRow(std::string_view line)
{
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...
    const auto parts = fields(line, 10);
    // The first field ("0:", "1:", ...) must end with a colon, which rejects the table's header
    // line.
    if (parts.size() < 10 || !parts[0].ends_with(':'))
        return std::nullopt;
    ProcTCPRow row;
    int remoteFamily = 0;
    if (!parseEnd(parts[1], row.family, row.localAddress, row.localPort)
        || !parseEnd(parts[2], remoteFamily, row.remoteAddress, row.remotePort) || remoteFamily != row.family)
        return std::nullopt;
    // The state is two hex digits, while uid and inode are decimal.
    if (parts[3].size() != 2 || !parseNumber(parts[3], row.state, 16) || !parseNumber(parts[7], row.uid, 10)
        || !parseNumber(parts[9], row.inode, 10))
        return std::nullopt;
    return row;
}

// Walks the table line by line; the first row matching the connection decides, giving its uid, or
// nothing when the row has no owner.
std::optional<uid_t> peerOwnerInProcTable(std::string_view table, const TCPEndpoints& endpoints)
{
    std::size_t start = 0;
    while (start < table.size()) {
        const auto end = std::min(table.find('\n', start), table.size());
        const auto row = parseProcTCPRow(table.substr(start, end - start));
        // One past the last line's end ends the loop, whether or not the table ends in a newline.
        start = end + 1;
        // The peer's socket: its local end is the peer, its remote end is us.
        if (!row || row->family != endpoints.family || row->localPort != endpoints.peerPort
            || row->remotePort != endpoints.localPort
            || !sameAddress(row->family, row->localAddress, endpoints.peerAddress)
            || !sameAddress(row->family, row->remoteAddress, endpoints.localAddress))
            continue;
        if (!rowHasOwner(row->state, row->inode))
            return std::nullopt;
        return row->uid;
    }
    return std::nullopt;
}

DiagnosticsAnswer peerOwnerByDiagnostics(const TCPEndpoints& endpoints)
{
    // Non-blocking, so recv never waits; the wait is bounded by the poll below.
    const FileDescriptor link(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG));
    if (link.get() < 0)
        return {};
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message {};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = std::uint8_t(endpoints.family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    // All state bits are set so that the socket is found in any state, and rowHasOwner judges its
    // state here.
    message.request.idiag_states = ~0u;
    // Asked as the peer's socket: its source is the peer, its destination is us.
    auto& id = message.request.id;
    id.idiag_sport = htons(endpoints.peerPort);
    id.idiag_dport = htons(endpoints.localPort);
    std::memcpy(id.idiag_src, endpoints.peerAddress.data(), addressSize(endpoints.family));
    std::memcpy(id.idiag_dst, endpoints.localAddress.data(), addressSize(endpoints.family));
    // No cookie: the socket is matched by addresses and ports alone.
    id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel {};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(link.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel)
        != ssize_t(sizeof message))
        return {};
    // The kernel answers while sending; the wait only bounds a kernel that does not.
    pollfd ready { link.get(), POLLIN, 0 };
    // On a timeout or a poll error, the empty answer is returned, as with the failures above.
    if (::poll(&ready, 1, 100) != 1)
        return {};
    alignas(nlmsghdr) char answer[8192];
    const ssize_t received = ::recv(link.get(), answer, sizeof answer, 0);
    if (received <= 0)
        return {};
    // Only the first message is looked at; every branch of the loop returns.
    int remaining = int(received);
    for (auto* header = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(header, remaining);
         header = NLMSG_NEXT(header, remaining)) {
        if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            // NLMSG_ERROR: ENOENT is an answer (no such socket); anything else is a refusal.
            const auto* failure = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
            const bool noSuchSocket = header->nlmsg_type == NLMSG_ERROR
                && header->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && failure->error == -ENOENT;
            return { noSuchSocket, std::nullopt };
        }
        const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
        // The kernel falls back to a listener when the connection is gone; only the exact one counts.
        const bool exact = found->idiag_family == endpoints.family && found->id.idiag_sport == id.idiag_sport
            && found->id.idiag_dport == id.idiag_dport
            && std::memcmp(found->id.idiag_src, id.idiag_src, addressSize(endpoints.family)) == 0
            && std::memcmp(found->id.idiag_dst, id.idiag_dst, addressSize(endpoints.family)) == 0;
        // A fallback listener or an ownerless socket is still an answer from the kernel: no owner,
        // and the /proc table is not consulted.
        if (!exact || !rowHasOwner(found->idiag_state, found->idiag_inode))
            return { true, std::nullopt };
        return { true, uid_t(found->idiag_uid) };
    }
    return {};
}

std::optional<uid_t> peerOwnerFromProc(const TCPEndpoints& endpoints)
{
    // The table is chosen by the connection's family, after any folding to IPv4.
    const char* path = endpoints.family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6";
    const FileDescriptor file(::open(path, O_RDONLY | O_CLOEXEC));
    if (file.get() < 0)
        return std::nullopt;
    std::string table;
    char chunk[16384];
    // Reads until end of file, retrying on EINTR; another read error parses what was read so far.
    // A table reaching the cap gives no owner.
    while (table.size() < procTableCap) {
        const ssize_t count = ::read(file.get(), chunk, sizeof chunk);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return peerOwnerInProcTable(table, endpoints);
        table.append(chunk, std::size_t(count));
    }
    return std::nullopt;
}

std::optional<uid_t> peerOwner(const TCPEndpoints& endpoints)
{
    const DiagnosticsAnswer asked = peerOwnerByDiagnostics(endpoints);
    // An answered query decides even when it found no owner; the /proc table is read only when the
    // kernel gave no answer.
    return asked.answered ? asked.owner : peerOwnerFromProc(endpoints);
}

std::optional<uid_t> peerOwner(int descriptor)
{
    const auto endpoints = endpointsOf(descriptor);
    return endpoints ? peerOwner(*endpoints) : std::nullopt;
}

} // namespace orvo
