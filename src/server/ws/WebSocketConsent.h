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

// A "Deny" (or a question left unanswered) answers as a cancelled request of the protocol: code
// 111 in the command protocol, CANCELLED among the native actions. Busy (too many questions or too
// much work waiting) is not the user's word: -1 in the command protocol, SERVICE_UNAVAILABLE among
// the native actions, with a text that says so.
std::string deniedFunctionReply(ConsentAnswer answer = ConsentAnswer::denied);
WebSocketResponse deniedNativeReply(std::optional<std::string> requestID, ConsentAnswer answer = ConsentAnswer::denied);
// Refusals of work the server will not hold for the page.
std::string busyFunctionReply(std::string_view message);
WebSocketResponse busyNativeReply(std::optional<std::string> requestID, std::string_view message);
// The busy refusal in the protocol of a message that will not be parsed: a command when it names a
// "function", else a native reply carrying its "requestID" when a short one is found.
std::string busyReplyFor(std::string_view message, std::string_view text);
// The same for a message over the cap: -1 or MESSAGE_TOO_LARGE, saying so.
std::string tooLargeReplyFor(std::string_view message);
// The same for a message past the bounds of a request's values (requestJSONBounds): 108 or
// INVALID_REQUEST, naming them; `command` says which protocol it answered in. It is read as the
// router reads a message it parses: INVALID_REQUEST only for one that names an "action" and no
// "function".
struct OverBoundsReply {
    std::string text;
    bool command = false;
};
OverBoundsReply overBoundsReplyFor(std::string_view message);

} // namespace orvo
