// Loopback ports for the servers and agents a test starts.
#pragma once

#include <cstdint>

namespace orvo::test
{

// A port free on 127.0.0.1 and ::1, which no other test process hands out while this one runs.
// A port found by binding to 0 and letting go can be taken again before the server binds it: by
// the kernel, for another test's outgoing connection, or by another test's own probe. These come
// from outside the kernel's ephemeral range, and each is claimed for the process's lifetime by an
// abstract socket named after it. Throws when no port is left.
std::uint16_t freePort();

// Two such ports in a row (the first returned), for a program that listens on both.
std::uint16_t freePortPair();

// A socket listening on one loopback address (AF_INET: 127.0.0.1, AF_INET6: ::1 alone), with
// address reuse on as the servers have it, so the port is taken as another program would take it.
// Port 0 takes any free one.
class PortHolder
{
public:
    PortHolder(int family, std::uint16_t port);
    ~PortHolder();
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;

    bool ok() const { return error_ == 0; }
    // The errno of the step that failed; 0 when the port is held.
    int error() const { return error_; }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    int error_ = 0;
    std::uint16_t port_ = 0;
};

} // namespace orvo::test
