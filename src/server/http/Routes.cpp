#include "server/http/Routes.h"

#include "core/ClassOf.h"
#include "server/common/EntryPoint.h"
#include "server/common/OriginConsent.h"
#include "server/http/APIHandlers.h"
#include "server/http/APIReplies.h"
#include "server/http/BankIssuanceHandler.h"
#include "server/http/BasicHandlers.h"
#include "server/http/CryptoReplies.h"
#include "server/http/HTTPErrors.h"
#include "server/http/HTTPServerService.h"
#include "server/http/HashKeyHandler.h"
#include "server/http/SignMSGHandler.h"
#include "server/http/TokenQueryHandlers.h"
#include "server/http/VirtualTokenHandlers.h"
#include "token/AuthenticationService.h"

#include <QPointer>
#include <QSysInfo>
#include <algorithm>
#include <functional>
#include <memory>
#include <tuple>
#include <type_traits>

namespace orvo
{

namespace
{

using Task = QCoro::Task<HTTPResponse>;

template <typename Handler> std::unique_ptr<Handler> makeHandler(const ServerServices& services)
{
    return std::make_unique<Handler>(services);
}

template <> std::unique_ptr<BankIssuanceHandler> makeHandler(const ServerServices& services)
{
    BankIssuanceHandler::Options bank;
    bank.osVersion = QSysInfo::prettyProductName().toStdString();
    return std::make_unique<BankIssuanceHandler>(services, bank);
}

// One object of each handler class, built over the services and shared by the routes of its class.
template <typename... Handler> class HandlerSet
{
public:
    explicit HandlerSet(const ServerServices& services)
        : objects_(makeHandler<Handler>(services)...)
    {
    }
    template <typename Object> Object& get() const { return *std::get<std::unique_ptr<Object>>(objects_); }

private:
    std::tuple<std::unique_ptr<Handler>...> objects_;
};

using Handlers = HandlerSet<SignMSGHandler, HashKeyHandler, TokenQueryHandlers, VirtualTokenHandlers,
    BankIssuanceHandler, APIHandlers>;

// The routes answered from the server's own state (the version, the login status): handlers like
// any other, so that their requests go through the one dispatcher too.
class ServerState
{
public:
    explicit ServerState(HTTPServerService& server)
        : server_(server)
    {
    }

    HTTPResponse version() const { return versionResponse(server_.version()); }
    Task authStatus(SigningRequester requester) const;
    Task authRequest(SigningRequester requester) const
    {
        return authRequestResponse(server_.pinPolicy(), std::move(requester));
    }
    Task status(SigningRequester requester) const;

private:
    // The login's state as the card holds it now (AuthenticationService::confirmLogin), for a
    // requester that may read it.
    QCoro::Task<bool> loginStateShown(const SigningRequester& requester) const;

    HTTPServerService& server_;
};

QCoro::Task<bool> ServerState::loginStateShown(const SigningRequester& requester) const
{
    const bool shown = OriginConsent::mayReadLoginState(requester, server_.consent());
    if (QPointer<AuthenticationService> auth = server_.authService(); shown && auth) {
        auto confirming = auth->confirmLogin();
        co_await std::move(confirming);
    }
    co_return shown;
}

Task ServerState::authStatus(SigningRequester requester) const
{
    auto reading = loginStateShown(requester);
    const bool shown = co_await std::move(reading);
    co_return authStatusResponse(server_.authService(), shown);
}

Task ServerState::status(SigningRequester requester) const
{
    auto reading = loginStateShown(requester);
    const bool shown = co_await std::move(reading);
    co_return apiStatusResponse(server_.authService(), shown);
}

// What a row's handler is a method of: the server's state, or a handler object over the services
// (none until they are installed).
struct RouteObjects {
    std::shared_ptr<const ServerState> state;
    std::shared_ptr<const Handlers> handlers;

