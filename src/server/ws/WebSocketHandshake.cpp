#include "server/ws/WebSocketHandshake.h"

#include "core/AsciiCase.h"
#include "core/HTTPWhitespace.h"

#include <algorithm>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace orvo
{

namespace
{

constexpr std::string_view acceptGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr std::size_t firstLineChars = 120;
constexpr std::size_t loggedBytes = 8;

// Length of the UTF-8 sequence at `data` when it is complete and well-formed; 0 when it is
// malformed; -1 when `size` ends inside a sequence that could still become well-formed.
int utf8SequenceLength(const unsigned char* data, std::size_t size)
{
    const unsigned char lead = data[0];
    if (lead < 0x80)
        return 1;
    int length;
    unsigned char low = 0x80, high = 0xBF; // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0; // overlong
        else if (lead == 0xED)
            high = 0x9F; // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90; // overlong
        else if (lead == 0xF4)
            high = 0x8F; // above U+10FFFF
    } else {
        return 0;
    }
    for (int i = 1; i < length; ++i) {
        if (std::size_t(i) >= size)
            return -1;
        const unsigned char c = data[i];
        if (i == 1 ? (c < low || c > high) : (c < 0x80 || c > 0xBF))
            return 0;
    }
    return length;
}

// The first line up to CR or LF, cut to its first 120 characters.
std::string firstLineOf(std::string_view text)
{
    const auto end = text.find_first_of("\r\n");
    const std::string_view line = text.substr(0, end);
    std::size_t chars = 0, i = 0;
    for (; i < line.size(); ++i) {
        if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) {
            if (chars == firstLineChars)
                break;
            ++chars;
        }
    }
    return std::string(line.substr(0, i));
}

} // namespace

std::optional<std::string> WebSocketHandshakeRequest::header(std::string_view lowerCaseName) const
{
    const auto found = headers.find(lowerCaseName);
    if (found == headers.end())
        return std::nullopt;
    return found->second;
}

WebSocketHandshakeReader::Status WebSocketHandshakeReader::feed(const std::uint8_t* data, std::size_t size)
{
    if (status_ != Status::needMore || size == 0)
        return status_;
    buffer_.append(reinterpret_cast<const char*>(data), size);

    // A ClientHello is refused from its first byte: waiting for a head that never comes would
    // only keep a confused client hanging.
    if (static_cast<unsigned char>(buffer_[0]) == 0x16) {
        reject(WebSocketRejectReason::tlsClientHello, false);
        return status_;
    }

    // The head ends at an empty line; lines end in LF with or without CR.
    std::size_t headEnd = std::string::npos, bodyStart = 0;
    std::size_t i = searchFrom_;
    for (; i < buffer_.size(); ++i) {
        if (buffer_[i] != '\n')
            continue;
        // The empty line's LF comes next, or its CR and then its LF.
        const std::size_t lf = i + 1 < buffer_.size() && buffer_[i + 1] == '\r' ? i + 2 : i + 1;
        if (lf >= buffer_.size())
            break;
        if (buffer_[lf] == '\n') {
            headEnd = i;
            bodyStart = lf + 1;
            break;
        }
    }
    searchFrom_ = i;

    const std::size_t textEnd = headEnd == std::string::npos ? buffer_.size() : bodyStart;
    while (utf8CheckedTo_ < textEnd) {
        const int length = utf8SequenceLength(
            reinterpret_cast<const unsigned char*>(buffer_.data()) + utf8CheckedTo_, textEnd - utf8CheckedTo_);
        if (length == 0 || (length < 0 && headEnd != std::string::npos)) {
            reject(WebSocketRejectReason::binary, false);
            return status_;
        }
        if (length < 0)
            break;
        utf8CheckedTo_ += std::size_t(length);
    }

    // With maxHeadBytes in hand and no end in them, the head can only end beyond the cap.
    if (headEnd == std::string::npos ? buffer_.size() >= maxHeadBytes : bodyStart > maxHeadBytes) {
        reject(WebSocketRejectReason::tooLarge, true);
        return status_;
    }
    if (headEnd == std::string::npos)
        return status_;
    parseHead(headEnd, bodyStart);
    return status_;
}

