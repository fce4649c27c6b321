#include "server/ws/WebSocketFrame.h"

#include "core/HugePages.h"
#include "core/Utf8.h"

#include <algorithm>
#include <cstring>

namespace orvo
{

namespace
{

// A buffer left larger than this with nothing in it is given back.
constexpr std::size_t keptBuffer = 256 * 1024;

// XORs the mask over payload bytes that start `phase` bytes into the payload, eight at a time: a
// 16 MiB message is unmasked in a few milliseconds rather than byte by byte.
void unmask(char* data, std::size_t size, const std::uint8_t* mask, std::size_t phase)
{
    std::uint8_t pattern[8];
    for (std::size_t i = 0; i < 8; ++i)
        pattern[i] = mask[(phase + i) % 4];
    std::uint64_t word = 0;
    std::memcpy(&word, pattern, sizeof word);
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t value = 0;
        std::memcpy(&value, data + i, sizeof value);
        value ^= word;
        std::memcpy(data + i, &value, sizeof value);
    }
    for (; i < size; ++i)
        data[i] = char(std::uint8_t(data[i]) ^ pattern[i % 8]);
}

} // namespace

std::vector<WebSocketReadEvent> WebSocketFrameReader::feed(const std::uint8_t* data, std::size_t size)
{
    std::vector<WebSocketReadEvent> events;
    if (finished_ || size == 0)
        return events;
    if (streaming_.active) {
        const std::size_t taken = stream(data, size, events);
        data += taken;
        size -= taken;
        if (finished_ || size == 0)
            return events;
    }
    // Drop what earlier frames consumed before the buffer grows again, so a long stream of small
    // frames neither grows the buffer nor moves it byte by byte.
    if (offset_ > 0 && offset_ >= buffer_.size() / 2) {
        buffer_.erase(0, offset_);
        offset_ = 0;
    }
    buffer_.append(reinterpret_cast<const char*>(data), size);
    while (!finished_ && !streaming_.active && readFrame(events) == Step::done) { }
    if (finished_) {
        buffer_.clear();
        buffer_.shrink_to_fit();
        offset_ = 0;
    } else {
        trimBuffer();
    }
    return events;
}

void WebSocketFrameReader::trimBuffer()
{
    if (offset_ < buffer_.size() || buffer_.capacity() <= keptBuffer)
        return;
    std::string().swap(buffer_);
    offset_ = 0;
}

std::size_t WebSocketFrameReader::stream(
    const std::uint8_t* data, std::size_t size, std::vector<WebSocketReadEvent>& events)
{
    const std::size_t taken = std::min(size, streaming_.remaining);
    const std::size_t at = streaming_.payload.size();
    streaming_.payload.append(reinterpret_cast<const char*>(data), taken);
    payloadArrived(at, taken, events);
    return taken;
}

void WebSocketFrameReader::payloadArrived(std::size_t at, std::size_t count, std::vector<WebSocketReadEvent>& events)
{
    if (streaming_.masked)
        unmask(streaming_.payload.data() + at, count, streaming_.mask.data(), at - streaming_.start);
    streaming_.remaining -= count;
    if (streaming_.remaining == 0)
        endStreamedFrame(events);
}

void WebSocketFrameReader::endStreamedFrame(std::vector<WebSocketReadEvent>& events)
{
    Streaming done = std::move(streaming_);
    streaming_ = Streaming {};
    handleFrame(done.fin, done.opcode, std::move(done.payload), events);
}

WebSocketFrameReader::Handoff WebSocketFrameReader::handOff()
{
    Handoff handoff;
    if (!streaming_.active)
        return handoff;
    handoff.size = streaming_.end;
    handoff.payload = std::move(streaming_.payload);
    streaming_.payload = std::string();
    handoff.unmask = [mask = streaming_.mask, start = streaming_.start, masked = streaming_.masked](
                         char* data, std::size_t size, std::size_t at) {
        if (masked)
            unmask(data, size, mask.data(), at - start);
    };
    return handoff;
}

