// Client frames in (lengths, masks, fragments, control frames, caps) and server frames out.
#include "server/ws/WebSocketFrame.h"

#include <algorithm>
#include <cstdint>
#include <gtest/gtest.h>
#include <iterator>
#include <span>
#include <string>
#include <vector>

namespace orvo
{

namespace
{

using Kind = WebSocketReadEvent::Kind;
namespace Op = WebSocketOpcode;

// The one mask key put in every masked frame; payload byte i is XORed with maskKey[i % 4], so each
// case can be rebuilt byte for byte.
constexpr std::uint8_t maskKey[4] = { 0x37, 0xfa, 0x21, 0x3d };

// Which payload length encoding to write. `shortest` picks the smallest that fits. The other two
// force a wider field even when the length would fit in fewer bits, so the reader can be shown a
// length that is not in its minimal form.
enum class LengthForm { shortest, sixteenBit, sixtyFourBit };

// Builds the second header byte and any extended length. For example, 200 in shortest form is
// above 125 and at most 0xFFFF, so it becomes the byte 126 (with the mask bit) then 0x00 0xC8;
// 70,000 becomes 127 then eight bytes.
std::string lengthBytes(std::uint64_t length, LengthForm form, bool masked)
{
    // The mask bit is the top bit of the second byte, shared with the 7-bit length.
    const char maskBit = masked ? char(0x80) : 0;
    // Only the shortest form may use the 7-bit field; a sixteenBit request for 5 bytes falls
    // through to the 126 form.
    if (form == LengthForm::shortest && length < 126)
        return std::string(1, char(maskBit | char(length)));
    // sixtyFourBit always skips this branch. A sixteenBit request over 0xFFFF also falls through
    // to the 64-bit form, since 16 bits cannot hold it.
    if (form != LengthForm::sixtyFourBit && length <= 0xFFFF)
        return std::string { char(maskBit | 126), char(length >> 8), char(length & 0xFF) };
    std::string bytes(1, char(maskBit | 127));
    // Big-endian: the most significant of the eight bytes goes first.
    for (int i = 7; i >= 0; --i)
        bytes += char((length >> (8 * i)) & 0xFF);
    return bytes;
}

// The header alone: FIN and opcode, the length, then the mask key when masked. The cap tests send
// it without a payload, and the hand-off tests use its size to find where the payload starts.
std::string frameHeader(std::uint8_t opcode, std::uint64_t length, bool fin = true, bool masked = true,
    LengthForm form = LengthForm::shortest)
{
    // The three RSV bits stay zero here; the protocol-error tests set them afterwards with
    // withFirstByte.
    std::string bytes(1, char((fin ? 0x80 : 0) | opcode));
    bytes += lengthBytes(length, form, masked);
    // The key follows the length bytes; the payload after it starts at mask phase 0.
    if (masked)
        bytes.append(reinterpret_cast<const char*>(maskKey), 4);
    return bytes;
}

// A client frame; masked as clients must, unless told otherwise.
std::string frame(std::uint8_t opcode, const std::string& payload, bool fin = true, bool masked = true,
    LengthForm form = LengthForm::shortest)
{
    // Passes payload.size() as the length, so the header always matches the bytes that follow.
    std::string bytes = frameHeader(opcode, payload.size(), fin, masked, form);
    // An unmasked frame copies the payload as is, which is what the reader must refuse.
    for (std::size_t i = 0; i < payload.size(); ++i)
        bytes += masked ? char(std::uint8_t(payload[i]) ^ maskKey[i % 4]) : payload[i];
    return bytes;
}

// Feeds the bytes in slices of `chunk` (the last may be shorter) and joins the events in order. A
// chunk equal to the whole size feeds it in one call; a chunk of 1 splits every header field and
// every mask cycle.
std::vector<WebSocketReadEvent> feedInChunks(WebSocketFrameReader& reader, const std::string& bytes, std::size_t chunk)
{
    std::vector<WebSocketReadEvent> events;
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
        // substr clamps the last slice at the end of the bytes.
        auto more = reader.feed(std::string_view(bytes).substr(at, chunk));
        events.insert(events.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
    return events;
}

// Lowercase letters cycling with period 23, so the text is valid UTF-8 for text frames, and a
// piece copied to the wrong offset rarely compares equal.
std::string pattern(std::size_t size)
{
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        text[i] = char('a' + i % 23);
    return text;
}

// "message:text:Hello", "ping:abc", "close", ...
std::vector<std::string> describe(std::span<const WebSocketReadEvent> events)
{
    // One line per event; comparing vectors of these lines shows kind, order and payload in a
    // single failure message.
    std::vector<std::string> lines;
    for (const auto& event : events) {
        switch (event.kind) {
        case Kind::message:
            lines.push_back(std::string("message:") + (event.isText ? "text:" : "binary:") + event.payload);
            break;
        case Kind::ping:
            lines.push_back("ping:" + event.payload);
            break;
        // The event carries two bytes when the close had a code, and none for a bare close. A
        // reason after the code is not kept: the case with code 4000 and "bye é" still prints
        // "close:4000". The bytes 0x03 0xe8 give 3 * 256 + 232 = 1000.
        case Kind::close:
            // With the status code it is answered with, when it has one.
            lines.push_back(event.payload.size() == 2 ? "close:"
                        + std::to_string(
                            (unsigned(std::uint8_t(event.payload[0])) << 8) | std::uint8_t(event.payload[1]))
                                                      : "close");
            break;
        case Kind::protocolError:
            lines.push_back("protocolError");
            break;
        case Kind::messageTooBig:
            lines.push_back("messageTooBig");
            break;
        case Kind::invalidText:
            lines.push_back("invalidText");
            break;
        case Kind::overBudget:
            // overBudget carries the start of the refused text, which the budget test compares.
            lines.push_back("overBudget:" + event.payload);
            break;
        }
    }
    return lines;
}

} // namespace

TEST(WebSocketFrameTest, ReadsEveryLengthFormInAnyChunks)
{
    // Lengths at the edges where the shortest form changes: 125/126 (7 to 16 bits) and
    // 65,535/65,536 (16 to 64 bits).
    const struct {
        std::size_t length;
        LengthForm form;
    } cases[] = {
        { 0, LengthForm::shortest },
        { 5, LengthForm::shortest },
        { 125, LengthForm::shortest },
        { 126, LengthForm::shortest },
        { 65'535, LengthForm::shortest },
        { 65'536, LengthForm::shortest },
        { 70'000, LengthForm::shortest },
        // Received in place once its header is read: the mask runs on across the reads.
        { 1'000'003, LengthForm::sixtyFourBit },
    };
    for (const auto& c : cases) {
        const std::string payload = pattern(c.length);
        // A small frame after the large one shows that the reader stops exactly at the end of the
        // large payload and reads the next header from there.
        const std::string bytes = frame(Op::text, payload, true, true, c.form) + frame(Op::binary, "tail");
        // Chunks of 3 never line up with the four-byte mask; chunks of 4096 split the large
        // payloads over many reads.
        for (const std::size_t chunk : { bytes.size(), std::size_t(1), std::size_t(3), std::size_t(4096) }) {
            SCOPED_TRACE(std::to_string(c.length) + " bytes, form " + std::to_string(int(c.form)) + ", chunks of "
                + std::to_string(chunk));
            WebSocketFrameReader reader;
            const auto events = feedInChunks(reader, bytes, chunk);
            ASSERT_EQ(events.size(), 2u);
            EXPECT_EQ(events[0].kind, Kind::message);
            EXPECT_TRUE(events[0].isText);
            // Compared with == rather than EXPECT_EQ, so that a failure does not print a megabyte
            // payload.
            EXPECT_TRUE(events[0].payload == payload);
            EXPECT_EQ(describe({ &events[1], 1 }), std::vector<std::string> { "message:binary:tail" });
            // Once both frames are delivered, no partial bytes stay buffered.
            EXPECT_EQ(reader.bufferedBytes(), 0u);
        }
    }
}

TEST(WebSocketFrameTest, AnUnmaskedClientFrameFailsTheConnection)
{
    // RFC 6455 5.1: decided at the frame's second byte, whatever its length or kind, and after it
    // nothing more is read.
    const struct {
        const char* name;
        std::string bytes;
        std::vector<std::string> events;
    } cases[] = {
        { "text", frame(Op::text, "hi", true, false) + frame(Op::text, "late"), { "protocolError" } },
        { "its header alone", frameHeader(Op::binary, 70'000, true, false, LengthForm::sixtyFourBit).substr(0, 2),
            { "protocolError" } },
        { "a ping", frame(Op::ping, "p", true, false), { "protocolError" } },
        { "a close", frame(Op::close, "", true, false), { "protocolError" } },
        { "a continuation after masked fragments",
            frame(Op::text, "a", false) + frame(Op::continuation, "b", true, false), { "protocolError" } },
        { "after a whole masked message", frame(Op::text, "ok") + frame(Op::text, "no", true, false),
            { "message:text:ok", "protocolError" } },
    };
    // Each case runs whole and byte by byte; "its header alone" sends only two bytes, so the
    // refusal must come from the second byte.
    for (const auto& c : cases) {
        for (const std::size_t chunk : { c.bytes.size(), std::size_t(1) }) {
            SCOPED_TRACE(std::string(c.name) + ", chunks of " + std::to_string(chunk));
            WebSocketFrameReader reader;
            EXPECT_EQ(describe(feedInChunks(reader, c.bytes, chunk)), c.events);
            // The reader counts as finished exactly when the last event is not a delivered
            // message; in every case here it ends with protocolError.
            EXPECT_EQ(reader.isFinished(), !c.events.back().starts_with("message:"));
        }
    }
}

TEST(WebSocketFrameTest, DeliversOnlyOnceAFrameIsComplete)
{
    // A masked five-byte text frame split over two reads comes out after the second read.
    const std::string bytes = frame(Op::text, "Hello");
    // A five-byte masked frame is 2 + 4 + 5 = 11 bytes, so splits 1 to 10 cut the header, the mask
    // key and the payload in turn.
    for (std::size_t split = 1; split < bytes.size(); ++split) {
        SCOPED_TRACE(split);
        WebSocketFrameReader reader;
        // A partial frame yields nothing, not even a partial message.
        EXPECT_TRUE(reader.feed(bytes.substr(0, split)).empty());
        EXPECT_EQ(describe(reader.feed(bytes.substr(split))), std::vector<std::string> { "message:text:Hello" });
    }
}

TEST(WebSocketFrameTest, ReassemblesFragmentedMessages)
{
    // UTF-8 is judged on the joined message, so a two-byte character cut between fragments is
    // accepted. A ping between fragments comes out first because the message only completes later,
    // and a pong yields no event.
    const struct {
        const char* name;
        std::string bytes;
        std::vector<std::string> events;
    } cases[] = {
        { "text and two continuations",
            frame(Op::text, "He", false) + frame(Op::continuation, "ll", false) + frame(Op::continuation, "o"),
            { "message:text:Hello" } },
        { "binary and one continuation", frame(Op::binary, "\x01", false) + frame(Op::continuation, "\x02"),
            { "message:binary:\x01\x02" } },
        { "a character cut between fragments", frame(Op::text, "\xd0", false) + frame(Op::continuation, "\x96"),
            { "message:text:\xd0\x96" } },
        { "control frames between fragments",
            frame(Op::text, "a", false) + frame(Op::ping, "p") + frame(Op::pong, "q") + frame(Op::continuation, "b"),
            { "ping:p", "message:text:ab" } },
        { "large fragments, each received in place",
            frame(Op::text, pattern(100'000), false) + frame(Op::ping, "p") + frame(Op::continuation, pattern(70'001)),
            { "ping:p", "message:text:" + pattern(100'000) + pattern(70'001) } },
    };
    for (const auto& c : cases) {
        for (const std::size_t chunk : { c.bytes.size(), std::size_t(1) }) {
            SCOPED_TRACE(std::string(c.name) + ", chunks of " + std::to_string(chunk));
            WebSocketFrameReader reader;
            EXPECT_EQ(describe(feedInChunks(reader, c.bytes, chunk)), c.events);
        }
    }
}

// The rest of a large frame may be read elsewhere (a transfer thread): handed off with what
// unmasks each read where it lands, it comes back whole, or in part to be fed on as before, and
// completes its message as if it had been fed.
TEST(WebSocketFrameTest, HandsALargeFrameOffAndTakesItBack)
{
    const std::string first = pattern(100'000);
    const std::string large = pattern(300'001);
    // npos in readElsewhere means "the rest of the frame"; the clamp below turns it into the exact
    // remainder.
    constexpr std::size_t all = std::string::npos;
    const struct {
        const char* name;
        std::string before; // fed whole first
        std::uint8_t opcode;
        std::size_t fedFirst; // payload bytes of the large frame fed before it is handed off
        // Every case has an odd-sized large payload, 300,001 bytes, so the last read never fills a
        // mask cycle.
        std::size_t readElsewhere; // payload bytes read elsewhere, in reads of odd sizes
        std::string after;
        std::vector<std::string> events;
    } cases[] = {
        { "a text frame, all of it read elsewhere", "", Op::text, 1000, all, frame(Op::ping, "p"),
            { "message:text:" + large, "ping:p" } },
        { "a continuation, joined to the fragment before it", frame(Op::text, first, false), Op::continuation, 5, all,
            "", { "message:text:" + first + large } },
        { "given back in part, the rest fed", "", Op::binary, 3, 150'001, frame(Op::text, "x"),
            { "message:binary:" + large, "message:text:x" } },
        { "given back untouched", frame(Op::text, "ab", false), Op::continuation, 0, 0, "",
            { "message:text:ab" + large } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = frame(c.opcode, large);
        // 300,001 bytes need the 64-bit form: 2 + 8 + 4 = 14 header bytes.
        const std::size_t header = frameHeader(c.opcode, large.size()).size();
        // For example, with 1000 bytes fed first, "all" becomes 300,001 − 1000 = 299,001. The
        // partial case keeps 150,001, because 299,998 remain.
        const std::size_t readElsewhere = std::min(c.readElsewhere, large.size() - c.fedFirst);
        WebSocketFrameReader reader;
        // Feeding the header plus fedFirst payload bytes leaves the reader streaming the large
        // frame, with the remainder counted by streamingRemaining.
        auto events = reader.feed(c.before + bytes.substr(0, header + c.fedFirst));
        ASSERT_EQ(reader.streamingRemaining(), large.size() - c.fedFirst);

        WebSocketFrameReader::Handoff handoff = reader.handOff();
        // handOff gives the frame's full size and the payload bytes already held, so their
        // difference is exactly what must still be read elsewhere.
        ASSERT_EQ(handoff.size - handoff.payload.size(), large.size() - c.fedFirst);
        std::size_t at = header + c.fedFirst;
        // Read sizes 7, 22, 67, 202 and so on, never a multiple of four, so each read starts at a
        // different mask phase.
        for (std::size_t read = 7; at < header + c.fedFirst + readElsewhere; read = read * 3 + 1) {
            const std::size_t n = std::min(read, header + c.fedFirst + readElsewhere - at);
            // The offset of this read within the payload is passed to unmask, so the right key
            // byte is applied to each byte however the reads fall.
            const std::size_t into = handoff.payload.size();
            handoff.payload.append(bytes, at, n);
            handoff.unmask(handoff.payload.data() + into, n, into);
            at += n;
        }
        // takeBack receives whatever was read. When that is the whole remainder the message
        // completes here; otherwise the reader goes on streaming and the feed below finishes it.
        for (auto& event : reader.takeBack(std::move(handoff.payload)))
            events.push_back(std::move(event));
        // The unread part of the frame (nothing when all was read elsewhere) and any trailing
        // frame go through the ordinary feed path.
        for (auto& event : reader.feed(bytes.substr(at) + c.after))
            events.push_back(std::move(event));
        EXPECT_EQ(describe(events), c.events);
    }
}

TEST(WebSocketFrameTest, ReadsALargeFramesPayloadInPlace)
{
    const std::string first = pattern(100'000);
    const std::string large = pattern(200'003);
    const struct {
        const char* name;
        std::string before; // fed whole first
        std::uint8_t opcode;
        std::size_t fedFirst; // payload bytes fed with the header
        std::size_t written; // of each room asked for, how much the stream writes (all when larger)
        bool askTwice; // a room asked for again before it is written
        std::string after;
        std::vector<std::string> events;
    } cases[] = {
        { "a text frame in rooms written whole", "", Op::text, 1000, SIZE_MAX, false, frame(Op::ping, "p"),
            { "message:text:" + large, "ping:p" } },
        { "short reads, each room asked for twice", "", Op::binary, 3, 4093, true, frame(Op::text, "x"),
            { "message:binary:" + large, "message:text:x" } },
        { "a continuation, joined to the fragment before it", frame(Op::text, first, false), Op::continuation, 0,
            65'536, false, "", { "message:text:" + first + large } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = frame(c.opcode, large);
        const std::size_t header = frameHeader(c.opcode, large.size()).size();
        WebSocketFrameReader reader;
        // room() offers space only while a large frame's payload is being streamed.
        EXPECT_TRUE(reader.room(100).empty()) << "no large frame yet";
        auto events = reader.feed(c.before + bytes.substr(0, header + c.fedFirst));
        ASSERT_EQ(reader.streamingRemaining(), large.size() - c.fedFirst);

        std::size_t at = header + c.fedFirst;
        // Requests grow as 7, 22, 67 and so on until the frame is whole, so some requests exceed
        // what remains.
        for (std::size_t wanted = 7; reader.streamingRemaining() > 0; wanted = wanted * 3 + 1) {
            std::span<char> room = reader.room(wanted);
            // A second request before anything is written must still give a room of the same size,
            // as checked next.
            if (c.askTwice)
                room = reader.room(wanted);
            // Room is capped by the frame's remainder: near the end, a request for more gets only
            // what is left.
            ASSERT_EQ(room.size(), std::min(wanted, reader.streamingRemaining()));
            // SIZE_MAX writes the whole room; 4093 leaves most large rooms partly filled, as short
            // socket reads would.
            const std::size_t n = std::min(c.written, room.size());
            // Masked wire bytes go straight into the reader's buffer; received(n) then unmasks
            // them and may complete the message.
            std::copy_n(bytes.data() + at, n, room.data());
            at += n;
            for (auto& event : reader.received(n))
                events.push_back(std::move(event));
        }
        // Every byte of the frame went through the rooms, none through feed.
        EXPECT_EQ(at, bytes.size());
        EXPECT_TRUE(reader.room(100).empty()) << "the frame is whole";
        for (auto& event : reader.feed(c.after))
            events.push_back(std::move(event));
        EXPECT_EQ(describe(events), c.events);
    }
}

TEST(WebSocketFrameTest, AnswersControlFrames)
{
    const struct {
        const char* name;
        std::string bytes;
        std::vector<std::string> events;
    } cases[] = {
        { "ping with three bytes", frame(Op::ping, "abc"), { "ping:abc" } },
        { "pong is ignored", frame(Op::pong, "abc"), {} },
        { "a ping of 125 bytes", frame(Op::ping, std::string(125, 'p')), { "ping:" + std::string(125, 'p') } },
        { "close with a status code, then nothing more is read",
            frame(Op::close, std::string("\x03\xe8", 2)) + frame(Op::text, "late"), { "close:1000" } },
        { "close with a code and a UTF-8 reason", frame(Op::close, std::string("\x0f\xa0", 2) + "bye \xc3\xa9"),
            { "close:4000" } },
        { "close with a code IANA registered later", frame(Op::close, std::string("\x03\xf6", 2)), { "close:1014" } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WebSocketFrameReader reader;
        EXPECT_EQ(describe(reader.feed(c.bytes)), c.events);
    }

    WebSocketFrameReader reader;
    // An empty close has no code and still ends reading: isFinished is true and later frames give
    // nothing.
    reader.feed(frame(Op::close, ""));
    EXPECT_TRUE(reader.isFinished());
    EXPECT_TRUE(reader.feed(frame(Op::text, "more")).empty());
}

// What RFC 6455 forbids fails the connection rather than being read around: 1002 for a frame no
// agreed extension or opcode explains, a bad control frame or a fragment out of place, 1007 for a
// text message that is not UTF-8. Nothing is read after it.
TEST(WebSocketFrameTest, FailsTheConnectionOnWhatTheProtocolForbids)
{
    // Replaces the first byte to set the RSV bits, e.g. 0xC1 is FIN 0x80, RSV1 0x40 and opcode 1.
    const auto withFirstByte
        = [](std::uint8_t first, const std::string& bytes) { return std::string(1, char(first)) + bytes.substr(1); };
    const struct {
        const char* name;
        std::string bytes;
        std::vector<std::string> events;
    } cases[] = {
        { "RSV1", withFirstByte(0xC1, frame(Op::text, "rsv")), { "protocolError" } },
        { "RSV2", withFirstByte(0xA1, frame(Op::text, "rsv")), { "protocolError" } },
        { "RSV3 on a ping", withFirstByte(0x99, frame(Op::ping, "p")), { "protocolError" } },
        { "opcode 3", frame(0x3, "x"), { "protocolError" } },
        { "opcode 7", frame(0x7, "x"), { "protocolError" } },
        { "opcode 0xB", frame(0xB, "x"), { "protocolError" } },
        { "opcode 0xF", frame(0xF, "x"), { "protocolError" } },
        { "a fragmented ping", frame(Op::ping, "p", false) + frame(Op::continuation, "q"), { "protocolError" } },
        { "a fragmented close", frame(Op::close, "", false), { "protocolError" } },
        { "a ping of 126 bytes", frame(Op::ping, std::string(126, 'p'), true, true, LengthForm::sixteenBit),
            { "protocolError" } },
        { "a close of 126 bytes", frame(Op::close, std::string(126, 'c')), { "protocolError" } },
        { "a continuation of no message", frame(Op::continuation, "lost") + frame(Op::text, "late"),
            { "protocolError" } },
        { "a text inside a fragmented message",
            frame(Op::text, "a", false) + frame(Op::text, "b", false) + frame(Op::continuation, "c"),
            { "protocolError" } },
        { "a binary inside a fragmented message",
            frame(Op::text, "a", false) + frame(Op::binary, "X") + frame(Op::continuation, "b"), { "protocolError" } },
        { "a text that is not UTF-8", frame(Op::text, "ok") + frame(Op::text, "\xff") + frame(Op::text, "late"),
            { "message:text:ok", "invalidText" } },
        { "an overlong form", frame(Op::text, "\xc0\xaf"), { "invalidText" } },
        { "a surrogate", frame(Op::text, "\xed\xa0\x80"), { "invalidText" } },
        { "a text ending inside a character, over fragments",
            frame(Op::text, "a", false) + frame(Op::continuation, "\xd0"), { "invalidText" } },
        { "a binary message need not be UTF-8", frame(Op::binary, "\xff"), { "message:binary:\xff" } },
        { "a 16-bit length that fits in 7 bits", frame(Op::text, "short", true, true, LengthForm::sixteenBit),
            { "protocolError" } },
        { "a 64-bit length that fits in 7 bits", frame(Op::text, "short", true, true, LengthForm::sixtyFourBit),
            { "protocolError" } },
        { "a 64-bit length that fits in 16 bits",
            frame(Op::binary, std::string(65'535, 'b'), true, true, LengthForm::sixtyFourBit), { "protocolError" } },
        { "a close of one byte", frame(Op::close, "\x03"), { "protocolError" } },
        { "a close saying 999", frame(Op::close, std::string("\x03\xe7", 2)), { "protocolError" } },
        { "a close saying 1004 (reserved)", frame(Op::close, std::string("\x03\xec", 2)), { "protocolError" } },
        { "a close saying 1005 (never sent)", frame(Op::close, std::string("\x03\xed", 2)), { "protocolError" } },
        { "a close saying 1006 (never sent)", frame(Op::close, std::string("\x03\xee", 2)), { "protocolError" } },
        { "a close saying 1015 (never sent)", frame(Op::close, std::string("\x03\xf7", 2)), { "protocolError" } },
        { "a close saying 2999", frame(Op::close, std::string("\x0b\xb7", 2)), { "protocolError" } },
        { "a close saying 5000", frame(Op::close, std::string("\x13\x88", 2)), { "protocolError" } },
        { "a close whose reason is not UTF-8", frame(Op::close, std::string("\x03\xe8\xff", 3)), { "invalidText" } },
    };
    for (const auto& c : cases) {
        for (const std::size_t chunk : { c.bytes.size(), std::size_t(1) }) {
            SCOPED_TRACE(std::string(c.name) + ", chunks of " + std::to_string(chunk));
            WebSocketFrameReader reader;
            EXPECT_EQ(describe(feedInChunks(reader, c.bytes, chunk)), c.events);
            // The reader is finished after every failure, but not when the last event is a binary
            // message that need not be UTF-8.
            EXPECT_EQ(reader.isFinished(), !c.events.back().starts_with("message:"));
        }
    }
}

TEST(WebSocketFrameTest, CapsFramesAndMessagesAt16MiB)
{
    const std::uint64_t cap = WebSocketFrameReader::maxPayload;
    // 16 MiB is 2^24 bytes.
    ASSERT_EQ(cap, 16'777'216u);
    const std::string sixteenBytes = "0123456789abcdef";
    // Fragment arithmetic: 16 + (cap − 16) is exactly the cap, and is allowed. 16 + (cap − 15) is
    // one byte over, and so is 16 + 16 + (cap − 31) across three fragments.
    const struct {
        const char* name;
        std::string bytes; // headers only: the payloads are never needed to decide
        std::vector<std::string> events;
        bool finished;
    } cases[] = {
        { "a frame of exactly 16 MiB waits for its payload",
            frameHeader(Op::text, cap, true, true, LengthForm::sixtyFourBit), {}, false },
        { "a frame of 16 MiB and one byte waits for the start of its message",
            frameHeader(Op::text, cap + 1, true, true, LengthForm::sixtyFourBit), {}, false },
        { "a frame of 16 MiB and one byte is refused once its start is in",
            frameHeader(Op::text, cap + 1, true, true, LengthForm::sixtyFourBit)
                + std::string(WebSocketFrameReader::refusalPrefix, 'x'),
            { "messageTooBig" }, true },
        { "a 64-bit length with its top bit set",
            std::string("\x81\xff\x80\x00\x00\x00\x00\x00\x00\x05", 10) + std::string(4, 'm'), { "protocolError" },
            true },
        { "fragments adding up to exactly 16 MiB wait for the rest",
            frame(Op::text, sixteenBytes, false) + frameHeader(Op::continuation, cap - 16, true), {}, false },
        { "fragments passing 16 MiB are refused before the payload arrives",
            frame(Op::text, sixteenBytes, false) + frameHeader(Op::continuation, cap - 15, true), { "messageTooBig" },
            true },
        { "the cap counts every fragment",
            frame(Op::binary, sixteenBytes, false) + frame(Op::continuation, sixteenBytes, false)
                + frameHeader(Op::continuation, cap - 31, false),
            { "messageTooBig" }, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WebSocketFrameReader reader;
        EXPECT_EQ(describe(reader.feed(c.bytes)), c.events);
        EXPECT_EQ(reader.isFinished(), c.finished);
        // A refused frame leaves nothing buffered behind it.
        if (c.finished) {
            EXPECT_EQ(reader.bufferedBytes(), 0u);
        }
    }
}

// A frame whose header is in says what it still waits for, so that a peer that stops sending has a
// deadline; past it, a message announced over the cap is still answered as too large, with what
// came of its start, and any other frame ends the connection without a reply.
TEST(WebSocketFrameTest, SaysWhatAFrameStillAwaitsAndGivesUpOnIt)
{
    const std::uint64_t cap = WebSocketFrameReader::maxPayload;
    const std::size_t prefix = WebSocketFrameReader::refusalPrefix;
    const std::string begun = R"({"id":7)";
    // Masks from phase 0, as the first bytes after a frame header are.
    const auto masked = [](const std::string& payload) {
        std::string bytes;
        for (std::size_t i = 0; i < payload.size(); ++i)
            bytes += char(std::uint8_t(payload[i]) ^ maskKey[i % 4]);
        return bytes;
    };
    // awaitedBytes counts the start bytes still needed to quote an over-cap message: refusalPrefix
    // minus those already in. Every other partial frame here awaits 0.
    const struct {
        const char* name;
        std::string bytes;
        bool reserve;
        std::size_t awaited;
        std::vector<std::string> givenUp;
    } cases[] = {
        { "nothing", "", false, 0, {} },
        { "half a header", frameHeader(Op::text, cap + 1, true, true, LengthForm::sixtyFourBit).substr(0, 5), false, 0,
            {} },
        { "a small frame missing its last bytes", frame(Op::text, "hello").substr(0, 8), false, 0, {} },
        { "a frame of 2^40 bytes with a few of its start",
            frameHeader(Op::text, 1ull << 40, true, true, LengthForm::sixtyFourBit) + masked(begun), false,
            prefix - begun.size(), { "messageTooBig:" + begun } },
        { "a frame over the cap with no byte of its start",
            frameHeader(Op::binary, cap + 1, true, true, LengthForm::sixtyFourBit), false, prefix,
            { "messageTooBig:" } },
        { "a megabyte waiting for the start its place is asked with",
            frameHeader(Op::text, 1 << 20, true, true, LengthForm::sixtyFourBit) + masked(begun), true,
            prefix - begun.size(), {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WebSocketFrameReader reader;
        // The reserve always finds no room, so the megabyte frame waits for its start to quote in
        // a refusal. It was never announced over the cap, so giving up yields nothing.
        if (c.reserve)
            reader.setReserve([](std::size_t) { return std::optional<PageWorkBudget::Hold> {}; });
        EXPECT_TRUE(reader.feed(c.bytes).empty());
        EXPECT_EQ(reader.awaitedBytes(), c.awaited);
        std::vector<std::string> givenUp;
        // giveUp answers an over-cap frame as messageTooBig with whatever start arrived, even
        // none; for the other frames it returns no events.
        for (const auto& event : reader.giveUp())
            givenUp.push_back(describe({ &event, 1 }).front() + ":" + event.payload);
        EXPECT_EQ(givenUp, c.givenUp);
        // After giving up the reader is finished and awaits nothing, whatever state it was in.
        EXPECT_TRUE(reader.isFinished());
        EXPECT_EQ(reader.awaitedBytes(), 0u);
    }
}

// A large message takes its place in the budget from its first header, before its payload is
// read; one that finds none is refused with the start of its text, and nothing more is read.
TEST(WebSocketFrameTest, ReservesLargeMessagesBeforeTheirPayload)
{
    const std::size_t above = WebSocketFrameReader::reservedAbove;
    const std::string start = R"({"function":"signMSG","obj":")";
    // Example: fragments of `above`, 2 and 2 bytes. The first alone does not pass the threshold;
    // the second brings the total to above + 2, which is asked of the reserve once, and the third
    // grows that hold to above + 4.
    const struct {
        const char* name;
        std::string bytes;
        std::size_t room; // bytes the budget has
        std::vector<std::string> events;
        std::size_t asked; // the size the first reservation asked for; 0: none
        std::size_t held; // the delivered message's hold
    } cases[] = {
        { "a small message asks for nothing", frame(Op::text, "small"), 0, { "message:text:small" }, 0, 0 },
        { "a large one that fits", frame(Op::text, start + pattern(above)), 1 << 20,
            { "message:text:" + start + pattern(above) }, start.size() + above, start.size() + above },
        { "a large one that does not, refused with its start", frame(Op::text, start + pattern(above)), above,
            { "overBudget:" + (start + pattern(above)).substr(0, 4096) }, { start.size() + above }, 0 },
        { "fragments take their place once they pass the threshold, and grow it",
            frame(Op::text, pattern(above), false) + frame(Op::continuation, "ab", false)
                + frame(Op::continuation, "cd"),
            1 << 20, { "message:text:" + pattern(above) + "abcd" }, above + 2, above + 4 },
        { "a continuation past the room", frame(Op::binary, start, false) + frame(Op::continuation, pattern(above)),
            above, { "overBudget:" + start }, { start.size() + above }, 0 },
    };
    // The budget is far larger than any case; the reserve lambda's own `left` decides refusals.
    const auto budget = PageWorkBudget::make({ .trustedBytes = 1 << 30 });
    for (const auto& c : cases) {
        // Chunks of 1000 mean the reservation must happen from the header, before most of the
        // payload has arrived.
        for (const std::size_t chunk : { c.bytes.size(), std::size_t(1000) }) {
            SCOPED_TRACE(std::string(c.name) + ", chunks of " + std::to_string(chunk));
            std::vector<std::size_t> asked;
            std::size_t left = c.room;
            WebSocketFrameReader reader;
            reader.setReserve([&](std::size_t bytes) -> std::optional<PageWorkBudget::Hold> {
                asked.push_back(bytes);
                // A request over the room left is refused, which leads to overBudget.
                if (bytes > left)
                    return std::nullopt;
                left -= bytes;
                return budget->take(SigningRequester::local(), bytes);
            });
            auto events = feedInChunks(reader, c.bytes, chunk);
            EXPECT_EQ(describe(events), c.events);
            // Growth is asked of the hold itself, not of the reserve.
            EXPECT_EQ(asked, c.asked == 0 ? std::vector<std::size_t> {} : std::vector<std::size_t> { c.asked });
            // Only a delivered message carries a hold, whose size must match; a refusal instead
            // ends the reader.
            if (!events.empty() && events.front().kind == Kind::message) {
                EXPECT_EQ(events.front().hold ? events.front().hold->bytes() : 0, c.held);
            } else {
                EXPECT_TRUE(reader.isFinished());
            }
            // Dropping the events drops their holds, which must return every taken byte to the
            // budget before the next case.
            events.clear();
            EXPECT_EQ(budget->trustedBytes(), 0u) << "every place is given back with its message";
        }
    }
}

TEST(WebSocketFrameTest, WritesServerFramesFinalAndUnmasked)
{
    const struct {
        std::uint8_t opcode;
        std::size_t length;
        std::vector<std::uint8_t> header;
    } cases[] = {
        { Op::text, 0, { 0x81, 0x00 } },
        { Op::text, 125, { 0x81, 0x7D } },
        { Op::text, 126, { 0x81, 0x7E, 0x00, 0x7E } },
        { Op::text, 200, { 0x81, 0x7E, 0x00, 0xC8 } },
        { Op::text, 65'535, { 0x81, 0x7E, 0xFF, 0xFF } },
        { Op::text, 65'536, { 0x81, 0x7F, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00 } },
        { Op::text, 70'000, { 0x81, 0x7F, 0, 0, 0, 0, 0, 0x01, 0x11, 0x70 } },
        { Op::pong, 3, { 0x8A, 0x03 } },
        { Op::close, 0, { 0x88, 0x00 } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.opcode) + "/" + std::to_string(c.length));
        const std::string payload = pattern(c.length);
        const std::string bytes = encodeWebSocketFrame(c.opcode, payload);
        // The header is the exact size listed, and the payload follows unchanged, since server
        // frames are never masked.
        ASSERT_EQ(bytes.size(), c.header.size() + c.length);
        EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + std::ptrdiff_t(c.header.size())), c.header);
        EXPECT_TRUE(bytes.substr(c.header.size()) == payload);
    }
    // A close frame whose only payload is the two-byte big-endian status code, with no reason.
    EXPECT_EQ(encodeWebSocketClose(WebSocketCloseCode::messageTooBig), std::string("\x88\x02\x03\xf1", 4));
}

} // namespace orvo
