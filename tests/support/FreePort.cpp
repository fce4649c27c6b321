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

class Descriptor
{
public:
    explicit Descriptor(int fd)
        : fd_(fd)
    {
    }
    ~Descriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// The kernel's ephemeral range, which outgoing connections draw from.
std::pair<int, int> ephemeralRange()
{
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
    for (int port = 20000; port < low; ++port)
        ports.push_back(static_cast<std::uint16_t>(port));
    for (int port = high + 1; port <= 65535; ++port)
        ports.push_back(static_cast<std::uint16_t>(port));
    return ports;
}

// Held for the process's lifetime: the name is freed when the process ends, however it ends.
bool claim(std::uint16_t port)
{
    Descriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0)
        return false;
    const std::string name = "orvo-test-port-" + std::to_string(port);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0)
        return false;
    fd.release();
    return true;
}

// Binds as the servers do (address reuse on), so a connection in TIME_WAIT does not rule it out.
bool bindable(int family, std::uint16_t port)
{
    Descriptor fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0)
        return family == AF_INET6; // no IPv6 here: the servers do without it too
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (family == AF_INET) {
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    sockaddr_in6 address {};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = in6addr_loopback;
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        return true;
    return errno == EADDRNOTAVAIL; // ::1 not configured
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
    const std::size_t start = std::uniform_int_distribution<std::size_t>(0, ports.size() - 1)(random);
    for (std::size_t i = 0; i < ports.size(); ++i) {
        const std::uint16_t port = ports[(start + i) % ports.size()];
        if (bindable(AF_INET, port) && bindable(AF_INET6, port) && claim(port))
            return port;
    }
    throw std::runtime_error("no free loopback port");
}

} // namespace orvo::test
