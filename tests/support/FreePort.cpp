#include "FreePort.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <random>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace orvo::test
{
namespace
{

// The kernel's ephemeral range, which outgoing connections draw from.
std::pair<int, int> ephemeralRange()
{
    // When the file can't be opened, the extractions do nothing and the defaults stand.
    std::ifstream file("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 32768, high = 60999;
    file >> low >> high;
    return { low, high };
}

// Ports below the ephemeral range (above the well-known ones), else above it.
std::vector<std::uint16_t> candidates()
{
    const auto [low, high] = ephemeralRange();
    std::vector<std::uint16_t> ports;
    // With the default range 32768–60999 this gives 20000–32767 and 61000–65535, which is 17304
    // ports.
    for (int port = 20000; port < low; ++port)
        ports.push_back(static_cast<std::uint16_t>(port));
    for (int port = high + 1; port <= 65535; ++port)
        ports.push_back(static_cast<std::uint16_t>(port));
    return ports;
}

// The name stays bound until the process ends, however it ends.
bool claim(std::uint16_t port)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const std::string name = "orvo-test-port-" + std::to_string(port);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // The leading zero byte in sun_path makes the name abstract: no file is made, and the length
    // passed, without a trailing NUL, bounds the name.
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        ::close(fd);
        return false;
    }
    // The descriptor stays open on success, which keeps the name bound; a later bind of the same
    // name fails, so the port counts as taken.
    return true;
}

} // namespace

std::uint16_t freePort()
{
    static std::mutex mutex;
    static std::mt19937 random { std::random_device {}() };
    const std::lock_guard lock(mutex);
    static const std::vector<std::uint16_t> ports = candidates();
    if (ports.empty())
        throw std::runtime_error("no loopback port outside the ephemeral range");
    // The walk wraps round from the random start, so each candidate is tried at most once.
    const std::size_t start = std::uniform_int_distribution<std::size_t>(0, ports.size() - 1)(random);
    for (std::size_t i = 0; i < ports.size(); ++i) {
        const std::uint16_t port = ports[(start + i) % ports.size()];
        // Both holders close at the end of each round, so the probe lets the port go before it is
        // returned; only the abstract claim holds it.
        const PortHolder v4(AF_INET, port);
        const PortHolder v6(AF_INET6, port);
        // Without IPv6 on loopback the servers do without it too.
        const bool v6Free = v6.ok() || v6.error() == EADDRNOTAVAIL || v6.error() == EAFNOSUPPORT;
        // The claim comes last, so a port that another process has claimed is skipped even when
        // nothing listens on it.
        if (v4.ok() && v6Free && claim(port))
            return port;
    }
    throw std::runtime_error("no free loopback port");
}

std::uint16_t freePortPair()
{
    static std::mutex mutex;
    static std::mt19937 random { std::random_device {}() };
    const std::lock_guard lock(mutex);
    static const std::vector<std::uint16_t> ports = candidates();
    if (ports.size() < 2)
        throw std::runtime_error("no loopback port outside the ephemeral range");
    const auto free = [](std::uint16_t port) {
        const PortHolder v4(AF_INET, port);
        const PortHolder v6(AF_INET6, port);
        return v4.ok() && (v6.ok() || v6.error() == EADDRNOTAVAIL || v6.error() == EAFNOSUPPORT);
    };
    // The start excludes the last index, because each candidate is paired with the entry after it.
    const std::size_t start = std::uniform_int_distribution<std::size_t>(0, ports.size() - 2)(random);
    for (std::size_t i = 0; i + 1 < ports.size(); ++i) {
        const std::size_t at = (start + i) % (ports.size() - 1);
        const std::uint16_t port = ports[at];
        // Neighbours in the list can be far apart where the ephemeral range cuts it (32767, then
        // 61000), so a pair needs the next entry to be the next number.
        if (ports[at + 1] != port + 1 || !free(port) || !free(port + 1))
            continue;
        // Both claimed, or neither is handed out as a pair (a lone claim stays, as freePort's do).
        if (claim(port) && claim(static_cast<std::uint16_t>(port + 1)))
            return port;
    }
    throw std::runtime_error("no two free loopback ports in a row");
}

PortHolder::PortHolder(int family, std::uint16_t port)
{
    // After a failed step, errno is kept and port_ stays 0; a descriptor already opened is closed
    // only by the destructor.
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        error_ = errno;
        return;
    }
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_storage storage {};
    socklen_t length = 0;
    if (family == AF_INET6) {
        ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        auto& address = reinterpret_cast<sockaddr_in6&>(storage);
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(port);
        address.sin6_addr = in6addr_loopback;
        length = sizeof address;
    } else {
        auto& address = reinterpret_cast<sockaddr_in&>(storage);
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof address;
    }
    // A port counts as held only once listen succeeds as well as bind.
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&storage), length) != 0 || ::listen(fd_, 4) != 0) {
        error_ = errno;
        return;
    }
    // Reading the bound address back gives the port the kernel picked when 0 was asked for; for a
    // given port it reads the same number.
    sockaddr_storage bound {};
    socklen_t boundLength = sizeof bound;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &boundLength);
    port_ = ntohs(family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(bound).sin6_port
                                     : reinterpret_cast<const sockaddr_in&>(bound).sin_port);
}

PortHolder::~PortHolder()
{
    // A holder whose socket call failed has no descriptor to close.
    if (fd_ >= 0)
        ::close(fd_);
}

} // namespace orvo::test
