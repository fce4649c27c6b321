// Round trips per second of a small native action ("ping") against the running agent, over one
// connection and over 50 connections at once. The agent runs as its own process with private
// folders and free ports; every exchange also goes to its endpoint log, as in real use.
#include "support/BuildLocations.h"

#include <arpa/inet.h>
#include <array>
#include <benchmark/benchmark.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// environ is handed to posix_spawn, so the agent inherits the variables set in Agent's
// constructor.
extern char** environ;

namespace
{

// Opens a loopback TCP connection to port. It returns -1 when the connection is refused, which the
// readiness poll relies on.
int connectTo(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    // TCP_NODELAY sends each small frame at once instead of letting Nagle's algorithm hold it,
    // which would add delay to every round trip.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Binding to port 0 (the zeroed address) makes the kernel pick a free port, which getsockname then
// reads back.
std::uint16_t freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Loops until the whole string is accepted. MSG_NOSIGNAL turns a closed peer into an error return
// instead of SIGPIPE, and the error is thrown.
void sendAll(int fd, const std::string& bytes)
{
    for (std::size_t sent = 0; sent < bytes.size();) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            throw std::runtime_error("send failed");
        sent += std::size_t(n);
    }
}

// Short reads are repeated until size bytes arrive. A return of 0 (the peer closed) or an error
// throws.
void readExactly(int fd, char* into, std::size_t size)
{
    for (std::size_t got = 0; got < size;) {
        const ssize_t n = ::recv(fd, into + got, size - got, 0);
        if (n <= 0)
            throw std::runtime_error("connection ended");
        got += std::size_t(n);
    }
}

// Reads one server frame and answers its payload size.
std::size_t readFrame(int fd)
{
    unsigned char header[10];
    readExactly(fd, reinterpret_cast<char*>(header), 2);
    // The low 7 bits hold the length when it is 0–125. A value of 126 means a 16-bit big-endian
    // length follows, and 127 means a 64-bit one. For example, 0x7E followed by 0x01 0x2C gives
    // 300. Server frames carry no mask key, so the payload comes next.
    std::size_t length = header[1] & 0x7F;
    if (length == 126) {
        readExactly(fd, reinterpret_cast<char*>(header) + 2, 2);
        length = (std::size_t(header[2]) << 8) | header[3];
    } else if (length == 127) {
        readExactly(fd, reinterpret_cast<char*>(header) + 2, 8);
        length = 0;
        for (int i = 2; i < 10; ++i)
            length = (length << 8) | header[i];
    }
    // The payload is read and dropped, so the frame is consumed from the stream and only its size
    // is returned.
    std::vector<char> payload(length);
    readExactly(fd, payload.data(), length);
    return length;
}

// Builds a single final text frame (0x81) with the mask bit set, since client frames are masked.
// The length goes in the 7-bit field, so the payload must be shorter than 126 bytes. The ping
// payload is 37 bytes, which makes the second byte 0x80|37 = 0xA5.
std::string maskedTextFrame(const std::string& payload)
{
    const unsigned char mask[4] = { 0x5a, 0x13, 0xc7, 0x02 };
    std::string frame = { char(0x81), char(0x80 | payload.size()) };
    frame.append(reinterpret_cast<const char*>(mask), 4);
    for (std::size_t i = 0; i < payload.size(); ++i)
        frame += char(payload[i] ^ mask[i % 4]);
    return frame;
}

// Built once at start-up and reused by every send.
const std::string pingFrame = maskedTextFrame(R"({"action":"ping","requestID":"bench"})");

int openClient(std::uint16_t port)
{
    const int fd = connectTo(port);
    if (fd < 0)
        throw std::runtime_error("cannot connect");
    sendAll(fd,
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    std::string answer;
    char c;
    // Reads one byte at a time until the blank line, so no frame bytes that follow the headers are
    // taken in.
    while (!answer.ends_with("\r\n\r\n")) {
        readExactly(fd, &c, 1);
        answer += c;
    }
    // A 101 status means the upgrade to WebSocket was accepted.
    if (!answer.starts_with("HTTP/1.1 101"))
        throw std::runtime_error("handshake refused");
    return fd;
}

// The agent under measurement: started once, stopped at exit.
class Agent
{
public:
    // Started on first use. The static's destructor runs at exit and stops the agent.
    static Agent& shared()
    {
        static Agent agent;
        return agent;
    }
    std::uint16_t port() const { return port_; }

    ~Agent()
    {
        // pid_ stays -1 if the spawn never happened. Otherwise the agent gets SIGTERM and is
        // reaped by waitpid.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        std::error_code ignored;
        std::filesystem::remove_all(home_, ignored);
    }

private:
    Agent()
    {
        char folder[] = "/tmp/orvo-ws-bench.XXXXXX";
        // mkdtemp fills in the XXXXXX in place, and the folder it creates becomes the agent's
        // home.
        home_ = ::mkdtemp(folder);
        port_ = freePort();
        const std::string h = home_.string();
        ::setenv("XDG_CONFIG_HOME", (h + "/config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (h + "/data").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (h + "/state").c_str(), 1);
        ::setenv("ORVO_SETTINGS_FILE", (h + "/settings.ini").c_str(), 1);
        // Free ports for every server of the agent, so that it runs beside another instance.
        std::ofstream settings(h + "/settings.ini");
        // Each of the agent's servers gets its own free port.
        settings << "[General]\nwsPort=" << port_ << "\nwsAdditionalPort=" << freePort() << "\nhttpPort=" << freePort()
                 << "\nhttpsPort=" << freePort() << "\n";
        settings.close();
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        // The ORVO_AGENT variable, when set, overrides the built-in path.
        const char* agentPath = std::getenv("ORVO_AGENT") ? std::getenv("ORVO_AGENT") : ORVO_AGENT_PATH;
        char* argv[] = { const_cast<char*>(agentPath), nullptr };
        if (::posix_spawn(&pid_, agentPath, nullptr, nullptr, argv, environ) != 0)
            throw std::runtime_error("cannot start the agent");
        // Polls up to 200 times, 50 ms apart (about 10 s), until a connection succeeds.
        for (int attempt = 0; attempt < 200; ++attempt) {
            if (const int fd = connectTo(port_); fd >= 0) {
                ::close(fd);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        throw std::runtime_error("the agent never listened");
    }

    std::filesystem::path home_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

void BM_NativeRoundTrips(benchmark::State& state)
{
    // range(0) is the connection count, 1 or 50. The handshakes happen before the loop, so they
    // aren't timed.
    const auto connections = std::size_t(state.range(0));
    std::vector<int> clients;
    for (std::size_t i = 0; i < connections; ++i)
        clients.push_back(openClient(Agent::shared().port()));
    for (auto _ : state) {
        // Every connection has one request in flight; the agent answers them as they come.
        for (const int fd : clients)
            sendAll(fd, pingFrame);
        // Reading only after every send lets the agent work on all the pending requests at once.
        for (const int fd : clients)
            benchmark::DoNotOptimize(readFrame(fd));
    }
    // For example, 1000 iterations over 50 connections count 50,000 round trips.
    state.SetItemsProcessed(std::int64_t(state.iterations() * connections));
    for (const int fd : clients)
        ::close(fd);
}
// Real time is used because the work happens in the agent's process, not on this thread's CPU.
BENCHMARK(BM_NativeRoundTrips)->Arg(1)->Arg(50)->UseRealTime()->MinTime(3.0);

} // namespace

BENCHMARK_MAIN();
