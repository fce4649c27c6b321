/*
 * Routes the native protocol's WebSocket actions through a static table of rows, each with an
 * action name, a consent level, its wording, a description and the member that handles it.
 * processRequest finds the row by name and runs its call, and answers an unknown action with
 * nativeUnknownAction. The listing actions go through answerDirectory and answerListing, which
 * turn a thrown failure into an error answer, and through numberedListing, which flattens a list
 * into the flat text map of `data`. Signing builds a SigningRequest over the current login and
 * passes it to SigningUseCase with a NativeSignAnswer that encodes the outcome. Login uses either
 * a trusted page's PIN and slot or the PIN window.
 */
#include "server/ws/NativeActionHandler.h"

#include "core/Conversions.h"
#include "server/common/EntryPoint.h"
#include "server/ws/WebSocketErrors.h"
#include "token/AuthenticationService.h"
#include "token/PINPrompt.h"
#include "token/PKCS11Error.h"
#include "token/TokenDirectory.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <string_view>
#include <type_traits>

namespace orvo
{

namespace
{

// Reported by the status action as its service and version fields.
constexpr const char* serviceName = "OrvoTokenManager";
constexpr const char* serviceVersion = "1.0.0";

// In words: a token's failure carries no module number (tokenFailureText).
std::string describe(const std::exception_ptr& error)
{
    // Rethrows to reach the exception object. Anything not derived from std::exception becomes
    // "Unknown error".
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return tokenFailureText(e);
    } catch (...) {
        return "Unknown error";
    }
}

// Answers a listing action with `answer` of what it listed; a failure to list is the error answer
// `code` with the error's text.
template <typename T, typename Answer>
QCoro::Task<WebSocketResponse> answerListing(
    QCoro::Task<T> listing, std::optional<std::string> requestID, WebSocketFailure failed, Answer answer)
{
    // items stays empty only when the awaited listing threw, so the check below covers the
    // exception captured here; an empty list is still a success.
    std::optional<T> items;
    std::exception_ptr failure;
    try {
        items = co_await std::move(listing);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!items)
        co_return nativeFailure(std::move(requestID), failed, { describe(failure) });
    co_return answer(*items);
}

// The same for the token directory's slots or tokens; no directory is an error answer too.
template <typename T, typename Answer>
QCoro::Task<WebSocketResponse> answerDirectory(TokenDirectory* directory,
    QCoro::Task<std::vector<T>> (TokenDirectory::*list)(), std::optional<std::string> requestID, Answer answer)
{
    // A null directory is answered nativeManagerUnavailable before any listing starts, and a
    // listing that throws becomes nativePKCS11Error.
    if (!directory)
        co_return nativeFailure(std::move(requestID), WebSocketFailure::nativeManagerUnavailable);
    // Calls the given member function (listTokens or listSlots) on the directory.
    auto listing = (directory->*list)();
    auto answering = answerListing(
        std::move(listing), std::move(requestID), WebSocketFailure::nativePKCS11Error, std::move(answer));
    co_return co_await std::move(answering);
}

// A numbered listing as the native protocol answers it: "count", then "<kind>_<i>_<field>" for
// each item's fields.
template <typename T, typename Fields>
WebSocketData numberedListing(const std::vector<T>& items, std::string_view kind, Fields fieldsOf)
{
    // Two slots give count "2" and then slot_0_id, slot_0_desc, slot_0_hasToken, slot_1_id and so
    // on. Each item's field values are moved into the map.
    WebSocketData data { { "count", std::to_string(items.size()) } };
    for (std::size_t i = 0; i < items.size(); ++i) {
        const std::string prefix = std::string(kind) + "_" + std::to_string(i) + "_";
        for (auto& [field, value] : fieldsOf(items[i]))
            data[prefix + field] = std::move(value);
    }
    return data;
}

// The sign action's answer to a signature that was not made: its own codes, and a refusal's
// reason as the use case worded it.
// No token to ask: why none can be reached, when the words say.
WebSocketResponse nativeNoToken(const std::optional<std::string>& requestID, const std::string& reason)
{
    // An empty reason means no token was found. A non-empty one means a token could not be
    // reached, and the reason goes out as the detail.
    if (reason.empty())
        return nativeFailure(requestID, WebSocketFailure::nativeTokenNotFound);
    return nativeFailure(requestID, WebSocketFailure::nativeTokenUnreachable, { reason });
}

WebSocketResponse nativeSignFailure(const std::optional<std::string>& requestID, const SigningResult& result)
{
    using Kind = SigningResult::Kind;
    // Kinds with their own native code return at once; the rest break out of the switch to
    // nativeSignError, which carries the result's message.
    switch (result.kind) {
    case Kind::cancelled:
        return nativeFailure(requestID, WebSocketFailure::nativeCancelled);
    case Kind::wrongPIN:
        return nativeFailure(requestID, WebSocketFailure::nativeWrongPIN);
    case Kind::pinPaused:
        return nativeFailure(requestID, WebSocketFailure::nativePINPaused);
    case Kind::pinLocked:
    case Kind::virtualTokenLocked: // no virtual token signs here
        return nativeFailure(requestID, WebSocketFailure::nativePINLocked);
    case Kind::pinOutsideBounds:
        return nativeFailure(requestID, WebSocketFailure::nativePINOutsideBounds, { result.message });
    case Kind::noToken:
        return nativeNoToken(requestID, result.message);
    case Kind::notLoggedIn:
    case Kind::pinRequired:
    case Kind::authenticationUnavailable:
        return nativeFailure(requestID, WebSocketFailure::nativeNotAuthenticated);
    case Kind::signerUnavailable:
        return nativeFailure(requestID, WebSocketFailure::nativeSignUnavailable);
    case Kind::signedAll:
    case Kind::noData:
    case Kind::certificateNotFound:
    case Kind::thumbprintNotFound:
    case Kind::listingFailed:
    case Kind::tokenError:
    case Kind::signingFailed:
    case Kind::refused:
    case Kind::hashMismatch: // the sign action takes no digest
        break;
    }
    return nativeFailure(requestID, WebSocketFailure::nativeSignError, { result.message });
}

} // namespace

