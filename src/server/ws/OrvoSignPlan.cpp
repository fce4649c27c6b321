#include "server/ws/OrvoSignPlan.h"

#include "core/Conversions.h"
#include "server/ws/WebSocketErrors.h"

#include <utility>

namespace orvo
{

std::variant<SignPayload, OrvoRefusal> signPayloadOf(OrvoRequest& request)
{
    const auto form = isSet(request.cms) ? SignPayload::Form::base64 : SignPayload::Form::text;
    std::vector<std::string> texts;
    bool isList = false;
    if (isGiven(request.obj)) {
        texts.push_back(std::exchange(*request.obj, {}));
    } else if (request.objArray && !request.objArray->empty()) {
        isList = true;
        texts = std::exchange(*request.objArray, {});
    } else {
        return OrvoRefusal { commandErrorCode(WebSocketFailure::noDataToSign),
            webSocketErrorText(WebSocketFailure::noDataToSign) };
    }
    SignPayload payload = SignPayload::ofTexts(std::move(texts), form);
    payload.isList = isList;
    return payload;
}

OrvoRefusal notBase64Refusal(std::size_t index, bool isList)
{
    const std::string entry = isList ? " (objArray entry " + std::to_string(index + 1) + ")" : "";
    return OrvoRefusal { commandErrorCode(WebSocketFailure::notBase64),
        webSocketErrorText(WebSocketFailure::notBase64, { entry }) };
}

} // namespace orvo
