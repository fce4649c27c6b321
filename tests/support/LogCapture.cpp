/*
 * Sends the core log's test sink into one vector of lines shared by every capture and guarded by a
 * mutex. Construction empties the vector and installs the sink. Destruction removes the sink, and
 * the collected lines stay until the next capture starts. Every query takes the same lock, so
 * lines logged from other threads are seen whole.
 */
#include "support/LogCapture.h"

#include "core/Log.h"

#include <algorithm>
#include <mutex>

namespace orvo::test
{

namespace
{

std::mutex logMutex;
std::vector<std::string> logLines;

void collect(std::string_view line)
{
    std::lock_guard lock(logMutex);
    logLines.emplace_back(line);
}

} // namespace

LogCapture::LogCapture()
{
    {
        std::lock_guard lock(logMutex);
        logLines.clear();
    }
    Log::setTestSink(&collect);
}

LogCapture::~LogCapture()
{
    Log::setTestSink(nullptr);
}

std::vector<std::string> LogCapture::lines() const
{
    std::lock_guard lock(logMutex);
    return logLines;
}

bool LogCapture::contains(std::string_view line) const
{
    return count(line) > 0;
}

std::size_t LogCapture::count(std::string_view line) const
{
    std::lock_guard lock(logMutex);
    // Counts entries equal to the whole text; mentions below matches substrings instead.
    return static_cast<std::size_t>(std::count(logLines.begin(), logLines.end(), line));
}

bool LogCapture::mentions(std::string_view text) const
{
    std::lock_guard lock(logMutex);
    return std::any_of(logLines.begin(), logLines.end(),
        [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

} // namespace orvo::test
