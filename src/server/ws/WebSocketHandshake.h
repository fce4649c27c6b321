// The WebSocket opening handshake: an incremental reader of the client's request, and the
// server's 101 answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace orvo
{

// A complete request head with a Sec-WebSocket-Key header.
struct WebSocketHandshakeRequest {
    std::string requestLine;
    // Names in lower case, values trimmed; a later line with the same name replaces an earlier one.
    std::map<std::string, std::string, std::less<>> headers;

    std::optional<std::string> header(std::string_view lowerCaseName) const;
    std::string key() const { return header("sec-websocket-key").value_or(std::string {}); }
};

// Why a handshake was refused, and what the endpoint log keeps of it.
struct WebSocketHandshakeRejection {
    std::string reason;
    std::optional<std::string> origin;
    std::string requestBody; // "bytes: .." or "first-line: ..   bytes: .."
};

namespace WebSocketRejectReason
{
inline constexpr std::string_view tlsClientHello = "TLS ClientHello — client used wss:// on a plain ws:// port";
inline constexpr std::string_view binary = "binary, not a WebSocket handshake";
inline constexpr std::string_view plainHTTP = "plain HTTP request (no Upgrade headers)";
inline constexpr std::string_view unrecognised = "unrecognised, not a WebSocket handshake";
inline constexpr std::string_view tooLarge = "handshake larger than 16384 bytes";
inline constexpr std::string_view malformedHead
    = "malformed head (bare CR, a folded line, or Host or Origin twice or with a blank before its colon)";
inline constexpr std::string_view noHost = "no Host header (RFC 6455 4.1)";
inline constexpr std::string_view hostNotAllowed = "Host header not allowed (DNS rebinding guard)";
inline constexpr std::string_view unsupportedVersion = "Sec-WebSocket-Version missing or not 13";
inline constexpr std::string_view incomplete = "stream ended before the handshake was complete";
inline constexpr std::string_view timedOut = "handshake not complete in time";
} // namespace WebSocketRejectReason

// Collects the request head from bytes that may arrive in chunks. A first byte 0x16 (a TLS
// ClientHello) and bytes that are not UTF-8 are refused as soon as they arrive; a head that has
// not ended within maxHeadBytes is refused too. Lines may end in CR LF or a bare LF, and header
// lines are split at their first ":" with name and value trimmed. A CR inside a line, a line that
// continues the one before (starting with a space or tab), or a second Host or Origin header, is
// refused (malformedHead): no browser sends them, and the checks and
// answers that use these values must see the one the browser meant.
class WebSocketHandshakeReader
{
public:
    static constexpr std::size_t maxHeadBytes = 16 * 1024;

    enum class Status { needMore, accepted, rejected };

    Status feed(const std::uint8_t* data, std::size_t size);
    Status feed(std::string_view bytes)
    {
        return feed(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    }

    Status status() const { return status_; }
    std::size_t receivedBytes() const { return buffer_.size(); }
    // Valid once accepted.
    const WebSocketHandshakeRequest& request() const { return request_; }
    // Bytes after the head (frames a client sent without waiting for the answer).
    std::string takeRemainder() { return std::move(remainder_); }
    // Valid once rejected.
    const WebSocketHandshakeRejection& rejection() const { return rejection_; }

    // A rejection, for a reason of the caller's (end of stream, time-out, Host), of what was
    // received so far.
    WebSocketHandshakeRejection rejectionFor(std::string_view reason) const;

private:
    void reject(std::string_view reason, bool withFirstLine, std::optional<std::string> origin = std::nullopt);
    void parseHead(std::size_t headEnd, std::size_t bodyStart);
    bool checkUtf8();

    std::string buffer_;
    std::size_t utf8CheckedTo_ = 0;
    std::size_t searchFrom_ = 0;
    Status status_ = Status::needMore;
    WebSocketHandshakeRequest request_;
    WebSocketHandshakeRejection rejection_;
    std::string remainder_;
};

// Base64 of the SHA-1 of the key followed by the protocol's GUID.
std::string webSocketAcceptKey(std::string_view key);

// The 101 answer. A Sec-WebSocket-Protocol header in the request is answered with its first item
// (split at commas, spaces and tabs trimmed) when that item is not empty.
std::string webSocketHandshakeResponse(const WebSocketHandshakeRequest& request);

// The request body of an endpoint-log record: "bytes: " and up to 8 bytes in hex, preceded by
// "first-line: <first line>   " when `withFirstLine`.
std::string handshakeLogBody(std::string_view received, bool withFirstLine);

} // namespace orvo
