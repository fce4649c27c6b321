#include "server/ws/WebSocketRouter.h"

#include "core/Conversions.h"
#include "core/ExchangeSize.h"
#include "core/JSONInPlace.h"
#include "platform/AnswerWriting.h"
#include "platform/BackgroundCall.h"
#include "platform/EndpointFileLogger.h"
#include "server/common/OriginConsent.h"
#include "server/common/PageWorkBudget.h"
#include "server/ws/NativeActionHandler.h"
#include "server/ws/OrvoMessages.h"
#include "server/ws/OrvoProtocolHandler.h"
#include "server/ws/WebSocketCommandHandler.h"
#include "server/ws/WebSocketConsent.h"
#include "server/ws/WebSocketErrors.h"
#include "token/RequestPeer.h"

#include <nlohmann/json.hpp>
#include <utility>
#include <variant>

namespace orvo
{

namespace
{

// A message of the command protocol: every message but an object with an "action" member and no
// "function" (not JSON, not an object, or no "function" at all are the protocol's 108). Its name
// (none when not a string) and its request, which is none when the message does not decode.
struct CommandMessage {
    std::optional<std::string> function;
    std::optional<OrvoRequest> request;
};
// An object with "action" and no "function": a native request, none when it does not decode.
using NativeMessage = std::optional<WebSocketRequest>;

struct Parsed {
    bool validUtf8 = false;
    std::variant<CommandMessage, NativeMessage> message;
    std::optional<std::string> shown;
    // A message past the bounds of a request's values: its refusal, made as it was read.
    std::optional<OverBoundsReply> overBounds;
};

// The path the log files the message under.
std::string pathOf(const Parsed& parsed)
{
    if (parsed.overBounds)
        return "/?";
    if (const auto* command = std::get_if<CommandMessage>(&parsed.message))
        return command->function ? "/" + *command->function : "/?";
    const NativeMessage& request = std::get<NativeMessage>(parsed.message);
    return request ? "/" + request->action : "/?";
}

// A status told to a page that may not learn the login state: as if nobody were logged in.
void hideLoginState(WebSocketResponse& response)
{
    if (response.type != WebSocketResponseType::status)
        return;
    for (const char* key : { "isAuthenticated", "tokenConnected" }) {
        if (const auto found = response.data.find(key); found != response.data.end())
            found->second = "false";
    }
}

// The one parse of a message.
Parsed parse(std::string_view text)
{
    Parsed parsed;
    parsed.validUtf8 = isValidUtf8(text);
    std::optional<JSONBound> passed;
    nlohmann::json json = parseJSONInPlace(text, passed);
    if (passed) {
        parsed.overBounds = overBoundsReplyFor(text);
        return parsed;
    }
    if (json.is_object() && json.contains("action") && !json.contains("function")) {
        parsed.message = WebSocketRequest::fromJSON(std::move(json));
    } else {
        CommandMessage command;
        if (json.is_object()) {
            if (const auto function = std::as_const(json).find("function");
                function != json.cend() && function->is_string())
                command.function = function->get<std::string>();
        }
        command.request = OrvoRequest::fromJSON(std::move(json));
        parsed.message = std::move(command);
    }
    return parsed;
}

// The parse of a large message, off the main thread, with what the log shows of it.
Parsed parseLarge(std::string_view text)
{
    Parsed read = parse(text);
    if (read.validUtf8)
        read.shown = EndpointFileLogger::shownBody(text, pathOf(read));
    return read;
}

// The one reading of a message: off the main thread when large, its text then given up (emptied,
// and its memory given back there too), not held beside the request made of it while the user is
// asked and the token signs.
QCoro::Task<Parsed> readMessage(std::string& message)
{
    if (!isLargeExchange(message.size()))
        co_return parse(message);
    // The caller holds the text until the call ends and does not touch it meanwhile.
    auto reading = backgroundCall([&message] {
        Parsed parsed = parseLarge(message);
        std::string().swap(message);
        return parsed;
    });
    co_return co_await std::move(reading);
}

// The reply to a message past the bounds of a request's values, in the protocol it named.
WebSocketRouter::Reply refused(WebSocketRouter::Reply reply, OverBoundsReply refusal)
{
    reply.protocol = refusal.command ? "ORVO" : "NATIVE";
    reply.path = "/?";
    reply.text = std::move(refusal.text);
    return reply;
}

// Whether the request goes on: one that may wait takes its place among those waiting first; with
// no room, `reply` becomes the busy refusal `busy` makes.
template <typename Busy>
bool hasRoom(const WebSocketRouter::WaitForRoom& waitForRoom, bool mayWait, Busy busy, WebSocketRouter::Reply& reply)
{
    if (!waitForRoom || !mayWait)
        return true;
    std::string refusal = busy();
    if (waitForRoom(refusal))
        return true;
    reply.busy = true;
    reply.text = std::move(refusal);
    return false;
}

// The command's reply once the user's word (if it needed one) is in.
QCoro::Task<std::string> commandReply(WebSocketCommandHandler* commands, CommandMessage& command, ConsentAnswer answer,
    SigningRequester requester, std::size_t announced)
{
    if (answer != ConsentAnswer::allowed)
        co_return deniedFunctionReply(answer);
    if (!commands)
        co_return commandFailure(WebSocketFailure::commandsUnavailable).encode();
    if (!command.request)
        co_return OrvoProtocolHandler::invalidRequestReply();
    auto answering = commands->processRequest(std::move(*command.request), std::move(requester), announced);
    co_return co_await std::move(answering);
}

} // namespace

WebSocketRouter::WebSocketRouter(NativeActionHandler& nativeActions, WebSocketCommandHandler* commands)
    : nativeActions_(nativeActions)
    , commands_(commands)
{
}

QCoro::Task<WebSocketRouter::Reply> WebSocketRouter::route(std::string& message, SigningRequester requester,
    QPointer<QObject> transport, bool text, WaitForRoom waitForRoom) const
{
    NativeActionHandler& nativeActions = nativeActions_;
    WebSocketCommandHandler* commands = commands_;
    QPointer<OriginConsent> consent = consent_;
    // Marked when nobody answered the request's dialog in time: the reply says so.
    const std::shared_ptr<RequestPeer> peer = requester.peer;
    const auto timedOut = [&peer] { return peer && peer->timedOut(); };
    // A large message is read off the main thread, so other clients are answered meanwhile; the
    // caller holds the text until the call ends.
    const std::size_t announced = message.size();
    const bool large = isLargeExchange(announced);
    auto reading = readMessage(message);
    Parsed parsed = co_await std::move(reading);
    if (large && !transport)
        co_return Reply {};
    if (large && text && !parsed.validUtf8)
        co_return Reply { .invalidText = true };

    Reply reply;
    reply.validUtf8 = parsed.validUtf8;
    reply.shownMessage = std::move(parsed.shown);
    if (parsed.overBounds)
        co_return refused(std::move(reply), std::move(*parsed.overBounds));
    if (auto* command = std::get_if<CommandMessage>(&parsed.message)) {
        reply.protocol = "ORVO";
        reply.path = command->function ? "/" + *command->function : "/?";
        const EntryPoint* row = command->function ? OrvoProtocolHandler::entryNamed(*command->function) : nullptr;
        const bool mayWait = command->function && OrvoProtocolHandler::mayWaitFor(*command->function);
        if (!hasRoom(
                waitForRoom, mayWait, [] { return busyFunctionReply(PageWorkBudget::refusedMessage); }, reply))
            co_return reply;
        auto asking = consented(consent, requester, row);
        const ConsentAnswer answer = co_await std::move(asking);
        if (!transport)
            co_return Reply {};
        auto answering = commandReply(commands, *command, answer, std::move(requester), announced);
        reply.text = co_await std::move(answering);
        if (timedOut())
            reply.text = commandFailure(WebSocketFailure::dialogTimedOut).encode();
        co_return reply;
    }

    reply.protocol = "NATIVE";
    NativeMessage& request = std::get<NativeMessage>(parsed.message);
    if (!request) {
        reply.path = "/?";
        reply.text = NativeActionHandler::invalidRequest().encode();
        reply.logged = "INVALID_REQUEST";
        co_return reply;
    }
    reply.path = "/" + request->action;
    const auto busy
        = [&request] { return busyNativeReply(request->requestID, PageWorkBudget::refusedMessage).encode(); };
    if (!hasRoom(waitForRoom, NativeActionHandler::mayWaitFor(request->action), busy, reply))
        co_return reply;
    auto asking = consented(consent, requester, NativeActionHandler::entryNamed(request->action));
    const ConsentAnswer answer = co_await std::move(asking);
    if (!transport)
        co_return Reply {};
    WebSocketResponse response;
    const std::optional<std::string> requestID = request->requestID;
    if (answer == ConsentAnswer::allowed) {
        const bool loginShown = OriginConsent::mayReadLoginState(requester, consent.data());
        auto answering = nativeActions.processRequest(std::move(*request), std::move(requester), announced);
        response = co_await std::move(answering);
        if (!loginShown)
            hideLoginState(response);
    } else {
        response = deniedNativeReply(request->requestID, answer);
    }
    if (timedOut())
        response = nativeFailure(requestID, WebSocketFailure::nativeDialogTimedOut);
    const std::size_t answerBytes = response.textBytes();
    auto encoding = writeAnswer(announced, answerBytes, [response = std::move(response)] { return response.encode(); });
    reply.text = co_await std::move(encoding);
    co_return reply;
}

QCoro::Task<ConsentAnswer> WebSocketRouter::consented(
    QPointer<OriginConsent> consent, SigningRequester requester, const EntryPoint* row)
{
    if (!row || row->consent == Consent::none || requester.trusted)
        co_return ConsentAnswer::allowed;
    if (!consent)
        co_return ConsentAnswer::unanswered;
    // The row is a table's, which outlives every request: its texts are copied only for the dialog.
    std::string action(row->name);
    std::string words(row->words);
    auto asking = row->consent == Consent::identify
        ? consent->mayIdentify(std::move(requester), std::move(action), std::move(words))
        : consent->mayAct(std::move(requester), std::move(action), std::move(words));
    co_return co_await std::move(asking);
}

} // namespace orvo
