// The encrypted endpoint log: one entry per served exchange, sorted into channel files of a
// per-run session folder, composed and written on the logger's own thread.
#pragma once

#include "platform/EndpointLogFile.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace orvo
{

namespace Redaction
{
struct Redacted;
}

class EndpointFileLogger
{
public:
    enum class Channel { http, ws, sign, auth, token, system, errors };
    static constexpr std::array<Channel, 7> allChannels = { Channel::http, Channel::ws, Channel::sign, Channel::auth,
        Channel::token, Channel::system, Channel::errors };
    static std::string_view channelName(Channel channel);
    static std::optional<Channel> channelFromName(std::string_view name);

    using Clock = std::function<std::chrono::system_clock::time_point()>;
    using OwnerKeyProvider = std::function<std::optional<LogCrypto::Key32>()>;

    static constexpr std::int64_t defaultMaxBytes = 8'388'608;
    static constexpr std::size_t maxFieldChars = 262'144;
    static constexpr std::size_t defaultQueuedBytesBudget = 64 * 1024 * 1024;
    static constexpr std::int64_t defaultKeptBytes = 64 * 1024 * 1024;

    struct Options {
        // Folder that holds the session folders; empty: the user's log folder.
        std::filesystem::path baseDir;
        // Read each time a channel's file is opened; empty: the setting Settings::endpointLogOwnerPublicKey.
        OwnerKeyProvider ownerPublicKey;
        // Time of entries and of the session folder's name; empty: the system clock.
        Clock clock;
        std::int64_t maxBytes = defaultMaxBytes;
        // How long the logger, woken by an entry, waits for more before writing them together.
        std::chrono::milliseconds gatherTime { 5 };
        // Bytes of request and answer texts waiting to be written. An exchange that would pass it
        // is logged with the sizes of its texts in their place, so a flood of large requests
        // cannot grow the queue without bound while the logger is behind.
        std::size_t queuedBytesBudget = defaultQueuedBytesBudget;
        // What the log folder keeps on disk, every session's files together (the process's
        // logger reads Settings::endpointLogMaxBytes). The oldest closed files of requests go
        // first; the records (isRecord) go only for other records, oldest first, once no file of
        // requests is left: a flood of requests removes only requests. An entry that finds no
        // room even then is skipped. What went is counted in an entry of the system channel.
        // Files rotate at an eighth of it at most, so the open ones always fit.
        std::int64_t keptBytes = defaultKeptBytes;
        // Bytes a second that entries of requests may write, past a first burst of a sixteenth of
        // keptBytes (an entry is written while any of it is left); past that they are counted, not
        // written, so a flood does not write and remove the whole bound every few seconds. 0: a
        // 512th of keptBytes (128 KiB at 64 MiB).
        std::int64_t requestBytesPerSecond = 0;
    };

    // Whether a channel keeps records (signatures, logins, tokens, the system's own entries)
    // rather than requests (the http and ws exchanges, and the errors channel's copies). An
    // exchange whose answer is a failure (failedAnswer) is not a record whatever its path: it goes
    // to its transport's channel of requests, so that refusals a page can ask for by the thousand
    // never remove the signatures.
    static bool isRecord(Channel channel);
    // Whether an answer is a failure in its protocol's own envelope: a nonzero errorCode (/crypto,
    // the command protocol), status "error" or result "false" (/crypto, /auth), type "error" (the
    // native actions), exactly a code and a message (/api/v1). Answers past 64 KiB are not read:
    // failures are short, and a large answer is a signature.
    static bool failedAnswer(std::string_view answer);

    // The process's logger in the user's log folder, created on first use and never freed.
    static EndpointFileLogger& shared();

    // Opens a new session folder and queues the start banner.
    explicit EndpointFileLogger(Options options);
    // Writes what is still queued, then stops the thread.
    ~EndpointFileLogger();
    // Same without destroying the logger: later entries are dropped. The process's logger
    // stops this way when the process exits.
    void stop();
    EndpointFileLogger(const EndpointFileLogger&) = delete;
    EndpointFileLogger& operator=(const EndpointFileLogger&) = delete;

    // One request and its answer. Returns at once; the entry is written later, in call order.
    // `bodyShown`: the request body and the answer are already as the entry shows them (shownBody,
    // shownAnswer), made by the caller off the main thread, so that a large request is not held
    // whole until it is logged.
    void log(std::string transport, std::string method, std::string path, std::optional<std::string> client,
        std::optional<std::string> origin, std::optional<std::string> requestBody, std::string response,
        std::optional<double> durationMs = std::nullopt, std::optional<std::string> uid = std::nullopt,
        bool bodyShown = false);
    // A request body and an answer as an entry shows them: secrets redacted, capped. Long values
    // that need no redaction are neither copied nor parsed, only what is kept is written.
    static std::string shownBody(std::string_view body, std::string_view path);
    static std::string shownAnswer(std::string_view answer, std::string_view path);

    // A free-form entry; levels "ERROR" and "WARN" are copied to the errors channel.
    void event(Channel channel, std::string level, std::string summary,
        std::optional<std::string> detail = std::nullopt, std::optional<std::string> client = std::nullopt,
        std::optional<std::string> origin = std::nullopt);

    // An "ERROR" entry for a caught error, described on the caller's thread.
    void failure(Channel channel, std::string where, const std::exception& error,
        std::optional<std::string> client = std::nullopt);

    const std::filesystem::path& currentSessionDirectory() const { return sessionDir_; }
    const std::filesystem::path& logsRootDirectory() const { return baseDir_; }

    // Blocks until every entry queued before the call has been written.
    void waitUntilIdle();

    // The channel of an exchange: path rules first (sign; a state's question by its transport;
    // auth, login, pin), then the transport.
    // A failed exchange on a channel of records is written to the transport's channel instead
    // (failedAnswer).
    static Channel route(std::string_view transport, std::string_view path);

    // Building blocks of an entry, exposed for their own checks.
    static std::string isoTimestamp(std::chrono::system_clock::time_point time);
    static std::string fileStamp(std::chrono::system_clock::time_point time);
    // Keeps at most maxFieldChars user-perceived characters and marks what was cut.
    static std::string capField(std::string_view text);
    // The same for a text in pieces; only what is kept is joined.
    static std::string capField(const Redaction::Redacted& text);
    // The uid shown for a request body: a hexadecimal run of at least 6 digits after "uid",
    // shortened to 8 digits and "…" when longer than 12.
    static std::optional<std::string> uidFromBody(std::string_view body);

private:
    // `bytes`: what the work holds, counted against the budget until it has run.
    void enqueue(std::function<void()> work, std::size_t bytes = 0);
    // Counts `bytes` against the budget when they fit in it.
    bool reserve(std::size_t bytes);
    void run();
    void writeEvent(Channel channel, const std::string& level, const std::string& summary,
        const std::optional<std::string>& detail, const std::optional<std::string>& client,
        const std::optional<std::string>& origin);
    void write(const std::string& entry, Channel channel);
    std::string header(
        std::string_view level, Channel channel, std::string_view summary, std::optional<double> durationMs) const;
    std::chrono::system_clock::time_point now() const;
    void openSession();
    std::string bannerDetail() const;
    // Files of earlier sessions, oldest first, and those beyond the bound removed.
    void findEarlierFiles();
    // The size at which a channel's file is closed and the next one started.
    std::int64_t fileBytes() const;
    // Closes the writer's file, which joins the files that may go, and opens its next one.
    void rotate(ChannelWriter& writer);
    void keepClosed(const std::filesystem::path& file);
    // Removes the oldest closed files of requests, then (for a record) of records, until `needed`
    // more bytes fit in the bound; false when they cannot.
    bool makeRoom(std::int64_t needed, bool forRecord);
    std::int64_t bytesOnDisk() const;
    // Whether an entry of requests of `bytes` is within their rate; counts it when not.
    bool withinRequestRate(std::size_t bytes);
    // The entry that counts what was removed or skipped since the last one: at once for files
    // removed and entries skipped for room, at most every tellEvery for entries past the rate
    // (they come by the thousand under a flood), and on `stopping` whatever it has.
    void tellNotKept(bool stopping = false);

    Options options_;
    std::filesystem::path baseDir_;
    std::filesystem::path sessionDir_;
    std::map<Channel, std::unique_ptr<ChannelWriter>> writers_;

    // Used by the logger's thread only (and the constructor before it starts).
    struct KeptFile {
        std::filesystem::path path;
        std::int64_t bytes = 0;
    };
    // Every closed file in the folder, oldest first: those of requests, and the records.
    std::deque<KeptFile> closedRequests_;
    std::deque<KeptFile> closedRecords_;
    std::int64_t closedBytes_ = 0;
    struct NotKept {
        std::uint64_t files = 0;
        std::uint64_t fileBytes = 0;
        std::uint64_t entries = 0;
        std::uint64_t entryBytes = 0;
        std::uint64_t pastRate = 0;
        std::uint64_t pastRateBytes = 0;
        bool any() const { return files || entries || pastRate; }
        bool urgent() const { return files || entries; }
    };
    NotKept notKept_;
    bool tellingNotKept_ = false;
    static constexpr std::chrono::seconds tellEvery { 10 };
    std::optional<std::chrono::system_clock::time_point> lastTold_;
    // The requests' rate: bytes they may still write, as of `rateTime_`.
    double rateAllowance_ = 0;
    std::optional<std::chrono::system_clock::time_point> rateTime_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    struct Work {
        std::function<void()> run;
        std::size_t bytes = 0;
    };
    std::deque<Work> queue_;
    std::size_t queuedBytes_ = 0;
    std::uint64_t submitted_ = 0;
    std::uint64_t completed_ = 0;
    bool stopping_ = false;
    std::thread worker_;
};

} // namespace orvo
