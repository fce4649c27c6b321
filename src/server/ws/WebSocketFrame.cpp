#include "server/ws/WebSocketFrame.h"

namespace orvo
{

std::vector<WebSocketReadEvent> WebSocketFrameReader::feed(const std::uint8_t* data, std::size_t size)
{
    std::vector<WebSocketReadEvent> events;
    if (finished_ || size == 0)
        return events;
    // Drop what earlier frames consumed before the buffer grows again, so a long stream of small
    // frames neither grows the buffer nor moves it byte by byte.
    if (offset_ > 0 && offset_ >= buffer_.size() / 2) {
        buffer_.erase(0, offset_);
        offset_ = 0;
    }
    buffer_.append(reinterpret_cast<const char*>(data), size);
    while (!finished_ && readFrame(events) == Step::done) { }
    if (finished_) {
        buffer_.clear();
        buffer_.shrink_to_fit();
        offset_ = 0;
    }
    return events;
}

WebSocketFrameReader::Step WebSocketFrameReader::readFrame(std::vector<WebSocketReadEvent>& events)
{
    const std::size_t available = buffer_.size() - offset_;
    if (available < 2)
        return Step::needMore;
    const auto* head = reinterpret_cast<const std::uint8_t*>(buffer_.data() + offset_);
    const bool fin = (head[0] & 0x80) != 0;
    const std::uint8_t opcode = head[0] & 0x0F;
    const bool masked = (head[1] & 0x80) != 0;
    std::uint64_t length = head[1] & 0x7F;
    std::size_t headerSize = 2;
    if (length == 126) {
        if (available < 4)
            return Step::needMore;
        length = (std::uint64_t(head[2]) << 8) | head[3];
        headerSize = 4;
    } else if (length == 127) {
        if (available < 10)
            return Step::needMore;
        if (head[2] & 0x80) {
            finish(WebSocketReadEvent::Kind::protocolError, events);
            return Step::stop;
        }
        length = 0;
        for (int i = 2; i < 10; ++i)
            length = (length << 8) | head[i];
        headerSize = 10;
    }
    if (length > maxPayload) {
        finish(WebSocketReadEvent::Kind::protocolError, events);
        return Step::stop;
    }
    // A continuation that would carry the message past the cap is refused before its payload
    // is buffered.
    if (opcode == WebSocketOpcode::continuation && inFragment_ && fragPayload_.size() + length > maxPayload) {
        finish(WebSocketReadEvent::Kind::messageTooBig, events);
        return Step::stop;
    }
    const std::size_t maskSize = masked ? 4 : 0;
    if (available < headerSize + maskSize + length)
        return Step::needMore;

    const std::uint8_t* mask = head + headerSize;
    const char* source = buffer_.data() + offset_ + headerSize + maskSize;
    std::string payload(source, std::size_t(length));
    if (masked) {
        for (std::size_t i = 0; i < payload.size(); ++i)
            payload[i] = char(std::uint8_t(payload[i]) ^ mask[i % 4]);
    }
    offset_ += headerSize + maskSize + std::size_t(length);
    handleFrame(fin, opcode, std::move(payload), events);
    return finished_ ? Step::stop : Step::done;
}

void WebSocketFrameReader::handleFrame(
    bool fin, std::uint8_t opcode, std::string payload, std::vector<WebSocketReadEvent>& events)
{
    switch (opcode) {
    case WebSocketOpcode::continuation:
        if (!inFragment_)
            return;
        fragPayload_ += payload;
        if (fin) {
            WebSocketReadEvent message { WebSocketReadEvent::Kind::message, std::move(fragPayload_),
                fragOpcode_ == WebSocketOpcode::text };
            inFragment_ = false;
            fragPayload_.clear();
            events.push_back(std::move(message));
        }
        return;
    case WebSocketOpcode::text:
    case WebSocketOpcode::binary:
        if (fin) {
            events.push_back(
                { WebSocketReadEvent::Kind::message, std::move(payload), opcode == WebSocketOpcode::text });
        } else {
            inFragment_ = true;
            fragOpcode_ = opcode;
            fragPayload_ = std::move(payload);
        }
        return;
    case WebSocketOpcode::close:
        finish(WebSocketReadEvent::Kind::close, events);
        return;
    case WebSocketOpcode::ping:
        events.push_back({ WebSocketReadEvent::Kind::ping, std::move(payload), false });
        return;
    default:
        return;
    }
}

void WebSocketFrameReader::finish(WebSocketReadEvent::Kind kind, std::vector<WebSocketReadEvent>& events)
{
    finished_ = true;
    inFragment_ = false;
    fragPayload_.clear();
    fragPayload_.shrink_to_fit();
    events.push_back({ kind, {}, false });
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