    template <typename Object> auto* get() const
    {
        if constexpr (std::is_same_v<Object, ServerState>)
            return state.get();
        else
            return &handlers->template get<Object>();
    }
};

// The row's handler: a method of the server's state or of a handler class, with fixed values for
// the arguments it takes beside what is read of the body and the requester (in this order: the
// body read, the fixed values, the requester). Every row is called so: the dispatcher decides
// where the body is read by the size it announced.
template <auto method, auto... fixed>
Task callMethod(const RouteObjects& objects, HTTPRequest request, RequestContext context)
{
    using Object = typename ClassOf<decltype(method)>::type;
    return dispatchEntry<method, fixed...>(
        objects.template get<Object>(), std::move(request.body), std::move(context.requester));
}

// A row's call, and whether it is answered from the server's own state (installed with the
// server, without the services). Made only by `on`: every row goes through the dispatcher.
class RouteCall
{
public:
    using Call = Task (*)(const RouteObjects& objects, HTTPRequest request, RequestContext context);

    template <auto method, auto... fixed> static constexpr RouteCall of()
    {
        return { &callMethod<method, fixed...>, std::is_same_v<typename ClassOf<decltype(method)>::type, ServerState>,
            answersAtOnce<method, std::optional<std::string>, fixed...> };
    }

