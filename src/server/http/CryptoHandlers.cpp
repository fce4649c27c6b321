#include "server/http/CryptoHandlers.h"

#include "server/http/APIHandlers.h"
#include "server/http/BankIssuanceHandler.h"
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

// A handler coroutine over an object that the route's closure keeps alive. The call is made
// inside the coroutine so that the object is held for as long as the answer takes.
template <typename Object, typename Call> HTTPServerService::Handler over(std::shared_ptr<Object> object, Call call)
{
    return [object, call](HTTPRequest request, RequestContext context) -> Task {
        std::shared_ptr<Object> held = object;
        auto answer = call(*held, std::move(request), std::move(context));
        co_return co_await std::move(answer);
    };
}

} // namespace

void installCryptoHandlers(HTTPServerService& server, const HandlerServices& services)
{
    auto sign = std::make_shared<SignMSGHandler>(services);
    server.setHandler(Route::cryptoSignMSG, over(sign, [](SignMSGHandler& h, HTTPRequest r, RequestContext c) {
        return h.handle(std::move(r.body), std::move(c.requester));
    }));

    auto hashKey = std::make_shared<HashKeyHandler>(services);
    server.setHandler(Route::cryptoHashKey, over(hashKey, [](HashKeyHandler& h, HTTPRequest r, RequestContext c) {
        return h.handle(std::move(r.body), false, std::move(c.requester));
    }));

    auto queries = std::make_shared<TokenQueryHandlers>(services);
    server.setHandler(Route::cryptoCertificates,
        over(queries, [](TokenQueryHandlers& h, HTTPRequest, RequestContext) { return h.certificates(); }));
    server.setHandler(Route::cryptoPfxToToken, over(queries, [](TokenQueryHandlers& h, HTTPRequest r, RequestContext) {
        return h.pfxToToken(std::move(r.body));
    }));
    server.setHandler(Route::cryptoGetTokenStatus,
        over(queries,
            [](TokenQueryHandlers& h, HTTPRequest r, RequestContext) { return h.tokenStatus(std::move(r.body)); }));
    server.setHandler(Route::cryptoGetTokenSN, over(queries, [](TokenQueryHandlers& h, HTTPRequest r, RequestContext) {
        return h.tokenSerialNumber(std::move(r.body));
    }));
    server.setHandler(Route::cryptoGetCertInfo,
        over(queries, [](TokenQueryHandlers& h, HTTPRequest, RequestContext) { return h.certificateInfo(false); }));
    server.setHandler(Route::cryptoGetCertAndTokenSN,
        over(queries, [](TokenQueryHandlers& h, HTTPRequest, RequestContext) { return h.certificateInfo(true); }));
    server.setHandler(Route::cryptoVerifyCMS, over(queries, [](TokenQueryHandlers& h, HTTPRequest r, RequestContext) {
        return h.verify(std::move(r.body));
    }));

    auto virtualTokens = std::make_shared<VirtualTokenHandlers>(services);
    server.setHandler(Route::cryptoGetVirtualCSR,
        over(virtualTokens,
            [](VirtualTokenHandlers& h, HTTPRequest r, RequestContext) { return h.virtualCSR(std::move(r.body)); }));
    server.setHandler(
        Route::cryptoCertToDB, over(virtualTokens, [](VirtualTokenHandlers& h, HTTPRequest r, RequestContext c) {
            return h.certToDB(std::move(r.body), std::move(c.requester));
        }));
    server.setHandler(
        Route::cryptoDeleteKey, over(virtualTokens, [](VirtualTokenHandlers& h, HTTPRequest r, RequestContext c) {
            return h.deleteKey(std::move(r.body), std::move(c.requester));
        }));

    BankIssuanceHandler::Options bank;
    bank.osVersion = QSysInfo::prettyProductName().toStdString();
    auto issuance = std::make_shared<BankIssuanceHandler>(services, bank);
    server.setHandler(Route::cryptoGetCertificate,
        over(issuance,
            [](BankIssuanceHandler& h, HTTPRequest r, RequestContext) { return h.handle(std::move(r.body)); }));

    auto api = std::make_shared<APIHandlers>(services);
    server.setHandler(
        Route::apiTokens, over(api, [](APIHandlers& h, HTTPRequest, RequestContext) { return h.tokenList(); }));
    server.setHandler(Route::apiToken,
        over(api, [](APIHandlers& h, HTTPRequest, RequestContext) -> Task { co_return h.currentToken(); }));
    server.setHandler(
        Route::apiSlots, over(api, [](APIHandlers& h, HTTPRequest, RequestContext) { return h.slotList(); }));
    server.setHandler(Route::apiLogin, over(api, [](APIHandlers& h, HTTPRequest r, RequestContext c) {
        return h.login(std::move(r.body), std::move(c.requester));
    }));
    server.setHandler(
        Route::apiLogout, over(api, [](APIHandlers& h, HTTPRequest, RequestContext) { return h.logout(); }));
    server.setHandler(Route::apiCertificates,
        over(api, [](APIHandlers& h, HTTPRequest, RequestContext) { return h.certificates(); }));
    server.setHandler(Route::apiSign, over(api, [](APIHandlers& h, HTTPRequest r, RequestContext c) {
        return h.sign(std::move(r.body), std::move(c.requester));
    }));
    server.setHandler(Route::apiVerify,
        over(api, [](APIHandlers& h, HTTPRequest r, RequestContext) { return h.verify(std::move(r.body)); }));
}

} // namespace orvo
