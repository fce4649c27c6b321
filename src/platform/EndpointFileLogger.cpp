#include "platform/EndpointFileLogger.h"

#include "core/AsciiCase.h"
#include "core/Conversions.h"
#include "core/EnumNames.h"
#include "core/Paths.h"
#include "core/PlatformErrorCatalogue.h"
#include "core/Redaction.h"
#include "platform/AppConfig.h"
#include "platform/SettingsStore.h"

#include <QCoreApplication>
#include <QString>
#include <QSysInfo>
#include <QTextBoundaryFinder>
#include <QVariant>
#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

namespace orvo
{

namespace
{

constexpr std::string_view cutMarkerStart = "…[+";
constexpr std::string_view cutMarkerEnd = " chars]";
constexpr std::string_view ellipsis = "…";

std::tm localTime(std::chrono::system_clock::time_point time)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm parts {};
    localtime_r(&seconds, &parts);
    return parts;
}

std::optional<LogCrypto::Key32> ownerKeyFromSettings()
{
    std::string text;
    try {
        text = AppConfig::secret(Settings::endpointLogOwnerPublicKey);
    } catch (const MissingSettingError&) {
        return std::nullopt;
    }
    const auto data = base64Data(text);
    if (!data || data->size() != 32)
        return std::nullopt;
    LogCrypto::Key32 key {};
    std::copy(data->begin(), data->end(), key.begin());
    return key;
}

// The level, left-aligned in five characters.
std::string levelField(std::string_view level)
{
    // The levels written are ASCII; others are counted in characters.
    if (std::all_of(level.begin(), level.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        if (level.size() >= 5)
            return std::string(level.substr(0, 5));
        return std::string(level) + std::string(5 - level.size(), ' ');
    }
    const QString text = QString::fromUtf8(level.data(), qsizetype(level.size()));
    const auto ucs4 = text.toUcs4();
    if (ucs4.size() >= 5)
        return QString::fromUcs4(reinterpret_cast<const char32_t*>(ucs4.constData()), 5).toStdString();
    return text.toStdString() + std::string(std::size_t(5 - ucs4.size()), ' ');
}

std::string sanitizedUtf8(std::string_view text)
{
    if (isValidUtf8(text))
        return std::string(text);
    return QString::fromUtf8(text.data(), qsizetype(text.size())).toStdString();
}

} // namespace

// ---- Channels and routing --------------------------------------------------------------------

std::string_view EndpointFileLogger::channelName(Channel channel)
{
    static constexpr auto names = enumNames<Channel>(allChannels,
        {
            { Channel::http, "http" },
            { Channel::ws, "ws" },
            { Channel::sign, "sign" },
            { Channel::auth, "auth" },
            { Channel::token, "token" },
            { Channel::system, "system" },
            { Channel::errors, "errors" },
        });
    return nameIn(names, channel, "http");
}

std::optional<EndpointFileLogger::Channel> EndpointFileLogger::channelFromName(std::string_view name)
{
    for (Channel channel : allChannels)
        if (channelName(channel) == name)
            return channel;
    return std::nullopt;
}

bool EndpointFileLogger::isRecord(Channel channel)
{
    return channel == Channel::sign || channel == Channel::auth || channel == Channel::token
        || channel == Channel::system;
}

bool EndpointFileLogger::failedAnswer(std::string_view answer)
{
    constexpr std::size_t longestRead = 64 * 1024;
    if (answer.size() > longestRead || answer.empty() || answer.front() != '{')
        return false;
    const auto json = nlohmann::json::parse(answer, nullptr, false);
    if (json.is_discarded() || !json.is_object())
        return false;
    const auto has = [&json](const char* key, std::string_view text) {
        const auto member = json.find(key);
        return member != json.end() && member->is_string() && member->get_ref<const std::string&>() == text;
    };
    if (const auto code = json.find("errorCode"); code != json.end() && code->is_number_integer())
        return code->get<std::int64_t>() != 0;
    if (has("status", "error") || has("result", "false") || has("type", "error"))
        return true;
    const auto code = json.find("code");
    const auto message = json.find("message");
    return json.size() == 2 && code != json.end() && code->is_string() && message != json.end() && message->is_string();
}

namespace
{

// A file of records by its name ("sign.enc", "sign.3.enc"); a name no channel has counts as requests.
bool holdsRecords(const std::filesystem::path& file)
{
    const std::string name = file.filename().string();
    const auto channel = EndpointFileLogger::channelFromName(std::string_view(name).substr(0, name.find('.')));
    return channel && EndpointFileLogger::isRecord(*channel);
}

} // namespace

EndpointFileLogger::Channel EndpointFileLogger::route(std::string_view transport, std::string_view path)
{
    const std::string p = asciiLowercased(path);
    if (p.find("sign") != std::string::npos)
        return Channel::sign;
    // A question of the login's state records nothing anybody did, and a page may ask it often.
    if (p.find("status") != std::string::npos)
        return route(transport, {});
    if (p.find("auth") != std::string::npos || p.find("login") != std::string::npos
        || p.find("pin") != std::string::npos)
        return Channel::auth;
    if (asciiUppercased(transport).starts_with("WS"))
        return Channel::ws;
    return Channel::http;
}

// ---- Entry text ------------------------------------------------------------------------------

std::string EndpointFileLogger::isoTimestamp(std::chrono::system_clock::time_point time)
{
    const std::tm parts = localTime(time);
    const auto sinceEpoch = time.time_since_epoch();
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count() % 1000;
    if (millis < 0)
        millis += 1000;
    char stamp[40];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", parts.tm_year + 1900, parts.tm_mon + 1,
        parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, int(millis));
    std::string out = stamp;
    const long offset = parts.tm_gmtoff;
    if (offset == 0)
        return out + "Z";
    const long absolute = offset < 0 ? -offset : offset;
    char zone[32];
    std::snprintf(zone, sizeof zone, "%c%02d:%02d", offset < 0 ? '-' : '+', int(absolute / 3600 % 100),
        int(absolute % 3600 / 60));
    return out + zone;
}