NativeActionHandler::NativeActionHandler(Services services)
    : services_(std::move(services))
{
}

// A malformed message is answered without a request ID.
WebSocketResponse NativeActionHandler::invalidRequest()
{
    return nativeFailure(std::nullopt, WebSocketFailure::nativeInvalidMessage);
}

template <auto method>
QCoro::Task<WebSocketResponse> NativeActionHandler::call(
    NativeActionHandler& handler, WebSocketRequest request, SigningRequester requester, std::size_t announced)
{
    // Forwards to dispatchEntry for the member named by the template argument, with the handler
    // passed as a pointer.
    return dispatchEntry<method>(&handler, std::move(request), std::move(requester), announced);
}

std::span<const NativeActionHandler::Row> NativeActionHandler::rows()
{
    // The listings read who the user is; a signature asks for the PIN instead.
    // clang-format off
    static constexpr Row table[] = {
        { "status", {}, Consent::none, {}, "The agent's name and version, and whether a token is logged in to.",
            on<&NativeActionHandler::handleStatusRequest>() },
        { "subscribe", {}, Consent::none, {},
            "Asks for token events (params.events: the kinds, else all); a page the user has not "
            "allowed to identify them hears none.",
            on<&NativeActionHandler::handleSubscribeRequest>() },
        { "unsubscribe", {}, Consent::none, {}, "Answered for the peers that send it; token events go to every connection allowed to read the login state.",
            on<&NativeActionHandler::handleUnsubscribeRequest>() },
        { "getTokens", {}, Consent::identify, consentWords::tokenList, "The inserted tokens.",
            on<&NativeActionHandler::handleGetTokensRequest>() },
        { "getSlots", {}, Consent::identify, consentWords::tokenList,
            "Every slot of the PKCS#11 module.", on<&NativeActionHandler::handleGetSlotsRequest>() },
        { "getCertificates", {}, Consent::identify, consentWords::certificates,
            "The certificates of the logged-in token.", on<&NativeActionHandler::handleGetCertificatesRequest>() },
        { "sign", {}, Consent::none, {}, "Signs params.data (Base64) with the logged-in token's key into CMS SignedData.",
            on<&NativeActionHandler::handleSignRequest>() },
        { "login", {}, Consent::none, {},
            "Logs in: a trusted page's params.pin on params.slotID, else the PIN typed in the agent's window.",
            on<&NativeActionHandler::handleLoginRequest>() },
        { "logout", {}, Consent::act, "log out of your token", "Ends the login session.",
            on<&NativeActionHandler::handleLogoutRequest>() },
        { "ping", {}, Consent::none, {}, "Answers pong with the time.", on<&NativeActionHandler::handlePingRequest>() },
    };
    // clang-format on
    static_assert(isSoundTable(table));
    // The span refers to the static array, so it stays valid for the whole program and each call
    // returns the same rows.
    return table;
}

