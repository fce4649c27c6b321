/*
 * Exercises the endpoint logger in two layers. First come its static helpers: routing a transport
 * and path to a channel, channel names, time stamps, uid extraction and field capping. Then come
 * loggers built from fixture options. Each logger queues entries for its own thread, writes each
 * channel to a file readable only with the owner's private key, and keeps the log folder within a
 * byte bound and requests within a rate. The clock and, through a global environment, the time
 * zone are pinned so whole entries compare exactly. A test must call waitUntilIdle before reading
 * files, because log() only queues.
 */
#include "platform/EndpointFileLogger.h"

#include "EndpointLogReader.h"
#include "core/Conversions.h"
#include "core/PlatformErrorCatalogue.h"
#include "core/Redaction.h"
#include "platform/AppConfig.h"
#include "platform/SettingsStore.h"
#include "support/TempDir.h"

#include <QVariant>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace orvo
{
namespace
{

using Channel = EndpointFileLogger::Channel;
using test::OwnerKeys;
using test::readChannel;

// Entries carry local time; a fixed zone five hours east of UTC makes them exact.
class FixedZone : public ::testing::Environment
{
public:
    // POSIX TZ counts offsets west of UTC, so "UTC-5" gives +05:00. tzset makes the C library
    // reread TZ before any time is formatted.
    void SetUp() override
    {
        ::setenv("TZ", "UTC-5", 1);
        ::tzset();
    }
};
// Registering the environment during static initialisation makes gtest run SetUp before every
// test. gtest owns the pointer; the variable exists only to force the call.
const auto* const fixedZone = ::testing::AddGlobalTestEnvironment(new FixedZone);

// 2025-03-01T05:20:30.123Z, shown as 2025-03-01T10:20:30.123+05:00.
const auto fixedTime = std::chrono::system_clock::time_point(std::chrono::milliseconds(1740806430123));
// This text depends on FixedZone; the +05:00 offset must match the TZ set there.
constexpr std::string_view stamp = "2025-03-01T10:20:30.123+05:00";

class EndpointFileLoggerTest : public ::testing::Test
{
protected:
    // Each logger gets a fresh Logs folder under the test's temporary root, a key provider
    // returning the fixture's owner key, and a clock stuck at fixedTime, so session names and
    // stamps are known in advance. Tests change further fields of the returned options before
    // constructing a logger.
    EndpointFileLogger::Options options()
    {
        EndpointFileLogger::Options o;
        o.baseDir = root.path() / "Logs";
        o.ownerPublicKey = [key = owner.publicKey] { return std::optional(key); };
        o.clock = [] { return fixedTime; };
        return o;
    }

    // Decrypts and splits one channel of the logger's current session. Entries still queued are
    // missed unless the caller has waited for idle first.
    std::vector<std::string> channel(const EndpointFileLogger& logger, std::string_view name)
    {
        return readChannel(logger.currentSessionDirectory(), std::string(name), owner.privateKey);
    }

    // A new key pair per fixture; reading anything the logger wrote needs its private half.
    OwnerKeys owner = OwnerKeys::generate();
    test::TempDir root;
};

// The table shows path rules taking precedence over the transport. Both transport ("ws", "WSS")
// and path ("/Login") match regardless of case. "/api/v1/design" lands in sign and "spinner" in
// auth, while "getPINStatus", "/auth/status" and "/crypto/getCertInfo" fall back to their
// transport's channel. HTTP-like transports fall back to http and WebSocket ones to ws.
TEST(EndpointFileLoggerRoute, PathRulesComeBeforeTransport)
{
    struct Case {
        const char* transport;
        const char* path;
        Channel expected;
    };
    const Case cases[] = {
        { "HTTP", "/crypto/signMSG", Channel::sign },
        { "HTTP", "/auth/login", Channel::auth },
        { "HTTP", "/crypto/changePIN", Channel::auth },
        { "HTTP", "/crypto/getCertInfo", Channel::http },
        { "WS", "/", Channel::ws },
        { "WS", "/signin", Channel::sign },
        { "HTTP", "/api/v1/design", Channel::sign },
        { "ws", "getVersion", Channel::ws },
        { "WSS", "/", Channel::ws },
        { "HTTPS", "/Login", Channel::auth },
        { "HTTP", "/crypto/pfxToToken", Channel::http },
        { "WS", "spinner", Channel::auth },
        { "HTTP", "/auth/status", Channel::http },
        { "WS", "getPINStatus", Channel::ws },
    };
    for (const auto& c : cases)
        EXPECT_EQ(EndpointFileLogger::route(c.transport, c.path), c.expected) << c.transport << " " << c.path;
}

// Every channel must survive a round trip through its name. Lookup by name is case-sensitive
// ("HTTP" finds nothing), and the empty name finds nothing.
TEST(EndpointFileLoggerChannels, NamesRoundTrip)
{
    for (Channel channel : EndpointFileLogger::allChannels)
        EXPECT_EQ(EndpointFileLogger::channelFromName(EndpointFileLogger::channelName(channel)), channel);
    EXPECT_FALSE(EndpointFileLogger::channelFromName("HTTP"));
    EXPECT_FALSE(EndpointFileLogger::channelFromName(""));
}

// isoTimestamp keeps the milliseconds and the zone offset. fileStamp drops both, along with the
// separators, giving the form used in session folder names.
TEST(EndpointFileLoggerEntryText, TimeStampsInLocalTime)
{
    EXPECT_EQ(EndpointFileLogger::isoTimestamp(fixedTime), stamp);
    EXPECT_EQ(EndpointFileLogger::fileStamp(fixedTime), "20250301-102030");
}

// A uid is found as a JSON key, with spaces allowed around the colon, or as a form field, and the
// key must match case exactly. A value of five characters ("abcde") is ignored, while values of
// six to twelve are kept whole. Thirteen or more are cut to eight characters and an ellipsis: the
// fourteen-character "a3f9c0d7e21b44" becomes "a3f9c0d7…". The key need not start a word ("fluid"
// matches). When the first value ("xyz") is not taken, a later one is used.
TEST(EndpointFileLoggerEntryText, UidIsFoundAndShortened)
{
    struct Case {
        const char* body;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        { R"({"uid":"a3f9c0d7e21b44","data":"x"})", "a3f9c0d7…" },
        { "uid=fe12ab9c07&x=1", "fe12ab9c07" },
        { "uid=abcde", std::nullopt },
        { R"({"uid" : "abcdef012345"})", "abcdef012345" },
        { R"({"uid": "abcdef0123456"})", "abcdef01…" },
        { R"({"fluid":"123456"})", "123456" },
        { R"({"uid":"xyz","other":"uid=00aa11"})", "00aa11" },
        { R"({"UID":"abcdef"})", std::nullopt },
        { "", std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(EndpointFileLogger::uidFromBody(c.body), c.expected) << c.body;
}

// The cap counts characters as a reader sees them, not bytes. "é" is two bytes but one character,
// and "e" plus a combining acute is three bytes but one character. Past the cap, the text keeps
// exactly the cap and gains "…[+N chars]", with N the dropped characters: cap+1000 letters give
// "+1000".
TEST(EndpointFileLoggerEntryText, FieldsAreCappedByCharacters)
{
    const std::size_t cap = EndpointFileLogger::maxFieldChars;
    const auto repeat = [](std::string_view unit, std::size_t count) {
        std::string out;
        out.reserve(unit.size() * count);
        for (std::size_t i = 0; i < count; ++i)
            out += unit;
        return out;
    };
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        { repeat("a", cap), repeat("a", cap) },
        { repeat("a", cap + 1), repeat("a", cap) + "…[+1 chars]" },
        { repeat("a", cap + 1000), repeat("a", cap) + "…[+1000 chars]" },
        // Two bytes per character: still within the cap.
        { repeat("é", cap), repeat("é", cap) },
        { repeat("é", cap + 2), repeat("é", cap) + "…[+2 chars]" },
        // A letter with a combining accent is one character.
        { repeat("e\xCC\x81", cap + 3), repeat("e\xCC\x81", cap) + "…[+3 chars]" },
    };
    for (const auto& c : cases) {
        const auto capped = EndpointFileLogger::capField(c.text);
        // Comparing sizes first and then using EXPECT_TRUE with only the input size streamed keeps
        // failure output short. EXPECT_EQ would print both texts, each at least the cap long.
        EXPECT_EQ(capped.size(), c.expected.size());
        EXPECT_TRUE(capped == c.expected) << c.text.size();
    }
}

// A text in pieces (a redacted body whose long values are views into the request) is capped
// exactly as the same text joined, wherever the pieces meet.
TEST(EndpointFileLoggerEntryText, FieldsInPiecesAreCappedAsTheirJoinedText)
{
    // Each case builds the same text twice, once as Redacted pieces and once joined, and demands
    // identical capped results. The cases vary where piece boundaries fall relative to the cap and
    // to line breaks. In the last case, cap-1 letters plus "e" reach the cap exactly, and the
    // combining accent arriving in the next piece must join that "e" as it does in the joined
    // text, not count as a dropped character.
    const std::size_t cap = EndpointFileLogger::maxFieldChars;
    const std::string a(cap, 'a');
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
    };
    const Case cases[] = {
        { "short", { "{\"obj\":\"", "abc", "\"}" } },
        { "exactly the cap", { std::string(10, 'x'), std::string(cap - 10, 'y') } },
        { "one beyond", { "{", a } },
        { "line breaks across pieces", { a, "b\r", "\nc\r", "\r\n", "\r" } },
        { "CR inside what is kept", { "x\r\ny", a, "z" } },
        { "other characters beyond the cap", { a, "é", "e\xCC\x81", "tail" } },
        { "other characters before the cap", { "é", a, "b" } },
        { "a combining accent where pieces meet", { std::string(cap - 1, 'a'), "e", "\xCC\x81", "zz" } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Redaction::Redacted text;
        std::string joined;
        for (const std::string& piece : c.pieces) {
            text.pieces.push_back(piece);
            joined += piece;
        }
        EXPECT_TRUE(EndpointFileLogger::capField(text) == EndpointFileLogger::capField(joined));
    }
}

// Constructing a logger writes the session banner to the system channel on its own, so the test
// only waits for idle. The head line gives level, channel and summary. The detail carries arch,
// pid, kernel and host, and ends with the session folder name. Only the detail's first line gets
// the four-space indent; later lines such as "Linux: " and "host: " start at column zero.
TEST_F(EndpointFileLoggerTest, FirstEntryIsTheBanner)
{
    EndpointFileLogger logger(options());
    logger.waitUntilIdle();
    const auto session = logger.currentSessionDirectory();
    EXPECT_EQ(session, root.path() / "Logs" / "session-20250301-102030");
    const auto entries = channel(logger, "system");
    ASSERT_EQ(entries.size(), 1u);
    const std::string& banner = entries[0];
    const std::string head = std::string(stamp) + "  INFO   [system]  === session start ===\n    ";
    ASSERT_EQ(banner.substr(0, head.size()), head);
    EXPECT_NE(banner.find("  arch="), std::string::npos);
    EXPECT_NE(banner.find("  pid=" + std::to_string(::getpid()) + "\nLinux: "), std::string::npos);
    EXPECT_NE(banner.find("\nhost: "), std::string::npos);
    EXPECT_TRUE(banner.ends_with("\nsession: session-20250301-102030\n")) << banner;
    // Only the first line of the detail is indented.
    EXPECT_EQ(banner.find("\n    ", head.size()), std::string::npos);
}

// Three exchanges pin the whole entry layout. The head line has the level padded to five, the
// channel, transport, method, path and duration. The meta line has client, origin and a shortened
// uid. Then come req and resp lines with secrets masked: "pin" becomes "***" while other fields
// stay. A duration of 3.25 is written as "3.2ms", so the one-decimal rounding does not round that
// tie upward.
TEST_F(EndpointFileLoggerTest, ExchangeEntriesAreExact)
{
    EndpointFileLogger logger(options());
    logger.log("HTTP", "POST", "/crypto/signMSG", "127.0.0.1:50000", "https://bank.example",
        R"({"uid":"a3f9c0d7e21b44","pin":"1234","data":"aGVsbG8="})", R"({"result":0,"errorCode":0})", 42.0);
    // An empty client, origin "*" and no body give an entry with neither a meta line nor a req
    // line.
    logger.log("HTTP", "POST", "/auth/login", "", "*", std::nullopt,
        R"({"result":112,"errorCode":112,"comments":"PIN locked"})", 3.25);
    // Empty request and answer: the req line is left out but resp is still written, with nothing
    // after it. The head has no duration because none is given. The uid passed as the last
    // argument is shown whole at forty characters, unlike a uid taken from a body.
    logger.log(
        "WS", "MSG", "/", std::nullopt, std::nullopt, "", "", std::nullopt, "0123456789abcdef0123456789abcdef01234567");
    logger.waitUntilIdle();

    const std::string sign = std::string(stamp)
        + "  INFO   [sign]  HTTP POST /crypto/signMSG   42.0ms\n"
          "    client 127.0.0.1:50000   origin=https://bank.example   uid=a3f9c0d7…\n"
          "    req   {\"uid\":\"a3f9c0d7e21b44\",\"pin\":\"***\",\"data\":\"aGVsbG8=\"}\n"
          "    resp  {\"result\":0,\"errorCode\":0}\n";
    // The note is the catalogue's row of the code (its words are the catalogue test's matter).
    const std::string locked = PlatformErrorCatalogue::describe(112, "OrvoApp").value_or("no row of 112");
    // A refused login is a request: it is written to its transport's channel, not to auth.
    const std::string refused = std::string(stamp)
        + "  ERROR  [http]  HTTP POST /auth/login   3.2ms\n"
          "    resp  {\"result\":112,\"errorCode\":112,\"comments\":\"PIN locked\"}\n"
          "    ⚠ errorCode=112: "
        + locked + "  ·  result=112: " + locked + "\n";
    const std::string ws = std::string(stamp)
        + "  INFO   [ws]  WS MSG /\n"
          "    uid=0123456789abcdef0123456789abcdef01234567\n"
          "    resp  \n";
    EXPECT_EQ(channel(logger, "sign"), std::vector { sign });
    // A nonzero errorCode makes the entry ERROR. That entry is written to its transport's channel
    // and copied unchanged to errors. The warning line names errorCode and result with the
    // catalogue's text for each, joined by " · ".
    EXPECT_EQ(channel(logger, "http"), std::vector { refused });
    EXPECT_EQ(channel(logger, "errors"), std::vector { refused });
    EXPECT_EQ(channel(logger, "ws"), std::vector { ws });
    // No entry was routed to auth or token, so their files do not exist: a channel's file appears
    // only with its first entry.
    EXPECT_FALSE(std::filesystem::exists(logger.currentSessionDirectory() / "auth.enc"));
    EXPECT_FALSE(std::filesystem::exists(logger.currentSessionDirectory() / "token.enc"));
}

// The query string and the answer reach the log only after redaction, like the body.
TEST_F(EndpointFileLoggerTest, QueryAndAnswerAreRedactedInEntries)
{
    // exportPFX routes to auth. In the query, pin is masked while slot is kept. In the answer, pfx
    // and password are masked and result is kept.
    EndpointFileLogger logger(options());
    logger.log("HTTP", "GET", "/crypto/exportPFX?pin=1234&slot=1", std::nullopt, std::nullopt, std::nullopt,
        R"({"result":0,"pfx":"MIIKsecret","password":"p"})");
    logger.waitUntilIdle();
    const std::string entry = std::string(stamp)
        + "  INFO   [auth]  HTTP GET /crypto/exportPFX?pin=***&slot=1\n"
          "    resp  {\"result\":0,\"pfx\":\"***\",\"password\":\"***\"}\n";
    EXPECT_EQ(channel(logger, "auth"), std::vector { entry });
}

// Client, origin and uid share one meta line, in that order, three spaces apart. An empty or
// absent client is left out, as are origin "*" and an empty origin, while origin "null" is shown.
// A body whose uid is too short ("abcd") adds nothing. When no part is left, the meta line is left
// out entirely (empty expectedMeta).
TEST_F(EndpointFileLoggerTest, MetaLineParts)
{
    struct Case {
        std::optional<std::string> client;
        std::optional<std::string> origin;
        std::optional<std::string> body;
        std::string expectedMeta; // empty: no meta line
    };
    const Case cases[] = {
        { "", "*", std::nullopt, "" },
        { std::nullopt, "*", R"({"uid":"abcd"})", "" },
        { "c1", "*", std::nullopt, "    client c1\n" },
        { std::nullopt, "null", "uid=abcdef", "    origin=null   uid=abcdef\n" },
        { "", "", R"({"uid":"ABCDEF123"})", "    uid=ABCDEF123\n" },
    };
    EndpointFileLogger logger(options());
    for (const auto& c : cases)
        logger.log("HTTP", "GET", "/crypto/getVersion", c.client, c.origin, c.body, "{}");
    logger.waitUntilIdle();
    const auto entries = channel(logger, "http");
    ASSERT_EQ(entries.size(), std::size(cases));
    const std::string head = std::string(stamp) + "  INFO   [http]  HTTP GET /crypto/getVersion\n";
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        std::string expected = head + cases[i].expectedMeta;
        // A req line is expected only for a non-empty body. These bodies hold no masked field, so
        // they appear unchanged.
        if (cases[i].body && !cases[i].body->empty())
            expected += "    req   " + *cases[i].body + "\n";
        expected += "    resp  {}\n";
        EXPECT_EQ(entries[i], expected) << i;
    }
}

// A request of exactly the cap is written whole, and an answer of one more character gains the
// "…[+1 chars]" marker. EXPECT_TRUE with == avoids printing both long texts on failure.
TEST_F(EndpointFileLoggerTest, LongBodiesAreCapped)
{
    EndpointFileLogger logger(options());
    const std::string whole(EndpointFileLogger::maxFieldChars, 'w');
    const std::string longer(EndpointFileLogger::maxFieldChars + 1, 'l');
    logger.log("HTTP", "POST", "/crypto/verifyCMS", std::nullopt, std::nullopt, whole, longer);
    logger.waitUntilIdle();
    const auto entries = channel(logger, "http");
    ASSERT_EQ(entries.size(), 1u);
    const std::string expected = std::string(stamp) + "  INFO   [http]  HTTP POST /crypto/verifyCMS\n" + "    req   "
        + whole + "\n" + "    resp  " + std::string(EndpointFileLogger::maxFieldChars, 'l') + "…[+1 chars]\n";
    EXPECT_TRUE(entries[0] == expected);
}

// Only uppercase WARN and ERROR copy an event to errors: "warn", INFO, DEBUG and CRITICAL do not.
// The level column is five wide: shorter names are padded with spaces and longer ones cut, so
// CRITICAL shows as "CRITI". The detail's first line is indented four spaces and later lines are
// not, so "line two" starts at column zero.
TEST_F(EndpointFileLoggerTest, EventLevelsDecideTheErrorsCopy)
{
    struct Case {
        Channel channel;
        const char* level;
        bool copied;
    };
    const Case cases[] = {
        { Channel::auth, "WARN", true },
        { Channel::auth, "warn", false },
        { Channel::token, "ERROR", true },
        { Channel::token, "INFO", false },
        { Channel::sign, "DEBUG", false },
        { Channel::http, "CRITICAL", false },
    };
    EndpointFileLogger logger(options());
    for (const auto& c : cases)
        logger.event(c.channel, c.level, std::string("summary ") + c.level, "line one\nline two", "cl");
    // A failure is expected as an ERROR entry in its channel and in errors. The line below the
    // head names the errno, gives the catalogue's explanation, and ends with the error category
    // and numeric code in brackets.
    logger.failure(Channel::token, "C_Login", std::system_error(ECONNREFUSED, std::generic_category()));
    logger.waitUntilIdle();

    std::vector<std::string> expectedErrors;
    std::map<std::string, std::vector<std::string>> expectedByChannel;
    for (const auto& c : cases) {
        std::string level = c.level;
        // Mirrors the logger's five-wide level column: pad short names, cut long ones.
        level = level.size() >= 5 ? level.substr(0, 5) : level + std::string(5 - level.size(), ' ');
        const std::string entry = std::string(stamp) + "  " + level + "  ["
            + std::string(EndpointFileLogger::channelName(c.channel)) + "]  summary " + c.level
            + "\n    client cl\n    line one\nline two\n";
        expectedByChannel[std::string(EndpointFileLogger::channelName(c.channel))].push_back(entry);
        if (c.copied)
            expectedErrors.push_back(entry);
    }
    const std::string failure = std::string(stamp)
        + "  ERROR  [token]  C_Login\n    error: ECONNREFUSED — Соединение отклонено — на "
          "целевом порту никто не слушает (агент не запущен или неверный порт). Запустите "
          "агент и проверьте :6210.  [generic "
        + std::to_string(ECONNREFUSED) + "]\n";
    expectedByChannel["token"].push_back(failure);
    expectedErrors.push_back(failure);
    for (const auto& [name, entries] : expectedByChannel)
        EXPECT_EQ(channel(logger, name), entries) << name;
    EXPECT_EQ(channel(logger, "errors"), expectedErrors);
}

// log() only queues: it returns while the logger's thread is held up, and entries keep call order.
TEST_F(EndpointFileLoggerTest, EntriesAreWrittenInCallOrderOnTheLoggersThread)
{
    // The key provider runs on the logger's thread before anything can be written. Here it blocks
    // on this future, so all 300 log() calls must return while the writer is held, and the
    // session's http.enc must not exist yet.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> calledOnCaller { false };
    const auto caller = std::this_thread::get_id();
    auto o = options();
    // calledOnCaller records any call on the test's own thread, which would mean log() did work
    // beyond queuing.
    o.ownerPublicKey = [&, key = owner.publicKey] {
        if (std::this_thread::get_id() == caller)
            calledOnCaller = true;
        released.wait();
        return std::optional(key);
    };
    // logger is declared after release, released and calledOnCaller, so it is destroyed first and
    // its thread never touches them after they are gone.
    EndpointFileLogger logger(std::move(o));
    constexpr int count = 300;
    for (int i = 0; i < count; ++i)
        logger.log("HTTP", "GET", "/crypto/getTokenSN", std::nullopt, std::nullopt, std::nullopt,
            "{\"n\":" + std::to_string(i) + "}");
    // Every call above returned although the logger cannot write yet.
    EXPECT_FALSE(std::filesystem::exists(logger.currentSessionDirectory() / "http.enc"));
    release.set_value();
    logger.waitUntilIdle();
    // After release, every entry is expected in call order: entry i carries answer i.
    EXPECT_FALSE(calledOnCaller);
    const auto entries = channel(logger, "http");
    ASSERT_EQ(entries.size(), std::size_t(count));
    for (int i = 0; i < count; ++i)
        EXPECT_NE(entries[std::size_t(i)].find("    resp  {\"n\":" + std::to_string(i) + "}\n"), std::string::npos);
}

// While the logger is behind, the texts it holds stay within the budget: what does not fit is
// logged by its size, never cut (a cut body could show a secret the whole one masks), and the
// budget is free again once the queue is written.
TEST_F(EndpointFileLoggerTest, TextsBeyondTheQueuedBudgetAreLoggedByTheirSize)
{
    // With a budget of 100 bytes and the writer held, the first 60-byte body fits. pinBody is 72
    // bytes and would pass the budget, so it is replaced by a note of its size. The third entry's
    // 60-byte answer would also pass it, so only that answer is replaced. After the queue drains,
    // the budget is free again and the fourth 60-byte body is kept whole.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto o = options();
    o.queuedBytesBudget = 100;
    o.ownerPublicKey = [released, key = owner.publicKey] {
        released.wait();
        return std::optional(key);
    };
    EndpointFileLogger logger(std::move(o));
    const std::string sixty(60, 'a');
    const std::string pinBody = "{\"pin\":\"123456\"," + std::string(50, ' ') + "\"x\":1}";
    logger.log("HTTP", "POST", "/crypto/signMSG", std::nullopt, std::nullopt, sixty, "{}");
    logger.log("HTTP", "POST", "/crypto/signMSG", std::nullopt, std::nullopt, pinBody, "{}");
    logger.log("HTTP", "POST", "/crypto/signMSG", std::nullopt, std::nullopt, std::nullopt, sixty);
    release.set_value();
    logger.waitUntilIdle();
    logger.log("HTTP", "POST", "/crypto/signMSG", std::nullopt, std::nullopt, sixty, "{}");
    logger.waitUntilIdle();

    // The note that stands in for a text left out of the queue, giving its byte count.
    const auto untold
        = [](std::size_t size) { return "(" + std::to_string(size) + " bytes, not logged: the log was behind)"; };
    const struct {
        std::string request;
        std::string answer;
    } expected[] = {
        { sixty, "{}" },
        { untold(pinBody.size()), "{}" },
        { "", untold(60) },
        { sixty, "{}" },
    };
    const auto entries = channel(logger, "sign");
    ASSERT_EQ(entries.size(), std::size(expected));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // The third entry has no request, so no req line: the match starts at resp.
        const std::string request = expected[i].request.empty() ? "" : "    req   " + expected[i].request + "\n";
        EXPECT_NE(entries[i].find(request + "    resp  " + expected[i].answer + "\n"), std::string::npos)
            << i << ": " << entries[i];
        // No entry may show the PIN digits, neither whole nor in a cut piece.
        EXPECT_EQ(entries[i].find("123456"), std::string::npos) << i;
    }
}

// All three loggers read the same fixed clock, so their session names collide at the second. The
// second gets the suffix "-2", and the third must differ again. The first is destroyed inside the
// block so its files are complete before being read. Each session still has exactly one banner,
// and the session folder allows only its owner.
TEST_F(EndpointFileLoggerTest, RunsInTheSameSecondKeepTheirOwnFolders)
{
    std::filesystem::path firstSession;
    {
        EndpointFileLogger first(options());
        first.log("HTTP", "GET", "/crypto/getVersion", std::nullopt, std::nullopt, std::nullopt, "first");
        first.waitUntilIdle();
        firstSession = first.currentSessionDirectory();
    }
    EndpointFileLogger second(options());
    second.log("HTTP", "GET", "/crypto/getVersion", std::nullopt, std::nullopt, std::nullopt, "second");
    EndpointFileLogger third(options());
    second.waitUntilIdle();
    third.waitUntilIdle();

    EXPECT_NE(second.currentSessionDirectory(), firstSession);
    EXPECT_NE(third.currentSessionDirectory(), second.currentSessionDirectory());
    // The first run has no suffix, and the next run in the same second takes "-2".
    EXPECT_EQ(second.currentSessionDirectory().filename(), "session-20250301-102030-2");
    const auto firstHttp = readChannel(firstSession, "http", owner.privateKey);
    ASSERT_EQ(firstHttp.size(), 1u);
    EXPECT_TRUE(firstHttp[0].ends_with("    resp  first\n"));
    EXPECT_EQ(readChannel(firstSession, "system", owner.privateKey).size(), 1u);
    EXPECT_EQ(readChannel(second.currentSessionDirectory(), "system", owner.privateKey).size(), 1u);
    EXPECT_EQ(readChannel(third.currentSessionDirectory(), "system", owner.privateKey).size(), 1u);
    EXPECT_EQ(std::filesystem::status(firstSession).permissions() & std::filesystem::perms::all,
        std::filesystem::perms::owner_all);
}

// Sums regular files only, recursively, which is the measure the bound tests compare with
// keptBytes; directories add nothing.
std::uintmax_t folderBytes(const std::filesystem::path& folder)
{
    std::uintmax_t bytes = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            bytes += entry.file_size();
    return bytes;
}

// The "files removed" counts of the system channel's entries that say what was not kept.
std::vector<std::string> notKeptCounts(const std::vector<std::string>& system)
{
    std::vector<std::string> counts;
    for (const std::string& entry : system) {
        // 36 is the length of this marker text, so the substring taken is what follows it up to
        // the end of its line.
        const auto at = entry.find("not kept since the last such entry: ");
        if (at != std::string::npos)
            counts.push_back(entry.substr(at + 36, entry.find('\n', at) - at - 36));
    }
    return counts;
}

// The log folder keeps its bound across sessions: the oldest files go first, at the start and as
// files close, whatever is logged; an earlier session's folder goes with its last file; and the
// system channel counts what went.
TEST_F(EndpointFileLoggerTest, TheFolderKeepsItsBoundAcrossSessions)
{
    // Three earlier files of 24 KiB each, dated 50, 49 and 48 hours back, total 72 KiB, above the
    // 64 KiB bound. At start only the oldest is removed, reported as 24576 bytes. A flood of 200
    // bodies of about 1 KB then forces more removals. The first earlier session's folder goes with
    // its last file, the 48-hour sign file stays because records outlast requests, this session's
    // closed http.enc goes, and the open system.enc stays.
    const auto logs = root.path() / "Logs";
    const auto now = std::filesystem::file_time_type::clock::now();
    const struct {
        const char* file;
        int hoursAgo;
    } earlier[] = {
        { "session-20250101-000000/http.enc", 50 },
        { "session-20250101-000000/http.1.enc", 49 },
        { "session-20250201-000000/sign.enc", 48 },
    };
    for (const auto& file : earlier) {
        std::filesystem::create_directories((logs / file.file).parent_path());
        std::ofstream(logs / file.file) << std::string(24 * 1024, 'x');
        std::filesystem::last_write_time(logs / file.file, now - std::chrono::hours(file.hoursAgo));
    }
    auto o = options();
    o.keptBytes = 64 * 1024; // files close at 8 KiB
    // 2^40 bytes a second means the rate limit never acts, so only the folder bound decides what
    // is written.
    o.requestBytesPerSecond = std::int64_t(1) << 40; // the bound alone; the rate has a test of its own
    const auto flood = [](EndpointFileLogger& logger) {
        for (int i = 0; i < 200; ++i)
            logger.log("HTTP", "POST", "/crypto/getVersion", std::nullopt, "https://flood.example",
                std::string(1000, 'a'), "{}");
        logger.waitUntilIdle();
    };
    std::filesystem::path firstSession;
    {
        EndpointFileLogger logger(o);
        logger.waitUntilIdle();
        firstSession = logger.currentSessionDirectory();
        EXPECT_FALSE(std::filesystem::exists(logs / earlier[0].file)) << "the oldest goes at the start";
        EXPECT_TRUE(std::filesystem::exists(logs / earlier[1].file));
        const auto atStart = notKeptCounts(channel(logger, "system"));
        EXPECT_EQ(atStart, std::vector<std::string> { "1 files removed (24576 bytes), 0 entries skipped (0 bytes)" });

        flood(logger);
        EXPECT_LE(folderBytes(logs), 64u * 1024);
        EXPECT_FALSE(std::filesystem::exists(logs / "session-20250101-000000"));
        EXPECT_TRUE(std::filesystem::exists(logs / earlier[2].file)) << "records stay ahead of requests";
        EXPECT_FALSE(std::filesystem::exists(firstSession / "http.enc")) << "this session's oldest went too";
        EXPECT_TRUE(std::filesystem::exists(firstSession / "system.enc")) << "an open file stays";
        EXPECT_GT(notKeptCounts(channel(logger, "system")).size(), 1u);
    }
    // A later run counts what the earlier ones left, and removes their oldest files first.
    EndpointFileLogger logger(o);
    // The second run starts over the first run's files and must again hold the bound. Its first
    // count must report removed files.
    flood(logger);
    EXPECT_LE(folderBytes(logs), 64u * 1024);
    EXPECT_FALSE(std::filesystem::exists(firstSession / "http.enc"));
    EXPECT_TRUE(std::filesystem::exists(firstSession / "system.enc")) << "the earlier session's records stay";
    EXPECT_TRUE(std::filesystem::exists(logs / earlier[2].file));
    EXPECT_TRUE(std::filesystem::exists(logger.currentSessionDirectory() / "system.enc"));
    const auto counts = notKeptCounts(channel(logger, "system"));
    ASSERT_FALSE(counts.empty());
    EXPECT_EQ(counts.front().find("0 files removed"), std::string::npos) << counts.front();
}

// A flood of requests removes only requests: the signature records of an earlier session and of
// this one stay whole and readable, written and read back by the real logger, while the folder
// keeps its bound and the system channel counts what went.
TEST_F(EndpointFileLoggerTest, AFloodOfRequestsLeavesTheSignatureRecords)
{
    // The earlier session writes a signature record and 30 requests. Its files are then backdated
    // an hour, so any removal by age takes them before anything of the second session. The second
    // session floods 400 requests. Both sessions' sign records must stay whole and readable, the
    // earlier http.enc must go, and the earlier system channel must remain.
    const auto logs = root.path() / "Logs";
    auto o = options();
    o.keptBytes = 64 * 1024;
    o.requestBytesPerSecond = std::int64_t(1) << 40; // the bound alone: every entry of the flood is written
    const auto flood = [](EndpointFileLogger& logger, int entries) {
        for (int i = 0; i < entries; ++i)
            logger.log("HTTP", "GET", "/crypto/getVersion", "127.0.0.1:5000", "https://flood.example",
                std::string(1000, 'a'), R"({"version":"1"})");
    };
    const auto signature = [](EndpointFileLogger& logger, std::string_view order) {
        logger.log("HTTP", "POST", "/crypto/signMSG", "127.0.0.1:5001", "https://bank.example",
            R"({"obj":")" + std::string(order) + R"("})", R"({"signedMsg":"MIIB"})");
    };
    // Collects which known order texts the sign channel holds. Exact vector equality checks that
    // each record appears once and the other session's does not.
    const auto signedOrders = [&](const std::filesystem::path& session) {
        std::vector<std::string> orders;
        for (const std::string& entry : readChannel(session, "sign", owner.privateKey))
            for (const char* order : { "order of the earlier session", "order of this session" })
                if (entry.find(order) != std::string::npos)
                    orders.push_back(order);
        return orders;
    };
    std::filesystem::path earlier;
    {
        EndpointFileLogger logger(o);
        signature(logger, "order of the earlier session");
        flood(logger, 30);
        logger.waitUntilIdle();
        earlier = logger.currentSessionDirectory();
    }
    // Backdating makes the earlier files strictly older. Without it, files written in the same
    // second could tie in age with this session's.
    for (const auto& file : std::filesystem::directory_iterator(earlier))
        std::filesystem::last_write_time(
            file.path(), std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    ASSERT_TRUE(std::filesystem::exists(earlier / "http.enc"));

    EndpointFileLogger logger(o);
    signature(logger, "order of this session");
    flood(logger, 400); // six times the bound
    logger.waitUntilIdle();
    EXPECT_LE(folderBytes(logs), 64u * 1024);
    EXPECT_FALSE(std::filesystem::exists(earlier / "http.enc")) << "the earlier requests went first";
    EXPECT_EQ(signedOrders(earlier), std::vector<std::string> { "order of the earlier session" });
    EXPECT_EQ(signedOrders(logger.currentSessionDirectory()), std::vector<std::string> { "order of this session" });
    EXPECT_FALSE(readChannel(earlier, "system", owner.privateKey).empty());
    const auto counts = notKeptCounts(channel(logger, "system"));
    ASSERT_FALSE(counts.empty());
    EXPECT_EQ(counts.back().find("0 files removed"), std::string::npos) << counts.back();
}

// A refusal is a request whatever its path: a page can have sign-path requests refused at once,
// without a dialog, by the thousand. A flood of each transport's failure (several times the bound)
// goes to the transport's channel of requests and leaves the signatures of an earlier session and
// of this one, made over every transport, in the sign channel.
TEST_F(EndpointFileLoggerTest, AFloodOfRefusedSignaturesLeavesTheSignatureRecords)
{
    // For each flood kind, a logger in its own base folder writes six successful signatures over
    // every transport, then 30 refusals on sign-looking paths. A second logger repeats this with
    // 400 refusals. Success is not judged by result alone: result 1 with status success and
    // errorCode 0 still counts as a signature. Refusals go to their transport's channel: http for
    // HTTP, HTTPS and EXT, ws for WS.
    struct Exchange {
        const char* transport;
        const char* method;
        const char* path;
        std::string answer;
    };
    // Signatures made, one of each transport's success, written in both sessions.
    const std::vector<Exchange> signatures {
        { "HTTP", "POST", "/crypto/signMSG", R"({"result":0,"status":"success","errorCode":0,"signedMsg":"MIIB"})" },
        { "HTTP", "POST", "/crypto/signMSG", R"({"result":1,"status":"success","errorCode":0,"signedMsg":"MIIB"})" },
        { "HTTP", "POST", "/api/v1/sign", R"({"signature":"MIIB","algorithm":"RSA_PKCS"})" },
        { "WS", "ORVO", "/signMSG", R"({"result":0,"status":0,"errorCode":0,"signedMsg":"MIIB"})" },
        { "WS", "NATIVE", "/sign", R"({"requestID":"r","type":"signed","data":{"signature":"MIIB"}})" },
        { "EXT", "NATIVE", "/sign", R"({"requestID":"r","type":"signed","data":{"signature":"MIIB"}})" },
    };
    struct Flood {
        const char* name;
        Exchange exchange;
        const char* channel; // where its entries go
    };
    const std::vector<Flood> floods {
        { "/crypto without data",
            { "HTTP", "POST", "/crypto/signMSG", R"({"result":108,"status":"error","errorCode":108,"comments":"x"})" },
            "http" },
        { "/crypto malformed",
            { "HTTPS", "POST", "/crypto/signMSG", R"({"result":400,"status":"error","errorCode":400})" }, "http" },
        { "/crypto kept Deny",
            { "HTTP", "POST", "/crypto/signMSG", R"({"result":111,"status":"error","errorCode":111})" }, "http" },
        { "/crypto code in text", { "HTTP", "POST", "/crypto/signMSG", R"({"result":"check","status":"error"})" },
            "http" },
        { "/api/v1 invalid",
            { "HTTP", "POST", "/api/v1/sign", R"({"code":"INVALID_REQUEST","message":"Invalid sign request body"})" },
            "http" },
        { "/auth cancelled",
            { "HTTP", "POST", "/auth/request",
                R"({"status":"error","result":"false","comment":"Authentication cancelled"})" },
            "http" },
        { "command protocol invalid",
            { "WS", "ORVO", "/signMSG", R"({"result":100,"status":100,"errorCode":100,"comments":"x"})" }, "ws" },
        { "native action over WebSocket",
            { "WS", "NATIVE", "/sign",
                R"({"requestID":"r","type":"error","data":{"code":"INVALID_DATA","message":"x"}})" },
            "ws" },
        { "native action over the extension",
            { "EXT", "NATIVE", "/sign", R"({"type":"error","data":{"code":"INVALID_DATA","message":"x"}})" }, "http" },
    };
    const auto write = [](EndpointFileLogger& logger, const Exchange& exchange, const std::string& body) {
        logger.log(exchange.transport, exchange.method, exchange.path, "127.0.0.1:5000", "https://site.example", body,
            exchange.answer);
    };
    const auto signedOrders = [&](const std::filesystem::path& session, std::string_view order) {
        std::size_t found = 0;
        for (const std::string& entry : readChannel(session, "sign", owner.privateKey))
            found += entry.find(order) != std::string::npos ? 1 : 0;
        return found;
    };
    for (std::size_t at = 0; at < floods.size(); ++at) {
        const Flood& flood = floods[at];
        SCOPED_TRACE(flood.name);
        auto o = options();
        o.baseDir = root.path() / ("flood " + std::to_string(at));
        o.keptBytes = 64 * 1024;
        o.requestBytesPerSecond = std::int64_t(1) << 40; // the bound alone: every entry is written
        std::filesystem::path earlier;
        {
            EndpointFileLogger logger(o);
            for (const Exchange& signature : signatures)
                write(logger, signature, "order of the earlier session");
            for (int i = 0; i < 30; ++i)
                write(logger, flood.exchange, std::string(1000, 'a'));
            logger.waitUntilIdle();
            earlier = logger.currentSessionDirectory();
        }
        for (const auto& file : std::filesystem::directory_iterator(earlier))
            std::filesystem::last_write_time(
                file.path(), std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));

        EndpointFileLogger logger(o);
        for (const Exchange& signature : signatures)
            write(logger, signature, "order of this session");
        for (int i = 0; i < 400; ++i) // six times the bound
            write(logger, flood.exchange, std::string(1000, 'a'));
        logger.waitUntilIdle();
        EXPECT_LE(folderBytes(o.baseDir), 64u * 1024);
        // Each session's sign channel must hold exactly its six signatures.
        EXPECT_EQ(signedOrders(earlier, "order of the earlier session"), signatures.size());
        EXPECT_EQ(signedOrders(logger.currentSessionDirectory(), "order of this session"), signatures.size());
        // No flood body reached the sign channel.
        EXPECT_EQ(signedOrders(logger.currentSessionDirectory(), std::string(1000, 'a')), 0u);
        // Even the refused "/auth/request" flood must not create auth.enc.
        EXPECT_FALSE(std::filesystem::exists(logger.currentSessionDirectory() / "auth.enc"));
        // Its oldest files went first: any file of the channel left shows where the flood went.
        bool floodKept = false;
        // Matching on the channel name and a dot also counts rotated files of that channel.
        for (const auto& file : std::filesystem::directory_iterator(logger.currentSessionDirectory()))
            floodKept = floodKept || file.path().filename().string().starts_with(std::string(flood.channel) + ".");
        EXPECT_TRUE(floodKept);
    }
}

// Under a flood, requests write at most their rate after a first burst (a sixteenth of the bound);
// past it they are counted, not written, and the system channel says how many, at most every ten
// seconds and when the logger stops. Records are written whatever the rate.
TEST_F(EndpointFileLoggerTest, RequestsWriteAtMostTheirRate)
{
    // keptBytes of 1 MiB gives a first burst of 64 KiB, a sixteenth. Each tenth of a second offers
    // 20 bodies of 1000 bytes, 200 KB a second against 8 KiB allowed, plus a sign record once a
    // second. The clock is driven by the test: elapsed moves 100 ms per tenth, after the queue
    // drains.
    auto o = options();
    o.keptBytes = 1024 * 1024; // a burst of 64 KiB
    o.requestBytesPerSecond = 8 * 1024;
    auto elapsed = std::make_shared<std::atomic<int>>(0); // milliseconds
    // The atomic is shared through a shared_ptr captured by value, so the clock stays valid
    // wherever the logger keeps its copy.
    o.clock = [elapsed] { return fixedTime + std::chrono::milliseconds(elapsed->load()); };
    constexpr int seconds = 30;
    std::filesystem::path session;
    {
        EndpointFileLogger logger(o);
        session = logger.currentSessionDirectory();
        for (int tenth = 0; tenth < seconds * 10; ++tenth) {
            for (int i = 0; i < 20; ++i) // 200 KB a second offered
                logger.log("HTTP", "GET", "/crypto/getVersion", std::nullopt, "https://flood.example",
                    std::string(1000, 'a'), "{}");
            if (tenth % 10 == 0)
                logger.log("HTTP", "POST", "/crypto/signMSG", std::nullopt, "https://bank.example",
                    "order " + std::to_string(tenth / 10), R"({"signedMsg":"MIIB"})");
            logger.waitUntilIdle();
            elapsed->fetch_add(100);
        }
    }
    const auto http = readChannel(session, "http", owner.privateKey);
    // The last entry written may take the allowance below nothing.
    const std::size_t allowed = 64 * 1024 + seconds * 8 * 1024;
    // allowed is 65536 + 30 × 8192 = 311296 bytes. Every written entry but the last must fit
    // within it at no less than 1000 bytes each. At no more than 1100 bytes each, the written
    // entries must reach three quarters of it.
    EXPECT_LE((http.size() - 1) * 1000, allowed);
    EXPECT_GE(http.size() * 1100, allowed * 3 / 4);
    // Records ignore the rate: all 30 sign entries are written.
    EXPECT_EQ(readChannel(session, "sign", owner.privateKey).size(), std::size_t(seconds));
    std::size_t told = 0;
    std::uint64_t notWritten = 0;
    for (const std::string& entry : readChannel(session, "system", owner.privateKey)) {
        const auto at = entry.find(" entries of requests past their rate not written");
        if (at == std::string::npos)
            continue;
        ++told;
        // The count is the number after the ", " that precedes the marker; stoull stops at the
        // space after it.
        notWritten += std::stoull(entry.substr(entry.rfind(", ", at) + 2));
    }
    // Reported counts must add up exactly to the 6000 offered requests minus those written.
    EXPECT_EQ(notWritten, std::uint64_t(seconds * 10 * 20) - http.size());
    // Reports come at most every ten seconds plus one at stop, so 30 seconds allow at most five.
    EXPECT_LE(told, std::size_t(seconds / 10 + 2));
    EXPECT_GE(told, 2u);
}

// A file that cannot be removed (here a folder stands where it was) still takes its room: the
// bound holds with the others removed or entries skipped, and it is not tried over and over.
TEST_F(EndpointFileLoggerTest, AFileThatCannotBeRemovedStillCounts)
{
    const auto logs = root.path() / "Logs";
    // The stuck file is 24 KiB and old enough to be the first removed. At start the folder is
    // under the bound, so the logger takes it in without removing it.
    const auto stuck = logs / "session-20250101-000000" / "http.enc";
    std::filesystem::create_directories(stuck.parent_path());
    std::ofstream(stuck) << std::string(24 * 1024, 'x');
    std::filesystem::last_write_time(stuck, std::filesystem::file_time_type::clock::now() - std::chrono::hours(50));
    auto o = options();
    o.keptBytes = 64 * 1024;
    o.requestBytesPerSecond = std::int64_t(1) << 40;
    EndpointFileLogger logger(o);
    logger.waitUntilIdle();
    // Only after the logger has taken in the file is it swapped for a folder of the same name
    // holding 24 KiB. Removing "http.enc" then fails, yet those bytes still count against the
    // bound.
    std::filesystem::remove(stuck);
    std::filesystem::create_directories(stuck);
    std::ofstream(stuck / "kept") << std::string(24 * 1024, 'x');
    for (int i = 0; i < 200; ++i)
        logger.log(
            "HTTP", "POST", "/crypto/getVersion", std::nullopt, "https://flood.example", std::string(1000, 'a'), "{}");
    logger.waitUntilIdle();
    EXPECT_TRUE(std::filesystem::exists(stuck / "kept"));
    // The bound must still hold with the stuck bytes counted, and the system channel must report
    // what went instead.
    EXPECT_LE(folderBytes(logs), 64u * 1024);
    EXPECT_FALSE(notKeptCounts(channel(logger, "system")).empty());
}

// An entry that cannot fit even in an empty folder is skipped, and counted with the next entry.
TEST_F(EndpointFileLoggerTest, AnEntryPastTheBoundIsSkippedAndCounted)
{
    auto o = options();
    // A body of 20,000 characters cannot fit within 16 KiB even in an empty folder.
    o.keptBytes = 16 * 1024;
    o.requestBytesPerSecond = std::int64_t(1) << 40;
    EndpointFileLogger logger(o);
    logger.log("HTTP", "POST", "/crypto/getVersion", std::nullopt, std::nullopt, std::string(20'000, 'a'), "{}");
    logger.log("HTTP", "POST", "/crypto/getVersion", std::nullopt, std::nullopt, "small", "{}");
    logger.waitUntilIdle();
    const auto http = channel(logger, "http");
    ASSERT_EQ(http.size(), 1u);
    EXPECT_NE(http[0].find("    req   small\n"), std::string::npos);
    const auto counts = notKeptCounts(channel(logger, "system"));
    ASSERT_EQ(counts.size(), 1u);
    // The skipped entry is reported once, together with the next entry. Its byte count is checked
    // only by its leading digit.
    EXPECT_TRUE(counts[0].starts_with("0 files removed (0 bytes), 1 entries skipped (2")) << counts[0];
    EXPECT_LE(folderBytes(root.path() / "Logs"), 16u * 1024);
}

TEST_F(EndpointFileLoggerTest, LegacyPlainLogsAreRemoved)
{
    // Only the two known plain log names are removed; keep.log shows that other files are left
    // alone. The test checks right after construction, so the removal is expected before the
    // constructor returns.
    std::filesystem::create_directories(root.path() / "Logs");
    for (const char* name : { "endpoints.log", "endpoints.old.log", "keep.log" })
        std::ofstream(root.path() / "Logs" / name) << "plain";
    EndpointFileLogger logger(options());
    EXPECT_FALSE(std::filesystem::exists(root.path() / "Logs" / "endpoints.log"));
    EXPECT_FALSE(std::filesystem::exists(root.path() / "Logs" / "endpoints.old.log"));
    EXPECT_TRUE(std::filesystem::exists(root.path() / "Logs" / "keep.log"));
}

TEST_F(EndpointFileLoggerTest, WithoutAUsableOwnerKeyNothingIsWrittenUntilOneAppears)
{
    std::atomic<bool> available { false };
    auto o = options();
    // While the provider returns nullopt, entries are dropped rather than held: the banner and
    // "lost" never appear, and the session folder stays empty. Once a key is available, only
    // "kept" is written.
    o.ownerPublicKey = [&, key = owner.publicKey]() -> std::optional<LogCrypto::Key32> {
        if (available)
            return key;
        return std::nullopt;
    };
    EndpointFileLogger logger(std::move(o));
    logger.log("HTTP", "GET", "/a", std::nullopt, std::nullopt, std::nullopt, "lost");
    logger.waitUntilIdle();
    EXPECT_TRUE(std::filesystem::is_empty(logger.currentSessionDirectory()));
    available = true;
    logger.log("HTTP", "GET", "/a", std::nullopt, std::nullopt, std::nullopt, "kept");
    logger.waitUntilIdle();
    const auto entries = channel(logger, "http");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(entries[0].ends_with("resp  kept\n"));
}

// Without a key provider the logger encrypts to the key in the settings.
TEST_F(EndpointFileLoggerTest, OwnerKeyComesFromTheSettings)
{
    // SettingsStore is shared by the whole process, so the test points it at a file of its own and
    // restores the previous file afterwards.
    auto& store = SettingsStore::shared();
    const std::string previousFile = store.filePath();
    store.useFile((root.path() / "settings.ini").string());
    store.setValue(Settings::endpointLogOwnerPublicKey.key,
        QString::fromStdString(base64String(owner.publicKey.data(), owner.publicKey.size())));
    {
        auto o = options();
        // A null provider makes the logger read the owner key from the settings. A banner readable
        // with the fixture's private key shows that the settings key was used.
        o.ownerPublicKey = nullptr;
        EndpointFileLogger logger(std::move(o));
        logger.waitUntilIdle();
        EXPECT_EQ(channel(logger, "system").size(), 1u);
    }
    // The logger is destroyed in the block above before the store is pointed back, so nothing
    // reads the test's settings file afterwards.
    store.useFile(previousFile);

    // The installed default is a usable X25519 public key.
    const auto installed = base64Data(AppConfig::secretDefault(Settings::endpointLogOwnerPublicKey));
    ASSERT_TRUE(installed);
    ASSERT_EQ(installed->size(), 32u);
    LogCrypto::Key32 key {};
    std::copy(installed->begin(), installed->end(), key.begin());
    EXPECT_TRUE(LogCrypto::ChannelCipher::create(key));
}

} // namespace
} // namespace orvo