std::string EndpointFileLogger::fileStamp(std::chrono::system_clock::time_point time)
{
    const std::tm parts = localTime(time);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d", parts.tm_year + 1900, parts.tm_mon + 1,
        parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return stamp;
}

namespace
{

// A text made of pieces (a redacted body whose long values are views into the request), read as
// one without joining it.
class PieceText
{
public:
    explicit PieceText(const std::vector<std::string_view>& pieces)
        : pieces_(pieces)
    {
        for (const std::string_view piece : pieces_)
            size_ += piece.size();
    }

    std::size_t size() const { return size_; }

    char at(std::size_t index) const
    {
        for (const std::string_view piece : pieces_) {
            if (index < piece.size())
                return piece[index];
            index -= piece.size();
        }
        return '\0';
    }

    // Bytes [from, to) joined.
    std::string copy(std::size_t from, std::size_t to) const
    {
        std::string out;
        out.reserve(to - from);
        forEach(from, to, [&](std::string_view part) {
            out.append(part);
            return true;
        });
        return out;
    }

    bool all(std::size_t from, std::size_t to, bool (*test)(char)) const
    {
        return forEach(from, to, [&](std::string_view part) { return std::all_of(part.begin(), part.end(), test); });
    }

    // The tail after the cut is only checked to count what was removed: one OR over its bytes,
    // eight at a time, rather than a call per byte over megabytes.
    bool allASCII(std::size_t from, std::size_t to) const
    {
        return forEach(from, to, [](std::string_view part) {
            std::uint64_t any = 0;
            std::size_t at = 0;
            for (; at + 8 <= part.size(); at += 8) {
                std::uint64_t word;
                std::memcpy(&word, part.data() + at, sizeof word);
                any |= word;
            }
            for (; at < part.size(); ++at)
                any |= static_cast<unsigned char>(part[at]);
            return (any & 0x8080808080808080ULL) == 0;
        });
    }

