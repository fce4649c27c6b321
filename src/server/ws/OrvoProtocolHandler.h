// The entry point of the JSON command protocol: decodes a message, runs the command its
// "function" names and encodes the reply. Answers the version query itself.
#pragma once

#include "server/common/ServerServices.h"
#include "server/ws/OrvoCertificateCommands.h"
#include "server/ws/OrvoMessages.h"
#include "server/ws/OrvoSigningCommands.h"
#include "server/ws/OrvoTokenCommands.h"
#include "server/ws/WebSocketCommandHandler.h"

#include <QCoro/QCoroTask>
#include <string>
#include <string_view>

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

private:
    // `large`: the message was big enough that its answer is written off the main thread too.
    QCoro::Task<std::string> dispatch(
        OrvoFunction function, OrvoRequest request, SigningRequester requester, bool large);

    ServerServices services_;
    OrvoTokenCommands tokenCommands_;
    OrvoSigningCommands signingCommands_;
    OrvoCertificateCommands certificateCommands_;
};

} // namespace orvo