std::vector<EntryPoint> NativeActionHandler::entryPoints()
{
    const auto table = rows();
    // Each row is converted into an EntryPoint, in the table's order.
    return std::vector<EntryPoint>(table.begin(), table.end());
}

const EntryPoint* NativeActionHandler::entryNamed(std::string_view action)
{
    return rowFor(action);
}

const NativeActionHandler::Row* NativeActionHandler::rowFor(std::string_view action)
{
    const auto table = rows();
    // A linear search on each row's name; the first row whose name matches is returned.
    const auto found = std::ranges::find(table, action, &Row::name);
    return found == table.end() ? nullptr : &*found;
}

bool NativeActionHandler::mayWaitFor(std::string_view action)
{
    const Row* row = rowFor(action);
    // An unknown action never waits. A known one defers to mayWait with the row's atOnce flag.
    return row && mayWait(row, row->call.atOnce);
}

Consent NativeActionHandler::consentOf(std::string_view action)
{
    const Row* row = rowFor(action);
    // An unknown action asks for no consent here; processRequest still refuses it.
    return row ? row->consent : Consent::none;
}

QCoro::Task<WebSocketResponse> NativeActionHandler::processRequest(
    WebSocketRequest request, SigningRequester requester, std::size_t announced)
{
    const Row* row = rowFor(request.action);
    // The unknown-action answer carries the action name as its detail.
    if (!row)
        co_return nativeFailure(request.requestID, WebSocketFailure::nativeUnknownAction, { request.action });
    auto answering = row->call.run(*this, std::move(request), std::move(requester), announced);
    co_return co_await std::move(answering);
}

WebSocketResponse NativeActionHandler::handlePingRequest(const WebSocketRequest& request)
{
    return WebSocketResponse { request.requestID, WebSocketResponseType::pong,
        { { "timestamp", webSocketTimestamp() } } };
}

QCoro::Task<WebSocketResponse> NativeActionHandler::handleStatusRequest(WebSocketRequest request)
{
    QPointer<AuthenticationService> auth = services_.authService;
    // With an authentication service, the login is confirmed before the flags are read. The
    // QPointer makes a service destroyed during the await read as false in both flags.
    if (auth) {
        auto confirming = auth->confirmLogin();
        co_await std::move(confirming);
    }
    co_return WebSocketResponse { request.requestID, WebSocketResponseType::status,
        {
            { "service", serviceName },
            { "version", serviceVersion },
            { "isAuthenticated", auth && auth->isAuthenticated() ? "true" : "false" },
            { "tokenConnected", auth && auth->currentToken() ? "true" : "false" },
            { "timestamp", webSocketTimestamp() },
        } };
}

