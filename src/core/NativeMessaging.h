// The browsers' native messaging framing (a 32-bit native-endian length, then the message) and the
// records carried over it: what the extension sends the host, what the host sends the agent over
// its local socket, and the host's answers to the extension cut into parts the browser accepts.
#pragma once

#include "core/JSONBounds.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::nativemessaging
{

// Chromium refuses a message from a host larger than this.
inline constexpr std::size_t maxHostMessage = 1024 * 1024;
// What the host takes from the extension in one message: a page's message, its origin and its id,
// within the cap of a WebSocket message.
inline constexpr std::size_t maxBrowserMessage = 16 * 1024 * 1024;
// The longest origin carried; a browser's origins are far shorter.
inline constexpr std::size_t maxOriginBytes = 2048;
// A page's message carried over the agent's socket.
inline constexpr std::size_t maxAgentFrame = maxBrowserMessage + maxOriginBytes + 16;
// The values a request holds at most, so the signatures a batch's reply lists.
inline constexpr std::size_t maxRequestValues = requestJSONBounds.values;
// The longest reply the agent makes: a batch of its most values whose texts (a message's worth)
// become twice their bytes (UTF-16), each signed into a CMS carrying a certificate of up to 64 KiB,
// all as Base64 (4 bytes for every 3), with the reply's other members. The host relays it as it
// comes, holding a part at a time, never the whole.
inline constexpr std::size_t maxAgentReplyFrame
    = (2 * maxBrowserMessage + maxRequestValues * (64 + 4) * std::size_t(1024)) / 3 * 4 + 1024 * 1024;
// The pieces a large message comes in from the extension: each within maxHostMessage however it is
// escaped, and few enough that the browser and the host keep pace with each other.
inline constexpr std::size_t maxMessagePieces = 4096;
// The bytes of a reply in one part: even escaped whole (six bytes a byte) a part stays under
// maxHostMessage with its envelope.
inline constexpr std::size_t replyPartBytes = 128 * 1024;

// Reads length-prefixed frames from a stream of bytes cut anywhere. A length over the cap is
// refused before any of its body is read.
class FrameReader
{
public:
    explicit FrameReader(std::size_t maxBody)
        : maxBody_(maxBody)
    {
    }

    // Takes bytes up to the end of the frame being read and answers how many it took; the caller
    // feeds the rest once it has taken the frame. Takes nothing once failed or complete.
    std::size_t feed(std::string_view bytes);
    // The length is read: it is announced() bytes, within the cap unless failed().
    bool hasLength() const { return headRead_ == 4; }
    std::size_t announced() const { return announced_; }
    bool failed() const { return failed_; }
    bool complete() const { return hasLength() && !failed_ && body_.size() == announced_; }
    // The complete frame's body; the reader then waits for the next frame.
    std::string take();

private:
    std::size_t maxBody_;
    unsigned char head_[4] {};
    std::size_t headRead_ = 0;
    std::size_t announced_ = 0;
    bool failed_ = false;
    std::string body_;
};

// The length in the byte order of this machine, then the body.
std::string frame(std::string_view body);
std::uint32_t readLength(const unsigned char head[4]);

// What the extension's background script hands the host, one of:
// - a page's request whole: {"id": <0..2^32-1>, "origin": "<the sender's origin, as the browser gave
//   it>", "message": "<text>"};
// - a large one in pieces: {"id", "origin", "bytes": <the whole message's UTF-8 bytes>, "parts": n,
//   "part": 0, "data": "<text>"}, then {"id", "part": i, "data": "<text>"} for i = 1 .. n-1, one
//   message at a time; the host answers each piece taken with {"id": N, "received": i};
// - the page no longer waits for a request: {"id": N, "cancel": true}.
struct BrowserRequest {
    enum class Kind { whole, firstPiece, piece, cancel };
    Kind kind = Kind::whole;
    std::uint32_t id = 0;
    std::string origin;
    // The message, or the piece's text.
    std::string message;
    std::uint32_t part = 0;
    std::uint32_t parts = 1;
    std::size_t bytes = 0;
};
// The request, or the reason it is not one (fields are typed strictly; nothing is coerced).
struct BrowserRequestParse {
    std::optional<BrowserRequest> request;
    std::string error;
};
BrowserRequestParse parseBrowserRequest(std::string_view body);

// What the host sends the agent: the origin, the id and the page's message, length-prefixed
// binary so that the agent can weigh the request by its origin before reading the message.
// Body: u16 origin length, origin, u32 id, message (all numbers in this machine's byte order).
std::string encodeAgentRequest(std::uint32_t id, std::string_view origin, std::string_view message);
struct AgentRequest {
    std::uint32_t id = 0;
    std::string origin;
    std::string message;
};
std::optional<AgentRequest> decodeAgentRequest(std::string_view body);
// The page no longer waits for request `id`: an origin length no origin has, then the id. The agent
// withdraws the request as it would one whose connection closed.
inline constexpr std::uint16_t cancelMark = 0xFFFF;
std::string encodeAgentCancel(std::uint32_t id);
// The agent's reply: u32 id, then the reply's text.
// An empty frame instead is the agent's word to a host it turns away (too many hosts connected),
// sent before it closes the connection.
std::string encodeAgentReply(std::uint32_t id, std::string_view reply);
struct AgentReply {
    std::uint32_t id = 0;
    std::string text;
};
std::optional<AgentReply> decodeAgentReply(std::string_view body);

// The reply as the host's messages to the extension, each within maxHostMessage:
// {"id": N, "part": i, "parts": n, "data": "<piece of the reply>"}; the pieces end on whole
// UTF-8 characters and join to the reply (bytes that are not UTF-8 become U+FFFD).
std::vector<std::string> replyMessages(std::uint32_t id, std::string_view reply);

// The same messages made while the reply comes, its length known from its frame: part i ends at
// byte (i + 1) * replyPartBytes, or up to three bytes before it where a character crosses that
// byte (the character then opens part i + 1). So the count is known before the first is sent, and
// no more than a part and the bytes fed last are held.
class ReplyStream
{
public:
    ReplyStream(std::uint32_t id, std::size_t bytes);
    // Takes the next bytes of the reply (no more than it has left) and answers the messages of the
    // parts they complete.
    std::vector<std::string> feed(std::string_view bytes);
    bool done() const { return part_ == parts_; }
    std::size_t parts() const { return parts_; }
    std::uint32_t id() const { return id_; }

private:
    std::string message(std::string_view piece) const;

    std::uint32_t id_;
    std::size_t bytes_;
    std::size_t parts_;
    std::size_t part_ = 0;
    // The bytes held, from offset_ of the reply on.
    std::string held_;
    std::size_t offset_ = 0;
};

// Reads the agent's reply frames from its stream of bytes, cut anywhere, and hands on each reply
// awaited as the extension's messages while it comes: a reply is never held whole.
class ReplyRelay
{
public:
    enum class Status {
        reading,
        turnedAway, // the agent's empty frame: it serves too many hosts
        overCap, // a frame longer than maxAgentReplyFrame
    };
    // `awaited(id)` is asked once for each reply, as its id is read; a reply not awaited is skipped.
    // `send` hears each message in order.
    Status feed(std::string_view bytes, const std::function<bool(std::uint32_t)>& awaited,
        const std::function<void(const std::string&)>& send);
    // The request whose reply is being relayed, when the stream ends in its middle.
    std::optional<std::uint32_t> relaying() const { return stream_ ? std::optional(stream_->id()) : std::nullopt; }

private:
    unsigned char head_[8] {};
    std::size_t headRead_ = 0;
    // The frame's bytes after its head still to come, and what becomes of them.
    std::size_t left_ = 0;
    std::optional<ReplyStream> stream_;
};
// An error the host answers itself: {"id": N or null, "error": {"code": "...", "message": "..."}}.
std::string errorMessage(std::optional<std::uint32_t> id, std::string_view code, std::string_view text);
// A piece of a large request taken: {"id": N, "received": i}.
std::string receivedMessage(std::uint32_t id, std::uint32_t part);

} // namespace orvo::nativemessaging
