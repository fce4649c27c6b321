// The native messaging framing and records: frames cut anywhere, lengths over the cap refused
// before their body, the extension's records typed strictly, the agent socket's records, and
// replies cut into parts within the browser's cap and on whole characters, the same parts however
// the agent's stream of replies is cut.
#include "core/NativeMessaging.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <numeric>
#include <random>

namespace orvo
{
namespace
{

namespace nm = nativemessaging;

// Feeds the stream in slices of at most chunk bytes. feed may consume only part of a slice, so the
// inner loop drops the consumed prefix and feeds the rest. A body is taken as soon as complete()
// turns true, before any further bytes are fed. Both loops stop at the first failure, so bytes
// after a refused frame are never fed.
std::vector<std::string> readAll(nm::FrameReader& reader, std::string_view bytes, std::size_t chunk)
{
    std::vector<std::string> bodies;
    // substr leaves a shorter last slice: 10 bytes at chunk 4 are fed as 4, 4 and 2.
    for (std::size_t at = 0; at < bytes.size() && !reader.failed(); at += chunk) {
        std::string_view piece = bytes.substr(at, chunk);
        while (!piece.empty() && !reader.failed()) {
            piece.remove_prefix(reader.feed(piece));
            if (reader.complete())
                bodies.push_back(reader.take());
        }
    }
    return bodies;
}

TEST(NativeMessagingTest, FramesCutAnywhereComeBackWhole)
{
    // The empty body is a frame of length zero. The 70000-byte body is longer than 16 bits can
    // count and spans many 4096-byte slices.
    const std::vector<std::string> bodies = { R"({"id":1})", "", std::string(70000, 'x'), "last" };
    std::string stream;
    for (const auto& body : bodies)
        stream += nm::frame(body);
    // Chunks of 1 and 3 split the 4-byte length heads. A chunk of stream.size() hands all four
    // frames to one feed, so a single slice holds several frames.
    for (const std::size_t chunk : { std::size_t(1), std::size_t(3), std::size_t(4096), stream.size() }) {
        SCOPED_TRACE(chunk);
        // The 1 << 20 (1048576-byte) cap is above the largest body here, so no frame may be
        // refused.
        nm::FrameReader reader(1 << 20);
        EXPECT_EQ(readAll(reader, stream, chunk), bodies);
        EXPECT_FALSE(reader.failed());
    }
}

TEST(NativeMessagingTest, ALengthOverTheCapIsRefusedBeforeItsBody)
{
    // 16 MiB announced and only the head sent: refused at once, nothing reserved for it.
    std::string head;
    // 16 * 1024 * 1024 + 64 = 16777280 bytes. Its four bytes are copied in the host's byte order.
    const std::uint32_t announced = 16 * 1024 * 1024 + 64;
    head.append(reinterpret_cast<const char*>(&announced), 4);
    nm::FrameReader reader(nm::maxBrowserMessage);
    // The four head bytes and the six body bytes after them arrive in one feed. feed reports only
    // the 4 head bytes as consumed, because it refuses the length before any body byte.
    EXPECT_EQ(reader.feed(head + "{\"id\":"), 4u);
    EXPECT_TRUE(reader.failed());
    // The refused length stays readable, so a caller can report the size that was announced.
    EXPECT_EQ(reader.announced(), announced);
    // Once failed, the reader consumes nothing more.
    EXPECT_EQ(reader.feed("more"), 0u);

    // The cap itself still fits.
    nm::FrameReader exact(8);
    // The 12-byte frame arrives as 5, 5 and 2 bytes. A body exactly at the cap of 8 is accepted.
    EXPECT_EQ(readAll(exact, nm::frame("12345678"), 5), std::vector<std::string> { "12345678" });
}

TEST(NativeMessagingTest, TheExtensionsRecordIsTypedStrictly)
{
    using Kind = nm::BrowserRequest::Kind;
    // error must occur as a substring of parsed.error. For valid cases it is "", which find always
    // locates at 0, so the error check passes for them whatever the error text. kind is only
    // compared when a request was parsed.
    struct Case {
        const char* body;
        bool valid;
        const char* error;
        Kind kind = Kind::whole;
    };
    // This is the JSON-escaped text of {"obj":"AAA…"} with 70000 A's, so it can be embedded as a
    // string value in the record below.
    const std::string longMessage = "{\\\"obj\\\":\\\"" + std::string(70000, 'A') + "\\\"}";
    const std::string longRecord = R"({"id":8,"origin":"https://bank.example","message":")" + longMessage + "\"}";
    // clang-format off
    const Case cases[] = {
        { R"({"id":7,"origin":"https://bank.example","message":"{\"function\":\"getVersion\"}"})", true, "" },
        { longRecord.c_str(), true, "" },
        { R"({"id":4294967295,"origin":"","message":""})", true, "" },
        { R"({"id":4294967296,"origin":"","message":""})", false, "\"id\"" },
        { R"({"id":-1,"origin":"x","message":"y"})", false, "\"id\"" },
        { R"({"id":"7","origin":"x","message":"y"})", false, "\"id\"" },
        { R"({"id":1.5,"origin":"x","message":"y"})", false, "\"id\"" },
        { R"({"id":1,"origin":null,"message":"y"})", false, "\"origin\"" },
        { R"({"id":1,"message":"y"})", false, "\"origin\"" },
        { R"({"id":1,"origin":"x","message":{"function":"getVersion"}})", false, "\"message\"" },
        { R"([1,2])", false, "not a JSON object" },
        { "\xff{", false, "not a JSON object" },
        // A large message in pieces: the first names its origin, count and bytes; the page's withdrawal.
        { R"({"id":3,"origin":"https://bank.example","part":0,"parts":2,"bytes":6,"data":"{\"a\":"})", true, "",
          Kind::firstPiece },
        { R"({"id":3,"part":1,"data":"1}"})", true, "", Kind::piece },
        { R"({"id":3,"part":0,"data":"{"})", false, "first piece" },
        { R"({"id":3,"origin":"x","part":0,"parts":0,"bytes":1,"data":"{"})", false, "first piece" },
        { R"({"id":3,"origin":"x","part":0,"parts":4097,"bytes":1,"data":"{"})", false, "first piece" },
        { R"({"id":3,"part":4096,"data":"x"})", false, "\"part\"" },
        { R"({"id":3,"part":1,"data":7})", false, "\"data\"" },
        { R"({"id":3,"cancel":true})", true, "", Kind::cancel },
        { R"({"id":3,"cancel":1})", false, "\"cancel\"" },
    };
    // clang-format on
    for (const Case& c : cases) {
        // The trace is cut to 120 characters so the 70000-byte record does not flood the output.
        SCOPED_TRACE(std::string(c.body).substr(0, 120));
        const auto parsed = nm::parseBrowserRequest(c.body);
        EXPECT_EQ(parsed.request.has_value(), c.valid);
        // Refusals must name the offending field or reason, such as "id" or "first piece".
        EXPECT_NE(parsed.error.find(c.error), std::string::npos) << parsed.error;
        if (parsed.request) {
            EXPECT_EQ(parsed.request->kind, c.kind);
        }
    }
    // Parsing the long record again checks that message comes back unescaped, as the raw JSON
    // text.
    const auto whole = nm::parseBrowserRequest(longRecord).request;
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->message, R"({"obj":")" + std::string(70000, 'A') + "\"}");
    // cases[12] is the firstPiece record. Counting from 0, it follows the twelve whole-message
    // records.
    const auto first = nm::parseBrowserRequest(cases[12].body).request;
    ASSERT_TRUE(first);
    EXPECT_EQ(first->origin, "https://bank.example");
    EXPECT_EQ(first->parts, 2u);
    EXPECT_EQ(first->bytes, 6u);
    // The first piece's message holds only that piece's data, not the whole message.
    EXPECT_EQ(first->message, R"({"a":)");
    // This is one byte over maxOriginBytes. It is built with nlohmann so that everything else in
    // the record is well formed.
    const std::string longOrigin(nm::maxOriginBytes + 1, 'a');
    EXPECT_FALSE(
        nm::parseBrowserRequest(nlohmann::json { { "id", 1 }, { "origin", longOrigin }, { "message", "" } }.dump())
            .request);
}

TEST(NativeMessagingTest, TheAgentSocketsRecordsGoBothWays)
{
    const std::string message = R"({"function":"signMSG","data":"aGk="})";
    // This is a round trip through the agent socket's request encoding. The id, the origin and the
    // message text must each survive unchanged.
    const auto request = nm::decodeAgentRequest(nm::encodeAgentRequest(42, "https://bank.example", message));
    ASSERT_TRUE(request);
    EXPECT_EQ(request->id, 42u);
    EXPECT_EQ(request->origin, "https://bank.example");
    EXPECT_EQ(request->message, message);

    // The reply record carries only an id and a text.
    const auto reply = nm::decodeAgentReply(nm::encodeAgentReply(9, "{}"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->id, 9u);
    EXPECT_EQ(reply->text, "{}");

    // Shorter than their fixed fields, or an origin longer than the body.
    for (const std::string_view cut : { std::string_view(""), std::string_view("\x05", 1),
             std::string_view("\x09\x00"
                              "abc",
                 5),
             std::string_view("\x00\x00\x01\x02", 4) }) {
        // Traced by size, since these bytes are unprintable. The sizes 0, 1, 5 and 4 tell the
        // cases apart.
        SCOPED_TRACE(cut.size());
        EXPECT_FALSE(nm::decodeAgentRequest(cut));
    }
    // Three bytes are too few for a reply record.
    EXPECT_FALSE(nm::decodeAgentReply("abc"));
    // A withdrawal reads as no request at all to whoever does not know it.
    const std::string cancel = nm::encodeAgentCancel(42);
    // The withdrawal of id 42 encodes to six bytes.
    EXPECT_EQ(cancel.size(), 6u);
    EXPECT_FALSE(nm::decodeAgentRequest(cancel));
}

TEST(NativeMessagingTest, RepliesArePartsWithinTheBrowsersCapOnWholeCharacters)
{
    // Three-byte characters that a plain cut would split, quotes that escaping doubles, and bytes
    // that are not UTF-8 at all.
    std::string cyrillicAndChecks;
    // Each repeat adds 19 bytes: seven two-byte Cyrillic letters, two spaces and the three-byte
    // check mark. Growing past 3 MiB forces many parts.
    while (cyrillicAndChecks.size() < 3 * 1024 * 1024)
        cyrillicAndChecks += "Подпись ✓ ";
    // Escaping turns each quote into \", so 600 KiB of quotes become about 1.2 MiB of JSON text.
    const std::string quotes(600 * 1024, '"');
    const std::string controls(300 * 1024, '\x01');
    struct Case {
        const char* name;
        std::string reply;
        bool utf8;
    };
    std::string everyControl;
    // c runs over 0 to 0x1F. Each control character is framed by 'a', a backslash, a slash and
    // DEL, which are 5 bytes per repeat and 160 in all.
    for (char c = 0; c < 0x20; ++c)
        everyControl += std::string("a") + c + "\\/\x7F";
    const Case cases[] = { { "empty", "", true }, { "short", R"({"result":0})", true },
        { "cyrillic", cyrillicAndChecks, true }, { "quotes", quotes, true }, { "controls", controls, true },
        { "every control character", everyControl, true },
        { "four-byte characters",
            "signed \xF0\x9F\x94\x8F"
            " ok",
            true },
        { "stray bytes", std::string(200 * 1024, '\xC3'), false },
        { "a surrogate written as UTF-8",
            "a\xED\xA0\x80"
            "b",
            false },
        { "an overlong slash",
            "a\xC0\xAF"
            "b",
            false } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto messages = nm::replyMessages(5, c.reply);
        // Even the empty reply must yield at least one message.
        ASSERT_FALSE(messages.empty());
        std::string joined;
        for (std::size_t i = 0; i < messages.size(); ++i) {
            EXPECT_LE(messages[i].size(), nm::maxHostMessage);
            const auto json = nlohmann::json::parse(messages[i]);
            EXPECT_EQ(json["id"], 5);
            // Parts are numbered from 0 upward, and every message states the same total count.
            EXPECT_EQ(json["part"], i);
            EXPECT_EQ(json["parts"], messages.size());
            joined += json["data"].get<std::string>();
        }
        // Valid UTF-8 must come back byte for byte. Invalid bytes must show up as U+FFFD, whose
        // UTF-8 is EF BF BD.
        if (c.utf8)
            EXPECT_EQ(joined, c.reply);
        else
            EXPECT_NE(joined.find("\xEF\xBF\xBD"), std::string::npos);
    }
}

TEST(NativeMessagingTest, RelayedRepliesAreTheirPartsHoweverTheStreamIsCut)
{
    // An awaited reply whose three-byte character crosses its first part's end, one withdrawn
    // meanwhile, frames too short to name a request, then a short and an empty reply awaited.
    std::string crossing = std::string(nm::replyPartBytes - 1, 'a') + "\u2713";
    // The text grows past two parts' worth, so a third part is needed.
    while (crossing.size() < 2 * nm::replyPartBytes + 100)
        crossing += "Подпись ";
    // Id 2's reply and the frames of 1 to 3 bytes must produce no browser messages. Only ids 1, 3
    // and 4 do.
    const std::string bodies[] = { nm::encodeAgentReply(1, crossing), nm::encodeAgentReply(2, std::string(3000, 'w')),
        "x", "ab", "abc", nm::encodeAgentReply(3, R"({"result":0})"), nm::encodeAgentReply(4, "") };
    std::string stream;
    std::vector<std::size_t> headCuts;
    for (const std::string& body : bodies) {
        // Cut points 1 to 7 bytes into each frame fall inside its 4-byte length head and just past
        // it.
        for (std::size_t at = 1; at < 8; ++at)
            headCuts.push_back(stream.size() + at);
        stream += nm::frame(body);
    }
    // A short frame's cuts run into the next frame.
    std::sort(headCuts.begin(), headCuts.end());
    // Sorting keeps from <= to in the feed loop, so to - from cannot wrap. unique drops repeated
    // positions.
    headCuts.erase(std::unique(headCuts.begin(), headCuts.end()), headCuts.end());
    // These are the expected messages in stream order: id 1's parts, then id 3's, then id 4's.
    std::vector<std::string> expected = nm::replyMessages(1, crossing);
    for (const auto& [id, reply] : { std::pair<std::uint32_t, std::string>(3, R"({"result":0})"), { 4, "" } })
        for (std::string& message : nm::replyMessages(id, reply))
            expected.push_back(std::move(message));

    // Where the reads end: nowhere, in every head, inside the crossing character (its last bytes
    // come in a later read), after every byte, and at random.
    const std::size_t across = 8 + nm::replyPartBytes;
    // Holds every position from 1 to size - 1, so each byte arrives in its own feed.
    std::vector<std::size_t> everyByte(stream.size() - 1);
    std::iota(everyByte.begin(), everyByte.end(), std::size_t(1));
    struct Case {
        std::string name;
        std::vector<std::size_t> cuts;
    };
    std::vector<Case> cases
        = { { "whole", {} }, { "heads cut", headCuts }, { "the character's last two bytes later", { across } },
              { "its last byte later", { across + 1 } }, { "byte by byte", everyByte } };
    // The fixed seed 7 makes the random cuts the same on every run.
    std::mt19937 random(7);
    for (int i = 0; i < 4; ++i) {
        // There are 1 to 40 cuts, each in [1, size - 1]. Repeats are possible here and only cause
        // empty feeds.
        std::vector<std::size_t> cuts(1 + random() % 40);
        for (std::size_t& cut : cuts)
            cut = 1 + random() % (stream.size() - 1);
        std::sort(cuts.begin(), cuts.end());
        cases.push_back({ "random cuts " + std::to_string(i), std::move(cuts) });
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        nm::ReplyRelay relay;
        std::vector<std::uint32_t> asked;
        std::vector<std::string> sent;
        std::size_t from = 0;
        auto cuts = c.cuts;
        // The last cut at stream.size() makes sure the final piece is fed.
        cuts.push_back(stream.size());
        for (const std::size_t to : cuts) {
            // The first callback is asked whether a request id is still awaited. Answering false
            // for id 2 stands for its withdrawal. The second callback receives each finished
            // browser message.
            const auto status = relay.feed(
                std::string_view(stream).substr(from, to - from),
                [&](std::uint32_t id) {
                    asked.push_back(id);
                    return id != 2;
                },
                [&](const std::string& message) { sent.push_back(message); });
            // Every feed must leave the relay reading, including feeds that end mid-frame or carry
            // the short frames.
            ASSERT_EQ(status, nm::ReplyRelay::Status::reading);
            from = to;
        }
        // Each id is asked about exactly once and in order, however the stream is cut. The frames
        // too short to name a request never ask.
        EXPECT_EQ(asked, (std::vector<std::uint32_t> { 1, 2, 3, 4 }));
        EXPECT_EQ(sent, expected);
        // After the whole stream, no reply may be left half relayed.
        EXPECT_FALSE(relay.relaying());
    }
}

TEST(NativeMessagingTest, TheHostsOwnErrorsNameTheRequest)
{
    // The error reply wraps the code and the text under "error", next to the request's id.
    EXPECT_EQ(nlohmann::json::parse(nm::errorMessage(3, "AGENT_UNAVAILABLE", "The agent is not running")),
        (nlohmann::json { { "id", 3 },
            { "error", { { "code", "AGENT_UNAVAILABLE" }, { "message", "The agent is not running" } } } }));
    // Without an id, the message still has an "id" member, but it is null.
    EXPECT_TRUE(nlohmann::json::parse(nm::errorMessage(std::nullopt, "MESSAGE_TOO_LARGE", "x"))["id"].is_null());
}

} // namespace
} // namespace orvo
