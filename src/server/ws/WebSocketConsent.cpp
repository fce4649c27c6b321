#include "server/ws/WebSocketConsent.h"

#include "server/ws/NativeActionHandler.h"

namespace orvo
{

std::optional<CommandConsent> consentForFunction(OrvoFunction function)
{
    using Kind = ConsentRequest::Kind;
    const std::string action(rawValue(function));
    // No default: a new function is decided here before it builds without a warning.
    switch (function) {
    case OrvoFunction::getTokenStatus: // hardware addresses
    case OrvoFunction::getTokenSN:
    case OrvoFunction::getCertInfo:
    case OrvoFunction::getCertAndTokenSN:
        return CommandConsent { Kind::identify, action };
    case OrvoFunction::getCertificate: // sends the user's details to a bank
    case OrvoFunction::importCert:
        return CommandConsent { Kind::act, action };
    case OrvoFunction::getVersion:
    case OrvoFunction::clearToken: // refused whoever asks
    case OrvoFunction::signMSG:
    case OrvoFunction::cryptoSign:
    case OrvoFunction::hashKey:
    case OrvoFunction::hashKeySign:
    case OrvoFunction::verifyCMS:
    case OrvoFunction::unknown:
        return std::nullopt;
    }
    return std::nullopt;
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
