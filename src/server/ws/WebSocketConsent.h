// What a "Deny" answers on the WebSocket: each protocol's own refusal. Which commands and actions
// ask is their rows' (OrvoProtocolHandler, NativeActionHandler).
#pragma once

#include "server/common/OriginConsent.h"
#include "server/ws/OrvoMessages.h"
#include "server/ws/WebSocketMessages.h"

#include <optional>
#include <string>
#include <string_view>

namespace orvo
{

// A "Deny" answers as a cancelled request of the protocol: code 111 in the command protocol,
// CANCELLED among the native actions.
std::string deniedFunctionReply();
WebSocketResponse deniedNativeReply(std::optional<std::string> requestID);

} // namespace orvo
