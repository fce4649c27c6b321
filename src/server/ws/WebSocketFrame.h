// WebSocket framing: an incremental reader of client frames that reassembles fragmented messages,
// and the writer of server frames (final, unmasked).
#pragma once

#include "core/ExchangeSize.h"
#include "server/common/PageWorkBudget.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvo
{

namespace WebSocketOpcode
{
inline constexpr std::uint8_t continuation = 0x0;
inline constexpr std::uint8_t text = 0x1;
inline constexpr std::uint8_t binary = 0x2;
inline constexpr std::uint8_t close = 0x8;
inline constexpr std::uint8_t ping = 0x9;
inline constexpr std::uint8_t pong = 0xA;
} // namespace WebSocketOpcode

namespace WebSocketCloseCode
{
inline constexpr std::uint16_t protocolError = 1002;
inline constexpr std::uint16_t unsupportedData = 1003;
inline constexpr std::uint16_t invalidPayload = 1007;
inline constexpr std::uint16_t messageTooBig = 1009;
} // namespace WebSocketCloseCode

// What the reader made of the bytes fed so far, one item per completed step.
struct WebSocketReadEvent {
    enum class Kind {
        message, // a complete text or binary message in `payload`
        ping, // answer with a pong carrying `payload`
        close, // the peer asked to close: answer with a close frame carrying `payload` (its status
               // code, or nothing) and end
        protocolError, // an unacceptable frame (unmasked, RSV bits, a bad control frame): close 1002
        invalidText, // a text message that is not UTF-8: close 1007 and end
        messageTooBig, // the message would pass the cap: refuse (too large), close 1009 and end;
                       // `payload` holds the start of the message, to answer it by
        overBudget, // no room in the budget for what a frame announced: refuse (busy) and end;
                    // `payload` holds the start of the message, to answer it by
    };
    Kind kind = Kind::message;
    std::string payload;
    bool isText = false;
    // The place a large message took in the budget before its bytes were read.
    std::optional<PageWorkBudget::Hold> hold;
};

// Reads client frames from bytes that may arrive in chunks of any size. Masked frames only,
// lengths in any of the three forms, no RSV bits. After close, protocolError, invalidText or
// messageTooBig it reads nothing more.
class WebSocketFrameReader
{
public:
    // Largest payload of one frame and largest reassembled message (16 MiB, both accepted), as
    // for HTTP bodies: a page gets no more memory held for it over one transport than the other.
    static constexpr std::uint64_t maxPayload = 16ull * 1024 * 1024;
    // Messages larger than this take their place in the budget before their bytes are read; the
    // smaller ones are bounded by the read buffers and wait for their place once whole.
    static constexpr std::size_t reservedAbove = largeExchangeBytes;
    // Bytes of a refused message kept to answer it by (its protocol, its request id).
    static constexpr std::size_t refusalPrefix = 4096;

    // A place in the budget for a message of `bytes`, or nothing when it does not fit.
    using Reserve = std::function<std::optional<PageWorkBudget::Hold>(std::size_t bytes)>;
    // Without one, nothing is reserved.
    void setReserve(Reserve reserve) { reserve_ = std::move(reserve); }

    // Appends the bytes and returns what they completed, in order.
    std::vector<WebSocketReadEvent> feed(const std::uint8_t* data, std::size_t size);
    std::vector<WebSocketReadEvent> feed(std::string_view bytes)
    {
        return feed(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    }

    bool isFinished() const { return finished_; }
    // Bytes held for a frame that is not complete yet.
    std::size_t bufferedBytes() const { return buffer_.size() - offset_ + streaming_.payload.size(); }
    bool inFragment() const { return inFragment_; }
    // Bytes in so far of a message that came in fragments, its first one whole; 0 when none is.
    std::size_t fragmentedBytes() const { return inFragment_ ? fragPayload_.size() + streaming_.payload.size() : 0; }
    // Payload bytes still to come of the large frame being received; 0 when there is none.
    std::size_t streamingRemaining() const { return streaming_.active ? streaming_.remaining : 0; }
    // Bytes the large frame whose header is in still needs before the reader goes on: the rest of
    // its payload, or of the start it is answered by; 0 when none waits.
    std::size_t awaitedBytes() const;
    // The peer stopped sending what its frame announced: a message over the cap is refused with
    // what arrived of its start; any other frame ends without a reply. Nothing is read after it.
    std::vector<WebSocketReadEvent> giveUp();

    // The rest of the large frame being received, to be read elsewhere (on a transfer thread):
    // its message so far, the size it grows to, and what unmasks each read where it lands. Nothing
    // is fed meanwhile; takeBack() gives it back with what arrived.
    struct Handoff {
        std::string payload;
        std::size_t size = 0;
        std::function<void(char* data, std::size_t size, std::size_t at)> unmask;
    };
    Handoff handOff();
    // The payload handed off, grown by unmasked bytes; returns what it completed.
    std::vector<WebSocketReadEvent> takeBack(std::string payload);

    // Where the stream may read up to `wanted` more payload bytes of the large frame being
    // received, in place; empty when there is none. received() must follow before anything else.
    std::span<char> room(std::size_t wanted);
    // How many bytes were written into the last room: unmasked where they lie. Returns what they
    // completed.
    std::vector<WebSocketReadEvent> received(std::size_t count);

private:
    enum class Step { needMore, done, stop };
    enum class Peek { needMore, invalid, ok };
    // What the fixed part of a client frame says; `mask` points into the read buffer.
    struct FrameHead {
        bool fin = false;
        std::uint8_t opcode = 0;
        bool dataFrame = false;
        std::uint64_t length = 0;
        std::size_t headerSize = 0;
        const std::uint8_t* mask = nullptr;
    };
    // Client frames are always masked: four bytes after the header.
    static constexpr std::size_t maskSize = 4;
    Step readFrame(std::vector<WebSocketReadEvent>& events);
    // What the header at the front of the buffer says, without acting on it.
    Peek peekHeader(FrameHead& frame) const;
    // Whether the frame would take its message past the cap.
    bool overCap(const FrameHead& frame) const;
    Step readHeader(FrameHead& frame, std::vector<WebSocketReadEvent>& events);
    Step reserveMessage(const FrameHead& frame, std::vector<WebSocketReadEvent>& events);
    void startStreaming(const FrameHead& frame, std::vector<WebSocketReadEvent>& events);
    void handleFrame(bool fin, std::uint8_t opcode, std::string payload, std::vector<WebSocketReadEvent>& events);
    void finish(WebSocketReadEvent::Kind kind, std::vector<WebSocketReadEvent>& events);
    void closeFrame(const std::string& payload, std::vector<WebSocketReadEvent>& events);
    // A whole message, or invalidText for a text that is not UTF-8.
    void deliverMessage(WebSocketReadEvent message, std::vector<WebSocketReadEvent>& events);
    // Unmasks bytes of the frame being received straight into its payload; what it took.
    std::size_t stream(const std::uint8_t* data, std::size_t size, std::vector<WebSocketReadEvent>& events);
    // Bytes written into the payload at `at`: unmasked where they lie, the frame ended when whole.
    void payloadArrived(std::size_t at, std::size_t count, std::vector<WebSocketReadEvent>& events);
    // Ends the frame being received once all its payload is in.
    void endStreamedFrame(std::vector<WebSocketReadEvent>& events);
    // Gives back a buffer grown for a large frame once it holds nothing.
    void trimBuffer();
    // Takes the place in the budget of a data frame's message; false when it does not fit.
    bool reserveFor(std::uint8_t opcode, std::uint64_t length);

    // A large data frame whose payload arrives over many reads: its bytes go once, unmasked, into
    // a payload of its exact size, not through the buffer. A continuation's payload starts with the
    // fragments before it, so that the message is never copied to be joined.
    struct Streaming {
        bool active = false;
        bool fin = false;
        std::uint8_t opcode = 0;
        bool masked = false;
        std::array<std::uint8_t, 4> mask {};
        std::size_t remaining = 0;
        // Where this frame's bytes start in `payload`, and where they end.
        std::size_t start = 0;
        std::size_t end = 0;
        std::string payload;
    };
    Streaming streaming_;

    std::string buffer_;
    std::size_t offset_ = 0; // consumed bytes at the front of buffer_
    bool finished_ = false;
    bool inFragment_ = false;
    std::uint8_t fragOpcode_ = 0;
    std::string fragPayload_;
    Reserve reserve_;
    // The place of the message being read, and whether the frame at the front has taken its part.
    std::optional<PageWorkBudget::Hold> hold_;
    bool frameReserved_ = false;
};

// The header of a final, unmasked server frame of `length` payload bytes: 2, 4 or 10 bytes.
struct WebSocketFrameHeader {
    std::array<std::uint8_t, 10> bytes {};
    std::size_t size = 0;
    std::string_view view() const { return { reinterpret_cast<const char*>(bytes.data()), size }; }
};
WebSocketFrameHeader webSocketFrameHeader(std::uint8_t opcode, std::uint64_t length);

// A whole server frame: header and payload.
std::string encodeWebSocketFrame(std::uint8_t opcode, std::string_view payload);
// A close frame with a status code (two bytes, big-endian) and no reason.
std::string encodeWebSocketClose(std::uint16_t code);

} // namespace orvo
