// The agent as a child process on ports of its own, and what the tests ask of its log and ports.
#pragma once

#include "support/AgentProcess.h"
#include "support/FreePort.h"

#include <QtGlobal>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace orvo::test
{

// Four free ports and the settings that give them to the agent.
struct AgentPorts {
    quint16 http = freePort();
    quint16 https = freePort();
    quint16 webSocket = freePort();
    quint16 webSocketAdditional = freePort();

    std::vector<std::pair<std::string, std::string>> settings() const
    {
        return { { "httpPort", std::to_string(http) }, { "httpsPort", std::to_string(https) },
            { "wsPort", std::to_string(webSocket) }, { "wsAdditionalPort", std::to_string(webSocketAdditional) } };
    }
};

// Something accepts TCP connections on 127.0.0.1:port.
inline bool portAnswers(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// Lines of the log that hold the text.
inline std::size_t countLines(const std::string& log, std::string_view text)
{
    std::size_t count = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size()))
        ++count;
    return count;
}

} // namespace orvo::test
