#include "server/ws/WebSocketConsent.h"

#include "core/ExchangeSize.h"
#include "server/ws/NativeActionHandler.h"
#include "server/ws/WebSocketErrors.h"

#include <nlohmann/json.hpp>

namespace orvo
{

std::string busyFunctionReply(std::string_view message)
{
    return commandFailure(
        message == OriginConsent::busyMessage ? WebSocketFailure::consentBusy : WebSocketFailure::busy)
        .encode();
}

WebSocketResponse busyNativeReply(std::optional<std::string> requestID, std::string_view message)
{
    return nativeFailure(std::move(requestID),
        message == OriginConsent::busyMessage ? WebSocketFailure::nativeConsentBusy : WebSocketFailure::nativeBusy);
}

std::string busyReplyFor(std::string_view message, std::string_view text)
{
    // Small messages are read whole; a large one is only searched, never parsed, for its refusal.
    if (message.size() <= largeExchangeBytes) {
        const auto parsed = nlohmann::json::parse(message, nullptr, false);
        if (parsed.is_object() && parsed.contains("function"))
            return busyFunctionReply(text);
        std::optional<std::string> requestID;
        if (parsed.is_object() && parsed.contains("requestID") && parsed["requestID"].is_string())
            requestID = parsed["requestID"].get<std::string>();
        return busyNativeReply(std::move(requestID), text).encode();
    }
    if (message.find("\"function\"") != std::string_view::npos)
        return busyFunctionReply(text);
    std::optional<std::string> requestID;
    if (const auto key = message.find("\"requestID\""); key != std::string_view::npos) {
        // "requestID" : "<id>", with an id of plain characters only.
        std::size_t at = message.find_first_not_of(" \t\r\n", key + 11);
        if (at != std::string_view::npos && message[at] == ':')
            at = message.find_first_not_of(" \t\r\n", at + 1);
        if (at != std::string_view::npos && message[at] == '"') {
            const std::size_t end = message.find('"', at + 1);
            const std::string_view id
                = end == std::string_view::npos ? std::string_view() : message.substr(at + 1, end - at - 1);
            if (!id.empty() && id.size() <= 256 && id.find('\\') == std::string_view::npos)
                requestID = std::string(id);
        }
    }
    return busyNativeReply(std::move(requestID), text).encode();
}

std::string deniedFunctionReply(ConsentAnswer answer)
{
    if (answer == ConsentAnswer::busy)
        return busyFunctionReply(consentRefusalMessage(answer));
    return commandFailure(
        answer == ConsentAnswer::denied ? WebSocketFailure::consentDenied : WebSocketFailure::consentUnanswered)
        .encode();
}

WebSocketResponse deniedNativeReply(std::optional<std::string> requestID, ConsentAnswer answer)
{
    if (answer == ConsentAnswer::busy)
        return busyNativeReply(std::move(requestID), consentRefusalMessage(answer));
    return nativeFailure(std::move(requestID),
        answer == ConsentAnswer::denied ? WebSocketFailure::nativeConsentDenied
                                        : WebSocketFailure::nativeConsentUnanswered);
}

} // namespace orvo
