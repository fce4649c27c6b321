// Who owns the other end of a loopback connection: the kernel's tables read as text, and real
// sockets of this process and of another account asked through both sources.
#include "server/common/LoopbackPeerOwner.h"

#include "support/TestTime.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace orvo;

namespace
{

// The uid the forked child switches to, and the owner carried by rows of another account in the
// tables built below.
constexpr uid_t nobody = 65534;

// Zero-filled 16 bytes: an IPv4 address fills the first four and leaves the rest zero, so both
// families compare as one array type; text inet_pton rejects is reported and left all zero.
std::array<std::uint8_t, 16> addressBytes(int family, const char* text)
{
    std::array<std::uint8_t, 16> bytes {};
    EXPECT_EQ(inet_pton(family, text, bytes.data()), 1) << text;
    return bytes;
}

// An address and port as the kernel prints them: each 32-bit word as a number in host order.
std::string procEnd(int family, const char* address, std::uint16_t port)
{
    // One word for IPv4 and four for IPv6, each as eight hex digits, then the port as four; port
    // 8080 ends the text in ":1F90".
    const auto bytes = addressBytes(family, address);
    std::string text;
    for (std::size_t word = 0; word < (family == AF_INET ? 1u : 4u); ++word) {
        std::uint32_t value = 0;
        // Copying the bytes into a native integer prints them in host order, as the kernel's table
        // does, rather than in the address's network order.
        std::memcpy(&value, bytes.data() + word * 4, 4);
        char hex[9];
        std::snprintf(hex, sizeof hex, "%08X", value);
        text += hex;
    }
    char portText[6];
    std::snprintf(portText, sizeof portText, ":%04X", port);
    return text + portText;
}

// A row shaped like a line of the kernel's TCP table: slot, local and remote ends, two-digit hex
// state, zeroed queues and timers, uid right-aligned in five columns, inode, then fixed trailing
// fields.
std::string procRow(int family, const char* local, std::uint16_t localPort, const char* remote,
    std::uint16_t remotePort, int state, uid_t uid, std::uint64_t inode)
{
    char tail[160];
    std::snprintf(tail, sizeof tail,
        " %02X 00000000:00000000 00:00000000 00000000 %5u        0 %llu 1 0000000000000000 20 4 30 10 -1", state,
        unsigned(uid), static_cast<unsigned long long>(inode));
    return "   7: " + procEnd(family, local, localPort) + " " + procEnd(family, remote, remotePort) + tail;
}

// Aggregate order: family, local address and port, then peer address and port, as the accepting
// side sees them.
TCPEndpoints endpoints(int family, const char* local, std::uint16_t localPort, const char* peer, std::uint16_t peerPort)
{
    return { family, addressBytes(family, local), localPort, addressBytes(family, peer), peerPort };
}

// Owns one descriptor and closes it when destroyed; a move leaves -1 behind so only one object
// closes it, and declaring the move constructor leaves copying deleted.
class Descriptor
{
public:
    explicit Descriptor(int fd = -1)
        : fd_(fd)
    {
    }
    ~Descriptor() { reset(); }
    Descriptor(Descriptor&& other) noexcept
        : fd_(std::exchange(other.fd_, -1))
    {
    }
    int get() const { return fd_; }
    void reset()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// A listener on an address of `family` with a free port.
Descriptor listenOn(int family, const char* address, bool v6Only = true)
{
    // The port in the zeroed storage stays 0, so the kernel picks a free one, which targetOf reads
    // back.
    Descriptor listener(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage storage {};
    socklen_t size = 0;
    if (family == AF_INET) {
        auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
        v4.sin_family = AF_INET;
        inet_pton(AF_INET, address, &v4.sin_addr);
        size = sizeof v4;
    } else {
        // IPV6_V6ONLY must be set before bind; with it off, "::" also takes IPv4 connections,
        // which the dual-stack case relies on.
        const int only = v6Only ? 1 : 0;
        ::setsockopt(listener.get(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
        auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
        v6.sin6_family = AF_INET6;
        inet_pton(AF_INET6, address, &v6.sin6_addr);
        size = sizeof v6;
    }
    // Failures are reported but the descriptor is returned anyway, so later steps fail on it
    // rather than this helper stopping the test.
    EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&storage), size), 0) << std::strerror(errno);
    EXPECT_EQ(::listen(listener.get(), 8), 0);
    return listener;
}

sockaddr_storage boundAddress(int fd, socklen_t& size)
{
    sockaddr_storage storage {};
    size = sizeof storage;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &size);
    return storage;
}

struct Target {
    sockaddr_storage address {};
    socklen_t size = 0;
};

// The listener's port on `address`, of `family`.
Target targetOf(int family, const char* address, const Descriptor& listener)
{
    socklen_t size = 0;
    // The port is read from the listener's bound address in network order and copied unchanged
    // into the new address.
    sockaddr_storage target = boundAddress(listener.get(), size);
    const std::uint16_t port = target.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(target).sin_port
                                                           : reinterpret_cast<sockaddr_in6&>(target).sin6_port;
    // The target is rebuilt for the client's family, which may differ from the listener's: an IPv4
    // client reaches a dual-stack IPv6 listener.
    target = {};
    if (family == AF_INET) {
        auto& v4 = reinterpret_cast<sockaddr_in&>(target);
        v4.sin_family = AF_INET;
        v4.sin_port = port;
        inet_pton(AF_INET, address, &v4.sin_addr);
        size = sizeof v4;
    } else {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(target);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = port;
        inet_pton(AF_INET6, address, &v6.sin6_addr);
        size = sizeof v6;
    }
    return { target, size };
}

// Plain system calls only: also what a forked child runs.
int connectedSocket(const Target& target)
{
    // Returns -1 on failure, closing the socket it made; a failed socket call passes its own -1
    // straight through.
    const int client = ::socket(target.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client >= 0 && ::connect(client, reinterpret_cast<const sockaddr*>(&target.address), target.size) != 0) {
        ::close(client);
        return -1;
    }
    return client;
}

// A client socket of `family` connected to the listener's port on `address`.
Descriptor connectTo(int family, const char* address, const Descriptor& listener)
{
    Descriptor client(connectedSocket(targetOf(family, address, listener)));
    EXPECT_GE(client.get(), 0) << std::strerror(errno);
    return client;
}

Descriptor acceptFrom(const Descriptor& listener)
{
    // Waits up to a scaled five seconds; on timeout the empty Descriptor holds -1, which callers
    // assert against.
    pollfd ready { listener.get(), POLLIN, 0 };
    if (::poll(&ready, 1, test::scaledMs(5000)) != 1)
        return Descriptor();
    return Descriptor(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
}

struct Source {
    const char* name;
    std::optional<uid_t> (*ask)(const TCPEndpoints&);
};

// Captureless lambdas convert to Source's plain function pointer; the diagnostics entry keeps only
// the owner and drops whether the query was answered.
const Source sources[] = {
    { "diagnostics", [](const TCPEndpoints& ends) { return peerOwnerByDiagnostics(ends).owner; } },
    { "/proc table", [](const TCPEndpoints& ends) { return peerOwnerFromProc(ends); } },
    { "either", [](const TCPEndpoints& ends) { return peerOwner(ends); } },
};

struct LoopbackCase {
    const char* name;
    int listenFamily;
    const char* listenAddress;
    bool v6Only;
    int clientFamily;
    const char* clientAddress;
    int seenFamily; // the family the accepting side's endpoints end up in
};

// clang-format off
const LoopbackCase loopbackCases[] = {
    { "IPv4",                        AF_INET,  "127.0.0.1", true,  AF_INET,  "127.0.0.1", AF_INET },
    { "IPv6",                        AF_INET6, "::1",       true,  AF_INET6, "::1",       AF_INET6 },
    { "IPv4 to a dual-stack socket", AF_INET6, "::",        false, AF_INET,  "127.0.0.1", AF_INET },
};
// clang-format on

} // namespace

TEST(LoopbackPeerOwner, ReadsRowsOfTheKernelTables)
{
    const std::string v4 = procRow(AF_INET, "127.0.0.1", 8080, "127.0.0.1", 51234, 1, 1000, 4242);
    const std::string v6 = procRow(AF_INET6, "::1", 8181, "::1", 40000, 1, 65534, 99);
    struct Case {
        const char* name;
        std::string line;
        bool read;
    };
    // Malformed rows must be refused: cutting v4 before " 4242" drops the inode, and the
    // digit-count cases show each field needs its full width.
    const Case cases[] = {
        { "IPv4 row", v4, true },
        { "IPv6 row", v6, true },
        { "heading", "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode",
            false },
        { "empty", "", false },
        { "cut before the inode", v4.substr(0, v4.find(" 4242")), false },
        { "address of 7 digits", "   0: 100007F:1F90 0100007F:C822 01 00000000:00000000 00:00000000 00000000 0 0 1 1",
            false },
        { "port of 3 digits", "   0: 0100007F:F90 0100007F:C822 01 00000000:00000000 00:00000000 00000000 0 0 1 1",
            false },
        { "families differ", "   0: 0100007F:1F90 " + procEnd(AF_INET6, "::1", 1) + " 01 0:0 0:0 0 0 0 1 1", false },
        { "not hexadecimal", "   0: 0100007G:1F90 0100007F:C822 01 00000000:00000000 00:00000000 00000000 0 0 1 1",
            false },
        { "uid not a number", "   0: 0100007F:1F90 0100007F:C822 01 00000000:00000000 00:00000000 00000000 x 0 1 1",
            false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parseProcTCPRow(c.line).has_value(), c.read);
    }
    const auto row = parseProcTCPRow(v6);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->family, AF_INET6);
    EXPECT_EQ(row->localAddress, addressBytes(AF_INET6, "::1"));
    EXPECT_EQ(row->localPort, 8181);
    EXPECT_EQ(row->remotePort, 40000);
    EXPECT_EQ(row->state, 1);
    EXPECT_EQ(row->uid, 65534u);
    EXPECT_EQ(row->inode, 99u);
}

