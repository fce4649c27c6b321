#include "server/ws/WebSocketConsent.h"

#include "server/ws/NativeActionHandler.h"
#include "server/ws/OrvoProtocolHandler.h"

namespace orvo
{

std::optional<CommandConsent> consentForFunction(std::string_view function)
{
    const auto kind = OrvoProtocolHandler::consentFor(function);
    if (!kind)
        return std::nullopt;
    return CommandConsent { *kind, std::string(function) };
}

std::optional<CommandConsent> consentForNativeAction(std::string_view action)
{
    for (const std::string_view identifying : { "getTokens", "getSlots", "getCertificates" }) {
        if (action == identifying)
            return CommandConsent { ConsentRequest::Kind::identify, std::string(action) };
    }
    return std::nullopt;
}

std::string deniedFunctionReply()
{
    return OrvoResponse::error(
        rawValue(OrvoErrorCode::authenticationCancelled), std::string(OriginConsent::deniedMessage))
        .encode();
}

WebSocketResponse deniedNativeReply(std::optional<std::string> requestID)
{
    return WebSocketResponse::error(
        std::move(requestID), NativeActionHandler::cancelledCode, std::string(OriginConsent::deniedMessage));
}

} // namespace orvo