    // "\r\n" pairs from `from` on, counted as a search from the left finds them.
    std::size_t lineBreaksFrom(std::size_t from) const
    {
        std::size_t count = 0;
        bool afterCR = false;
        forEach(from, size_, [&](std::string_view part) {
            std::size_t at = 0;
            if (afterCR && !part.empty() && part.front() == '\n') {
                ++count;
                at = 1;
            }
            afterCR = false;
            for (at = part.find('\r', at); at != std::string_view::npos; at = part.find('\r', at + 1)) {
                if (at + 1 == part.size()) {
                    afterCR = true;
                } else if (part[at + 1] == '\n') {
                    ++count;
                    ++at;
                }
            }
            return true;
        });
        return count;
    }

private:
    template <typename Visit> bool forEach(std::size_t from, std::size_t to, Visit visit) const
    {
        std::size_t offset = 0;
        for (const std::string_view piece : pieces_) {
            const std::size_t begin = std::max(from, offset);
            const std::size_t end = std::min(to, offset + piece.size());
            if (begin < end && !visit(piece.substr(begin - offset, end - begin)))
                return false;
            offset += piece.size();
            if (offset >= to)
                break;
        }
        return true;
    }

    const std::vector<std::string_view>& pieces_;
    std::size_t size_ = 0;
};

bool isASCIIButCR(char c)
{
    return static_cast<unsigned char>(c) < 0x80 && c != '\r';
}

std::string capPieces(const std::vector<std::string_view>& pieces, std::size_t cap, std::string_view markerStart,
    std::string_view markerEnd)
{
    const PieceText text(pieces);
    // A character takes at least one byte: a short text cannot exceed the cap.
    if (text.size() <= cap)
        return text.copy(0, text.size());
    const auto marked = [&](std::string out, std::size_t removed) {
        out.append(markerStart);
        out.append(std::to_string(removed));
        out.append(markerEnd);
        return out;
    };
    // What is cut is counted without a copy when it is ASCII (Base64, JSON: one character a byte,
    // "\r\n" one character).
    const auto asciiRemoved = [&](std::size_t from) { return text.size() - from - text.lineBreaksFrom(from); };
    // Plain ASCII without CR (Base64, JSON): one character a byte, cut without conversion.
    if (text.all(0, cap + 1, isASCIIButCR) && text.allASCII(cap, text.size()))
        return marked(text.copy(0, cap), asciiRemoved(cap));
    // Characters are counted in a prefix only as far as the cap and one beyond (so the boundary at
    // the cap sees what follows it), growing the prefix for texts of many-byte characters; a field
    // of 16 MB is never converted or walked whole.
    const auto utf8Start = [&](std::size_t at) {
        while (at < text.size() && (static_cast<unsigned char>(text.at(at)) & 0xC0) == 0x80)
            ++at;
        return at;
    };
    std::size_t prefix = std::min(text.size(), utf8Start((cap + 2) * 4));
    for (;;) {
        const std::string head = text.copy(0, prefix);
        const QString part = QString::fromUtf8(head.data(), qsizetype(head.size()));
        QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, part);
        std::size_t count = 0;
        qsizetype cutAt = -1;
        while (count <= cap + 1 && finder.toNextBoundary() != -1) {
            ++count;
            if (count == cap)
                cutAt = finder.position();
        }
        if (count <= cap && prefix == text.size())
            return head;
        if (count > cap + 1 || prefix == text.size()) {
            std::string out = part.left(cutAt).toStdString();
            const std::size_t kept = out.size();
            if (text.allASCII(kept, text.size()))
                return marked(std::move(out), asciiRemoved(kept));
            // Only other text is walked character by character.
            const std::string rest = text.copy(kept, text.size());
            QTextBoundaryFinder tail(
                QTextBoundaryFinder::Grapheme, QString::fromUtf8(rest.data(), qsizetype(rest.size())));
            std::size_t removed = 0;
            while (tail.toNextBoundary() != -1)
                ++removed;
            return marked(std::move(out), removed);
        }
        prefix = std::min(text.size(), utf8Start(prefix * 2));
    }
}

} // namespace