std::vector<WebSocketReadEvent> WebSocketFrameReader::takeBack(std::string payload)
{
    std::vector<WebSocketReadEvent> events;
    if (!streaming_.active || finished_ || payload.size() < streaming_.start || payload.size() > streaming_.end)
        return events;
    streaming_.payload = std::move(payload);
    streaming_.remaining = streaming_.end - streaming_.payload.size();
    if (streaming_.remaining == 0)
        endStreamedFrame(events);
    return events;
}

std::span<char> WebSocketFrameReader::room(std::size_t wanted)
{
    if (!streaming_.active || finished_ || streaming_.remaining == 0)
        return {};
    std::string& payload = streaming_.payload;
    // After what arrived so far (a room given before and not written is given again).
    const std::size_t at = streaming_.end - streaming_.remaining;
    // Within the capacity reserved for the frame: no reallocation.
    payload.resize(at + std::min(wanted, streaming_.remaining));
    return { payload.data() + at, payload.size() - at };
}

std::vector<WebSocketReadEvent> WebSocketFrameReader::received(std::size_t count)
{
    std::vector<WebSocketReadEvent> events;
    if (!streaming_.active || finished_)
        return events;
    std::string& payload = streaming_.payload;
    // The payload held end - remaining bytes before the room was given.
    const std::size_t at = streaming_.end - streaming_.remaining;
    count = std::min(count, payload.size() - at);
    payload.resize(at + count);
    payloadArrived(at, count, events);
    return events;
}

WebSocketFrameReader::Peek WebSocketFrameReader::peekHeader(FrameHead& frame) const
{
    const std::size_t available = buffer_.size() - offset_;
    if (available < 2)
        return Peek::needMore;
    const auto* head = reinterpret_cast<const std::uint8_t*>(buffer_.data() + offset_);
    frame.fin = (head[0] & 0x80) != 0;
    frame.opcode = head[0] & 0x0F;
    const bool control = (frame.opcode & 0x08) != 0;
    const bool known = frame.opcode <= WebSocketOpcode::binary
        || (frame.opcode >= WebSocketOpcode::close && frame.opcode <= WebSocketOpcode::pong);
    // Each fails the connection (RFC 6455 5.1, 5.2, 5.4, 5.5): an unmasked client frame, an RSV bit
    // (no extension is ever agreed on), an opcode without a meaning, a control frame that is
    // fragmented or longer than 125 bytes, a continuation of no message, or a new message in the
    // middle of another.
    const bool continuation = frame.opcode == WebSocketOpcode::continuation;
    if ((head[1] & 0x80) == 0 || (head[0] & 0x70) != 0 || !known || (control && (!frame.fin || (head[1] & 0x7F) > 125))
        || (continuation && !inFragment_) || (!control && !continuation && inFragment_))
        return Peek::invalid;
    frame.length = head[1] & 0x7F;
    frame.headerSize = 2;
    if (frame.length == 126) {
        if (available < 4)
            return Peek::needMore;
        frame.length = (std::uint64_t(head[2]) << 8) | head[3];
        frame.headerSize = 4;
        // A length is written in the fewest bytes that hold it (RFC 6455 5.2).
        if (frame.length < 126)
            return Peek::invalid;
    } else if (frame.length == 127) {
        if (available < 10)
            return Peek::needMore;
        if (head[2] & 0x80)
            return Peek::invalid;
        frame.length = 0;
        for (int i = 2; i < 10; ++i)
            frame.length = (frame.length << 8) | head[i];
        frame.headerSize = 10;
        if (frame.length <= 0xFFFF)
            return Peek::invalid;
    }
    frame.dataFrame = frame.opcode == WebSocketOpcode::text || frame.opcode == WebSocketOpcode::binary || continuation;
    frame.mask = head + frame.headerSize;
    return Peek::ok;
}

bool WebSocketFrameReader::overCap(const FrameHead& frame) const
{
    const std::uint64_t before = frame.opcode == WebSocketOpcode::continuation ? fragPayload_.size() : 0;
    return frame.length > maxPayload - before;
}

