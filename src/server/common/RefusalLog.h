// The log line of a refused request, or a count of it when one was written within the last second:
// a flood of refusals does not become a flood of log lines.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace orvo
{

class RefusalLog
{
public:
    // `line` is made only when it is written; true when it was (the caller may then write the
    // refusal elsewhere too, as rarely).
    bool write(const std::function<std::string()>& line);

private:
    std::chrono::steady_clock::time_point last_ {};
    std::size_t unlogged_ = 0;
};

} // namespace orvo
