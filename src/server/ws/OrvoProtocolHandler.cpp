#include "server/ws/OrvoProtocolHandler.h"

#include "core/ClassOf.h"
#include "core/Log.h"
#include "server/ws/WebSocketErrors.h"
#include "token/BackgroundCall.h"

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

// Calls a method of the command object of its class (or of the protocol itself) with the arguments
// it takes, in this order: the request, the row's fixed values, the requester. It may answer at
// once or as a task, with a reply to encode or the reply's text.
template <auto method, auto... fixed>
Reply callCommand(OrvoProtocolHandler& protocol, OrvoRequest request, SigningRequester requester, bool large)
{
    using Method = decltype(method);
    using Object = typename ClassOf<Method>::type;
    auto answer = [&] {
        if constexpr (std::is_void_v<Object>) {
            return std::invoke(method, fixed...);
        } else {
            Object* object = nullptr;
            if constexpr (std::is_same_v<Object, OrvoProtocolHandler>)
                object = &protocol;
            else
                object = &protocol.commands<Object>();
            if constexpr (std::is_invocable_v<Method, Object&, OrvoRequest, decltype(fixed)..., SigningRequester>)
                return std::invoke(method, *object, std::move(request), fixed..., std::move(requester));
            else if constexpr (std::is_invocable_v<Method, Object&, OrvoRequest, decltype(fixed)...>)
                return std::invoke(method, *object, std::move(request), fixed...);
            else
                return std::invoke(method, *object, fixed...);
        }
    }();
    if constexpr (std::is_same_v<decltype(answer), OrvoResponse>) {
        co_return answer.encode();
    } else {
        auto response = co_await std::move(answer);
        if constexpr (std::is_same_v<decltype(response), std::string>) {
            co_return response;
        } else {
            if (!large)
                co_return response.encode();
            auto encoding = backgroundCall([response = std::move(response)] { return response.encode(); });
            co_return co_await std::move(encoding);
        }
    }
}

// The row's handler: a method of a command class, with fixed values for the arguments it takes
// beside the request and the requester.
template <auto method, auto... fixed> constexpr CommandCall on = &callCommand<method, fixed...>;

// What a page the user has not trusted needs the user's word for: to identify, when the command
// reads token serial numbers, certificate lists or hardware addresses; to act, when it imports
// or sends to a bank. Signatures ask for the PIN instead.
using CommandRow = OrvoProtocolHandler::Row;

// clang-format off
constexpr CommandRow commandTable[] = {
    { "getVersion", Consent::none, on<&OrvoProtocolHandler::getVersion> },
    { "getTokenStatus", Consent::identify, on<&OrvoTokenCommands::getTokenStatus> }, // hardware addresses
    { "getTokenSN", Consent::identify, on<&OrvoTokenCommands::getTokenSN> },
    { "clearToken", Consent::none, on<&OrvoTokenCommands::clearToken> }, // refused whoever asks
    { "getCertInfo", Consent::identify, on<&OrvoTokenCommands::getCertInfo> },
    { "getCertAndTokenSN", Consent::identify, on<&OrvoTokenCommands::getCertInfo> },
    { "getCertificate", Consent::act, on<&OrvoCertificateCommands::getCertificate> }, // to a bank
    { "importCert", Consent::act, on<&OrvoCertificateCommands::importCert> },
    { "signMSG", Consent::none, on<&OrvoSigningCommands::signMSG> },
    { "cryptoSign", Consent::none, on<&OrvoSigningCommands::signMSG> },
    { "verifyCMS", Consent::none, on<&OrvoTokenCommands::verifyCMS> },
    { "hashKey", Consent::none, on<&OrvoSigningCommands::hashKey, false> },
    { "hashKeySign", Consent::none, on<&OrvoSigningCommands::hashKey, true> },
};
// clang-format on

// A name given twice would leave its second row unreachable.
constexpr bool namesAreUnique()
{
    for (const auto& one : commandTable) {
        for (const auto& other : commandTable) {
            if (&one != &other && one.function == other.function)
                return false;
        }
    }
    return true;
}
static_assert(namesAreUnique());

const CommandRow* commandNamed(std::string_view function)
{
    const auto* row = std::ranges::find(commandTable, function, &CommandRow::function);
    return row == std::end(commandTable) ? nullptr : row;
}

} // namespace

OrvoProtocolHandler::OrvoProtocolHandler(ServerServices services)
    : services_(std::move(services))
    , commands_(services_, services_, services_)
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
        names.push_back(row.function);
    return names;
}

Consent OrvoProtocolHandler::consentOf(std::string_view function)
{
    const CommandRow* row = commandNamed(function);
    return row ? row->consent : Consent::none;
}

std::span<const OrvoProtocolHandler::Row> OrvoProtocolHandler::rows()
{
    return commandTable;
}

OrvoResponse OrvoProtocolHandler::getVersion() const
{
    OrvoResponse response = OrvoResponse::success();
    response.version = services_.version.empty() ? std::string(fallbackVersion) : services_.version;
    return response;
}

QCoro::Task<std::string> OrvoProtocolHandler::processMessage(std::string message, SigningRequester requester)
{
    // A large message is read off the main thread, so other clients are answered meanwhile.
    const bool large = message.size() >= largeMessage;
    std::optional<OrvoRequest> request;
    if (large) {
        auto decoding = backgroundCall([message = std::move(message)] { return OrvoRequest::decode(message); });
        request = co_await std::move(decoding);
    } else {
        request = OrvoRequest::decode(message);
    }
    if (!request) {
        AppLogger::shared().error("Failed to parse request");
        co_return invalidRequestReply();
    }
    auto answering = processRequest(std::move(*request), std::move(requester), large);
    co_return co_await std::move(answering);
}

QCoro::Task<std::string> OrvoProtocolHandler::processRequest(
    OrvoRequest request, SigningRequester requester, bool large)
{
    if (!request.function) {
        AppLogger::shared().error("No function specified in request");
        co_return commandFailure(WebSocketFailure::noFunction).encode();
    }
    AppLogger::shared().info("Processing function: " + *request.function);
    const CommandRow* row = commandNamed(*request.function);
    if (!row)
        co_return getVersion().encode();
    auto answering = row->call(*this, std::move(request), std::move(requester), large);
    co_return co_await std::move(answering);
}

} // namespace orvo
