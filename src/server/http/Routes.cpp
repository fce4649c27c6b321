#include "server/http/Routes.h"

#include "core/ClassOf.h"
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

// A route answered from the server's own state, or by a handler object.
using ServerCall = Task (*)(HTTPServerService& server, HTTPRequest request, RequestContext context);
using HandlerCall = Task (*)(const Handlers& handlers, HTTPRequest request, RequestContext context);

// Calls a method of the handler object of its class with the arguments it takes, in this order:
// the body, the row's fixed values, the requester. It may answer at once or as a task.
template <auto method, auto... fixed>
Task callMethod(const Handlers& handlers, HTTPRequest request, RequestContext context)
{
    using Method = decltype(method);
    using Object = typename ClassOf<Method>::type;
    using Body = std::optional<std::string>;
    Object& object = handlers.get<Object>();
    auto answer = [&] {
        if constexpr (std::is_invocable_v<Method, Object&, Body, decltype(fixed)..., SigningRequester>)
            return std::invoke(method, object, std::move(request.body), fixed..., std::move(context.requester));
        else if constexpr (std::is_invocable_v<Method, Object&, Body, decltype(fixed)...>)
            return std::invoke(method, object, std::move(request.body), fixed...);
        else
            return std::invoke(method, object, fixed...);
    }();
    if constexpr (std::is_same_v<decltype(answer), HTTPResponse>)
        co_return answer;
    else
        co_return co_await std::move(answer);
}

// The row's handler: a method of a handler class, with fixed values for the arguments it takes
// beside the body and the requester.
template <auto method, auto... fixed> constexpr HandlerCall on = &callMethod<method, fixed...>;

Task version(HTTPServerService& server, HTTPRequest, RequestContext)
{
    co_return versionResponse(server.version());
}

Task authStatus(HTTPServerService& server, HTTPRequest, RequestContext)
{
    co_return authStatusResponse(server.authService());
}

Task authRequest(HTTPServerService& server, HTTPRequest, RequestContext context)
{
    return authRequestResponse(server.pinPolicy(), std::move(context.requester));
}

Task status(HTTPServerService& server, HTTPRequest, RequestContext)
{
    co_return apiStatusResponse(server.authService());
}

struct RouteRow {
    std::string_view path; // the route's name, and the action the consent dialog names
    std::string_view alias; // another path to the same route
    Methods methods;
    Consent consent;
    std::variant<ServerCall, HandlerCall> handler;
};

// clang-format off
constexpr RouteRow routeTable[] = {
    { "/auth/status", {}, Methods::get, Consent::none, authStatus },
    { "/auth/request", {}, Methods::post, Consent::none, authRequest },
    { "/crypto/signMSG", "/crypto/cryptoSign", Methods::post, Consent::none, on<&SignMSGHandler::handle> },
    { "/crypto/verifyCMS", "/crypto/verifySIG", Methods::post, Consent::none, on<&TokenQueryHandlers::verify> },
    { "/crypto/pfxToToken", {}, Methods::post, Consent::act, on<&TokenQueryHandlers::pfxToToken> },
    { "/crypto/getCertificate", {}, Methods::post, Consent::act, on<&BankIssuanceHandler::handle> },
    { "/crypto/getVirtualCSR", {}, Methods::post, Consent::act, on<&VirtualTokenHandlers::virtualCSR> },
    { "/crypto/certToDB", {}, Methods::post, Consent::none, on<&VirtualTokenHandlers::certToDB> },
    { "/crypto/deleteKey", {}, Methods::post, Consent::none, on<&VirtualTokenHandlers::deleteKey> },
    { "/crypto/HashKey", {}, Methods::post, Consent::none, on<&HashKeyHandler::handle, false> },
    { "/crypto/getTokenStatus", {}, Methods::getOrPost, Consent::identify, on<&TokenQueryHandlers::tokenStatus> },
    { "/crypto/getTokenSN", "/crypto/getSerialNumber", Methods::getOrPost, Consent::identify,
        on<&TokenQueryHandlers::tokenSerialNumber> },
    { "/crypto/getCertInfo", {}, Methods::getOrPost, Consent::identify,
        on<&TokenQueryHandlers::certificateInfo, false> },
    { "/crypto/getCertAndTokenSN", {}, Methods::getOrPost, Consent::identify,
        on<&TokenQueryHandlers::certificateInfo, true> },
    { "/crypto/certificates", {}, Methods::getOrPost, Consent::identify, on<&TokenQueryHandlers::certificates> },
    { "/crypto/status", {}, Methods::getOrPost, Consent::none, status }, // in the /api/v1 format
    { "/crypto/getVersion", {}, Methods::getOrPost, Consent::none, version },
    { "/api/v1/status", {}, Methods::get, Consent::none, status },
    { "/api/v1/tokens", {}, Methods::get, Consent::identify, on<&APIHandlers::tokenList> },
    { "/api/v1/token", {}, Methods::get, Consent::identify, on<&APIHandlers::currentToken> },
    { "/api/v1/slots", {}, Methods::get, Consent::identify, on<&APIHandlers::slotList> },
    { "/api/v1/login", {}, Methods::post, Consent::none, on<&APIHandlers::login> },
    { "/api/v1/logout", {}, Methods::post, Consent::act, on<&APIHandlers::logout> },
    { "/api/v1/certificates", {}, Methods::get, Consent::identify, on<&APIHandlers::certificates> },
    { "/api/v1/sign", {}, Methods::post, Consent::none, on<&APIHandlers::sign> },
    { "/api/v1/verify", {}, Methods::post, Consent::none, on<&APIHandlers::verify> },
};
// clang-format on

