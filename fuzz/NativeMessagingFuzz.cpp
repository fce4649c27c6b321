// libFuzzer entry for the native messaging host's reading: the browser's frames cut into any
// chunks, the extension's request records, the agent's socket records, and the replies cut into
// parts, which must each fit the browser's cap and join to the reply.
#include "core/Conversions.h"
#include "core/NativeMessaging.h"

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

namespace
{

namespace nm = orvo::nativemessaging;

std::size_t chunkSize(const std::uint8_t* data, std::size_t size)
{
    return size == 0 || data[0] == 0 ? size + 1 : data[0];
}

void checkReply(std::string_view text)
{
    const auto messages = nm::replyMessages(7, text);
    std::string joined;
    for (const auto& message : messages) {
        if (message.size() > nm::maxHostMessage)
            __builtin_trap();
        const auto json = nlohmann::json::parse(message, nullptr, false);
        if (!json.is_object() || !json["data"].is_string())
            __builtin_trap();
        joined += json["data"].get<std::string>();
    }
    // Text that is UTF-8 comes back whole, cut only between characters.
    if (orvo::isValidUtf8(text) && joined != text)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::size_t chunk = chunkSize(data, size);

    // Small caps so that the fuzzer reaches both the refusal and complete frames.
    nm::FrameReader reader(size / 2 + 8);
    for (std::size_t at = 0; at < bytes.size() && !reader.failed();) {
        std::string_view piece = bytes.substr(at, chunk);
        at += piece.size();
        while (!piece.empty() && !reader.failed()) {
            const std::size_t taken = reader.feed(piece);
            if (taken == 0 && !reader.complete())
                __builtin_trap();
            piece.remove_prefix(taken);
            if (reader.complete()) {
                const std::string body = reader.take();
                const auto parsed = nm::parseBrowserRequest(body);
                if (parsed.request) {
                    const auto encoded
                        = nm::encodeAgentRequest(parsed.request->id, parsed.request->origin, parsed.request->message);
                    const auto decoded = nm::decodeAgentRequest(encoded);
                    if (!decoded || decoded->id != parsed.request->id || decoded->origin != parsed.request->origin
                        || decoded->message != parsed.request->message)
                        __builtin_trap();
                } else if (parsed.error.empty()) {
                    __builtin_trap();
                }
                nm::decodeAgentRequest(body);
                nm::decodeAgentReply(body);
            }
        }
    }
    if (reader.failed() && reader.announced() <= size / 2 + 8)
        __builtin_trap();

    checkReply(bytes);
    return 0;
}
