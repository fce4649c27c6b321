// Request parsing, UTF-8 checks, status lines, CORS headers and the framing of split requests.
#include "server/http/HTTPMessage.h"

#include "core/Conversions.h"
#include "server/http/HTTPRequestReader.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <span>

using namespace orvo;

TEST(HTTPRequestParsing, Cases)
{
    using Headers = std::map<std::string, std::string>;
    // body is nullopt when no blank line follows the headers, and "" when that blank line ends the
    // text.
    struct Case {
        const char* name;
        std::string text;
        std::string method;
        std::string path;
        Headers headers;
        std::optional<std::string> body;
    };
    // The request line is split at single spaces, so two spaces leave the path empty, and the
    // method is kept as sent. Headers run up to the first empty line, and everything after it is
    // body, byte for byte. Lines without a colon are skipped. Names keep their case, a repeated
    // name keeps the last value, and values are trimmed of blanks and tabs.
    const Case cases[] = {
        { "request with body",
            "POST /crypto/signMSG HTTP/1.1\r\nHost: localhost\r\nOrigin: https://a.example\r\n\r\n{\"a\":1}", "POST",
            "/crypto/signMSG", { { "Host", "localhost" }, { "Origin", "https://a.example" } }, "{\"a\":1}" },
        { "blank line right after the headers gives an empty body", "GET /x HTTP/1.1\r\nA: b\r\n\r\n", "GET", "/x",
            { { "A", "b" } }, "" },
        { "a single line end after the last header gives no body", "GET /x HTTP/1.1\r\nA: b\r\n", "GET", "/x",
            { { "A", "b" } }, std::nullopt },
        { "no line end at all", "GET /x", "GET", "/x", {}, std::nullopt },
        { "method kept as sent", "get /x HTTP/1.1\r\n\r\n", "get", "/x", {}, "" },
        { "two spaces give an empty path", "GET  /x HTTP/1.1\r\n\r\n", "GET", "", {}, "" },
        { "empty text", "", "", "", {}, std::nullopt },
        { "query string and escapes stay in the path", "GET /crypto/getVersion?x=%20 HTTP/1.1\r\n\r\n", "GET",
            "/crypto/getVersion?x=%20", {}, "" },
        // Name, colon, value without the white space around it (RFC 9110 5.5), as the WebSocket
        // handshake reads it.
        { "header without a blank after its colon", "GET / HTTP/1.1\r\nHost:localhost\r\n\r\n", "GET", "/",
            { { "Host", "localhost" } }, "" },
        { "a value holding a colon and a blank", "GET / HTTP/1.1\r\nX: a: b\r\n\r\n", "GET", "/", { { "X", "a: b" } },
            "" },
        { "a line without a colon is skipped", "GET / HTTP/1.1\r\nno colon\r\nA: b\r\n\r\n", "GET", "/",
            { { "A", "b" } }, "" },
        { "names keep their case; a repeated header keeps its last value",
            "GET / HTTP/1.1\r\norigin: x\r\nA: 1\r\nA: 2\r\n\r\n", "GET", "/", { { "origin", "x" }, { "A", "2" } },
            "" },
        { "values lose the blanks and tabs around them", "GET / HTTP/1.1\r\nA: \t b \r\n\r\n", "GET", "/",
            { { "A", "b" } }, "" },
        { "a body holding line ends and blank lines reaches the handler unchanged",
            "POST / HTTP/1.1\r\n\r\nline1\r\n\r\nline2\r\n", "POST", "/", {}, "line1\r\n\r\nline2\r\n" },
        { "lines after the blank line are body, not headers", "GET / HTTP/1.1\r\n\r\nA: b", "GET", "/", {}, "A: b" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Parsed from a view, and taking the request's own buffer over as the body.
        for (const HTTPRequest& request : { parseHTTPRequest(c.text), takeHTTPRequest(std::string(c.text)) }) {
            EXPECT_EQ(request.method, c.method);
            EXPECT_EQ(request.path, c.path);
            EXPECT_EQ(request.headers, c.headers);
            EXPECT_EQ(request.body, c.body);
        }
    }
}

TEST(HTTPRequestParsing, HeaderLookup)
{
    // The map keeps names as sent, but header() matches them without regard to case.
    const HTTPRequest request
        = parseHTTPRequest("GET / HTTP/1.1\r\norigin: https://a.example\r\nhOST: x\r\nX-Empty: \r\n\r\n");
    // Field names are case-insensitive: a page's "origin:" is its Origin, never "no origin".
    const std::pair<const char*, std::optional<std::string>> lookups[] = {
        { "Origin", "https://a.example" },
        { "origin", "https://a.example" },
        { "ORIGIN", "https://a.example" },
        { "Host", "x" },
        { "x-empty", "" },
        { "Missing", std::nullopt },
        { "Origi", std::nullopt },
    };
    // "Origi" finds nothing, so names match whole, not by prefix. X-Empty is present with an empty
    // value, which differs from Missing.
    for (const auto& [name, value] : lookups)
        EXPECT_EQ(request.header(name), value) << name;
}

TEST(HTTPMessage, UTF8Validity)
{
    struct Case {
        const char* name;
        std::string bytes;
        bool valid;
    };
    // Refused are stray continuation bytes, 0xFF, overlong forms, surrogates, code points past
    // U+10FFFF, a sequence cut off at the end, and a lead byte followed by a non-continuation
    // byte. NUL is accepted.
    const Case cases[] = {
        { "ASCII", "GET / HTTP/1.1", true },
        { "two, three and four byte forms", "\xD0\x96 \xE2\x82\xAC \xF0\x9F\x94\x90", true },
        { "NUL is text", std::string("a\0b", 3), true },
        { "stray continuation byte", "a\x80", false },
        { "0xFF", "\xFF", false },
        { "overlong slash", "\xC0\xAF", false },
        { "overlong three-byte NUL", "\xE0\x80\x80", false },
        { "UTF-16 surrogate", "\xED\xA0\x80", false },
        { "beyond U+10FFFF", "\xF4\x90\x80\x80", false },
        { "truncated sequence at the end", "ok\xE2\x82", false },
        { "lead byte followed by ASCII", "\xC3(", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(isValidUtf8(c.bytes), c.valid) << c.name;
}

TEST(HTTPMessage, StatusTexts)
{
    // Codes with no listed text, such as 501 and 302, fall back to "Unknown".
    const std::pair<int, const char*> cases[]
        = { { 200, "OK" }, { 201, "Created" }, { 204, "No Content" }, { 400, "Bad Request" }, { 401, "Unauthorized" },
              { 403, "Forbidden" }, { 404, "Not Found" }, { 405, "Method Not Allowed" }, { 413, "Payload Too Large" },
              { 500, "Internal Server Error" }, { 501, "Unknown" }, { 302, "Unknown" } };
    for (const auto& [code, text] : cases)
        EXPECT_EQ(httpStatusText(code), text) << code;
}

TEST(HTTPMessage, PreflightAnswer)
{
    // A plain origin is echoed with credentials. The answer allows three methods and two request
    // headers, may be cached for 86400 seconds (one day), varies by Origin, has no body and closes
    // the connection.
    EXPECT_EQ(preflightResponseBytes("https://bank.example"),
        "HTTP/1.1 204 No Content\r\n"
        "Access-Control-Allow-Origin: https://bank.example\r\n"
        "Access-Control-Allow-Credentials: true\r\n"
        "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
        "Access-Control-Allow-Headers: Content-Type, Authorization\r\n"
        "Access-Control-Max-Age: 86400\r\n"
        "Vary: Origin\r\n"
        "Content-Length: 0\r\n"
        "Connection: close\r\n\r\n");
    // An origin that would end its header line is not copied, whatever reached this far.
    for (const char* origin : { "https://a.example\r\nSet-Cookie: a=b", "https://a.example\nX: 1", "a\rb" }) {
        SCOPED_TRACE(origin);
        // With CR or LF in the origin, both the origin line and the credentials line are dropped.
        // The status line then runs straight into Allow-Methods, and no injected header text
        // appears.
        const std::string answer = preflightResponseBytes(origin);
        EXPECT_EQ(answer.find("Access-Control-Allow-Origin"), std::string::npos);
        EXPECT_EQ(answer.find("Set-Cookie"), std::string::npos);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Methods"));
        EXPECT_EQ(answer.find("Credentials"), std::string::npos);
    }
    // Credentials are never allowed with the wildcard a request without an Origin gets.
    const std::string wildcard = preflightResponseBytes("*");
    // "*" is echoed as the wildcard, but without the credentials line.
    EXPECT_NE(wildcard.find("Access-Control-Allow-Origin: *\r\n"), std::string::npos);
    EXPECT_EQ(wildcard.find("Credentials"), std::string::npos);
}

// Whether a request lets its connection carry the next one, and the answer that says so.
TEST(HTTPMessage, ConnectionKeptOrClosed)
{
    // HTTP/1.1 keeps the connection unless any Connection value, in any case, across repeated
    // lines, lists close ("closed" does not count). HTTP/1.0 closes unless keep-alive is listed.
    // Any Transfer-Encoding line, an Upgrade, another version or no version at all closes.
    const struct {
        const char* head;
        bool kept;
    } cases[] = {
        { "GET / HTTP/1.1\r\nHost: a", true },
        { "GET / HTTP/1.1\r\nHost: a\r\nConnection: close", false },
        { "GET / HTTP/1.1\r\nconnection:  Keep-Alive , CLOSE ", false },
        { "GET / HTTP/1.1\r\nConnection: keep-alive\r\nConnection: close", false },
        { "GET / HTTP/1.1\r\nConnection: closed", true },
        { "GET / HTTP/1.0", false },
        { "GET / HTTP/1.0\r\nConnection: keep-alive", true },
        { "GET / HTTP/1.0\r\nConnection: Upgrade, Keep-Alive", true },
        { "POST / HTTP/1.1\r\nContent-Length: 2\r\nTransfer-Encoding: chunked", false },
        { "POST / HTTP/1.1\r\ntransfer-encoding : identity", false },
        { "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade", false },
        { "GET / HTTP/2.0", false },
        { "GET /", false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        EXPECT_EQ(requestKeepsConnection(c.head), c.kept);
    }

    std::string answer = responseBytes(200, "{}", "https://a.example");
    // The Connection: close line of the head is replaced by keep-alive plus a Keep-Alive line
    // carrying the timeout in seconds and the max count; here 30 s and 999 give "timeout=30,
    // max=999". True means the line was found.
    ASSERT_TRUE(markConnectionKept(answer, std::chrono::seconds(30), 999));
    EXPECT_NE(answer.find("\r\nConnection: keep-alive\r\nKeep-Alive: timeout=30, max=999\r\n"), std::string::npos)
        << answer;
    EXPECT_EQ(answer.find("close"), std::string::npos);
    // The body stays after the blank line, untouched.
    EXPECT_TRUE(answer.ends_with("\r\n\r\n{}"));
    std::string preflight = preflightResponseBytes("*");
    ASSERT_TRUE(markConnectionKept(preflight, std::chrono::seconds(2), 1));
    EXPECT_TRUE(preflight.ends_with("\r\nConnection: keep-alive\r\nKeep-Alive: timeout=2, max=1\r\n\r\n"));
    // Only the head's own line: a body that holds the words is left as it is.
    std::string noLine = "HTTP/1.1 200 OK\r\nContent-Length: 21\r\n\r\n\r\nConnection: close\r\n";
    EXPECT_FALSE(markConnectionKept(noLine, std::chrono::seconds(30), 1));
    EXPECT_EQ(noLine, "HTTP/1.1 200 OK\r\nContent-Length: 21\r\n\r\n\r\nConnection: close\r\n");
}

TEST(HTTPMessage, AnswerHeadersAndCORS)
{
    const std::string body = "{\"v\":\"\xD0\x96\"}"; // 10 bytes, 9 characters
    // Order is fixed: status line, content type, Content-Length in bytes, Connection: close and
    // nosniff. Then come the CORS lines, if any, then Vary.
    const std::string head = "HTTP/1.1 200 OK\r\n"
                             "Content-Type: application/json; charset=utf-8\r\n"
                             "Content-Length: 10\r\n"
                             "Connection: close\r\n"
                             "X-Content-Type-Options: nosniff\r\n";
    const std::string cors = "Access-Control-Allow-Origin: https://a.example\r\n"
                             "Access-Control-Allow-Credentials: true\r\n";
    // With or without CORS: the answer depends on the Origin either way.
    const std::string vary = "Vary: Origin\r\n";
    struct Case {
        const char* name;
        std::optional<std::string> origin;
        bool withCORS;
    };
    // Only an origin that is non-empty, not "*", and free of CR and LF is echoed with credentials.
    // Every case still carries Vary: Origin.
    const Case cases[] = {
        { "an origin is echoed with credentials", "https://a.example", true },
        { "no origin", std::nullopt, false },
        { "empty origin", "", false },
        { "star", "*", false },
        { "an origin holding CR LF is not echoed", "https://a.example\r\nSet-Cookie: a=b", false },
        { "nor one holding a bare LF", "https://a.example\nX: 1", false },
        { "nor one holding a bare CR", "https://a.example\rX: 1", false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(responseBytes(200, body, c.origin), head + (c.withCORS ? cors : "") + vary + "\r\n" + body);
    }
    // 22 is the length of "HTTP/1.1 501 Unknown\r\n", the status line alone.
    EXPECT_EQ(responseBytes(501, "{}", std::nullopt).substr(0, 22), "HTTP/1.1 501 Unknown\r\n");
}

TEST(HTTPMessage, APIErrorWireForm)
{
    // The slash in the message goes out as "\/". code is written before message.
    EXPECT_EQ(encodeJSON(APIError { "NOT_FOUND", "Endpoint not found: /x" }.toJSON()),
        R"({"code":"NOT_FOUND","message":"Endpoint not found: \/x"})");
    // Members are read by name, so their order does not matter. A missing message or a non-string
    // code throws nlohmann::json::exception.
    const auto decoded = APIError::fromJSON(OrderedJSON::parse(R"({"message":"m","code":"c"})"));
    EXPECT_EQ(decoded.code, "c");
    EXPECT_EQ(decoded.message, "m");
    EXPECT_THROW(APIError::fromJSON(OrderedJSON::parse(R"({"code":"c"})")), nlohmann::json::exception);
    EXPECT_THROW(APIError::fromJSON(OrderedJSON::parse(R"({"code":1,"message":"m"})")), nlohmann::json::exception);
}

TEST(HTTPMessage, JSONTextEscapesSlashesOnly)
{
    OrderedJSON json = OrderedJSON::object();
    json["b"] = "a/b\\c\"d\n\x01\xD0\x96";
    json["a"] = nullptr;
    json["list"] = { "/", 1 };
    EXPECT_EQ(encodeJSON(json), "{\"b\":\"a\\/b\\\\c\\\"d\\n\\u0001\xD0\x96\",\"a\":null,\"list\":[\"\\/\",1]}");
    // Invalid UTF-8 throws the library's type_error rather than being copied.
    json["bad"] = std::string("\xFF");
    EXPECT_THROW(encodeJSON(json), nlohmann::json::type_error);
}

// The writer copies plain runs itself: its text must stay the library's, slashes aside.
TEST(HTTPMessage, JSONTextIsTheLibraryTextWithSlashesEscaped)
{
    // The expected text is dump() with each '/' turned into "\/". In dump() output a slash can
    // only sit inside a string or key, so this matches escaping slashes there.
    const auto reference = [](const OrderedJSON& value) {
        std::string text;
        for (const char c : value.dump())
            text += c == '/' ? std::string("\\/") : std::string(1, c);
        return text;
    };
    // 3000 characters make a long plain run, so bulk copying is checked on both sides of the
    // slashes.
    const std::string base64(3000, 'A');
    struct Case {
        const char* name;
        OrderedJSON value;
    };
    // Covers scalars including the largest uint64 and several double forms, empty containers and
    // an empty key, long Base64, escapes right after a plain run, UTF-8 keys and values, and
    // slashes in keys.
    const Case cases[] = {
        { "scalars", OrderedJSON::array({ nullptr, true, false, -12, 18446744073709551615u, 0.1, -2.5e300, 1.0 }) },
        { "empty containers", OrderedJSON::parse(R"({"a":{},"b":[],"":[{}]})") },
        { "long Base64 with slashes", OrderedJSON { { "signedMsg", base64 + "/+=" + base64 + "//" } } },
        { "escapes after a plain run", OrderedJSON { { "k", "plain/\"\\\b\f\n\r\t\x1F\x7F/end" } } },
        { "UTF-8 then slashes", OrderedJSON { { "Привет/ключ", "Ж/\x01/Ж" } } },
        { "slashes in keys", OrderedJSON { { "a/b", OrderedJSON { { "/", "/" } } } } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encodeJSON(c.value), reference(c.value));
    }
    // Invalid UTF-8 after a plain run must still throw, in a value and in a key.
    EXPECT_THROW(encodeJSON(OrderedJSON { { "k", "plain text then \xC3(" } }), nlohmann::json::type_error);
    EXPECT_THROW(encodeJSON(OrderedJSON { { "plain key then \xFF", 1 } }), nlohmann::json::type_error);
}

namespace
{

// Feeds the chunks one after the other and returns the last state.
enum class Feeding { appended, inPlace };

// In place, the bytes are written into the reader's room a few at a time, as a socket read
// would; what finds no room goes through append(), as the connection hands it over.
HTTPRequestReader::State feed(
    HTTPRequestReader& reader, const std::vector<std::string>& chunks, Feeding feeding = Feeding::appended)
{
    // With no chunks, incomplete is returned and the reader is never touched, as the
    // end-of-stream-before-any-byte case needs.
    auto state = HTTPRequestReader::State::incomplete;
    for (const auto& chunk : chunks) {
        if (feeding == Feeding::appended) {
            state = reader.append(chunk);
            continue;
        }
        std::string_view rest = chunk;
        while (!rest.empty()) {
            // At most 7 bytes are asked for at a time, so in-place writes cross the head/body
            // boundary in small pieces. The reader may grant fewer, or none.
            const std::span<char> room = reader.room(std::min<std::size_t>(rest.size(), 7));
            // An empty room means the reader takes nothing more in place, so the rest is handed to
            // append() below.
            if (room.empty())
                break;
            std::copy_n(rest.data(), room.size(), room.data());
            // received() records how many of the granted bytes were written. The state is only
            // worked out by update() once the chunk is done.
            reader.received(room.size());
            rest.remove_prefix(room.size());
        }
        // If the whole chunk fitted in place, update() gives the state. Otherwise append() takes
        // what is left and returns it.
        state = rest.empty() ? reader.update() : reader.append(rest);
    }
    return state;
}

} // namespace

TEST(HTTPRequestReader, Framing)
{
    using State = HTTPRequestReader::State;
    // The head announces a 5-byte body, so the whole request is head.size() + 5 bytes.
    const std::string head = "POST /crypto/signMSG HTTP/1.1\r\nContent-Length: 5\r\n\r\n";
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        State state;
        std::string request; // when complete
        bool exact = true; // when complete: nothing came after it, and it ends where its head says
    };
    // A request ends where head plus Content-Length ends, and later bytes are cut off with
    // exactlyFramed false. With no length, the body is whatever came with the head. Equal
    // duplicate lengths are fine. Differing, non-numeric or negative lengths are invalid. The 64
    // KiB head limit is inclusive: the request line, "X: " and both line ends take 23 bytes, so
    // 65'536 - 23 filler bytes land exactly on it.
    const Case cases[] = {
        { "head and body in one write", { head + "12345" }, State::complete, head + "12345" },
        { "body in a later write", { head, "12345" }, State::complete, head + "12345" },
        { "head cut inside the terminator", { head.substr(0, head.size() - 2), "\r\n", "123", "45" }, State::complete,
            head + "12345" },
        { "body still short", { head, "1234" }, State::incomplete, {} },
        { "bytes after the body are not part of the request", { head + "12345GET / HTTP/1.1\r\n\r\n" }, State::complete,
            head + "12345", false },
        { "no Content-Length: the body is what came with the head", { "POST / HTTP/1.1\r\n\r\nabc" }, State::complete,
            "POST / HTTP/1.1\r\n\r\nabc", false },
        { "no Content-Length and nothing after the head", { "GET / HTTP/1.1\r\n\r\n" }, State::complete,
            "GET / HTTP/1.1\r\n\r\n" },
        { "header name in any case", { "POST / HTTP/1.1\r\ncontent-length:  3 \r\n\r\n", "abc" }, State::complete,
            "POST / HTTP/1.1\r\ncontent-length:  3 \r\n\r\nabc" },
        { "two equal lengths", { "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nx" },
            State::complete, "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nx" },
        { "two different lengths", { "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nxx" },
            State::invalid, {} },
        { "a length that is not a number", { "POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n" }, State::invalid, {} },
        { "a negative length", { "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n" }, State::invalid, {} },
        { "head without its end", { "GET / HTTP/1.1\r\nHost: x\r\n" }, State::incomplete, {} },
        { "a head of exactly 64 KiB", { "GET / HTTP/1.1\r\nX: " + std::string(65'536 - 23, 'a') + "\r\n\r\n" },
            State::complete, "GET / HTTP/1.1\r\nX: " + std::string(65'536 - 23, 'a') + "\r\n\r\n" },
        { "a head past 64 KiB", { "GET / HTTP/1.1\r\nX: " + std::string(65'536 - 22, 'a') + "\r\n\r\n" },
            State::headTooLarge, {} },
        { "a head that never ends, refused once past 64 KiB",
            { "GET / HTTP/1.1\r\n", std::string(40'000, 'a'), std::string(40'000, 'a') }, State::headTooLarge, {} },
    };
    // Each case is fed once through append() and once in place, and both must end the same way.
    for (const auto& c : cases) {
        for (const Feeding feeding : { Feeding::appended, Feeding::inPlace }) {
            SCOPED_TRACE(std::string(c.name) + (feeding == Feeding::inPlace ? ", in place" : ""));
            HTTPRequestReader reader;
            EXPECT_EQ(feed(reader, c.chunks, feeding), c.state);
            if (c.state == State::complete) {
                EXPECT_EQ(reader.request(), c.request);
                EXPECT_EQ(reader.exactlyFramed(), c.exact);
                // A settled request takes no more bytes in place.
                EXPECT_TRUE(reader.room(16).empty());
            }
        }
    }

    // Once the head is whole, what it announces is known before the body arrives.
    {
        HTTPRequestReader announced;
        EXPECT_FALSE(announced.headComplete());
        // "12" is 2 of the 5 announced body bytes, so 3 are still missing once the head has been
        // read.
        EXPECT_EQ(announced.append(head + "12"), State::incomplete);
        EXPECT_TRUE(announced.headComplete());
        EXPECT_EQ(announced.head(), head);
        // announcedLength counts the whole request, head included, not just the body.
        EXPECT_EQ(announced.announcedLength(), head.size() + 5);
        EXPECT_EQ(announced.missing(), 3u);
    }

    // Byte by byte arrives at the same request.
    const std::string whole = head + "12345";
    // One byte at a time, the request must stay incomplete until its last byte.
    HTTPRequestReader reader;
    for (std::size_t i = 0; i + 1 < whole.size(); ++i)
        ASSERT_EQ(reader.append(whole.substr(i, 1)), State::incomplete) << i;
    EXPECT_EQ(reader.append(whole.substr(whole.size() - 1)), State::complete);
    EXPECT_EQ(reader.request(), whole);
}

TEST(HTTPRequestReader, CapAndEndOfStream)
{
    using State = HTTPRequestReader::State;
    // The cap bounds the whole request, head included.
    constexpr std::size_t cap = 64;
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        bool finish;
        State state;
    };
    const std::string head = "POST / HTTP/1.1\r\nContent-Length: ";
    // An announced length past the cap, or too large for 64 bits, is refused as tooLarge as soon
    // as the head is whole. A head running past the cap without its end is tooLarge too. finish()
    // turns a half-closed stream into a complete request if any bytes came, and leaves an empty
    // one incomplete.
    const Case cases[] = {
        { "announced length over the cap is refused before the body comes", { head + "1000\r\n\r\n" }, false,
            State::tooLarge },
        // The head with a two-digit length is 39 bytes, which leaves 25 for the body.
        { "head and body just at the cap", { head + "25\r\n\r\n" + std::string(25, 'x') }, false, State::complete },
        { "one byte over", { head + "26\r\n\r\n" }, false, State::tooLarge },
        { "a length beyond 64 bits", { head + "99999999999999999999999999\r\n\r\n" }, false, State::tooLarge },
        { "a head that never ends", { std::string(40, 'a'), std::string(40, 'a') }, false, State::tooLarge },
        { "half-close after a full request", { "GET / HTTP/1.1\r\n\r\n" }, true, State::complete },
        { "half-close after a head without its blank line", { "GET / HTTP/1.1\r\nHost: x\r\n" }, true,
            State::complete },
        { "end of stream before any byte", {}, true, State::incomplete },
    };
    for (const auto& c : cases) {
        for (const Feeding feeding : { Feeding::appended, Feeding::inPlace }) {
            SCOPED_TRACE(std::string(c.name) + (feeding == Feeding::inPlace ? ", in place" : ""));
            HTTPRequestReader reader(cap);
            auto state = feed(reader, c.chunks, feeding);
            // finish() stands for the peer's half-close: no more bytes will come.
            if (c.finish)
                state = reader.finish();
            EXPECT_EQ(state, c.state);
            // Never more than one byte past the cap is held.
            EXPECT_LE(reader.request().size(), cap + 1);
        }
    }

    // Room is never granted past the announced length, so the buffer reserved for the request
    // is filled, not outgrown, and bytes after it are not taken in place.
    HTTPRequestReader reader(cap);
    // The head is 39 bytes and the body 10, 49 in all, within the 64-byte cap.
    ASSERT_EQ(reader.append(head + "10\r\n\r\n"), State::incomplete);
    // 1000 bytes are asked for, but only the 10 still missing are granted.
    const std::span<char> room = reader.room(1000);
    EXPECT_EQ(room.size(), 10u);
    std::fill(room.begin(), room.end(), 'x');
    // Only 4 of the 10 bytes written are recorded. The next room begins after those 4, so the 'y's
    // replace the last six 'x's, giving "xxxxyyyyyy".
    reader.received(4);
    // 6 body bytes are still missing.
    EXPECT_EQ(reader.update(), State::incomplete);
    const std::span<char> rest = reader.room(1000);
    EXPECT_EQ(rest.size(), 6u);
    std::fill(rest.begin(), rest.end(), 'y');
    reader.received(6);
    EXPECT_EQ(reader.update(), State::complete);
    EXPECT_EQ(reader.request(), head + "10\r\n\r\nxxxxyyyyyy");
}
