#include "server/http/BasicHandlers.h"

#include "core/Log.h"
#include "server/http/APIReplies.h"
#include "server/http/CryptoReplies.h"
#include "token/AuthenticationService.h"

namespace orvo
{

namespace
{

constexpr std::string_view serviceMissing = "Authentication service not available";

} // namespace

HTTPResponse versionResponse(std::string_view programVersion)
{
    WinHTTPResponse reply;
    reply.version = std::string(programVersion.empty() ? fallbackVersion : programVersion);
    return { 200, reply.toJSON() };
}

HTTPResponse authStatusResponse(const AuthenticationService* authService)
{
    AppLogger::shared().info("Processing /auth/status request");
    if (!authService)
        return { 200, AuthStatusResponse::make(false, std::string(serviceMissing)).toJSON() };
    const bool authenticated = authService->isAuthenticated();
    return { 200,
        AuthStatusResponse::make(authenticated, authenticated ? "Authenticated" : "Not authenticated").toJSON() };
}

QCoro::Task<HTTPResponse> authRequestResponse(QPointer<SigningPINPolicy> pinPolicy, SigningRequester requester)
{
    AppLogger::shared().info("Processing /auth/request request");
    if (!pinPolicy)
        co_return HTTPResponse { 200, AuthRequestResponse::make(false, std::string(serviceMissing)).toJSON() };
    auto request = pinPolicy->requestAndVerifyPINForSigning(std::move(requester), PINRequestContext::Purpose::login);
    const SigningPINResult result = co_await std::move(request);
    switch (result.kind) {
    case SigningPINResult::Kind::success:
        co_return HTTPResponse { 200, AuthRequestResponse::make(true, "Authenticated").toJSON() };
    case SigningPINResult::Kind::cancelled:
        co_return HTTPResponse { 200, AuthRequestResponse::make(false, "Authentication cancelled").toJSON() };
    case SigningPINResult::Kind::tokenError:
        co_return HTTPResponse { 200, AuthRequestResponse::make(false, result.message).toJSON() };
    case SigningPINResult::Kind::wrongPIN:
        break;
    }
    co_return HTTPResponse { 200, AuthRequestResponse::make(false, "Wrong PIN").toJSON() };
}

HTTPResponse apiStatusResponse(const AuthenticationService* authService)
{
    const bool authenticated = authService && authService->isAuthenticated();
    const bool tokenConnected = authService && authService->currentToken().has_value();
    return { 200, APIStatus::make(authenticated, tokenConnected, Clock::now()).toJSON() };
}

} // namespace orvo
