// The JSON command protocol as the WebSocket server sees it: message bytes in, reply text out.
#pragma once

#include "token/SigningPIN.h"

#include <QCoro/QCoroTask>
#include <cstddef>
#include <string>

namespace orvo
{

// Messages from this size on are parsed, and their answers printed, off the main thread.
inline constexpr std::size_t largeMessage = 64 * 1024;

class WebSocketCommandHandler
{
public:
    virtual ~WebSocketCommandHandler() = default;
    // The complete reply text for a message that carries a "function" member. Never fails.
    virtual QCoro::Task<std::string> processRequest(std::string message, SigningRequester requester) = 0;
};

} // namespace orvo
