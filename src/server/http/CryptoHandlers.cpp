/*
 * Registers the crypto and /api/v1 routes with the HTTP server. Each handler object is made once
 * and held by shared_ptr in its routes' closures through over, so it stays alive while any
 * coroutine is still answering. Routes that reveal the user or act for them are wrapped by
 * withConsent. For untrusted requesters, that wrapper asks OriginConsent before the handler runs.
 * The other routes are registered without that gate; several of them pass the requester on to
 * their handler.
 */
#include "server/http/CryptoHandlers.h"

#include "server/common/OriginConsent.h"
#include "server/http/APIHandlers.h"
#include "server/http/APIReplies.h"
#include "server/http/BankIssuanceHandler.h"
#include "server/http/CryptoReplies.h"
#include "server/http/HTTPServerService.h"
#include "server/http/HashKeyHandler.h"
#include "server/http/SignMSGHandler.h"
#include "server/http/TokenQueryHandlers.h"
#include "server/http/VirtualTokenHandlers.h"

#include <QSysInfo>
#include <memory>

namespace orvo
{

namespace
{

using Task = QCoro::Task<HTTPResponse>;

// The code of a request the user cancelled.
constexpr std::int64_t codeCancelled = 111;

// A handler coroutine over an object that the route's closure keeps alive. The call is made
// inside the coroutine so that the object is held for as long as the answer takes.
template <typename Object, typename Call> HTTPServerService::Handler over(std::shared_ptr<Object> object, Call call)
{
    // Capturing by value copies the shared_ptr into the closure.
    return [object, call](HTTPRequest request, RequestContext context) -> Task {
        // A coroutine lambda's captures live in the closure, not in the coroutine frame. This
        // local copy is in the frame and keeps the object alive through the whole await, even if
        // the closure is destroyed first.
        std::shared_ptr<Object> held = object;
        auto answer = call(*held, std::move(request), std::move(context));
        co_return co_await std::move(answer);
    };
}

// What an untrusted page needs the user's word for before the handler runs.
enum class Consent { identify, act };

// The handler behind the user's consent for untrusted requesters; a refusal answers as the
// family answers a cancelled request (crypto: its "cancelled" code, /api/v1: 403).
HTTPServerService::Handler withConsent(
    const ServerServices& services, Consent kind, std::string action, HTTPServerService::Handler handler)
{
    // Held as a QPointer: once the consent service is gone, every untrusted requester is refused.
    QPointer<OriginConsent> consent = services.consent;
    // Refusals on /api/ paths answer 403 FORBIDDEN. Others get status 200 with the crypto envelope
    // and code 111.
    const bool api = action.starts_with("/api/");
    return [consent, kind, action, api, handler](HTTPRequest request, RequestContext context) -> Task {
        // Trusted requesters skip the question entirely.
        if (!context.requester.trusted) {
            bool allowed = false;
            if (consent) {
                // identify asks whether the page may learn who the user is, and act whether it may
                // perform the action. The answer is awaited before the handler is even called.
                auto asking = kind == Consent::identify ? consent->mayIdentify(context.requester, action)
                                                        : consent->mayAct(context.requester, action);
                allowed = co_await std::move(asking);
            }
            if (!allowed) {
                const std::string message(OriginConsent::deniedMessage);
                if (api)
                    co_return HTTPResponse { 403, APIError { "FORBIDDEN", message }.toJSON() };
                co_return HTTPResponse { 200, WinHTTPResponse::error(message, codeCancelled).toJSON() };
            }
        }
        // The handler is only called after consent, so a refused request never reaches it.
        auto answer = handler(std::move(request), std::move(context));
        co_return co_await std::move(answer);
    };
}

} // namespace

void installCryptoHandlers(HTTPServerService& server, const ServerServices& services)
{
    // Signing is registered without a consent gate and hands the requester to its handler.
    auto sign = std::make_shared<SignMSGHandler>(services);
    server.setHandler(Route::cryptoSignMSG, over(sign, [](SignMSGHandler& h, HTTPRequest r, RequestContext c) {
        return h.handle(std::move(r.body), std::move(c.requester));
    }));

    auto hashKey = std::make_shared<HashKeyHandler>(services);
    server.setHandler(Route::cryptoHashKey, over(hashKey, [](HashKeyHandler& h, HTTPRequest r, RequestContext c) {
        return h.handle(std::move(r.body), false, std::move(c.requester));
    }));

    auto queries = std::make_shared<TokenQueryHandlers>(services);
    // Certificate queries reveal the user, so they need identify consent; pfxToToken and
    // getVirtualCSR change state and need act consent.
    server.setHandler(Route::cryptoCertificates,
        withConsent(services, Consent::identify, "/crypto/certificates",
            over(queries, [](TokenQueryHandlers& h, HTTPRequest, RequestContext) { return h.certificates(); })));
    server.setHandler(Route::cryptoPfxToToken,
        withConsent(services, Consent::act, "/crypto/pfxToToken",
            over(queries,
                [](TokenQueryHandlers& h, HTTPRequest r, RequestContext) { return h.pfxToToken(std::move(r.body)); })));
    server.setHandler(Route::cryptoGetTokenStatus,
        withConsent(services, Consent::identify, "/crypto/getTokenStatus",
            over(queries, [](TokenQueryHandlers& h, HTTPRequest r, RequestContext) {
                return h.tokenStatus(std::move(r.body));
            })));
    server.setHandler(Route::cryptoGetTokenSN,
        withConsent(services, Consent::identify, "/crypto/getTokenSN",
            over(queries, [](TokenQueryHandlers& h, HTTPRequest r, RequestContext) {
                return h.tokenSerialNumber(std::move(r.body));
            })));
    server.setHandler(Route::cryptoGetCertInfo,
        withConsent(services, Consent::identify, "/crypto/getCertInfo",
            over(
                queries, [](TokenQueryHandlers& h, HTTPRequest, RequestContext) { return h.certificateInfo(false); })));
    server.setHandler(Route::cryptoGetCertAndTokenSN,
        withConsent(services, Consent::identify, "/crypto/getCertAndTokenSN",
            over(queries, [](TokenQueryHandlers& h, HTTPRequest, RequestContext) { return h.certificateInfo(true); })));
    // Verification has no consent gate and ignores the requester.
    server.setHandler(Route::cryptoVerifyCMS, over(queries, [](TokenQueryHandlers& h, HTTPRequest r, RequestContext) {
        return h.verify(std::move(r.body));
    }));

    auto virtualTokens = std::make_shared<VirtualTokenHandlers>(services);
    server.setHandler(Route::cryptoGetVirtualCSR,
        withConsent(services, Consent::act, "/crypto/getVirtualCSR",
            over(virtualTokens, [](VirtualTokenHandlers& h, HTTPRequest r, RequestContext) {
                return h.virtualCSR(std::move(r.body));
            })));
    // certToDB and deleteKey have no consent gate here and pass the requester to their handler.
    server.setHandler(
        Route::cryptoCertToDB, over(virtualTokens, [](VirtualTokenHandlers& h, HTTPRequest r, RequestContext c) {
            return h.certToDB(std::move(r.body), std::move(c.requester));
        }));
    server.setHandler(
        Route::cryptoDeleteKey, over(virtualTokens, [](VirtualTokenHandlers& h, HTTPRequest r, RequestContext c) {
            return h.deleteKey(std::move(r.body), std::move(c.requester));
        }));

    // The OS version text from QSysInfo goes to the bank server, while platform keeps its default
    // of "linux".
    BankIssuanceHandler::Options bank;
    bank.osVersion = QSysInfo::prettyProductName().toStdString();
    // A single issuance handler serves every request on this route.
    auto issuance = std::make_shared<BankIssuanceHandler>(services, bank);
    server.setHandler(Route::cryptoGetCertificate,
        withConsent(services, Consent::act, "/crypto/getCertificate",
            over(issuance,
                [](BankIssuanceHandler& h, HTTPRequest r, RequestContext) { return h.handle(std::move(r.body)); })));

    auto api = std::make_shared<APIHandlers>(services);
    server.setHandler(Route::apiTokens,
        withConsent(services, Consent::identify, "/api/v1/tokens",
            over(api, [](APIHandlers& h, HTTPRequest, RequestContext) { return h.tokenList(); })));
    // currentToken answers directly, so this lambda is itself a coroutine that co_returns the
    // result to fit the Task shape over expects.
    server.setHandler(Route::apiToken,
        withConsent(services, Consent::identify, "/api/v1/token",
            over(api, [](APIHandlers& h, HTTPRequest, RequestContext) -> Task { co_return h.currentToken(); })));
    server.setHandler(Route::apiSlots,
        withConsent(services, Consent::identify, "/api/v1/slots",
            over(api, [](APIHandlers& h, HTTPRequest, RequestContext) { return h.slotList(); })));
    // Login and sign have no consent gate and receive the requester; logout needs act consent.
    server.setHandler(Route::apiLogin, over(api, [](APIHandlers& h, HTTPRequest r, RequestContext c) {
        return h.login(std::move(r.body), std::move(c.requester));
    }));
    server.setHandler(Route::apiLogout,
        withConsent(services, Consent::act, "/api/v1/logout",
            over(api, [](APIHandlers& h, HTTPRequest, RequestContext) { return h.logout(); })));
    server.setHandler(Route::apiCertificates,
        withConsent(services, Consent::identify, "/api/v1/certificates",
            over(api, [](APIHandlers& h, HTTPRequest, RequestContext) { return h.certificates(); })));
    server.setHandler(Route::apiSign, over(api, [](APIHandlers& h, HTTPRequest r, RequestContext c) {
        return h.sign(std::move(r.body), std::move(c.requester));
    }));
    server.setHandler(Route::apiVerify,
        over(api, [](APIHandlers& h, HTTPRequest r, RequestContext) { return h.verify(std::move(r.body)); }));
}

} // namespace orvo