std::string EndpointFileLogger::capField(std::string_view text)
{
    return capPieces({ text }, maxFieldChars, cutMarkerStart, cutMarkerEnd);
}

std::string EndpointFileLogger::capField(const Redaction::Redacted& text)
{
    return capPieces(text.pieces, maxFieldChars, cutMarkerStart, cutMarkerEnd);
}

std::optional<std::string> EndpointFileLogger::uidFromBody(std::string_view body)
{
    // "?uid"?\s*[:=]\s*"?([0-9a-fA-F]{6,}), first match.
    for (std::size_t at = body.find("uid"); at != std::string_view::npos; at = body.find("uid", at + 1)) {
        std::size_t i = at + 3;
        if (i < body.size() && body[i] == '"')
            ++i;
        while (i < body.size() && isAsciiSpace(body[i]))
            ++i;
        if (i >= body.size() || (body[i] != ':' && body[i] != '='))
            continue;
        ++i;
        while (i < body.size() && isAsciiSpace(body[i]))
            ++i;
        if (i < body.size() && body[i] == '"')
            ++i;
        const std::size_t start = i;
        while (i < body.size() && isAsciiHexDigit(body[i]))
            ++i;
        if (i - start < 6)
            continue;
        const std::string_view run = body.substr(start, i - start);
        if (run.size() <= 12)
            return std::string(run);
        return std::string(run.substr(0, 8)) + std::string(ellipsis);
    }
    return std::nullopt;
}

std::string EndpointFileLogger::header(
    std::string_view level, Channel channel, std::string_view summary, std::optional<double> durationMs) const
{
    std::string line = isoTimestamp(now());
    line += "  ";
    line += levelField(level);
    line += "  [";
    line += channelName(channel);
    line += "]  ";
    line += summary;
    if (durationMs) {
        // Always a decimal point, whatever the process locale.
        char number[64];
        const auto result = std::to_chars(number, number + sizeof number, *durationMs, std::chars_format::fixed, 1);
        line += "   ";
        line.append(number, result.ptr);
        line += "ms";
    }
    line += "\n";
    return line;
}

namespace
{

std::string metaLine(const std::optional<std::string>& client, const std::optional<std::string>& origin,
    const std::optional<std::string>& uid)
{
    std::vector<std::string> parts;
    if (client && !client->empty())
        parts.push_back("client " + *client);
    if (origin && !origin->empty() && *origin != "*")
        parts.push_back("origin=" + *origin);
    if (uid && !uid->empty())
        parts.push_back("uid=" + *uid);
    if (parts.empty())
        return {};
    std::string line = "    ";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i)
            line += "   ";
        line += parts[i];
    }
    line += "\n";
    return line;
}

} // namespace

// ---- Lifecycle -------------------------------------------------------------------------------

EndpointFileLogger& EndpointFileLogger::shared()
{
    static EndpointFileLogger* instance = [] {
        // The settings the worker reads must outlive it: made first, they are destroyed after
        // the exit handler below has stopped the worker.
        ownerKeyFromSettings();
        // OpenSSL cleans up in an exit handler of its own; registered before ours, it runs after
        // the worker has stopped, so the worker never seals a record with a torn-down library.
        OPENSSL_init_crypto(0, nullptr);
        Options options;
        options.keptBytes = SettingsStore::shared().read(Settings::endpointLogMaxBytes);
        auto* logger = new EndpointFileLogger(std::move(options));
        std::atexit([] { shared().stop(); });
        return logger;
    }();
    return *instance;
}

EndpointFileLogger::EndpointFileLogger(Options options)
    : options_(std::move(options))
{
    if (!options_.ownerPublicKey)
        options_.ownerPublicKey = ownerKeyFromSettings;
    openSession();
    findEarlierFiles();
    worker_ = std::thread([this] { run(); });
    event(Channel::system, "INFO", "=== session start ===", bannerDetail());
}

