// A socket where pcsclite looks for pcscd (PCSCLITE_CSOCK_NAME), for as long as the object lives:
// the agent then counts the smart-card service as running. Nothing answers on it.
#pragma once

#include "support/ScopedEnvironment.h"
#include "support/TempDir.h"

#include <cstring>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace orvo::test
{

class PCSCDSocket
{
public:
    PCSCDSocket()
        : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0))
        , environment_({ { std::string("PCSCLITE_CSOCK_NAME"), (dir_ / "pcscd.comm").string() } })
    {
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        const std::string path = (dir_ / "pcscd.comm").string();
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("cannot make the pcscd socket " + path);
    }
    ~PCSCDSocket() { ::close(fd_); }
    PCSCDSocket(const PCSCDSocket&) = delete;
    PCSCDSocket& operator=(const PCSCDSocket&) = delete;

private:
    TempDir dir_ { "orvo-pcscd" };
    int fd_;
    ScopedEnvironment environment_;
};

} // namespace orvo::test
