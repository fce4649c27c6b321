// Threads for calls that may block without end (a keychain prompt nobody answers), kept out of the
// shared pool, whose wait when the process quits they must not hold up. A detached thread could
// still be ending (its thread-local destructors freeing OpenSSL's and the D-Bus client's state)
// while the exit handlers free the same: so the threads stay joinable, and the process joins
// those that are done before it exits.
#pragma once

#include <chrono>
#include <functional>

namespace orvo::BlockingThreads
{

// Runs `work` on a thread of its own. `work` must not throw.
void start(std::function<void()> work);

// Joins every thread whose work is done, first waiting up to `grace` for the others; a thread
// still blocked after that is left running. Returns how many were left.
int joinFinished(std::chrono::milliseconds grace);

// Calls joinFinished when it goes: declared at the top of main, it ends after everything else of
// main and before the exit handlers.
class JoinAtExit
{
public:
    explicit JoinAtExit(std::chrono::milliseconds grace)
        : grace_(grace)
    {
    }
    ~JoinAtExit() { joinFinished(grace_); }
    JoinAtExit(const JoinAtExit&) = delete;
    JoinAtExit& operator=(const JoinAtExit&) = delete;

private:
    std::chrono::milliseconds grace_;
};

} // namespace orvo::BlockingThreads