std::size_t WebSocketFrameReader::awaitedBytes() const
{
    if (finished_)
        return 0;
    if (streaming_.active)
        return streaming_.remaining;
    // A small frame is bounded by the read buffers and the idle time; a large one waits here only
    // for the start it is answered by, which must come within the same deadline as its payload.
    FrameHead frame;
    if (peekHeader(frame) != Peek::ok || (!overCap(frame) && frame.length <= reservedAbove))
        return 0;
    const std::size_t available = buffer_.size() - offset_;
    const std::uint64_t needed = frame.headerSize + maskSize + std::min<std::uint64_t>(frame.length, refusalPrefix);
    return needed > available ? std::size_t(needed - available) : 0;
}

std::vector<WebSocketReadEvent> WebSocketFrameReader::giveUp()
{
    std::vector<WebSocketReadEvent> events;
    if (finished_)
        return events;
    FrameHead frame;
    if (!streaming_.active && peekHeader(frame) == Peek::ok && overCap(frame)) {
        // Answered by what arrived of its start, which may name its request.
        const std::size_t inBuffer = buffer_.size() - offset_;
        std::string start;
        if (inBuffer > frame.headerSize + maskSize) {
            start.assign(buffer_.data() + offset_ + frame.headerSize + maskSize,
                std::min(inBuffer - frame.headerSize - maskSize, refusalPrefix));
            unmask(start.data(), start.size(), frame.mask, 0);
        }
        finish(WebSocketReadEvent::Kind::messageTooBig, events);
        events.back().payload = std::move(start);
    } else {
        finish(WebSocketReadEvent::Kind::protocolError, events);
        events.clear();
    }
    buffer_.clear();
    buffer_.shrink_to_fit();
    offset_ = 0;
    return events;
}

// The fixed part of a client frame: 2, 4 or 10 bytes, then the mask. needMore while it is not all
// in; stop (with the event finished) when it fails the connection.
WebSocketFrameReader::Step WebSocketFrameReader::readHeader(FrameHead& frame, std::vector<WebSocketReadEvent>& events)
{
    switch (peekHeader(frame)) {
    case Peek::needMore:
        return Step::needMore;
    case Peek::invalid:
        finish(WebSocketReadEvent::Kind::protocolError, events);
        return Step::stop;
    case Peek::ok:
        break;
    }
    const std::size_t available = buffer_.size() - offset_;
    const bool continuation = frame.opcode == WebSocketOpcode::continuation;
    // A message that would pass the cap is refused before its payload is buffered, once enough of
    // its start is in to answer it by.
    if (overCap(frame)) {
        std::string start;
        if (continuation) {
            start = fragPayload_.substr(0, refusalPrefix);
        } else {
            const std::size_t prefix = std::size_t(std::min<std::uint64_t>(frame.length, refusalPrefix));
            if (available < frame.headerSize + maskSize + prefix)
                return Step::needMore;
            start.assign(buffer_.data() + offset_ + frame.headerSize + maskSize, prefix);
            unmask(start.data(), start.size(), frame.mask, 0);
        }
        finish(WebSocketReadEvent::Kind::messageTooBig, events);
        events.back().payload = std::move(start);
        return Step::stop;
    }
    return Step::done;
}

// A large message takes its place in the budget once its header is in, with enough of its start
// to answer a refusal by; done when it has its place (or needs none).
WebSocketFrameReader::Step WebSocketFrameReader::reserveMessage(
    const FrameHead& frame, std::vector<WebSocketReadEvent>& events)
{
    const std::uint64_t messageSize
        = frame.length + (frame.opcode == WebSocketOpcode::continuation ? fragPayload_.size() : 0);
    if (!reserve_ || !frame.dataFrame || frameReserved_ || messageSize <= reservedAbove)
        return Step::done;
    const std::size_t available = buffer_.size() - offset_;
    const std::size_t prefix = std::size_t(std::min<std::uint64_t>(frame.length, refusalPrefix));
    if (available < frame.headerSize + maskSize + prefix)
        return Step::needMore;
    if (!reserveFor(frame.opcode, frame.length)) {
        std::string start;
        if (frame.opcode == WebSocketOpcode::continuation) {
            start = fragPayload_.substr(0, refusalPrefix);
        } else {
            start.assign(buffer_.data() + offset_ + frame.headerSize + maskSize, prefix);
            unmask(start.data(), start.size(), frame.mask, 0);
        }
        finish(WebSocketReadEvent::Kind::overBudget, events);
        events.back().payload = std::move(start);
        return Step::stop;
    }
    frameReserved_ = true;
    return Step::done;
}

