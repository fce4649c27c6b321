// The line-oriented debug log every service writes to.
#pragma once

#include <sstream>
#include <string>
#include <string_view>

namespace orvo
{

namespace Log
{

// True when debug entries are kept. Set with ORVO_DEBUG=1 (system log) or ORVO_DEBUG=stderr.
bool debugEnabled();

// Writes one already-joined entry at debug level.
void write(std::string_view text);

template <typename T> void appendItem(std::ostringstream& out, const T& item)
{
    if constexpr (std::is_same_v<T, bool>)
        out << (item ? "true" : "false");
    else
        out << item;
}

// Joins the items with a blank, as a print statement would, and writes one entry.
template <typename... Items> void debug(const Items&... items)
{
    // Most runs keep no debug entries: nothing is formatted for them.
    if (!debugEnabled())
        return;
    std::ostringstream out;
    bool first = true;
    ((out << (first ? "" : " "), appendItem(out, items), first = false), ...);
    write(out.str());
}

// Same, with a separator of the caller's choice.
template <typename... Items> void debugSeparated(std::string_view separator, const Items&... items)
{
    if (!debugEnabled())
        return;
    std::ostringstream out;
    bool first = true;
    ((out << (first ? std::string_view {} : separator), appendItem(out, items), first = false), ...);
    write(out.str());
}

// Test hook: every entry also goes to this sink (nullptr to remove).
using Sink = void (*)(std::string_view);
void setTestSink(Sink sink);

} // namespace Log

// Levelled logger of the application's own subsystem and category.
class AppLogger
{
public:
    enum class Level { Debug, Info, Warning, Error };
    static AppLogger& shared();

    void debug(std::string_view message, std::string_view file = __builtin_FILE(),
        std::string_view function = __builtin_FUNCTION(), long line = __builtin_LINE());
    void info(std::string_view message, std::string_view file = __builtin_FILE(),
        std::string_view function = __builtin_FUNCTION(), long line = __builtin_LINE());
    void warning(std::string_view message, std::string_view file = __builtin_FILE(),
        std::string_view function = __builtin_FUNCTION(), long line = __builtin_LINE());
    void error(std::string_view message, std::string_view file = __builtin_FILE(),
        std::string_view function = __builtin_FUNCTION(), long line = __builtin_LINE());

    // The text an entry is written with, e.g. "[WARN] a.cpp:12 f - message".
    static std::string format(
        Level level, std::string_view message, std::string_view file, std::string_view function, long line);

private:
    AppLogger() = default;
    void logEntry(Level level, const std::string& text);
};

} // namespace orvo
