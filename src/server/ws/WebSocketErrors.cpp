/*
 * Builds each WebSocket failure's reply from its row in the error table: the text with its details
 * filled in, a command reply with the row's number, a native error reply with the row's name, or a
 * whole HTTP answer refusing a handshake. Each builder checks the row's envelope and throws
 * std::logic_error for a failure of another protocol, so a wrong row fails at the call.
 */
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
    // A command row whose code does not read as a number throws as well.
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

std::string handshakeRefusal(WebSocketFailure failure)
{
    const WebSocketErrorRow& row = webSocketError(failure);
    if (row.envelope != WebSocketEnvelope::handshake)
        throw std::logic_error("not a handshake's refusal");
    // The row's code is the status, e.g. handshakeHostNotAllowed's "403" gives "HTTP/1.1 403
    // Forbidden".
    std::string answer = "HTTP/1.1 " + std::string(row.code);
    switch (failure) {
    case WebSocketFailure::handshakeMalformed:
        answer += " Bad Request\r\n";
        break;
    case WebSocketFailure::handshakeHostNotAllowed:
        answer += " Forbidden\r\n";
        break;
    default:
        // RFC 6455 is version 13: a client speaking another is told which one this server speaks.
        answer += " Upgrade Required\r\nSec-WebSocket-Version: 13\r\n";
        break;
    }
    // An empty body and Connection: close, since no WebSocket connection opens.
    return answer + "Content-Length: 0\r\nConnection: close\r\n\r\n";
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
