#include "server/ws/WebSocketErrors.h"

#include <stdexcept>

namespace orvo
{

std::string webSocketErrorText(WebSocketFailure failure, std::initializer_list<std::string_view> details)
{
    return errorRowText(webSocketError(failure).text, details);
}

int commandErrorCode(WebSocketFailure failure)
{
    const WebSocketErrorRow& row = webSocketError(failure);
    const auto number = errorRowNumber(row.code);
    if (row.envelope != WebSocketEnvelope::command || !number)
        throw std::logic_error("not a command's failure");
    return int(*number);
}

WebSocketResponse nativeFailure(
    std::optional<std::string> requestID, WebSocketFailure failure, std::initializer_list<std::string_view> details)
{
    const WebSocketErrorRow& row = webSocketError(failure);
    if (row.envelope != WebSocketEnvelope::native)
        throw std::logic_error("not a native action's failure");
    return WebSocketResponse::error(std::move(requestID), std::string(row.code), webSocketErrorText(failure, details));
}

OrvoResponse commandFailure(WebSocketFailure failure, std::initializer_list<std::string_view> details)
{
    return OrvoResponse::error(commandErrorCode(failure), webSocketErrorText(failure, details));
}

void failCommand(OrvoResponse& response, WebSocketFailure failure, std::initializer_list<std::string_view> details)
{
    response.fail(commandErrorCode(failure), webSocketErrorText(failure, details));
}

} // namespace orvo
