#include "core/CrashPoint.h"

#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <unistd.h>

namespace orvo
{

void crashPoint(std::string_view point)
{
    static const std::optional<std::string> armed = []() -> std::optional<std::string> {
        const char* value = std::getenv("ORVO_CRASH_AT");
        if (!value || !*value)
            return std::nullopt;
        return std::string(value);
    }();
    if (!armed || *armed != point)
        return;
    // Straight to the descriptor: the debug log may buffer, and nothing runs after the signal.
    const std::string line = "Stopped at write point " + std::string(point) + "\n";
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
    ::kill(::getpid(), SIGKILL);
    ::_exit(137);
}

} // namespace orvo