    Call call;
    bool ownState;
    bool atOnce; // the handler answers at once

private:
    constexpr RouteCall(Call call, bool ownState, bool atOnce)
        : call(call)
        , ownState(ownState)
        , atOnce(atOnce)
    {
    }
};
template <auto method, auto... fixed> constexpr RouteCall on = RouteCall::of<method, fixed...>();

// A row names the path (the route's name, and the action the consent dialog names), its alias,
// its consent and words, its summary, its handler and the methods it takes.
using RouteRow = EntryRow<RouteCall, Methods>;

// clang-format off
constexpr RouteRow routeTable[] = {
    { "/auth/status", {}, Consent::none, {}, "Whether a login session is open.", on<&ServerState::authStatus>, Methods::get },
    { "/auth/request", {}, Consent::none, {}, "Shows the PIN dialog and logs in with the PIN typed there.",
        on<&ServerState::authRequest>, Methods::post },
    { "/crypto/signMSG", "/crypto/cryptoSign", Consent::none, {},
        "Signs a text (obj) or several (objArray) into CMS SignedData.", on<&SignMSGHandler::handle>, Methods::post },
    { "/crypto/verifyCMS", "/crypto/verifySIG", Consent::none, {},
        "Checks a raw SHA256withRSA signature with a key of the logged-in token.", on<&TokenQueryHandlers::verify>,
        Methods::post },
    { "/crypto/pfxToToken", {}, Consent::act, "write a key and certificate file to your token",
        "Imports a PKCS#12 file onto the logged-in token.", on<&TokenQueryHandlers::pfxToToken>, Methods::post },
    { "/crypto/getCertificate", {}, Consent::act,
        "send a certificate request to your bank and keep the certificate it issues",
        "Has a certificate issued through a bank server.", on<&BankIssuanceHandler::handle>, Methods::post },
    { "/crypto/getVirtualCSR", {}, Consent::act, "create a key and a certificate request",
        "Makes a key and certificate request for a virtual token.", on<&VirtualTokenHandlers::virtualCSR>,
        Methods::post },
    { "/crypto/certToDB", {}, Consent::none, {}, "Stores an issued certificate for a virtual token.",
        on<&VirtualTokenHandlers::certToDB>, Methods::post },
    { "/crypto/deleteKey", {}, Consent::none, {}, "Deletes a virtual token.", on<&VirtualTokenHandlers::deleteKey>,
        Methods::post },
    { "/crypto/HashKey", {}, Consent::none, {}, "Hashes the data with SHA-256 and signs the hash with the logged-in token's first certificate.",
        on<&HashKeyHandler::handle, false>, Methods::post },
    { "/crypto/getTokenStatus", {}, Consent::identify, consentWords::tokenStatus,
        "Whether the certificate cert_sn is on the token logged in to.", on<&TokenQueryHandlers::tokenStatus>,
        Methods::getOrPost },
    { "/crypto/getTokenSN", "/crypto/getSerialNumber", Consent::identify, consentWords::serialNumbers,
        "The logged-in token's serial number (var1).", on<&TokenQueryHandlers::tokenSerialNumber>,
        Methods::getOrPost },
    { "/crypto/getCertInfo", {}, Consent::identify, consentWords::certificates, "The active signing certificate.",
        on<&TokenQueryHandlers::certificateInfo, false>, Methods::getOrPost },
    { "/crypto/getCertAndTokenSN", {}, Consent::identify, consentWords::certificates,
        "The active signing certificate, without subject and certificate.",
        on<&TokenQueryHandlers::certificateInfo, true>, Methods::getOrPost },
    { "/crypto/certificates", {}, Consent::identify, consentWords::certificates, "The certificates of the logged-in token.",
        on<&TokenQueryHandlers::certificates>, Methods::getOrPost },
    // in the /api/v1 format
    { "/crypto/status", {}, Consent::none, {}, "As /api/v1/status.", on<&ServerState::status>, Methods::getOrPost },
    { "/crypto/getVersion", {}, Consent::none, {}, "The agent's version.", on<&ServerState::version>, Methods::getOrPost },
    { "/api/v1/status", {}, Consent::none, {}, "Whether a login session is open and has a token.", on<&ServerState::status>,
        Methods::get },
    { "/api/v1/tokens", {}, Consent::identify, consentWords::tokenList, "The inserted tokens.", on<&APIHandlers::tokenList>,
        Methods::get },
    { "/api/v1/token", {}, Consent::identify, consentWords::tokenList, "The logged-in token.", on<&APIHandlers::currentToken>,
        Methods::get },
    { "/api/v1/slots", {}, Consent::identify, consentWords::tokenList, "Every slot of the PKCS#11 module.",
        on<&APIHandlers::slotList>, Methods::get },
    { "/api/v1/login", {}, Consent::none, {}, "Logs in to a token with a PIN (local programs and trusted pages).",
        on<&APIHandlers::login>, Methods::post },
    { "/api/v1/logout", {}, Consent::act, "log out of your token", "Ends the login session.",
        on<&APIHandlers::logout>, Methods::post },
    { "/api/v1/certificates", {}, Consent::identify, consentWords::certificates,
        "The certificates of the logged-in token, with which can sign and which is active.",
        on<&APIHandlers::certificates>, Methods::get },
    { "/api/v1/sign", {}, Consent::none, {}, "A raw signature after the PIN dialog, with a mechanism of the allow-list.",
        on<&APIHandlers::sign>, Methods::post },
    { "/api/v1/verify", {}, Consent::none, {}, "Checks a raw signature with a key of the logged-in token.",
        on<&APIHandlers::verify>, Methods::post },
    { "/api/v1/verifyCMS", {}, Consent::none, {},
        "Checks an attached CMS SignedData; answers whether it is valid and the verdict.",
        on<&APIHandlers::verifyCMS>, Methods::post },
};
// clang-format on
static_assert(isSoundTable(routeTable));
// The version is what a page asks first, and is never refused for want of room.
static_assert(
    !mayWait(rowNamed(routeTable, "/crypto/getVersion"), rowNamed(routeTable, "/crypto/getVersion")->call.atOnce));

// The server's own routes are installed without the services, so without anyone to ask.
static_assert(std::ranges::none_of(
    routeTable, [](const RouteRow& row) { return row.call.ownState && row.consent != Consent::none; }));

// The handler behind the user's consent for untrusted requesters. A person's "Deny" or a question
// left unanswered answers as the family answers a cancelled request (crypto: its "cancelled" code,
// /api/v1: 403); a full question queue answers 429, never as the user's word.
HTTPServerService::Handler withConsent(
    QPointer<OriginConsent> consent, const EntryPoint& row, HTTPServerService::Handler handler)
{
    const Consent kind = row.consent;
    if (kind == Consent::none)
        return handler;
    const std::string action(row.name);
    const std::string words(row.words);
    const bool api = placeOf(action).family == RouteFamily::api;
    return [consent, kind, action, words, api, handler](HTTPRequest request, RequestContext context) -> Task {
        if (!context.requester.trusted) {
            ConsentAnswer answer = ConsentAnswer::unanswered;
            if (consent) {
                auto asking = kind == Consent::identify ? consent->mayIdentify(context.requester, action, words)
                                                        : consent->mayAct(context.requester, action, words);
                answer = co_await std::move(asking);
            }
            if (answer != ConsentAnswer::allowed) {
                const bool denied = answer == ConsentAnswer::denied;
                if (answer == ConsentAnswer::busy)
                    co_return apiFailure(HTTPFailure::consentBusy);
                if (api)
                    co_return apiFailure(denied ? HTTPFailure::apiConsentDenied : HTTPFailure::apiConsentUnanswered);
                co_return HTTPResponse { 200,
                    cryptoFailure<WinHTTPResponse>(
                        denied ? HTTPFailure::cryptoConsentDenied : HTTPFailure::cryptoConsentUnanswered)
                        .toJSON() };
            }
        }
        auto answer = handler(std::move(request), std::move(context));
        co_return co_await std::move(answer);
    };
}

} // namespace

std::variant<RouteMatch, HTTPResponse> routeFor(std::string_view method, std::string_view path)
{
    const RoutePlace place = placeOf(path);
    if (place.family == RouteFamily::none)
        return notFoundResponse(RouteFamily::none, {});
    const std::string canonical = place.path();
    for (const auto& row : routeTable) {
        if (row.name != canonical && row.alias != canonical)
            continue;
        const Methods methods = row.detail;
        if (allows(methods, method))
            return RouteMatch { row.name, place.family, std::string(place.key) };
        // The path is there and the method is not: the page is told which methods it takes.
        const std::string allowed = methods == Methods::get ? "GET" : methods == Methods::post ? "POST" : "GET, POST";
        HTTPResponse refusal = apiFailure(HTTPFailure::methodNotAllowed, { method, allowed });
        refusal.allow = allowed;
        return refusal;
    }
    return notFoundResponse(place.family, place.key);
}

HTTPResponse dialogTimedOutResponse(RouteFamily family)
{
    if (family == RouteFamily::api)
        return apiFailure(HTTPFailure::apiDialogTimedOut);
    if (family == RouteFamily::auth)
        return HTTPResponse { 200,
            AuthRequestResponse::make(false, httpErrorText(HTTPFailure::authDialogTimedOut, {})).toJSON() };
    return HTTPResponse { 200, cryptoFailure<WinHTTPResponse>(HTTPFailure::cryptoDialogTimedOut).toJSON() };
}

bool isRoute(std::string_view route)
{
    return rowNamed(routeTable, route) != nullptr;
}

std::vector<RouteDescription> routeDescriptions()
{
    std::vector<RouteDescription> rows;
    for (const auto& row : routeTable) {
        rows.push_back({ row, allows(row.detail, "GET"), allows(row.detail, "POST") });
    }
    return rows;
}

namespace
{

// The objects of the row's handler, held by the answer's own frame for as long as it takes, even
// once the routes are installed again.
Task answerHeld(RouteObjects objects, RouteCall::Call call, HTTPRequest request, RequestContext context)
{
    auto answer = call(objects, std::move(request), std::move(context));
    co_return co_await std::move(answer);
}

} // namespace

void installServerRoutes(HTTPServerService& server)
{
    RouteObjects objects { std::make_shared<const ServerState>(server), nullptr };
    for (const auto& row : routeTable) {
        if (!row.call.ownState)
            continue;
        server.setHandler(
            row.name,
            [objects, call = row.call.call](HTTPRequest request, RequestContext context) {
                return answerHeld(objects, call, std::move(request), std::move(context));
            },
            mayWait(&row, row.call.atOnce));
    }
}

void installRouteHandlers(HTTPServerService& server, const ServerServices& services)
{
    server.setConsent(services.consent);
    RouteObjects objects { nullptr, std::make_shared<const Handlers>(services) };
    for (const auto& row : routeTable) {
        if (row.call.ownState)
            continue;
        HTTPServerService::Handler handler
            = [objects, call = row.call.call](HTTPRequest request, RequestContext context) {
                  return answerHeld(objects, call, std::move(request), std::move(context));
              };
        server.setHandler(row.name, withConsent(services.consent, row, handler), mayWait(&row, row.call.atOnce));
    }
}

} // namespace orvo
