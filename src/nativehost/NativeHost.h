// The browsers' native messaging host: reads the extension's requests on standard input, hands
// each with the page's origin to the running agent over its local socket (starting the agent when
// none answers), and writes the agent's replies back in parts the browser accepts.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace orvo
{

class NativeHost
{
public:
    struct Options {
        std::filesystem::path socket; // the agent's socket
        std::filesystem::path agentProgram; // started when nothing answers on the socket; none: not started
        std::chrono::milliseconds agentStartTimeout { 20000 };
    };

    explicit NativeHost(Options options);
    ~NativeHost();
    NativeHost(const NativeHost&) = delete;
    NativeHost& operator=(const NativeHost&) = delete;

    // Serves until the browser closes standard input (0), or a frame from it is malformed or
    // too large, or the agent goes away (1). Every end is one line on standard error.
    int run(int input, int output);

private:
    // The agent's socket, connected and checked to belong to this user; -1 when none answers.
    int connectAgent();
    int startAndConnectAgent();
    void relayReplies(int agent, int output);
    void send(int output, std::string_view message);
    void answerPendingWithError(int output, std::string_view code, std::string_view text);

    Options options_;
    std::mutex outputLock_;
    std::mutex pendingLock_;
    std::set<std::uint32_t> pending_;
};

} // namespace orvo
