// The reader of outside servers' HTTP answers: framing by length, chunks and the end of the stream,
// the answers it refuses, and its bounds, however the bytes are cut.
#include "core/HTTPResponseReader.h"

#include "core/HTTPContentCoding.h"

#include <gtest/gtest.h>
#include <string>
#include <zlib.h>

namespace orvo
{
namespace
{

using State = HTTPResponseReader::State;

// Small bounds, so that each is easy to cross.
const HTTPResponseReader::Limits smallLimits { .body = 16, .line = 64, .head = 160, .headers = 4, .interim = 2 };

// One answer fed to the reader, with the expected state, status and body; status stays 0 when no
// status line is read, and body is compared only for complete answers.
struct AnswerCase {
    const char* name;
    std::string bytes;
    bool closed; // the server ends the stream after the bytes
    State state;
    int status = 0;
    std::string body;
};

// Joins text to itself times times; zero or a negative count gives an empty string.
std::string repeatedText(const std::string& text, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += text;
    return out;
}

// clang-format off
const AnswerCase answerCases[] = {
    // Answers that read.
    { "a Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, State::complete, 200, "hello" },
    { "bytes past the length are not the answer's", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhello", false,
        State::complete, 200, "he" },
    { "equal lengths repeated", "HTTP/1.1 200 OK\r\nContent-Length: 2, 2\r\ncontent-length: 2\r\n\r\nhi", false,
        State::complete, 200, "hi" },
    { "an empty body by length", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n", false,
        State::complete, 500, "" },
    { "chunks with extensions and trailers",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n6 ; a=\"b\"\r\n world\r\n"
        "0\r\nX-Trailer: t\r\n\r\n", false, State::complete, 200, "hello world" },
    { "lines ended by LF alone", "HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\n3\nabc\n0\n\n", false,
        State::complete, 200, "abc" },
    { "no length: the body runs to the end of the stream", "HTTP/1.0 200\r\n\r\nuntil the end", true,
        State::complete, 200, "until the end" },
    { "no length, the stream still open", "HTTP/1.1 200 OK\r\n\r\nso far", false, State::incomplete, 200, "" },
    { "interim answers are skipped",
        "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
        "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok", false, State::complete, 201, "ok" },
    { "no body whatever the headers say", "HTTP/1.1 204 No Content\r\nContent-Length: 40\r\n\r\n", false,
        State::complete, 204, "" },
    { "a body at the cap", "HTTP/1.1 200 OK\r\nContent-Length: 16\r\n\r\n0123456789abcdef", false, State::complete,
        200, "0123456789abcdef" },
    { "chunks up to the cap", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8\r\n01234567\r\n8\r\n89abcdef\r\n"
        "0\r\n\r\n", false, State::complete, 200, "0123456789abcdef" },
    { "no length, up to the cap", "HTTP/1.1 200 OK\r\n\r\n0123456789abcdef", true, State::complete, 200,
        "0123456789abcdef" },

    // Past the cap: refused as soon as it is known, before the body's bytes come.
    { "a Content-Length past the cap", "HTTP/1.1 200 OK\r\nContent-Length: 17\r\n\r\n", false, State::tooLarge, 200 },
    { "a Content-Length past any size", "HTTP/1.1 200 OK\r\nContent-Length: 9999999999999999999\r\n\r\n", false,
        State::tooLarge, 200 },
    { "a chunk past the cap", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n11\r\n", false, State::tooLarge,
        200 },
    { "chunks that pass the cap together", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8\r\n01234567\r\n"
        "9\r\n", false, State::tooLarge, 200 },
    { "the largest chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\n", false,
        State::tooLarge, 200 },
    { "no length, past the cap", "HTTP/1.1 200 OK\r\n\r\n0123456789abcdefg", false, State::tooLarge, 200 },

    // Answers that do not read, or that readers could frame differently.
    { "Content-Length with chunked", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
        false, State::invalid, 200 },
    { "a coding under chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", false, State::invalid,
        200 },
    { "chunked named twice", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
        false, State::invalid, 200 },
    { "identity as a transfer coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\n\r\nx", true,
        State::invalid, 200 },
    { "a chunk size past 64 bits", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\n",
        false, State::invalid, 200 },
    { "a chunk size that is not hexadecimal", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0x5\r\nhello\r\n",
        false, State::invalid, 200 },
    { "a negative chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-1\r\n", false, State::invalid,
        200 },
    { "an empty chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n;ext\r\n", false, State::invalid,
        200 },
    { "a chunk longer than its size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcd\r\n0\r\n\r\n",
        false, State::invalid, 200 },
    { "a Content-Length that is not a number", "HTTP/1.1 200 OK\r\nContent-Length: 1e3\r\n\r\n", false,
        State::invalid, 200 },
    { "a negative Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false, State::invalid, 200 },
    { "Content-Length values that differ", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc",
        false, State::invalid, 200 },
    { "an empty Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: \r\n\r\n", false, State::invalid, 200 },
    { "another protocol", "ICY 200 OK\r\n\r\n", false, State::invalid },
    { "HTTP/2 spoken as text", "HTTP/2 200\r\n\r\n", false, State::invalid },
    { "a status of two digits", "HTTP/1.1 20 OK\r\n\r\n", false, State::invalid },
    { "a status out of range", "HTTP/1.1 600 Odd\r\n\r\n", false, State::invalid },
    { "a header line without a colon", "HTTP/1.1 200 OK\r\nBroken\r\n\r\n", false, State::invalid, 200 },
    { "a space before the colon", "HTTP/1.1 200 OK\r\nContent-Length : 3\r\n\r\nabc", false, State::invalid, 200 },
    { "a folded header line", "HTTP/1.1 200 OK\r\nX-A: 1\r\n  continued\r\n\r\n", false, State::invalid, 200 },
    { "a switch of protocols", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n", false, State::invalid,
        101 },
    { "more interim answers than allowed", repeatedText("HTTP/1.1 100 Continue\r\n\r\n", 3), false, State::invalid, 100 },
    { "a line past its bound", "HTTP/1.1 200 OK\r\nX-Long: " + std::string(64, 'l') + "\r\n\r\n", false,
        State::invalid, 200 },
    { "a status line past its bound, never ended", "HTTP/1.1 200 " + std::string(80, 'r'), false, State::invalid },
    { "a head past its bound", "HTTP/1.1 200 OK\r\n" + repeatedText("X-Header: " + std::string(40, 'h') + "\r\n", 4),
        false, State::invalid, 200 },
    { "more header lines than allowed", "HTTP/1.1 200 OK\r\n" + repeatedText("X: 1\r\n", 5) + "\r\n", false,
        State::invalid, 200 },
    { "more trailer lines than allowed", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n"
        + repeatedText("X: 1\r\n", 5) + "\r\n", false, State::invalid, 200 },
    { "a body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhel", true, State::invalid, 200 },
    { "chunks cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", true,
        State::invalid, 200 },
    { "a head cut short", "HTTP/1.1 200 OK\r\nContent-Le", true, State::invalid, 200 },
    { "nothing at all", "", true, State::invalid },
};
// clang-format on

// Each case fed whole, a byte at a time and in pieces of seven: the same outcome, and never more of
// the body held than the cap.
TEST(HTTPResponseReader, FramesAndRefusesAnswers)
{
    for (const AnswerCase& c : answerCases) {
        SCOPED_TRACE(c.name);
        // One more than the answer's size makes the first append take everything; then one byte at
        // a time and pieces of seven, so the outcome must not depend on where the bytes are split.
        for (const std::size_t piece : { c.bytes.size() + 1, std::size_t(1), std::size_t(7) }) {
            SCOPED_TRACE(piece);
            HTTPResponseReader reader(smallLimits);
            // The last piece may run past the end; substr shortens it to the bytes that remain.
            for (std::size_t at = 0; at < c.bytes.size(); at += piece) {
                reader.append(std::string_view(c.bytes).substr(at, piece));
                // Checked after every append, so even a tooLarge answer is refused before more
                // than the 16-byte cap of its body is held.
                EXPECT_LE(reader.body().size(), smallLimits.body);
            }
            // finish marks the end of the stream, which completes a body without a length and
            // makes an answer cut short invalid.
            if (c.closed)
                reader.finish();
            EXPECT_EQ(reader.state(), c.state) << reader.failure();
            EXPECT_EQ(reader.status(), c.status);
            // An incomplete answer's body is left unchecked; for tooLarge and invalid nothing of
            // the body may stay held.
            if (c.state == State::complete) {
                EXPECT_EQ(reader.body(), c.body);
            } else if (c.state != State::incomplete) {
                EXPECT_TRUE(reader.body().empty());
            }
            // Failure text is present exactly when the state is tooLarge or invalid.
            EXPECT_EQ(reader.failure().empty(), c.state == State::complete || c.state == State::incomplete);
        }
    }
}

TEST(HTTPResponseReader, HeadersOfTheFinalAnswer)
{
    HTTPResponseReader reader;
    // The interim answer's header and the trailer after the last chunk are both sent, so the
    // checks below show neither is kept among the final answer's headers.
    reader.append("HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n"
                  "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nVary: a\r\nvary:  b \r\n"
                  "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\nX-Trailer: t\r\n\r\n");
    ASSERT_EQ(reader.state(), State::complete) << reader.failure();
    EXPECT_EQ(reader.body(), "{}");
    EXPECT_EQ(reader.header("content-type"), "application/json");
    // Lookup ignores case, and two Vary lines join with ", " once their spaces are trimmed: "a"
    // and "  b " give "a, b".
    EXPECT_EQ(reader.header("VARY"), "a, b");
    EXPECT_FALSE(reader.header("X-Interim"));
    EXPECT_FALSE(reader.header("X-Trailer"));
    // Bytes after a complete answer change nothing.
    EXPECT_EQ(reader.append("HTTP/1.1 500 Oops\r\n\r\n"), State::complete);
    EXPECT_EQ(reader.status(), 200);

    // Sizes in hexadecimal of either case.
    HTTPResponseReader larger({ .body = 64 });
    larger.append(
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\nA\r\n0123456789\r\na\r\nabcdefghij\r\n0\r\n\r\n");
    ASSERT_EQ(larger.state(), State::complete) << larger.failure();
    EXPECT_EQ(larger.body(), "0123456789abcdefghij");
}

// zlib's own compression: a gzip member, a zlib stream or a raw deflate stream.
std::string zlibCompressed(const std::string& text, int windowBits)
{
    z_stream stream {};
    // In zlib, windowBits picks the wrapper: 16 + MAX_WBITS writes a gzip member, MAX_WBITS a zlib
    // stream and a negative value a raw deflate stream.
    EXPECT_EQ(deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // The buffer is the bound zlib gives for this input plus some slack, so a single deflate call
    // with Z_FINISH can end the stream.
    std::string out(deflateBound(&stream, uLong(text.size())) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = uInt(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    // total_out counts the bytes written, and the string is cut down to them.
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

TEST(HTTPContentCoding, DecodesWithinTheCap)
{
    using End = DecodedContent::End;
    const std::string json = R"({"status":"error","message":"Неверный пароль"})";
    const std::string gzip = zlibCompressed(json, 16 + MAX_WBITS);
    // A mebibyte of one repeated character compresses to little, yet decodes far past the
    // 1024-byte cap passed below.
    const std::string bomb = zlibCompressed(std::string(1024 * 1024, '0'), 16 + MAX_WBITS);
    struct CodingCase {
        const char* name;
        std::string body;
        const char* coding;
        End end;
        std::string decoded;
    };
    // Coding names are trimmed and matched without case, with x-gzip read as gzip; deflate takes
    // both a zlib-wrapped and a raw stream; a coding the reader never offered returns the body
    // unchanged; a gzip member cut short or followed by more bytes is invalid.
    const CodingCase codings[] = {
        { "gzip", gzip, "gzip", End::decoded, json },
        { "gzip by its old name, in capitals", gzip, " X-GZIP ", End::decoded, json },
        { "deflate as a zlib stream", zlibCompressed(json, MAX_WBITS), "deflate", End::decoded, json },
        { "deflate as a raw stream", zlibCompressed(json, -MAX_WBITS), "deflate", End::decoded, json },
        { "no coding", json, "", End::decoded, json },
        { "identity", json, "identity", End::decoded, json },
        { "a coding never offered passes as it came", gzip, "br", End::decoded, gzip },
        { "an empty body", "", "gzip", End::decoded, "" },
        { "a megabyte of zeros in a kilobyte", bomb, "gzip", End::tooLarge, "" },
        { "plain bytes past the cap", std::string(1025, 'x'), "", End::tooLarge, "" },
        { "gzip cut short", gzip.substr(0, gzip.size() - 5), "gzip", End::invalid, "" },
        { "gzip and then more", gzip + "more", "gzip", End::invalid, "" },
        { "not gzip at all", json, "gzip", End::invalid, "" },
    };
    for (const CodingCase& c : codings) {
        SCOPED_TRACE(c.name);
        // 1024 caps the decoded bytes, and bodies without a coding are held to it too, as the
        // 1025-byte plain case shows.
        const DecodedContent decoded = decodeHTTPContent(c.body, c.coding, 1024);
        EXPECT_EQ(decoded.end, c.end);
        EXPECT_EQ(decoded.body, c.decoded);
    }
}

} // namespace
} // namespace orvo
