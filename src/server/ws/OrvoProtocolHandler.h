// The entry point of the JSON command protocol: decodes a message, runs the command its
// "function" names and encodes the reply. Its table of commands names each command's handler and
// what a page the user has not trusted needs first. Answers the version query itself.
#pragma once

#include "server/common/Consent.h"
#include "server/common/EntryPoint.h"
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
    QCoro::Task<std::string> processRequest(
        OrvoRequest request, SigningRequester requester, std::size_t announced) override;

    // The reply to every unknown function name as well.
    OrvoResponse getVersion() const;

    // The reply to a message that does not decode (byte for byte, every key present).
    static std::string invalidRequestReply();

    // Whether the table has a command of this name: exact and case-sensitive; any other name
    // (the empty one too) is answered as getVersion.
    static bool isCommand(std::string_view function);
    // What a page the user has not trusted needs before the command of this name runs;
    // Consent::none for a name that is no command.
    static Consent consentOf(std::string_view function);

    // One row per command: its function name, what an untrusted page needs first and the words
    // it is asked with, its summary, and its handler.
    struct Call {
        QCoro::Task<std::string> (*run)(
            OrvoProtocolHandler& protocol, OrvoRequest request, SigningRequester requester, std::size_t announced);
        bool atOnce = false; // the handler answers at once
    };
    using Row = EntryRow<Call>;
    // Whether a request for this command may wait (see `mayWait`); an unknown name is answered at
    // once, as getVersion.
    static bool mayWaitFor(std::string_view function);
    // The rows without their handlers, in the table's order (the consent words' checks, the API
    // reference and its schemas).
    static std::vector<EntryPoint> entryPoints();
    // The row of a command name; none for a name that is no command.
    static const EntryPoint* entryNamed(std::string_view function);
    // Every command name of the table, in its order.
    static std::vector<std::string_view> commandNames();

    // The object of a command class, shared by the commands of that class.
    template <typename Commands> Commands& commands() { return std::get<Commands>(commands_); }

private:
    // One object of each command class, each built over the services: a new class is one name here.
    template <typename... Classes> struct CommandSet : std::tuple<Classes...> {
        explicit CommandSet(const ServerServices& services)
            : std::tuple<Classes...>((static_cast<void>(sizeof(Classes)), services)...)
        {
        }
    };

    ServerServices services_;
    CommandSet<OrvoTokenCommands, OrvoSigningCommands, OrvoCertificateCommands> commands_;
};

} // namespace orvo