EndpointFileLogger::~EndpointFileLogger()
{
    stop();
}

void EndpointFileLogger::stop()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable())
        worker_.join();
}

std::chrono::system_clock::time_point EndpointFileLogger::now() const
{
    return options_.clock ? options_.clock() : std::chrono::system_clock::now();
}

void EndpointFileLogger::openSession()
{
    try {
        if (options_.baseDir.empty()) {
            baseDir_ = Paths::logs();
        } else {
            baseDir_ = options_.baseDir;
            Paths::ensurePrivateDirectory(baseDir_);
        }
    } catch (const std::exception&) {
        // Without a log folder nothing can be written; entries are dropped.
        if (baseDir_.empty())
            return;
    }

    // Two runs started within the same second get folders of their own.
    const std::string name = "session-" + fileStamp(now());
    sessionDir_ = baseDir_ / name;
    for (int attempt = 1; attempt < 1000; ++attempt) {
        const auto candidate = attempt == 1 ? baseDir_ / name : baseDir_ / (name + "-" + std::to_string(attempt));
        if (::mkdir(candidate.c_str(), 0700) == 0) {
            sessionDir_ = candidate;
            break;
        }
        if (errno != EEXIST)
            break;
    }

    // Plain-text logs of earlier versions.
    std::error_code ignored;
    std::filesystem::remove(baseDir_ / "endpoints.log", ignored);
    std::filesystem::remove(baseDir_ / "endpoints.old.log", ignored);
}

std::string EndpointFileLogger::bannerDetail() const
{
    std::string name = "OrvoTokenManager";
    std::string version = "?";
    std::string build = "?";
    if (auto* app = QCoreApplication::instance()) {
        if (!QCoreApplication::applicationName().isEmpty())
            name = QCoreApplication::applicationName().toStdString();
        if (const QVariant value = app->property("buildVersion"); value.isValid() && !value.toString().isEmpty())
            build = value.toString().toStdString();
    }
    if (!QCoreApplication::applicationVersion().isEmpty())
        version = QCoreApplication::applicationVersion().toStdString();
    std::string detail = name + " " + version + " (" + build
        + ")  arch=" + QSysInfo::currentCpuArchitecture().toStdString() + "  pid=" + std::to_string(::getpid());
    detail += "\nLinux: " + QSysInfo::prettyProductName().toStdString() + " (kernel "
        + QSysInfo::kernelVersion().toStdString() + ")";
    detail += "\nhost: " + QSysInfo::machineHostName().toStdString();
    detail += "\nsession: " + sessionDir_.filename().string();
    return detail;
}

// ---- Queue -----------------------------------------------------------------------------------

bool EndpointFileLogger::reserve(std::size_t bytes)
{
    std::lock_guard lock(mutex_);
    if (bytes > options_.queuedBytesBudget || queuedBytes_ > options_.queuedBytesBudget - bytes)
        return false;
    queuedBytes_ += bytes;
    return true;
}

void EndpointFileLogger::enqueue(std::function<void()> work, std::size_t bytes)
{
    {
        std::lock_guard lock(mutex_);
        // After the worker stopped (process exit) entries are dropped.
        if (stopping_) {
            queuedBytes_ -= bytes;
            return;
        }
        queue_.push_back({ std::move(work), bytes });
        ++submitted_;
        // A worker that has entries waiting is awake or gathering more: it needs no call.
        if (queue_.size() > 1)
            return;
    }
    wake_.notify_one();
}

void EndpointFileLogger::run()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) {
            if (!stopping_)
                continue;
            // What was counted since the last entry that told it is not lost with the process.
            lock.unlock();
            tellNotKept(true);
            return;
        }
        // A short wait gathers the entries of a burst, so that a busy server wakes the logger
        // once per batch rather than once per exchange.
        if (!stopping_ && options_.gatherTime.count() > 0)
            wake_.wait_for(lock, options_.gatherTime, [this] { return stopping_; });
        std::deque<Work> batch = std::exchange(queue_, {});
        lock.unlock();
        std::size_t released = 0;
        for (auto& work : batch) {
            try {
                work.run();
            } catch (...) {
                // A log entry never takes the logger down.
            }
            released += work.bytes;
        }
        const std::size_t done = batch.size();
        batch.clear();
        lock.lock();
        queuedBytes_ -= released;
        completed_ += done;
        idle_.notify_all();
    }
}

