// The browsers' native messaging host: reads the extension's requests on standard input (a large
// one in pieces, joined here), hands each with the page's origin to the running agent over its
// local socket (starting the agent when none answers, and connecting again for a later request when
// the link has ended), passes on the page's withdrawal of a request, and writes the agent's replies
// back in parts the browser accepts.
#pragma once

#include "core/NativeMessaging.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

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
    // too large (1). Every end is one line on standard error.
    int run(int input, int output);

private:
    struct Error {
        std::string_view code;
        std::string_view text;
    };
    // A large request coming in pieces, one at a time: its first piece, whose message grows by each
    // piece taken, and the part awaited next.
    struct Assembly {
        nativemessaging::BrowserRequest head;
        std::uint32_t next = 0;
    };
    // Why the browser's stream cannot be read on, with the error the extension hears and the log
    // line; none while it can.
    struct Refusal {
        std::string_view code;
        std::string text;
        std::string logLine;
    };

    // The agent's socket, connected and checked to belong to this user; -1 when none answers.
    int connectAgent();
    int startAndConnectAgent();
    // A link to the agent for the next request: the one open, or a new one when it has ended.
    void reconnectIfEnded(int output);
    void openLink(int agent, int output);
    void closeLink();
    void relayReplies(int agent, int output);
    void send(int output, std::string_view message);
    std::optional<Refusal> take(int output, std::string body);
    std::optional<Refusal> takePiece(int output, nativemessaging::BrowserRequest piece);
    // Hands a request to the agent, or answers why it cannot.
    void forward(int output, std::uint32_t id, std::string_view origin, std::string_view message);
    void cancel(std::uint32_t id);
    // The link has ended: every request waiting on it gets `error`, and so does one that comes
    // before the next link.
    void endLink(int output, Error error);

    Options options_;
    int agent_ = -1;
    std::thread replies_;
    std::mutex outputLock_;
    std::mutex pendingLock_;
    // Under pendingLock_: a request is either waiting on the open link or answered as it ended.
    std::set<std::uint32_t> pending_;
    bool linkEnded_ = true;
    Error linkError_;
    std::optional<Assembly> assembly_;
};

} // namespace orvo
