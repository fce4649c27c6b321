// Deadlines the agent gives a peer to send what it announced stretch by ORVO_TEST_TIME_SCALE when
// the test suites set it (1 to 20; only ever longer): their clients send slowly on a loaded
// two-core machine. A user's agent never has it set, and it can only lengthen a deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>

namespace orvo
{

inline std::chrono::milliseconds peerDeadlineHere(std::chrono::milliseconds deadline)
{
    static const double scale = [] {
        const char* text = std::getenv("ORVO_TEST_TIME_SCALE");
        if (!text)
            return 1.0;
        char* end = nullptr;
        const double value = std::strtod(text, &end);
        return end != text && *end == '\0' && value >= 1.0 && value <= 20.0 ? value : 1.0;
    }();
    return std::chrono::milliseconds(static_cast<std::int64_t>(double(deadline.count()) * scale));
}

} // namespace orvo