// A path or alias given twice would leave one of its rows unreachable, and a route's name unclear.
constexpr bool namesAreUnique()
{
    for (const auto& one : routeTable) {
        for (const auto& other : routeTable) {
            const bool same = &one == &other;
            if ((!same && one.path == other.path) || one.path == other.alias
                || (!same && !one.alias.empty() && one.alias == other.alias)) {
                return false;
            }
        }
    }
    return true;
}
static_assert(namesAreUnique());

// The server's own routes are installed without the services, so without anyone to ask.
static_assert(std::ranges::none_of(routeTable, [](const RouteRow& row) {
    return std::holds_alternative<ServerCall>(row.handler) && row.consent != Consent::none;
}));

const RouteRow* rowNamed(std::string_view route)
{
    const auto* row = std::ranges::find(routeTable, route, &RouteRow::path);
    return row == std::end(routeTable) ? nullptr : row;
}

// The handler behind the user's consent for untrusted requesters. A person's "Deny" or a question
// left unanswered answers as the family answers a cancelled request (crypto: its "cancelled" code,
// /api/v1: 403); a full question queue answers 429, never as the user's word.
HTTPServerService::Handler withConsent(
    QPointer<OriginConsent> consent, Consent kind, std::string action, HTTPServerService::Handler handler)
{
    if (kind == Consent::none)
        return handler;
    const bool api = placeOf(action).family == RouteFamily::api;
    return [consent, kind, action, api, handler](HTTPRequest request, RequestContext context) -> Task {
        if (!context.requester.trusted) {
            ConsentAnswer answer = ConsentAnswer::unanswered;
            if (consent) {
                auto asking = kind == Consent::identify ? consent->mayIdentify(context.requester, action)
                                                        : consent->mayAct(context.requester, action);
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
        if (row.path != canonical && row.alias != canonical)
            continue;
        if (allows(row.methods, method))
            return RouteMatch { row.path, place.family, std::string(place.key) };
        // The path is there and the method is not: the page is told which methods it takes.
        const std::string allowed = row.methods == Methods::get ? "GET"
            : row.methods == Methods::post                      ? "POST"
                                                                : "GET, POST";
        HTTPResponse refusal = apiFailure(HTTPFailure::methodNotAllowed, { method, allowed });
        refusal.allow = allowed;
        return refusal;
    }
    return notFoundResponse(place.family, place.key);
}

bool isRoute(std::string_view route)
{
    return rowNamed(route) != nullptr;
}

std::vector<RouteDescription> routeDescriptions()
{
    std::vector<RouteDescription> rows;
    for (const auto& row : routeTable) {
        const std::string_view consent = row.consent == Consent::identify ? "identify"
            : row.consent == Consent::act                                 ? "act"
                                                                          : "none";
        rows.push_back({ row.path, row.alias, allows(row.methods, "GET"), allows(row.methods, "POST"), consent });
    }
    return rows;
}

void installServerRoutes(HTTPServerService& server)
{
    for (const auto& row : routeTable) {
        if (const auto* call = std::get_if<ServerCall>(&row.handler)) {
            server.setHandler(row.path, [&server, call = *call](HTTPRequest request, RequestContext context) {
                return call(server, std::move(request), std::move(context));
            });
        }
    }
}

void installRouteHandlers(HTTPServerService& server, const ServerServices& services)
{
    const auto handlers = std::make_shared<const Handlers>(services);
    for (const auto& row : routeTable) {
        const auto* call = std::get_if<HandlerCall>(&row.handler);
        if (!call)
            continue;
        // The objects are held for as long as the answer takes, even once installed again.
        HTTPServerService::Handler handler
            = [handlers, call = *call](HTTPRequest request, RequestContext context) -> Task {
            const std::shared_ptr<const Handlers> held = handlers;
            auto answer = call(*held, std::move(request), std::move(context));
            co_return co_await std::move(answer);
        };
        server.setHandler(row.path, withConsent(services.consent, row.consent, std::string(row.path), handler));
    }
}

} // namespace orvo
