// Collects the debug log's entries while a test runs.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::test
{

// One at a time: entries go to the newest capture's list while it is alive.
class LogCapture
{
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const;
    bool contains(std::string_view line) const;
    std::size_t count(std::string_view line) const;
    // True when some entry holds the text anywhere.
    bool mentions(std::string_view text) const;
};

} // namespace orvo::test