// A large data frame not yet all in: from here on its payload goes straight into a buffer of its
// size, and the read buffer is given back.
void WebSocketFrameReader::startStreaming(const FrameHead& frame, std::vector<WebSocketReadEvent>& events)
{
    streaming_.active = true;
    streaming_.fin = frame.fin;
    streaming_.opcode = frame.opcode;
    streaming_.masked = true;
    std::copy_n(frame.mask, 4, streaming_.mask.begin());
    streaming_.remaining = std::size_t(frame.length);
    frameReserved_ = false;
    if (frame.opcode == WebSocketOpcode::continuation && inFragment_)
        streaming_.payload = std::exchange(fragPayload_, std::string());
    streaming_.start = streaming_.payload.size();
    streaming_.end = streaming_.start + std::size_t(frame.length);
    streaming_.payload.reserve(streaming_.end);
    preferHugePages(streaming_.payload.data(), streaming_.payload.capacity());
    // What arrived of the payload goes straight from the read buffer, which is then given back:
    // the frame is not complete, so all of the buffer's rest is its.
    const std::size_t start = offset_ + frame.headerSize + maskSize;
    stream(reinterpret_cast<const std::uint8_t*>(buffer_.data() + start), buffer_.size() - start, events);
    buffer_.clear();
    offset_ = 0;
    trimBuffer();
}

WebSocketFrameReader::Step WebSocketFrameReader::readFrame(std::vector<WebSocketReadEvent>& events)
{
    FrameHead frame;
    if (const Step step = readHeader(frame, events); step != Step::done)
        return step;
    if (const Step step = reserveMessage(frame, events); step != Step::done)
        return step;
    const std::size_t available = buffer_.size() - offset_;
    if (available < frame.headerSize + maskSize + frame.length) {
        if (!frame.dataFrame || frame.length <= largeExchangeBytes || available < frame.headerSize + maskSize)
            return Step::needMore;
        startStreaming(frame, events);
        return Step::needMore;
    }
    const char* source = buffer_.data() + offset_ + frame.headerSize + maskSize;
    std::string payload(source, std::size_t(frame.length));
    unmask(payload.data(), payload.size(), frame.mask, 0);
    offset_ += frame.headerSize + maskSize + std::size_t(frame.length);
    frameReserved_ = false;
    handleFrame(frame.fin, frame.opcode, std::move(payload), events);
    return finished_ ? Step::stop : Step::done;
}

void WebSocketFrameReader::handleFrame(
    bool fin, std::uint8_t opcode, std::string payload, std::vector<WebSocketReadEvent>& events)
{
    switch (opcode) {
    case WebSocketOpcode::continuation:
        if (!inFragment_)
            return;
        // A streamed continuation arrives with the fragments before it.
        if (fragPayload_.empty())
            fragPayload_ = std::move(payload);
        else
            fragPayload_ += payload;
        if (fin) {
            WebSocketReadEvent message { WebSocketReadEvent::Kind::message, std::move(fragPayload_),
                fragOpcode_ == WebSocketOpcode::text, std::exchange(hold_, std::nullopt) };
            inFragment_ = false;
            fragPayload_.clear();
            deliverMessage(std::move(message), events);
        }
        return;
    case WebSocketOpcode::text:
    case WebSocketOpcode::binary:
        if (fin) {
            deliverMessage({ WebSocketReadEvent::Kind::message, std::move(payload), opcode == WebSocketOpcode::text,
                               std::exchange(hold_, std::nullopt) },
                events);
        } else {
            inFragment_ = true;
            fragOpcode_ = opcode;
            fragPayload_ = std::move(payload);
        }
        return;
    case WebSocketOpcode::close:
        closeFrame(payload, events);
        return;
    case WebSocketOpcode::ping:
        events.push_back({ WebSocketReadEvent::Kind::ping, std::move(payload), false, std::nullopt });
        return;
    default:
        return;
    }
}