WebSocketResponse NativeActionHandler::handleSubscribeRequest(const WebSocketRequest& request)
{
    // Defaults to "all". An events array whose items are all texts becomes those texts joined by
    // commas, so ["a","b"] gives "a,b". An array with any non-text item, or a value that is not an
    // array, keeps "all", and an empty array gives an empty text.
    std::string events = "all";
    if (request.params) {
        const auto list = request.params->find("events");
        if (list != request.params->end() && list->is_array()) {
            std::string joined;
            bool allTexts = true;
            for (std::size_t i = 0; i < list->size(); ++i) {
                const auto& item = (*list)[i];
                if (!item.is_string()) {
                    allTexts = false;
                    break;
                }
                if (i > 0)
                    joined += ',';
                joined += item.get<std::string>();
            }
            if (allTexts)
                events = joined;
        }
    }
    return { request.requestID, WebSocketResponseType::subscribed, { { "events", events } } };
}

WebSocketResponse NativeActionHandler::handleUnsubscribeRequest(const WebSocketRequest& request)
{
    return { request.requestID, WebSocketResponseType::unsubscribed, { { "message", "Unsubscribed from events" } } };
}

QCoro::Task<WebSocketResponse> NativeActionHandler::handleGetTokensRequest(WebSocketRequest request)
{
    auto answering = answerDirectory(services_.tokens, &TokenDirectory::listTokens, request.requestID,
        [requestID = request.requestID](const std::vector<TokenInfo>& tokens) {
            // The list is a JSON array in a text, since every value of `data` is a text.
            nlohmann::ordered_json list = nlohmann::ordered_json::array();
            for (const TokenInfo& token : tokens) {
                list.push_back({ { "id", token.id }, { "label", token.label }, { "manufacturer", token.manufacturer },
                    { "serialNumber", token.serialNumber }, { "slotID", std::to_string(token.slotID) } });
            }
            // Dumped without indentation and without ASCII escaping; invalid UTF-8 is replaced
            // instead of making the dump throw.
            const std::string text = list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
            return WebSocketResponse { requestID, WebSocketResponseType::tokens,
                { { "count", std::to_string(tokens.size()) }, { "tokens", text } } };
        });
    co_return co_await std::move(answering);
}

QCoro::Task<WebSocketResponse> NativeActionHandler::handleGetSlotsRequest(WebSocketRequest request)
{
    auto answering = answerDirectory(services_.tokens, &TokenDirectory::listSlots, request.requestID,
        [requestID = request.requestID](const std::vector<SlotData>& slotList) {
            // Slots use the numbered form of listing, unlike tokens, which travel as one JSON
            // text.
            return WebSocketResponse { requestID, WebSocketResponseType::slotList,
                numberedListing(slotList, "slot", [](const SlotData& slot) -> WebSocketData {
                    return { { "id", std::to_string(slot.slotID) }, { "desc", slot.description },
                        { "hasToken", slot.isTokenPresent ? "true" : "false" } };
                }) };
        });
    co_return co_await std::move(answering);
}