TEST(LoopbackPeerOwner, FindsThePeersRowInATable)
{
    // The agent listens on 8080 and accepted 127.0.0.1:51234; its own accepted socket, its
    // listener and unrelated connections sit in the same table.
    const TCPEndpoints asked = endpoints(AF_INET, "127.0.0.1", 8080, "127.0.0.1", 51234);
    const std::string heading
        = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
    const std::string listener = procRow(AF_INET, "127.0.0.1", 8080, "0.0.0.0", 0, 0x0A, 0, 10) + "\n";
    // Our accepted socket has exactly the asked ends as its local and remote, so the lookup must
    // match them swapped to skip it.
    const std::string ours = procRow(AF_INET, "127.0.0.1", 8080, "127.0.0.1", 51234, 1, 0, 11) + "\n";
    // The peer's row is seen from its own side: local port 51234 and remote 8080, the reverse of
    // the asked ends.
    const auto peer = [](int state, uid_t uid, std::uint64_t inode) {
        return procRow(AF_INET, "127.0.0.1", 51234, "127.0.0.1", 8080, state, uid, inode) + "\n";
    };
    struct Case {
        const char* name;
        std::string table;
        std::optional<uid_t> owner;
    };
    // States 4 and 6 with uid 0 and inode 0 yield no owner, while a half-closed state 5 and a last
    // row without a newline still do.
    const Case cases[] = {
        { "the peer's row among others", heading + listener + ours + peer(1, nobody, 12), nobody },
        { "a half-closed peer (FIN_WAIT2) is still its program's", heading + ours + peer(5, 1000, 12), 1000u },
        { "our own accepted socket is not the peer", heading + listener + ours, std::nullopt },
        { "another peer port", heading + procRow(AF_INET, "127.0.0.1", 51235, "127.0.0.1", 8080, 1, 7, 12),
            std::nullopt },
        { "another address", heading + procRow(AF_INET, "127.0.0.2", 51234, "127.0.0.1", 8080, 1, 7, 12),
            std::nullopt },
        // The kernel shows uid 0 for these: no program holds them, and root is no answer.
        { "an orphan (its program closed it)", heading + peer(4, 0, 0), std::nullopt },
        { "TIME_WAIT", heading + peer(6, 0, 0), std::nullopt },
        { "a last line without its newline", heading + ours + peer(1, 1000, 12).substr(0, peer(1, 1000, 12).size() - 1),
            1000u },
        { "empty", "", std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(peerOwnerInProcTable(c.table, asked), c.owner);
    }

    // IPv6: every word of the address must match.
    const TCPEndpoints v6 = endpoints(AF_INET6, "::1", 8181, "::1", 40000);
    EXPECT_EQ(peerOwnerInProcTable(procRow(AF_INET6, "::1", 40000, "::1", 8181, 1, 1000, 5), v6), 1000u);
    EXPECT_EQ(peerOwnerInProcTable(procRow(AF_INET6, "::2", 40000, "::1", 8181, 1, 1000, 5), v6), std::nullopt);
    EXPECT_EQ(peerOwnerInProcTable(procRow(AF_INET6, "1::1", 40000, "::1", 8181, 1, 1000, 5), v6), std::nullopt);
}

TEST(LoopbackPeerOwner, OwnProgramsOverRealSockets)
{
    for (const auto& c : loopbackCases) {
        SCOPED_TRACE(c.name);
        const Descriptor listener = listenOn(c.listenFamily, c.listenAddress, c.v6Only);
        const Descriptor client = connectTo(c.clientFamily, c.clientAddress, listener);
        const Descriptor accepted = acceptFrom(listener);
        ASSERT_GE(accepted.get(), 0);
        // A dual-stack listener reports the IPv4 client as AF_INET with the plain IPv4 address,
        // which seenFamily expects.
        const auto ends = endpointsOf(accepted.get());
        ASSERT_TRUE(ends);
        EXPECT_EQ(ends->family, c.seenFamily);
        EXPECT_EQ(ends->peerAddress, addressBytes(c.seenFamily, c.clientAddress));
        // The diagnostics query must really answer here, so its own result, not the /proc
        // fallback, is what passes the checks below.
        EXPECT_TRUE(peerOwnerByDiagnostics(*ends).answered);
        for (const auto& source : sources) {
            SCOPED_TRACE(source.name);
            // Both ends live in this process, so every source names the effective uid.
            EXPECT_EQ(source.ask(*ends), ::geteuid());
        }
        EXPECT_EQ(peerOwner(accepted.get()), ::geteuid());
    }
}

TEST(LoopbackPeerOwner, NoOwnerOnceThePeerHasGone)
{
    for (const bool reset : { false, true }) {
        SCOPED_TRACE(reset ? "reset" : "closed by its program (orphaned while it ends)");
        const Descriptor listener = listenOn(AF_INET, "127.0.0.1");
        Descriptor client = connectTo(AF_INET, "127.0.0.1", listener);
        const Descriptor accepted = acceptFrom(listener);
        ASSERT_GE(accepted.get(), 0);
        const auto ends = endpointsOf(accepted.get());
        ASSERT_TRUE(ends);
        if (reset) {
            // Linger on with zero time makes close send a reset; the other round is an ordinary
            // close that leaves the peer orphaned while it ends.
            const linger abortive { 1, 0 };
            ::setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
        }
        // The client is closed before the sources are asked, while the accepted side and its
        // recorded ends stay as they were.
        client.reset();
        for (const auto& source : sources) {
            SCOPED_TRACE(source.name);
            EXPECT_EQ(source.ask(*ends), std::nullopt);
        }
    }
    // A descriptor that is no connected TCP socket has no ends to ask about.
    const Descriptor listener = listenOn(AF_INET, "127.0.0.1");
    // A listening socket has no peer, so no ends are found; a descriptor of -1 gives no owner at
    // all.
    EXPECT_EQ(endpointsOf(listener.get()), std::nullopt);
    EXPECT_EQ(peerOwner(-1), std::nullopt);
}

TEST(LoopbackPeerOwner, AnotherAccountsProgram)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as another account (uid " << nobody << ")";
    for (const auto& c : loopbackCases) {
        SCOPED_TRACE(c.name);
        const Descriptor listener = listenOn(c.listenFamily, c.listenAddress, c.v6Only);
        const Target target = targetOf(c.clientFamily, c.clientAddress, listener);
        int done[2];
        // The pipe holds the child: it blocks reading until the parent closes the write end, then
        // the read sees end of file and the child exits 0.
        ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Only system calls from here on: the parent has threads.
            ::close(done[1]);
            // The child closed its copy of the write end first, or that copy would keep its read
            // from ever ending; groups, then gid, then uid are dropped, since dropping the uid
            // first would remove the right to change the rest.
            if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0
                || ::setresuid(nobody, nobody, nobody) != 0)
                ::_exit(2);
            // Exit codes tell failures apart: 2 for dropping privileges, 4 for connecting, 3 for
            // the read.
            if (connectedSocket(target) < 0)
                ::_exit(4);
            char byte;
            // Holds the connection open until the parent has asked.
            const ssize_t got = ::read(done[0], &byte, 1);
            ::_exit(got >= 0 ? 0 : 3);
        }
        ::close(done[0]);
        const Descriptor accepted = acceptFrom(listener);
        // If accept or endpointsOf fails, owners stays empty, yet the child is still released and
        // reaped before the assertions can end the test.
        const auto ends = accepted.get() >= 0 ? endpointsOf(accepted.get()) : std::nullopt;
        std::vector<std::optional<uid_t>> owners;
        if (ends) {
            for (const auto& source : sources)
                owners.push_back(source.ask(*ends));
        }
        ::close(done[1]);
        // The write end was just closed, releasing the child; waitpid reaps it before its status
        // is checked.
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        ASSERT_TRUE(ends);
        // owners and sources share indices because the answers were pushed in source order.
        for (std::size_t i = 0; i < owners.size(); ++i)
            EXPECT_EQ(owners[i], nobody) << sources[i].name;
    }
}
