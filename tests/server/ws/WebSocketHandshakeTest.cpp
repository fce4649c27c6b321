// The opening handshake reader: what it accepts and refuses, whatever chunks the bytes come in.
#include "server/ws/WebSocketHandshake.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace orvo
{

namespace
{

using Status = WebSocketHandshakeReader::Status;

// The key in most accepted cases, and the one whose fixed Sec-WebSocket-Accept value the response
// test expects.
const std::string rfcKey = "dGhlIHNhbXBsZSBub25jZQ==";

// The headers must each end in CRLF already; the final CRLF adds the blank line that ends the
// head, so request("", "GET /x") is "GET /x\r\n\r\n".
std::string request(const std::string& headers, const std::string& requestLine = "GET /chat HTTP/1.1")
{
    return requestLine + "\r\n" + headers + "\r\n";
}

// Zero or negative `times` gives an empty string; used here to build a line of multi-byte
// characters.
std::string repeated(const std::string& text, int times)
{
    std::string result;
    for (int i = 0; i < times; ++i)
        result += text;
    return result;
}

// The outcome of one feeding run, so a test can check both the decision and how soon it came.
struct Fed {
    Status status;
    std::size_t bytesUsed; // bytes fed when the reader decided
};

// Feeds the bytes in chunks of `chunk` bytes (0: all at once) and stops when the reader decides.
Fed feedInChunks(WebSocketHandshakeReader& reader, const std::string& bytes, std::size_t chunk)
{
    // Chunk size 0 means a single feed call holding every byte.
    if (chunk == 0)
        return { reader.feed(bytes), bytes.size() };
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
        // substr clamps at the end, so the last chunk may be shorter than `chunk`.
        const Status status = reader.feed(std::string_view(bytes).substr(at, chunk));
        // Stops at the first decision, so bytes after it are never handed to the reader.
        if (status != Status::needMore)
            return { status, std::min(at + chunk, bytes.size()) };
    }
    // No chunk produced a decision: every byte was fed and the reader still wants more.
    return { Status::needMore, bytes.size() };
}

struct HandshakeCase {
    const char* name;
    std::string bytes;
    Status status;
    std::string reasonOrKey; // the rejection's reason, or the key read from an accepted request
    // The Origin expected on the accepted request or on the rejection; nullopt means none was sent
    // or none is reported.
    std::optional<std::string> origin = std::nullopt;
};

} // namespace

TEST(WebSocketHandshakeTest, DecidesTheSameWhateverChunksTheRequestComesIn)
{
    const std::vector<HandshakeCase> cases = {
        { "RFC example",
            request("Host: 127.0.0.1:8181\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: "
                + rfcKey + "\r\nSec-WebSocket-Version: 13\r\n"),
            Status::accepted, rfcKey },
        { "upper-case names", request("HOST: localhost\r\nSEC-WEBSOCKET-KEY: " + rfcKey + "\r\n"), Status::accepted,
            rfcKey },
        { "no space after the colon, padded value", request("Sec-WebSocket-Key:\t " + rfcKey + "  \r\n"),
            Status::accepted, rfcKey },
        { "bare LF line ends", "GET / HTTP/1.1\nSec-WebSocket-Key: " + rfcKey + "\nOrigin: http://a.test\n\n",
            Status::accepted, rfcKey, "http://a.test" },
        { "a later header replaces an earlier one",
            request("Sec-WebSocket-Key: first\r\nSec-WebSocket-Key: second\r\n"), Status::accepted, "second" },
        { "POST with a key", request("Sec-WebSocket-Key: k\r\n", "POST / HTTP/1.1"), Status::accepted, "k" },
        { "the request line is never a header", request("Host: localhost\r\n", "Sec-WebSocket-Key: k"),
            Status::rejected, "unrecognised, not a WebSocket handshake" },
        { "plain GET", request("Host: localhost\r\nOrigin: https://bank.test\r\n"), Status::rejected,
            "plain HTTP request (no Upgrade headers)", "https://bank.test" },
        { "POST without a key", request("Content-Length: 0\r\n", "POST /api HTTP/1.1"), Status::rejected,
            "plain HTTP request (no Upgrade headers)" },
        { "other method without a key", request("Origin: null\r\n", "OPTIONS * HTTP/1.1"), Status::rejected,
            "unrecognised, not a WebSocket handshake", "null" },
        { "Cyrillic in a header value", request("X-Name: Тест\r\nSec-WebSocket-Key: k\r\n"), Status::accepted, "k" },
        { "TLS ClientHello", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), Status::rejected,
            "TLS ClientHello — client used wss:// on a plain ws:// port" },
        { "TLS record that decodes as text", std::string("\x16GET / HTTP/1.1\r\n\r\n"), Status::rejected,
            "TLS ClientHello — client used wss:// on a plain ws:// port" },
        { "binary", std::string("GET / HTTP/1.1\r\nX: \xff\xfe\r\n\r\n"), Status::rejected,
            "binary, not a WebSocket handshake" },
        { "overlong UTF-8", std::string("GET / HTTP/1.1\r\nX: \xc0\xaf\r\n\r\n"), Status::rejected,
            "binary, not a WebSocket handshake" },
        // Heads no browser sends, whose Host or Origin the checks could read otherwise than meant.
        { "two Host headers", request("Host: localhost\r\nhost: evil.example\r\nSec-WebSocket-Key: k\r\n"),
            Status::rejected,
            "malformed head (bare CR, a folded line, or Host or Origin twice or with a blank before its colon)" },
        { "two Origin headers",
            request("Origin: https://a.example\r\nOrigin: https://b.example\r\nSec-WebSocket-Key: k\r\n"),
            Status::rejected,
            "malformed head (bare CR, a folded line, or Host or Origin twice or with a blank before its colon)" },
        { "a bare CR inside the Origin", request("Origin: https://a.example\rX: 1\r\nSec-WebSocket-Key: k\r\n"),
            Status::rejected,
            "malformed head (bare CR, a folded line, or Host or Origin twice or with a blank before its colon)" },
    };
    // Whole, byte by byte, and in chunks that cut lines and multi-byte characters.
    for (const std::size_t chunk : { std::size_t(0), std::size_t(1), std::size_t(2), std::size_t(7) }) {
        // A fresh reader for each case and chunk size, since a reader decides once and then
        // ignores further bytes.
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", chunks of " + std::to_string(chunk));
            WebSocketHandshakeReader reader;
            const Fed fed = feedInChunks(reader, c.bytes, chunk);
            // ASSERT ends the case on a wrong status, so the accessor for the other outcome is
            // never read.
            ASSERT_EQ(fed.status, c.status);
            if (c.status == Status::accepted) {
                // A repeated Sec-WebSocket-Key keeps the last value, while a repeated Host or
                // Origin is refused as malformed.
                EXPECT_EQ(reader.request().key(), c.reasonOrKey);
                // The header is looked up by its lower-case name whatever case the request used.
                EXPECT_EQ(reader.request().header("origin"), c.origin);
            } else {
                EXPECT_EQ(reader.rejection().reason, c.reasonOrKey);
                EXPECT_EQ(reader.rejection().origin, c.origin);
            }
        }
    }
}