QCoro::Task<WebSocketResponse> NativeActionHandler::handleGetCertificatesRequest(WebSocketRequest request)
{
    // Refusals come in this order: no service, not logged in (which may say that no token is
    // present), no session or no token, and then no certificate source.
    AuthenticationService* auth = services_.authService.data();
    if (!auth)
        co_return nativeFailure(request.requestID, WebSocketFailure::nativeNotAuthenticated);
    if (!auth->isAuthenticated()) {
        auto refusing = notLoggedIn(request.requestID);
        co_return co_await std::move(refusing);
    }
    if (!auth->currentSessionID() || !auth->currentToken())
        co_return nativeFailure(request.requestID, WebSocketFailure::nativeNoSession);
    NativeCertificateSource* source = services_.certificates;
    if (!source)
        co_return nativeFailure(request.requestID, WebSocketFailure::nativeCertificatesUnavailable);

    // The session ID and the token were both checked just above, so dereferencing them here is
    // sound.
    auto listing = source->certificates(*auth->currentSessionID(), auth->currentToken()->id);
    auto answering = answerListing(std::move(listing), request.requestID, WebSocketFailure::nativeCertificateError,
        [requestID = request.requestID](const std::vector<CertificateInfo>& certificates) {
            return WebSocketResponse { requestID, WebSocketResponseType::certificates,
                numberedListing(certificates, "cert", [](const CertificateInfo& certificate) -> WebSocketData {
                    return { { "id", certificate.id }, { "subject", certificate.subject },
                        { "issuer", certificate.issuer }, { "valid", certificate.isValid() ? "true" : "false" } };
                }) };
        });
    co_return co_await std::move(answering);
}

namespace
{

// The signature, its Base64 moved into the answer (never copied: a list of values would copy it),
// written off the main thread when large.
class NativeSignAnswer final : public SigningEncoder
{
public:
    explicit NativeSignAnswer(std::optional<std::string> requestID)
        : requestID_(std::move(requestID))
    {
    }

    // On success only the first signature is encoded, since readRequest builds a payload with one
    // text; the bool argument is not used.
    void encode(SigningResult result, bool) override
    {
        // Any outcome other than signedAll is mapped through nativeSignFailure.
        if (result.kind != SigningResult::Kind::signedAll) {
            response = nativeSignFailure(requestID_, result);
            return;
        }
        response = { requestID_, WebSocketResponseType::signedData, {} };
        response.data.emplace("signature", base64String(result.signatures.front()));
    }
    // A payload that fails Base64 decoding is answered nativeNotBase64; the count argument is not
    // used.
    void notBase64(std::size_t) override { response = nativeFailure(requestID_, WebSocketFailure::nativeNotBase64); }

    WebSocketResponse response;

private:
    std::optional<std::string> requestID_;
};

} // namespace

NativeSignRequest readRequest(std::type_identity<NativeSignRequest>, WebSocketRequest&& request)
{
    // The payload stays empty when data is missing, and handleSignRequest answers that as
    // nativeNotBase64.
    NativeSignRequest read { std::move(request.requestID), std::nullopt };
    // The text is moved out of the params, which are freed here: not held twice while the token
    // signs, nor copied.
    if (request.params) {
        const auto value = request.params->find("data");
        // get_ptr gives null for a value that is not a string, which leaves the payload unset.
        if (auto* found = value != request.params->end() ? value->get_ptr<std::string*>() : nullptr) {
            std::vector<std::string> texts;
            texts.push_back(std::move(*found));
            read.payload = SignPayload::ofTexts(std::move(texts), SignPayload::Form::base64);
        }
        // The params are released whether or not data was found.
        request.params.reset();
    }
    return read;
}

QCoro::Task<WebSocketResponse> NativeActionHandler::handleSignRequest(
    NativeSignRequest request, SigningRequester requester)
{
    // It signs in the login as it stands, as a silent signMSG does: without one, not logged in.
    QPointer<AuthenticationService> auth = services_.authService;
    if (!auth || !auth->isAuthenticated()) {
        // A locked PIN is why nobody can log in: said as such, not as "log in first".
        if (QPointer<SigningPINPolicy> pinPolicy = services_.pinPolicy) {
            auto asking = pinPolicy->tokenPINLocked();
            if (co_await std::move(asking))
                co_return nativeFailure(request.requestID, WebSocketFailure::nativePINLocked);
        }
        co_return nativeFailure(request.requestID, WebSocketFailure::nativeNotAuthenticated);
    }
    // A payload missing because data was absent or not a text is answered the same way as bad
    // Base64.
    if (!request.payload)
        co_return nativeFailure(request.requestID, WebSocketFailure::nativeNotBase64);
    // Every signature asks the user: the page names no PIN, and the dialog shows who is asking.
    SigningRequest signing;
    signing.silent = false;
    // Virtual tokens are not tried and the key is the session's, which is why nativeSignFailure
    // folds virtualTokenLocked into pinLocked.
    signing.tryVirtualToken = false;
    signing.source = CertificateSource::sessionKey;
    signing.requester = std::move(requester);
    SigningServices services;
    services.auth = auth;
    services.pinPolicy = services_.pinPolicy;
    services.sessionKeySigner = services_.signer;
    // answer lives across the sign call and receives the outcome through encode or notBase64; its
    // response is moved out once signing has finished.
    NativeSignAnswer answer(request.requestID);
    SigningUseCase useCase(std::move(services));
    auto running = useCase.sign(std::move(*request.payload), std::move(signing), answer);
    co_await std::move(running);
    co_return std::move(answer.response);
}

