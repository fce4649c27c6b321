#include "server/ws/WebSocketConsent.h"

#include "server/ws/NativeActionHandler.h"

namespace orvo
{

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
