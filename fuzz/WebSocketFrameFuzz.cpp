// libFuzzer entry for the WebSocket handshake reader and frame reader: any bytes, cut into any
// chunks, must end in a decision or a wait, never in a read outside the data or a hang.
#include "server/ws/WebSocketFrame.h"
#include "server/ws/WebSocketHandshake.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace
{

// The first byte sets the chunk size, so that runs cover heads and frames cut anywhere.
std::size_t chunkSize(const std::uint8_t* data, std::size_t size)
{
    return size == 0 || data[0] == 0 ? size + 1 : data[0];
}

// `inPlace`: the payload of a large frame is written into the reader's room, as a stream does.
void readFrames(std::string_view bytes, std::size_t chunk, bool reserving, bool inPlace)
{
    orvo::WebSocketFrameReader reader;
    // A small budget: large messages are admitted or refused before their payload is read, and a
    // delivered large message holds at least its own size.
    const auto budget = orvo::PageWorkBudget::make({ .trustedRequests = 4, .trustedBytes = 256 * 1024 });
    if (reserving) {
        reader.setReserve([&budget](std::size_t size) { return budget->take(orvo::SigningRequester::local(), size); });
    }
    for (std::size_t at = 0; at < bytes.size() && !reader.isFinished();) {
        const std::string_view piece = bytes.substr(at, chunk);
        std::vector<orvo::WebSocketReadEvent> events;
        const std::span<char> room = inPlace ? reader.room(piece.size()) : std::span<char>();
        if (!room.empty()) {
            if (room.size() > piece.size())
                __builtin_trap();
            std::copy_n(piece.data(), room.size(), room.data());
            events = reader.received(room.size());
            at += room.size();
        } else {
            events = reader.feed(piece);
            at += piece.size();
        }
        for (const auto& event : events) {
            if (event.payload.size() > orvo::WebSocketFrameReader::maxPayload)
                __builtin_trap();
            if (reserving && event.kind == orvo::WebSocketReadEvent::Kind::message
                && event.payload.size() > orvo::WebSocketFrameReader::reservedAbove
                && (!event.hold || event.hold->bytes() < event.payload.size()))
                __builtin_trap();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::size_t chunk = chunkSize(data, size);
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    orvo::WebSocketHandshakeReader handshake;
    using Status = orvo::WebSocketHandshakeReader::Status;
    std::size_t at = 0;
    Status status = Status::needMore;
    for (; at < bytes.size() && status == Status::needMore; at += chunk)
        status = handshake.feed(bytes.substr(at, chunk));
    if (status == Status::needMore && handshake.receivedBytes() > orvo::WebSocketHandshakeReader::maxHeadBytes)
        __builtin_trap();
    if (status == Status::accepted) {
        const std::string answer = orvo::webSocketHandshakeResponse(handshake.request());
        if (answer.size() < 100)
            __builtin_trap();
        std::string rest = handshake.takeRemainder();
        if (at < bytes.size())
            rest.append(bytes.substr(at));
        readFrames(rest, chunk, false, false);
        readFrames(rest, chunk, true, true);
    } else if (status == Status::rejected) {
        if (handshake.rejection().reason.empty())
            __builtin_trap();
    } else {
        handshake.rejectionFor("incomplete");
    }

    readFrames(bytes, chunk, false, false);
    readFrames(bytes, chunk, true, false);
    readFrames(bytes, chunk, false, true);
    return 0;
}
