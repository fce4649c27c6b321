/*
 * Writes a refused request's line through the app logger at most once a second, counting the
 * refusals skipped meanwhile; the next written line reports that count and returns it.
 */
#include "server/common/RefusalLog.h"

#include "core/Log.h"

#include <utility>

namespace orvo
{

std::optional<std::size_t> RefusalLog::write(const std::function<std::string()>& line)
{
    const auto now = std::chrono::steady_clock::now();
    // A default time point means no line was written yet, so the first refusal is logged.
    if (last_ != std::chrono::steady_clock::time_point {} && now - last_ < std::chrono::seconds(1)) {
        ++unlogged_;
        return std::nullopt;
    }
    last_ = now;
    const std::size_t more = std::exchange(unlogged_, 0);
    AppLogger::shared().error(line() + andMore(more));
    return more;
}

std::string RefusalLog::andMore(std::size_t more)
{
    return more > 0 ? " (and " + std::to_string(more) + " more refused since the last such line)" : "";
}

} // namespace orvo
