// The JSON command protocol as the WebSocket router sees it: a decoded request in, reply text out.
#pragma once

#include "core/ExchangeSize.h"
#include "server/ws/OrvoMessages.h"
#include "token/SigningPIN.h"

#include <QCoro/QCoroTask>
#include <cstddef>
#include <string>

namespace orvo
{

class WebSocketCommandHandler
{
public:
    virtual ~WebSocketCommandHandler() = default;
    // The complete reply text for a request that decoded from a message with a "function" member,
    // once the row's consent is given. Never fails. `announced`: the size of the message, from which
    // the dispatcher decides where the command's request is read and its answer printed.
    virtual QCoro::Task<std::string> processRequest(
        OrvoRequest request, SigningRequester requester, std::size_t announced)
        = 0;
};

} // namespace orvo
