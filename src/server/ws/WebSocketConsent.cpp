#include "server/ws/WebSocketConsent.h"

#include "core/ExchangeSize.h"
#include "core/JSONInPlace.h"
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

namespace
{

// Which protocol a message that will not be parsed is refused in: a command's when it names a
// "function"; else a native reply, or (`asRouted`, as the router tells a message it parsed) a
// native reply only when it names an "action".
enum class Told { nativeUnlessFunction, asRouted };

// A refusal in the protocol of a message that will not be parsed; a native one carries its
// "requestID" when a short one is found.
template <typename FunctionReply, typename NativeReply>
std::string refusalFor(std::string_view message, FunctionReply functionReply, NativeReply nativeReply,
    Told told = Told::nativeUnlessFunction)
{
    const bool routed = told == Told::asRouted;
    // Small messages are read whole; a large one, or the start of one (which is no JSON), is only
    // searched, never parsed, for its refusal.
    if (message.size() <= largeExchangeBytes) {
        const auto parsed = parseJSONInPlace(message);
        if (parsed.is_object()) {
            if (parsed.contains("function") || (routed && !parsed.contains("action")))
                return functionReply();
            std::optional<std::string> requestID;
            if (parsed.contains("requestID") && parsed["requestID"].is_string())
                requestID = parsed["requestID"].get<std::string>();
            return nativeReply(std::move(requestID));
        }
    }
    if (message.find("\"function\"") != std::string_view::npos
        || (routed && message.find("\"action\"") == std::string_view::npos))
        return functionReply();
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
    return nativeReply(std::move(requestID));
}

} // namespace

std::string busyReplyFor(std::string_view message, std::string_view text)
{
    return refusalFor(
        message, [text] { return busyFunctionReply(text); },
        [text](std::optional<std::string> requestID) { return busyNativeReply(std::move(requestID), text).encode(); });
}

std::string tooLargeReplyFor(std::string_view message)
{
    return refusalFor(
        message, [] { return commandFailure(WebSocketFailure::tooLarge).encode(); },
        [](std::optional<std::string> requestID) {
            return nativeFailure(std::move(requestID), WebSocketFailure::nativeTooLarge).encode();
        });
}

OverBoundsReply overBoundsReplyFor(std::string_view message)
{
    OverBoundsReply reply;
    reply.text = refusalFor(
        message,
        [&reply] {
            reply.command = true;
            return commandFailure(WebSocketFailure::overBounds).encode();
        },
        [](std::optional<std::string> requestID) {
            return nativeFailure(std::move(requestID), WebSocketFailure::nativeOverBounds).encode();
        },
        Told::asRouted);
    return reply;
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
