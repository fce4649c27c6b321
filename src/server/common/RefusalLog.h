// The log line of a refused request, or a count of it when one was written within the last second:
// a flood of refusals does not become a flood of log lines.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace orvo
{

class RefusalLog
{
public:
    // `line` is made only when it is written. When it was, the refusals it stands for besides this
    // one (those not written since the last line), so that the caller may write the refusal
    // elsewhere too, as rarely, with the same count; nothing when it was not written.
    std::optional<std::size_t> write(const std::function<std::string()>& line);
    // The words that count `more` refusals a line stands for: empty for none.
    static std::string andMore(std::size_t more);

private:
    std::chrono::steady_clock::time_point last_ {};
    std::size_t unlogged_ = 0;
};

} // namespace orvo