void EndpointFileLogger::waitUntilIdle()
{
    std::unique_lock lock(mutex_);
    const std::uint64_t target = submitted_;
    idle_.wait(lock, [this, target] { return completed_ >= target; });
}

// ---- Entry points ----------------------------------------------------------------------------

std::string EndpointFileLogger::shownBody(std::string_view body, std::string_view path)
{
    return capField(Redaction::requestBodyInPlace(body, path));
}

std::string EndpointFileLogger::shownAnswer(std::string_view answer, std::string_view path)
{
    return capField(Redaction::answerInPlace(answer, path));
}

void EndpointFileLogger::log(std::string transport, std::string method, std::string path,
    std::optional<std::string> client, std::optional<std::string> origin, std::optional<std::string> requestBody,
    std::string response, std::optional<double> durationMs, std::optional<std::string> uid, bool bodyShown)
{
    // Texts that do not fit in the budget are not kept, not even in part: a cut request could
    // show a secret that the redaction of the whole would have masked.
    std::size_t bytes = 0;
    const auto keepOrSize = [this, &bytes](std::string& text) {
        if (reserve(text.size())) {
            bytes += text.size();
            return;
        }
        text = "(" + std::to_string(text.size()) + " bytes, not logged: the log was behind)";
    };
    if (requestBody)
        keepOrSize(*requestBody);
    keepOrSize(response);
    enqueue(
        [this, transport = std::move(transport), method = std::move(method), path = std::move(path),
            client = std::move(client), origin = std::move(origin), requestBody = std::move(requestBody),
            response = std::move(response), durationMs, uid = std::move(uid), bodyShown] {
            Channel channel = route(transport, path);
            // Only what the user or the token did is a record; a refusal is a request.
            if (isRecord(channel) && failedAnswer(response))
                channel = route(transport, {});
            const auto annotation = PlatformErrorCatalogue::annotate(response);
            const std::string level = annotation ? "ERROR" : "INFO";
            const std::string summary = transport + " " + method + " " + Redaction::path(path);

            std::optional<std::string> body;
            if (requestBody)
                body = bodyShown ? *requestBody : Redaction::requestBody(*requestBody, path);

            std::string entry = header(level, channel, summary, durationMs);
            std::optional<std::string> shownUid = uid;
            if (!shownUid && body)
                shownUid = uidFromBody(*body);
            entry += metaLine(client, origin, shownUid);
            // Appended in place: each shown text is up to a quarter of a megabyte, not to be copied
            // into temporaries on its way.
            if (body && !body->empty()) {
                entry += "    req   ";
                if (bodyShown)
                    entry += *body;
                else
                    entry += capField(*body);
                entry += '\n';
            }
            entry += "    resp  ";
            if (bodyShown)
                entry += response;
            else
                entry += shownAnswer(response, path);
            entry += '\n';
            if (annotation) {
                entry += "    ⚠ " + *annotation + "\n";
                write(entry, channel);
                write(entry, Channel::errors);
            } else {
                write(entry, channel);
            }
        },
        bytes);
}

void EndpointFileLogger::event(Channel channel, std::string level, std::string summary,
    std::optional<std::string> detail, std::optional<std::string> client, std::optional<std::string> origin)
{
    enqueue([this, channel, level = std::move(level), summary = std::move(summary), detail = std::move(detail),
                client = std::move(client),
                origin = std::move(origin)] { writeEvent(channel, level, summary, detail, client, origin); });
}

void EndpointFileLogger::failure(
    Channel channel, std::string where, const std::exception& error, std::optional<std::string> client)
{
    event(channel, "ERROR", std::move(where), "error: " + PlatformErrorCatalogue::describe(error), std::move(client));
}

