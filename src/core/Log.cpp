/*
 * Sends log text to one target chosen once from the ORVO_DEBUG environment variable: nowhere, the
 * system log, or standard error. Every entry is first cut by boundedLine and then, when a test
 * sink is set, handed to it whatever the target. Log::write emits at debug level under a fixed
 * tag. AppLogger builds a line from the level, the file's base name, the line and the function,
 * and logEntry maps the level to a syslog priority. With the Off target only debug entries are
 * dropped; the other levels still reach the system log, which is opened on first use.
 */
#include "core/Log.h"

#include "core/Constants.h"
#include "core/LogLine.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <syslog.h>

namespace orvo
{

namespace
{

enum class Target { Off, Syslog, Stderr };

Target target()
{
    // Evaluated once, thread-safely, on first call, so a later change to ORVO_DEBUG is not seen.
    // Unset, empty or "0" means Off, "stderr" means Stderr, and any other value, e.g. "1", means
    // Syslog.
    static const Target value = [] {
        const char* env = std::getenv("ORVO_DEBUG");
        if (!env || !*env || std::strcmp(env, "0") == 0)
            return Target::Off;
        if (std::strcmp(env, "stderr") == 0)
            return Target::Stderr;
        return Target::Syslog;
    }();
    return value;
}

// Atomic so setTestSink may run while other threads log; nullptr means no sink.
std::atomic<Log::Sink> testSink { nullptr };
std::once_flag syslogOpened;

void emitLine(int priority, std::string_view tag, std::string_view line)
{
    std::string storage;
    const std::string_view text = Log::boundedLine(line, storage);
    // The sink gets the bounded text but not the tag, and before the target is consulted, so tests
    // see debug entries even when the target is Off.
    if (auto sink = testSink.load())
        sink(text);
    switch (target()) {
    case Target::Off:
        // Debug entries are kept only on request; the other levels always reach the system log.
        if (priority == LOG_DEBUG)
            return;
        [[fallthrough]];
    case Target::Syslog:
        // Opens the system log under its identity once, on the first entry that goes there.
        std::call_once(syslogOpened, [] { openlog("OrvoTokenManager", LOG_PID, LOG_USER); });
        // Explicit lengths because a string_view need not end in a NUL.
        syslog(priority, "[%.*s] %.*s", int(tag.size()), tag.data(), int(text.size()), text.data());
        return;
    case Target::Stderr:
        std::fprintf(stderr, "[%.*s] %.*s\n", int(tag.size()), tag.data(), int(text.size()), text.data());
        return;
    }
}

} // namespace

std::string_view Log::boundedLine(std::string_view text, std::string& storage)
{
    if (text.size() <= maxLineBytes)
        return text;
    // Walks back over continuation bytes (10xxxxxx) so the cut falls at a character's start;
    // text[kept] is in range because the text is longer than maxLineBytes. Example: a 5000-byte
    // line whose byte 4096 continues a two-byte character starting at 4095 keeps 4095 bytes and
    // ends with "…[+905 bytes]".
    std::size_t kept = maxLineBytes;
    while (kept > 0 && (static_cast<unsigned char>(text[kept]) & 0xC0) == 0x80)
        --kept;
    storage.assign(text.substr(0, kept));
    storage += "…[+" + std::to_string(text.size() - kept) + " bytes]";
    return storage;
}

bool Log::debugEnabled()
{
    // A test sink alone turns debug entries on, so formatting happens under test even with
    // ORVO_DEBUG unset.
    return target() != Target::Off || testSink.load() != nullptr;
}

void Log::write(std::string_view text)
{
    if (!debugEnabled())
        return;
    emitLine(LOG_DEBUG, "com.orvo.tokenmgr/app", text);
}

void Log::setTestSink(Sink sink)
{
    testSink.store(sink);
}

AppLogger& AppLogger::shared()
{
    // Allocated and never deleted, so the logger is never destroyed and stays usable from other
    // static destructors.
    static AppLogger* instance = new AppLogger;
    return *instance;
}

std::string AppLogger::format(
    Level level, std::string_view message, std::string_view file, std::string_view function, long line)
{
    // Indexed by Level's value, so the order must match Debug, Info, Warning, Error.
    static constexpr const char* prefixes[] = { "[DEBUG]", "[INFO]", "[WARN]", "[ERROR]" };
    const auto slash = file.rfind('/');
    // Only the part after the last '/' is kept; a file name without a slash is used whole.
    const auto name = slash == std::string_view::npos ? file : file.substr(slash + 1);
    std::string text = prefixes[int(level)];
    text += ' ';
    text += name;
    text += ':' + std::to_string(line) + ' ';
    text += function;
    text += " - ";
    text += message;
    return text;
}

void AppLogger::logEntry(Level level, const std::string& text)
{
    // Warnings go out at the error level, as the levelled logger has no warning level of its own.
    const int priority = level == Level::Debug ? LOG_DEBUG : level == Level::Info ? LOG_INFO : LOG_ERR;
    if (level == Level::Debug && !Log::debugEnabled())
        return;
    std::string tag(Constants::Logging::subsystem);
    tag += '/';
    tag += Constants::Logging::category;
    emitLine(priority, tag, text);
}

void AppLogger::debug(std::string_view m, std::string_view f, std::string_view fn, long l)
{
    // Checked before format so that no string is built when debug entries are dropped.
    if (!Log::debugEnabled())
        return;
    logEntry(Level::Debug, format(Level::Debug, m, f, fn, l));
}
void AppLogger::info(std::string_view m, std::string_view f, std::string_view fn, long l)
{
    logEntry(Level::Info, format(Level::Info, m, f, fn, l));
}
void AppLogger::warning(std::string_view m, std::string_view f, std::string_view fn, long l)
{
    logEntry(Level::Warning, format(Level::Warning, m, f, fn, l));
}
void AppLogger::error(std::string_view m, std::string_view f, std::string_view fn, long l)
{
    logEntry(Level::Error, format(Level::Error, m, f, fn, l));
}

} // namespace orvo
