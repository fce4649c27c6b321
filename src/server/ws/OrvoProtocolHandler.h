// The entry point of the JSON command protocol: decodes a message, runs the command its
// "function" names and encodes the reply. Its table of commands names each command's handler and
// what a page the user has not trusted needs first. Answers the version query itself.
#pragma once

#include "server/common/OriginConsent.h"
#include "server/common/ServerServices.h"
#include "server/ws/OrvoCertificateCommands.h"
#include "server/ws/OrvoMessages.h"
#include "server/ws/OrvoSigningCommands.h"
#include "server/ws/OrvoTokenCommands.h"
#include "server/ws/WebSocketCommandHandler.h"

#include <QCoro/QCoroTask>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace orvo
{

class OrvoProtocolHandler : public WebSocketCommandHandler
{
public:
    // Lives on the main thread with the services it is handed.
    explicit OrvoProtocolHandler(ServerServices services);

    // Never fails: every path ends in a reply text. Commands wait for dialogs and token work, so
    // several may be in progress at once.
    QCoro::Task<std::string> processRequest(std::string message, SigningRequester requester) override;

    // The reply to every unknown function name as well.
    OrvoResponse getVersion() const;

    // The reply to a message that does not decode (byte for byte, every key present).
    static std::string invalidRequestReply();

    // Whether the table has a command of this name: exact and case-sensitive; any other name
    // (the empty one too) is answered as getVersion.
    static bool isCommand(std::string_view function);
    // Every command name of the table, in its order (the API reference and its schemas).
    static std::vector<std::string_view> commandNames();
    // What a page the user has not trusted needs before the command of this name runs; nothing
    // for a command that needs nothing, or a name that is no command.
    static std::optional<ConsentRequest::Kind> consentFor(std::string_view function);

    // The object of a command class, shared by the commands of that class.
    template <typename Commands> Commands& commands() { return std::get<Commands>(commands_); }

private:
    ServerServices services_;
    std::tuple<OrvoTokenCommands, OrvoSigningCommands, OrvoCertificateCommands> commands_;
};

} // namespace orvo