void WebSocketHandshakeReader::parseHead(std::size_t headEnd, std::size_t bodyStart)
{
    const std::string_view head(buffer_.data(), headEnd);
    std::size_t lineStart = 0;
    bool first = true;
    while (lineStart <= head.size()) {
        auto lineEnd = head.find('\n', lineStart);
        if (lineEnd == std::string_view::npos)
            lineEnd = head.size();
        std::string_view line = head.substr(lineStart, lineEnd - lineStart);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lineStart = lineEnd + 1;
        if (first) {
            // The request line may hold a colon (an absolute URL); it is never a header.
            request_.requestLine = std::string(line);
            first = false;
            continue;
        }
        // A line continuing the one before (obs-fold) would hide a header, or join it to another,
        // differently here and in a browser or proxy (RFC 9112 5.2): refused as HTTP refuses it.
        if (line.find('\r') != std::string_view::npos
            || (!line.empty() && (line.front() == ' ' || line.front() == '\t'))) {
            reject(WebSocketRejectReason::malformedHead, true);
            return;
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        const std::string_view name = trimmedOWS(line.substr(0, colon));
        if (name.empty())
            continue;
        std::string key = asciiLowercased(name);
        // Host or Origin twice, or with white space before its colon (RFC 9112 5.1), as HTTP
        // refuses them.
        const bool spaced = name.size() != colon;
        if ((key == "host" || key == "origin") && (spaced || request_.headers.contains(key))) {
            reject(WebSocketRejectReason::malformedHead, true);
            return;
        }
        request_.headers[std::move(key)] = std::string(trimmedOWS(line.substr(colon + 1)));
    }

    if (!request_.header("sec-websocket-key")) {
        const bool plainHTTP = request_.requestLine.starts_with("GET") || request_.requestLine.starts_with("POST");
        reject(plainHTTP ? WebSocketRejectReason::plainHTTP : WebSocketRejectReason::unrecognised, true,
            request_.header("origin"));
        return;
    }
    remainder_ = buffer_.substr(bodyStart);
    buffer_.resize(bodyStart);
    status_ = Status::accepted;
}

void WebSocketHandshakeReader::reject(std::string_view reason, bool withFirstLine, std::optional<std::string> origin)
{
    status_ = Status::rejected;
    rejection_ = { std::string(reason), std::move(origin), handshakeLogBody(buffer_, withFirstLine) };
}

WebSocketHandshakeRejection WebSocketHandshakeReader::rejectionFor(std::string_view reason) const
{
    const bool text = utf8CheckedTo_ > 0 && static_cast<unsigned char>(buffer_[0]) != 0x16;
    return { std::string(reason), request_.header("origin"), handshakeLogBody(buffer_, text) };
}

std::string handshakeLogBody(std::string_view received, bool withFirstLine)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string body;
    if (withFirstLine)
        body = "first-line: " + firstLineOf(received) + "   ";
    body += "bytes:";
    for (std::size_t i = 0; i < received.size() && i < loggedBytes; ++i) {
        const auto byte = static_cast<unsigned char>(received[i]);
        body += ' ';
        body += digits[byte >> 4];
        body += digits[byte & 0x0F];
    }
    return body;
}

std::string webSocketAcceptKey(std::string_view key)
{
    std::string input(key);
    input += acceptGUID;
    unsigned char digest[SHA_DIGEST_LENGTH];
    unsigned int digestSize = 0;
    EVP_Digest(input.data(), input.size(), digest, &digestSize, EVP_sha1(), nullptr);
    unsigned char encoded[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
    const int length = EVP_EncodeBlock(encoded, digest, int(digestSize));
    return std::string(reinterpret_cast<const char*>(encoded), std::size_t(length));
}

std::string webSocketHandshakeResponse(const WebSocketHandshakeRequest& request)
{
    std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Accept: ";
    answer += webSocketAcceptKey(request.key());
    answer += "\r\n";
    if (const auto protocols = request.header("sec-websocket-protocol")) {
        const std::string_view first = trimmedOWS(std::string_view(*protocols).substr(0, protocols->find(',')));
        // A protocol name is a token; anything else is not copied into the answer's head.
        const bool token = std::all_of(first.begin(), first.end(), [](char c) {
            return c > 0x20 && c < 0x7F && std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
        });
        if (!first.empty() && token) {
            answer += "Sec-WebSocket-Protocol: ";
            answer += first;
            answer += "\r\n";
        }
    }
    answer += "\r\n";
    return answer;
}

} // namespace orvo