void EndpointFileLogger::writeEvent(Channel channel, const std::string& level, const std::string& summary,
    const std::optional<std::string>& detail, const std::optional<std::string>& client,
    const std::optional<std::string>& origin)
{
    std::string entry = header(level, channel, summary, std::nullopt);
    if (client || origin)
        entry += metaLine(client, origin, std::nullopt);
    if (detail && !detail->empty())
        entry += "    " + capField(*detail) + "\n";
    write(entry, channel);
    if (level == "ERROR" || level == "WARN")
        write(entry, Channel::errors);
}

void EndpointFileLogger::write(const std::string& entry, Channel channel)
{
    if (sessionDir_.empty())
        return;
    const bool record = isRecord(channel);
    if (!record && !withinRequestRate(entry.size()))
        return;
    auto& writer = writers_[channel];
    if (!writer) {
        const auto key = options_.ownerPublicKey();
        if (!key)
            return;
        writer = ChannelWriter::create(std::string(channelName(channel)), sessionDir_, fileBytes(), *key);
        if (!writer)
            return;
    }
    // Valid UTF-8 (nearly every entry) is written as it is, not copied first.
    std::string sanitized;
    const bool valid = isValidUtf8(entry);
    if (!valid)
        sanitized = sanitizedUtf8(entry);
    const std::string_view text = valid ? std::string_view(entry) : std::string_view(sanitized);
    const auto needed = std::int64_t(text.size() + LogCrypto::recordOverhead);
    // A file this entry would take past its size is closed first, so that it may go.
    if (writer->hasFile() && writer->bytes() > std::int64_t(LogCrypto::headerSize)
        && writer->bytes() + needed > fileBytes())
        rotate(*writer);
    if (!makeRoom(needed, record)) {
        ++notKept_.entries;
        notKept_.entryBytes += text.size();
        return;
    }
    const std::filesystem::path before = writer->url();
    writer->append(text);
    // A file the writer gave up on (a failed write) is closed too.
    if (writer->url() != before)
        keepClosed(before);
    tellNotKept();
}

// ---- Bound on disk ---------------------------------------------------------------------------

std::int64_t EndpointFileLogger::fileBytes() const
{
    const auto least = std::int64_t(LogCrypto::headerSize) + 1;
    return std::max(least, std::min(options_.maxBytes, options_.keptBytes / 8));
}

void EndpointFileLogger::findEarlierFiles()
{
    if (baseDir_.empty())
        return;
    struct Found {
        std::filesystem::file_time_type time;
        std::filesystem::path path;
        std::int64_t bytes;
    };
    std::vector<Found> found;
    std::error_code error;
    for (const auto& folder : std::filesystem::directory_iterator(baseDir_, error)) {
        const std::string name = folder.path().filename().string();
        if (!name.starts_with("session-") || folder.path() == sessionDir_ || !folder.is_directory(error))
            continue;
        for (const auto& file : std::filesystem::directory_iterator(folder.path(), error)) {
            if (file.path().extension() != ".enc" || !file.is_regular_file(error))
                continue;
            const auto bytes = file.file_size(error);
            const auto time = file.last_write_time(error);
            if (!error)
                found.push_back({ time, file.path(), std::int64_t(bytes) });
        }
    }
    std::sort(found.begin(), found.end(),
        [](const Found& a, const Found& b) { return std::tie(a.time, a.path) < std::tie(b.time, b.path); });
    for (Found& file : found) {
        closedBytes_ += file.bytes;
        (holdsRecords(file.path) ? closedRecords_ : closedRequests_).push_back({ std::move(file.path), file.bytes });
    }
    // Room for this session's first files, so that they do not remove earlier ones one by one.
    makeRoom(fileBytes(), true);
}

void EndpointFileLogger::rotate(ChannelWriter& writer)
{
    const std::filesystem::path before = writer.url();
    writer.rotate();
    keepClosed(before);
}