namespace
{

// A login's params: `slotID` a text of digits as getTokens writes it, `pin` a text; either may be
// absent. None when one is there with another type or form.
struct LoginParams {
    // Held as 64 bits so that every value of up to ten digits parses before the 32-bit range
    // check.
    std::optional<std::uint64_t> slotID;
    std::optional<std::string> pin;
};

// The PIN is moved out of the params: a long one is not copied on the main thread.
std::optional<LoginParams> loginParams(std::optional<nlohmann::json>& params)
{
    LoginParams read;
    // No params at all leaves both fields empty, which counts as a valid login message.
    if (!params)
        return read;
    if (const auto slot = params->find("slotID"); slot != params->end()) {
        const auto* text = slot->get_ptr<const std::string*>();
        // At most ten digits keeps stoull from overflowing, and the value must then fit in 32
        // bits: "4294967295" passes, while "4294967296" is refused.
        if (!text || text->empty() || text->size() > 10
            || !std::ranges::all_of(*text, [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        read.slotID = std::stoull(*text);
        if (*read.slotID > std::numeric_limits<std::uint32_t>::max())
            return std::nullopt;
    }
    if (const auto pin = params->find("pin"); pin != params->end()) {
        auto* text = pin->get_ptr<std::string*>();
        if (!text)
            return std::nullopt;
        // Moving the PIN leaves the text inside params empty.
        read.pin = std::move(*text);
    }
    return read;
}

WebSocketResponse loggedIn(const std::optional<std::string>& requestID, const AuthenticationService& auth)
{
    WebSocketData data { { "isAuthenticated", "true" } };
    // The label and slotID are added only when a token is current; otherwise the answer holds only
    // isAuthenticated.
    if (const auto& token = auth.currentToken()) {
        data["label"] = token->label;
        data["slotID"] = std::to_string(token->slotID);
    }
    return { requestID, WebSocketResponseType::loggedIn, std::move(data) };
}

} // namespace

QCoro::Task<WebSocketResponse> NativeActionHandler::handleLoginRequest(
    WebSocketRequest request, SigningRequester requester)
{
    const auto params = loginParams(request.params);
    // Malformed params are answered without the request ID.
    if (!params)
        co_return nativeFailure(std::nullopt, WebSocketFailure::nativeInvalidMessage);
    QPointer<AuthenticationService> auth = services_.authService;
    QPointer<SigningPINPolicy> pinPolicy = services_.pinPolicy;
    if (!auth || !pinPolicy)
        co_return nativeFailure(request.requestID, WebSocketFailure::nativeAuthUnavailable);
    // The window is used for an untrusted requester, or for a trusted one that sent no PIN; only a
    // trusted PIN goes straight to the token.
    if (!requester.pinCounts() || !params->pin) {
        // The window checks the PIN before it closes: a wrong one is said there, never answered.
        auto asking = pinPolicy->requestAndVerifyPINForSigning(std::move(requester), PINRequestContext::Purpose::login);
        const SigningPINResult typed = co_await std::move(asking);
        if (typed.kind == SigningPINResult::Kind::cancelled)
            co_return nativeFailure(request.requestID, WebSocketFailure::nativeLoginCancelled);
        if (typed.kind == SigningPINResult::Kind::tokenError)
            co_return nativeFailure(request.requestID, WebSocketFailure::nativePKCS11Error, { typed.message });
        if (typed.kind == SigningPINResult::Kind::pinLocked)
            co_return nativeFailure(request.requestID, WebSocketFailure::nativePINLocked);
        if (typed.kind == SigningPINResult::Kind::noToken)
            co_return nativeNoToken(request.requestID, typed.message);
        // auth is checked again after the await, because the QPointer empties if the service is
        // destroyed meanwhile. Any other result answers loggedIn with the current token, if there
        // is one.
        if (typed.kind == SigningPINResult::Kind::wrongPIN || !auth)
            co_return nativeFailure(
                request.requestID, auth ? WebSocketFailure::nativeWrongPIN : WebSocketFailure::nativeAuthUnavailable);
        co_return loggedIn(request.requestID, *auth);
    }
    // A trusted PIN needs a slot; without one the message counts as malformed and is answered
    // without the request ID.
    if (!params->slotID)
        co_return nativeFailure(std::nullopt, WebSocketFailure::nativeInvalidMessage);
    auto logging = pinPolicy->authenticateWithRequestPIN(*params->slotID, *params->pin);
    // A PIN not tried is never answered as a wrong one.
    if (!co_await std::move(logging))
        co_return nativeFailure(request.requestID, WebSocketFailure::nativePINPaused);
    if (!auth)
        co_return nativeFailure(request.requestID, WebSocketFailure::nativeAuthUnavailable);
    // Success is read from the service's state, not from the call's result. A failure is then
    // sorted by the stored authentication error, with "Login failed" when none is stored.
    if (auth->isAuthenticated() && auth->currentToken())
        co_return loggedIn(request.requestID, *auth);
    const auto& error = auth->authenticationError();
    if (error && error->kind() == AuthenticationError::Kind::invalidPIN)
        co_return nativeFailure(request.requestID, WebSocketFailure::nativeWrongPIN);
    if (error && error->kind() == AuthenticationError::Kind::pinLocked)
        co_return nativeFailure(request.requestID, WebSocketFailure::nativePINLocked);
    if (error && error->kind() == AuthenticationError::Kind::pinOutsideBounds)
        co_return nativeFailure(request.requestID, WebSocketFailure::nativePINOutsideBounds, { error->message() });
    co_return nativeFailure(request.requestID, WebSocketFailure::nativePKCS11Error,
        { error ? error->errorDescription() : std::string("Login failed") });
}

QCoro::Task<WebSocketResponse> NativeActionHandler::notLoggedIn(std::optional<std::string> requestID)
{
    // With a token directory, a reported absence reason is answered as no token or as token
    // unreachable. Otherwise, or with no directory, the answer is plain not-authenticated.
    if (services_.tokens) {
        auto looking = services_.tokens->absence();
        if (const std::optional<std::string> reason = co_await std::move(looking))
            co_return nativeNoToken(requestID, *reason);
    }
    co_return nativeFailure(requestID, WebSocketFailure::nativeNotAuthenticated);
}

QCoro::Task<WebSocketResponse> NativeActionHandler::handleLogoutRequest(WebSocketRequest request)
{
    QPointer<AuthenticationService> auth = services_.authService;
    if (!auth)
        co_return nativeFailure(request.requestID, WebSocketFailure::nativeAuthUnavailable);
    auto ending = auth->logout();
    // The answer follows the completed logout and always states isAuthenticated as false.
    co_await std::move(ending);
    co_return WebSocketResponse { request.requestID, WebSocketResponseType::loggedOut,
        { { "isAuthenticated", "false" } } };
}

} // namespace orvo