// A close frame is empty or starts with a status code a peer may send, then a UTF-8 reason (RFC
// 6455 5.5.1, 7.4): a length of one, a code kept for the endpoint's own use or unassigned fails the
// connection (1002), a reason that is not UTF-8 is invalid data (1007). A sound one is answered
// with its code.
void WebSocketFrameReader::closeFrame(const std::string& payload, std::vector<WebSocketReadEvent>& events)
{
    if (payload.empty()) {
        finish(WebSocketReadEvent::Kind::close, events);
        return;
    }
    const unsigned code = payload.size() < 2 ? 0 : (unsigned(std::uint8_t(payload[0])) << 8) | std::uint8_t(payload[1]);
    const bool sendable
        = (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
    if (!sendable) {
        finish(WebSocketReadEvent::Kind::protocolError, events);
        return;
    }
    if (!isValidUtf8(std::string_view(payload).substr(2))) {
        finish(WebSocketReadEvent::Kind::invalidText, events);
        return;
    }
    finish(WebSocketReadEvent::Kind::close, events);
    events.back().payload = payload.substr(0, 2);
}

void WebSocketFrameReader::deliverMessage(WebSocketReadEvent message, std::vector<WebSocketReadEvent>& events)
{
    // A text message is UTF-8 (RFC 6455 8.1). A large one is checked where it is parsed, off the
    // main thread.
    if (message.isText && message.payload.size() <= largeExchangeBytes && !isValidUtf8(message.payload)) {
        finish(WebSocketReadEvent::Kind::invalidText, events);
        return;
    }
    events.push_back(std::move(message));
}

void WebSocketFrameReader::finish(WebSocketReadEvent::Kind kind, std::vector<WebSocketReadEvent>& events)
{
    finished_ = true;
    streaming_ = Streaming {};
    inFragment_ = false;
    fragPayload_.clear();
    fragPayload_.shrink_to_fit();
    hold_.reset();
    events.push_back({ kind, {}, false, std::nullopt });
}

bool WebSocketFrameReader::reserveFor(std::uint8_t opcode, std::uint64_t length)
{
    // A continuation adds to the place its message took; a message that grew past the
    // threshold only now takes one for all of it.
    if (opcode == WebSocketOpcode::continuation) {
        if (hold_)
            return hold_->grow(std::size_t(length));
        hold_ = reserve_(std::size_t(length + fragPayload_.size()));
        return hold_.has_value();
    }
    hold_ = reserve_(std::size_t(length));
    return hold_.has_value();
}

WebSocketFrameHeader webSocketFrameHeader(std::uint8_t opcode, std::uint64_t length)
{
    WebSocketFrameHeader header;
    header.bytes[0] = std::uint8_t(0x80 | (opcode & 0x0F));
    if (length < 126) {
        header.bytes[1] = std::uint8_t(length);
        header.size = 2;
    } else if (length <= 0xFFFF) {
        header.bytes[1] = 126;
        header.bytes[2] = std::uint8_t(length >> 8);
        header.bytes[3] = std::uint8_t(length);
        header.size = 4;
    } else {
        header.bytes[1] = 127;
        for (int i = 0; i < 8; ++i)
            header.bytes[2 + i] = std::uint8_t(length >> (56 - 8 * i));
        header.size = 10;
    }
    return header;
}

std::string encodeWebSocketFrame(std::uint8_t opcode, std::string_view payload)
{
    const auto header = webSocketFrameHeader(opcode, payload.size());
    std::string frame;
    frame.reserve(header.size + payload.size());
    frame.append(header.view());
    frame.append(payload);
    return frame;
}

std::string encodeWebSocketClose(std::uint16_t code)
{
    const char status[2] = { char(code >> 8), char(code & 0xFF) };
    return encodeWebSocketFrame(WebSocketOpcode::close, std::string_view(status, 2));
}

} // namespace orvo