void EndpointFileLogger::keepClosed(const std::filesystem::path& file)
{
    std::error_code error;
    const auto bytes = std::filesystem::file_size(file, error);
    if (error)
        return;
    closedBytes_ += std::int64_t(bytes);
    (holdsRecords(file) ? closedRecords_ : closedRequests_).push_back({ file, std::int64_t(bytes) });
}

std::int64_t EndpointFileLogger::bytesOnDisk() const
{
    std::int64_t open = 0;
    for (const auto& [channel, writer] : writers_)
        if (writer && writer->hasFile())
            open += writer->bytes();
    return closedBytes_ + open;
}

bool EndpointFileLogger::makeRoom(std::int64_t needed, bool forRecord)
{
    const auto removeOldest = [this](std::deque<KeptFile>& files) {
        // Out of the list either way: a file that cannot be removed is not tried again and again.
        const KeptFile oldest = std::move(files.front());
        files.pop_front();
        std::error_code error;
        const bool removed = std::filesystem::remove(oldest.path, error);
        if (removed) {
            ++notKept_.files;
            notKept_.fileBytes += std::uint64_t(oldest.bytes);
        }
        // One that stayed (no permission, a read-only disk) still takes its room on the disk.
        if (removed || !error || error == std::errc::no_such_file_or_directory)
            closedBytes_ -= oldest.bytes;
        // An earlier session's folder goes with its last file (remove takes only an empty one).
        const auto folder = oldest.path.parent_path();
        if (folder != sessionDir_)
            std::filesystem::remove(folder, error);
    };
    while (bytesOnDisk() + needed > options_.keptBytes) {
        if (!closedRequests_.empty())
            removeOldest(closedRequests_);
        else if (forRecord && !closedRecords_.empty())
            removeOldest(closedRecords_);
        else
            break;
    }
    return bytesOnDisk() + needed <= options_.keptBytes;
}

bool EndpointFileLogger::withinRequestRate(std::size_t bytes)
{
    const double rate
        = double(options_.requestBytesPerSecond > 0 ? options_.requestBytesPerSecond
                                                    : std::max<std::int64_t>(1, options_.keptBytes / 512));
    const double burst = std::max(rate, double(options_.keptBytes) / 16);
    const auto time = now();
    if (!rateTime_)
        rateAllowance_ = burst;
    else if (time > *rateTime_)
        rateAllowance_
            = std::min(burst, rateAllowance_ + rate * std::chrono::duration<double>(time - *rateTime_).count());
    rateTime_ = time;
    // An entry larger than what is left goes into debt, paid by the time that follows: entries of
    // a quarter of a megabyte are written under a small bound too, and the rate still holds.
    if (rateAllowance_ > 0) {
        rateAllowance_ -= double(bytes);
        return true;
    }
    ++notKept_.pastRate;
    notKept_.pastRateBytes += bytes;
    return false;
}

void EndpointFileLogger::tellNotKept(bool stopping)
{
    if (!notKept_.any() || tellingNotKept_)
        return;
    const auto time = now();
    if (!notKept_.urgent() && !stopping && lastTold_ && time >= *lastTold_ && time - *lastTold_ < tellEvery)
        return;
    lastTold_ = time;
    tellingNotKept_ = true;
    const NotKept told = std::exchange(notKept_, {});
    std::string detail = "not kept since the last such entry: " + std::to_string(told.files) + " files removed ("
        + std::to_string(told.fileBytes) + " bytes), " + std::to_string(told.entries) + " entries skipped ("
        + std::to_string(told.entryBytes) + " bytes)";
    if (told.pastRate)
        detail += ", " + std::to_string(told.pastRate) + " entries of requests past their rate not written ("
            + std::to_string(told.pastRateBytes) + " bytes)";
    writeEvent(Channel::system, "INFO", "log kept within " + std::to_string(options_.keptBytes) + " bytes", detail,
        std::nullopt, std::nullopt);
    tellingNotKept_ = false;
}

} // namespace orvo