TEST(WebSocketHandshakeTest, RefusesEarlyWhatCanNeverBecomeAHandshake)
{
    const struct {
        const char* name;
        std::string bytes;
        // Fed one byte at a time, this is the exact byte at which the reader gave up: "GET /" is 5
        // bytes, so the 0xff is the 6th; in "GET \xe2(" the 0xe2 is the 5th and the '(' that
        // breaks its sequence the 6th.
        std::size_t decidedAfter; // bytes fed one at a time before the reader refuses
    } cases[] = {
        { "TLS ClientHello: its first byte", std::string("\x16\x03\x01\x02\x00", 5), 1 },
        { "a byte that is never UTF-8", std::string("GET /\xff and more", 15), 6 },
        { "a broken sequence, at its second byte", std::string("GET \xe2(", 6), 6 },
        { "a head that cannot end within 16 KiB", "GET / HTTP/1.1\r\nX: " + std::string(20'000, 'a'), 16'384 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WebSocketHandshakeReader reader;
        // Chunks of one byte make bytesUsed the exact position of the decision.
        const Fed fed = feedInChunks(reader, c.bytes, 1);
        EXPECT_EQ(fed.status, Status::rejected);
        EXPECT_EQ(fed.bytesUsed, c.decidedAfter);
    }
}

TEST(WebSocketHandshakeTest, CapsTheHeadAt16KiB)
{
    const std::string start = "GET / HTTP/1.1\r\nSec-WebSocket-Key: k\r\nX-Pad: ";
    const std::string end = "\r\n\r\n";
    // start is 16 + 22 + 7 = 45 bytes and end 4, so with a 16384-byte cap the fill is 16384 - 49 =
    // 16335 and the head is exactly the cap.
    const std::size_t fill = WebSocketHandshakeReader::maxHeadBytes - start.size() - end.size();
    // A head of exactly the cap is accepted and one byte more is refused.
    for (const auto& [extra, expected] : { std::pair { 0, Status::accepted }, std::pair { 1, Status::rejected } }) {
        SCOPED_TRACE(extra);
        const std::string bytes = start + std::string(fill + extra, 'p') + end;
        // Fed whole and in 1000-byte chunks, so the cap is crossed inside a chunk as well.
        for (const std::size_t chunk : { std::size_t(0), std::size_t(1000) }) {
            WebSocketHandshakeReader reader;
            EXPECT_EQ(feedInChunks(reader, bytes, chunk).status, expected);
            if (expected == Status::rejected) {
                EXPECT_EQ(reader.rejection().reason, "handshake larger than 16384 bytes");
            }
        }
    }
}

TEST(WebSocketHandshakeTest, KeepsBytesThatFollowTheHead)
{
    // Bytes sent in the same read as the head, after its blank line.
    const std::string frame = "\x81\x85\x37\xfa\x21\x3d\x7f\x9f\x4d\x51\x58";
    WebSocketHandshakeReader reader;
    ASSERT_EQ(reader.feed(request("Sec-WebSocket-Key: k\r\n") + frame), Status::accepted);
    // The reader hands back exactly the bytes after the head, for the frame reader to start from.
    EXPECT_EQ(reader.takeRemainder(), frame);
}

// A refusal's log body is "first-line: <line>   bytes: <hex of at most eight bytes>"; input with
// no readable line gets only the bytes part.
TEST(WebSocketHandshakeTest, WritesTheLogBodyOfARefusal)
{
    const struct {
        const char* name;
        std::string bytes;
        std::string body;
    } cases[] = {
        { "binary: bytes only", std::string("\xff\xfe\x01", 3), "bytes: ff fe 01" },
        { "TLS: bytes only, eight at most", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03", 10),
            "bytes: 16 03 01 02 00 01 00 01" },
        { "no key: first line and bytes", request("Host: x\r\n", "GET /index.html HTTP/1.1"),
            "first-line: GET /index.html HTTP/1.1   bytes: 47 45 54 20 2f 69 6e 64" },
        { "first line cut to 120 characters", request("", "GET /" + std::string(200, 'a')),
            "first-line: GET /" + std::string(115, 'a') + "   bytes: 47 45 54 20 2f 61 61 61" },
        { "characters, not bytes", request("", "PUT /" + repeated("ж", 130)), "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WebSocketHandshakeReader reader;
        ASSERT_EQ(reader.feed(c.bytes), Status::rejected);
        // An empty expected body marks the case checked by position rather than by its whole text.
        if (c.body.empty()) {
            // 130 two-byte characters cut to 115 after "PUT /": 230 bytes of the line are kept.
            const std::string& body = reader.rejection().requestBody;
            ASSERT_TRUE(body.starts_with("first-line: PUT /"));
            EXPECT_EQ(body.find("   bytes: "), std::string("first-line: PUT /").size() + 230);
        } else {
            EXPECT_EQ(reader.rejection().requestBody, c.body);
        }
    }
}

// rejectionFor builds a refusal from whatever has arrived while the reader still wants more.
TEST(WebSocketHandshakeTest, ReportsWhatArrivedOfAnIncompleteHandshake)
{
    WebSocketHandshakeReader reader;
    ASSERT_EQ(reader.feed(std::string("GET /socket HTTP/1.1\r\nHost: local")), Status::needMore);
    const auto rejection = reader.rejectionFor("stream ended before the handshake was complete");
    EXPECT_EQ(rejection.reason, "stream ended before the handshake was complete");
    EXPECT_EQ(rejection.requestBody, "first-line: GET /socket HTTP/1.1   bytes: 47 45 54 20 2f 73 6f 63");

    WebSocketHandshakeReader silent;
    // A reader fed nothing has no first line and no bytes, leaving only the "bytes:" label.
    EXPECT_EQ(silent.rejectionFor("handshake not complete in time").requestBody, "bytes:");
}

// Only the first comma-separated protocol is answered, trimmed of spaces and tabs, and only if it
// is a token; an empty or invalid first item gives no protocol line at all rather than falling
// back to the next one.
TEST(WebSocketHandshakeTest, AnswersWithTheAcceptKeyAndTheFirstProtocol)
{
    const struct {
        const char* name;
        std::string protocolHeader;
        std::string protocolLine;
    } cases[] = {
        { "no protocol asked", "", "" },
        { "two protocols: the first", "Sec-WebSocket-Protocol: chat, superchat\r\n",
            "Sec-WebSocket-Protocol: chat\r\n" },
        { "padding trimmed", "Sec-WebSocket-Protocol: \t v2.orvo \t,x\r\n", "Sec-WebSocket-Protocol: v2.orvo\r\n" },
        { "spaces only", "Sec-WebSocket-Protocol:    \r\n", "" },
        { "empty first item", "Sec-WebSocket-Protocol: , chat\r\n", "" },
        { "a name that is no token is not copied", "Sec-WebSocket-Protocol: a\"b, chat\r\n", "" },
        { "nor one holding a control byte",
            "Sec-WebSocket-Protocol: a\x01"
            "b\r\n",
            "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WebSocketHandshakeReader reader;
        ASSERT_EQ(reader.feed(request("Sec-WebSocket-Key: " + rfcKey + "\r\n" + c.protocolHeader)), Status::accepted);
        // The optional protocol line comes after the accept key, and the blank line ends the
        // response.
        EXPECT_EQ(webSocketHandshakeResponse(reader.request()),
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
                + c.protocolLine + "\r\n");
    }
}

TEST(WebSocketHandshakeTest, DecidesOnceAndThenIgnoresMoreBytes)
{
    WebSocketHandshakeReader reader;
    ASSERT_EQ(reader.feed(request("Sec-WebSocket-Key: k\r\n")), Status::accepted);
    // Once accepted, later bytes are not read as a head, so a byte that would otherwise be refused
    // as TLS changes nothing and is not kept as remainder.
    EXPECT_EQ(reader.feed(std::string("\x16 more")), Status::accepted);
    EXPECT_EQ(reader.takeRemainder(), "");
}

} // namespace orvo
