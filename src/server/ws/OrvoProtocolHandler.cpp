#include "server/ws/OrvoProtocolHandler.h"

#include "core/ClassOf.h"
#include "core/Log.h"
#include "platform/AnswerWriting.h"
#include "server/common/EntryPoint.h"
#include "server/ws/WebSocketErrors.h"

#include <algorithm>
#include <functional>
#include <type_traits>

namespace orvo
{

namespace
{

constexpr std::string_view fallbackVersion = "1.0.0";

using Reply = QCoro::Task<std::string>;
using CommandCall = OrvoProtocolHandler::Call;

// The object a command's method is called on: a command object of its class, or the protocol.
template <typename Object> Object* objectOf(OrvoProtocolHandler& protocol)
{
    if constexpr (std::is_void_v<Object>)
        return nullptr;
    else if constexpr (std::is_same_v<Object, OrvoProtocolHandler>)
        return &protocol;
    else
        return &protocol.commands<Object>();
}

// The row's handler: a method of a command class (or of the protocol itself), with fixed values
// for the arguments it takes beside the request and the requester. It answers a reply to encode or
// the reply's text; a large one is encoded off the main thread.
template <auto method, auto... fixed>
Reply callCommand(OrvoProtocolHandler& protocol, OrvoRequest request, SigningRequester requester, std::size_t announced)
{
    using Object = typename ClassOf<decltype(method)>::type;
    auto answering = dispatchEntry<method, fixed...>(
        objectOf<Object>(protocol), std::move(request), std::move(requester), announced);
    auto response = co_await std::move(answering);
    if constexpr (std::is_same_v<decltype(response), std::string>) {
        co_return response;
    } else {
        const std::size_t answerBytes = response.encodedSize();
        auto encoding
            = writeAnswer(announced, answerBytes, [response = std::move(response)] { return response.encode(); });
        co_return co_await std::move(encoding);
    }
}

template <auto method, auto... fixed>
constexpr CommandCall on { &callCommand<method, fixed...>, answersAtOnce<method, OrvoRequest, fixed...> };

// What a page the user has not trusted needs the user's word for: to identify, when the command
// reads token serial numbers, certificate lists or hardware addresses; to act, when it imports
// or sends to a bank. Signatures ask for the PIN instead.
using CommandRow = OrvoProtocolHandler::Row;

// clang-format off
constexpr CommandRow commandTable[] = {
    { "getVersion", {}, Consent::none, {}, "The agent's version (also the answer to an unknown name).",
        on<&OrvoProtocolHandler::getVersion> },
    { "getTokenStatus", {}, Consent::identify, consentWords::tokenStatus,
        "Whether any token is inserted.", on<&OrvoTokenCommands::getTokenStatus> },
    { "getTokenSN", {}, Consent::identify, consentWords::serialNumbers,
        "The first inserted token's serial number (var1).", on<&OrvoTokenCommands::getTokenSN> },
    // refused whoever asks
    { "clearToken", {}, Consent::none, {}, "Always refused.", on<&OrvoTokenCommands::clearToken> },
    { "getCertInfo", {}, Consent::identify, consentWords::certificates,
        "The logged-in token's certificates, then the kept PFX files'.", on<&OrvoTokenCommands::getCertInfo> },
    { "getCertAndTokenSN", {}, Consent::identify, consentWords::certificates, "As getCertInfo.",
        on<&OrvoTokenCommands::getCertInfo> },
    { "getCertificate", {}, Consent::act, "send a certificate request to your bank and keep the certificate it issues",
        "A certificate kept in a PFX file or on the logged-in token, found by its serial (cert_sn).", on<&OrvoCertificateCommands::getCertificate> },
    { "importCert", {}, Consent::act, "import a certificate to your token", "Imports a PKCS#12 file onto the token.",
        on<&OrvoCertificateCommands::importCert> },
    { "signMSG", {}, Consent::none, {}, "Signs obj, objArray or a document's digest into CMS SignedData.",
        on<&OrvoSigningCommands::signMSG> },
    { "cryptoSign", {}, Consent::none, {}, "As signMSG.", on<&OrvoSigningCommands::signMSG> },
    { "verifyCMS", {}, Consent::none, {},
        "Checks an attached CMS SignedData; answers the bare text True or False, or with detail the verdict as JSON.",
        on<&OrvoTokenCommands::verifyCMS> },
    { "hashKey", {}, Consent::none, {}, "The data's SHA-256 hash, in hex.",
        on<&OrvoSigningCommands::hashKey, false> },
    { "hashKeySign", {}, Consent::none, {}, "The data's SHA-256 hash, signed enclosed into CMS SignedData after the PIN step signMSG takes.",
        on<&OrvoSigningCommands::hashKey, true> },
};
// clang-format on
static_assert(isSoundTable(commandTable));
static_assert(!mayWait(rowNamed(commandTable, "getVersion"), rowNamed(commandTable, "getVersion")->call.atOnce));

const CommandRow* commandNamed(std::string_view function)
{
    return rowNamed(commandTable, function);
}

} // namespace

OrvoProtocolHandler::OrvoProtocolHandler(ServerServices services)
    : services_(std::move(services))
    , commands_(services_)
{
}

std::string OrvoProtocolHandler::invalidRequestReply()
{
    return commandFailure(WebSocketFailure::invalidFormat).encode();
}

bool OrvoProtocolHandler::isCommand(std::string_view function)
{
    return commandNamed(function) != nullptr;
}

std::vector<std::string_view> OrvoProtocolHandler::commandNames()
{
    std::vector<std::string_view> names;
    for (const auto& row : commandTable)
        names.push_back(row.name);
    return names;
}

std::vector<EntryPoint> OrvoProtocolHandler::entryPoints()
{
    return entryPointsOf(commandTable);
}

const EntryPoint* OrvoProtocolHandler::entryNamed(std::string_view function)
{
    return commandNamed(function);
}

bool OrvoProtocolHandler::mayWaitFor(std::string_view function)
{
    const CommandRow* row = commandNamed(function);
    return row && mayWait(row, row->call.atOnce);
}

Consent OrvoProtocolHandler::consentOf(std::string_view function)
{
    const CommandRow* row = commandNamed(function);
    return row ? row->consent : Consent::none;
}

OrvoResponse OrvoProtocolHandler::getVersion() const
{
    OrvoResponse response = OrvoResponse::success();
    response.version = services_.version.empty() ? std::string(fallbackVersion) : services_.version;
    return response;
}

QCoro::Task<std::string> OrvoProtocolHandler::processRequest(
    OrvoRequest request, SigningRequester requester, std::size_t announced)
{
    // An empty name names nothing: it is no more getVersion than a missing one.
    if (!request.function || request.function->empty()) {
        AppLogger::shared().error("No function specified in request");
        co_return commandFailure(WebSocketFailure::noFunction).encode();
    }
    AppLogger::shared().info("Processing function: " + *request.function);
    const CommandRow* row = commandNamed(*request.function);
    if (!row)
        co_return getVersion().encode();
    auto answering = row->call.run(*this, std::move(request), std::move(requester), announced);
    co_return co_await std::move(answering);
}

} // namespace orvo
