// Which WebSocket commands a page the user has not trusted needs their word for, and what a "Deny"
// answers: the same questions the HTTP routes ask, with each protocol's own refusal.
#pragma once

#include "server/common/OriginConsent.h"
#include "server/ws/OrvoMessages.h"
#include "server/ws/WebSocketMessages.h"

#include <optional>
#include <string>
#include <string_view>

namespace orvo
{

// The question a command asks before it runs for an untrusted page.
struct CommandConsent {
    ConsentRequest::Kind kind = ConsentRequest::Kind::identify;
    std::string action; // as the dialog names it
};

// A command's, as its row in the command table says (OrvoProtocolHandler); the native actions that
// read tokens, slots or certificates ask to identify. Signatures ask for the PIN instead.
std::optional<CommandConsent> consentForFunction(std::string_view function);
std::optional<CommandConsent> consentForNativeAction(std::string_view action);

// A "Deny" answers as a cancelled request of the protocol: code 111 in the command protocol,
// CANCELLED among the native actions.
std::string deniedFunctionReply();
WebSocketResponse deniedNativeReply(std::optional<std::string> requestID);

} // namespace orvo
