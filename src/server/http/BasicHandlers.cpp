/*
 * Builds the replies for the version query, the two status endpoints and the /auth/request PIN
 * check, each as a status code plus JSON body. The status handlers always answer 200, reporting
 * the login state as false when there is no authentication service or the requester is not
 * `shown`. Only authRequestResponse suspends: it awaits the PIN policy's result and maps each
 * result kind either to success or to a failure whose status comes from httpError.
 */
#include "server/http/BasicHandlers.h"

#include "core/Log.h"
#include "server/http/APIReplies.h"
#include "server/http/CryptoReplies.h"
#include "server/http/HTTPErrors.h"
#include "token/AuthenticationService.h"

namespace orvo
{

namespace
{

// Each failure answers with the HTTP status httpError gives it and an AuthRequestResponse of false
// carrying the failure's text, into which any details are passed.
HTTPResponse authFailure(HTTPFailure failure, std::initializer_list<std::string_view> details = {})
{
    return { httpError(failure).status, AuthRequestResponse::make(false, httpErrorText(failure, details)).toJSON() };
}

} // namespace

HTTPResponse versionResponse(std::string_view programVersion)
{
    WinHTTPResponse reply;
    // An empty program version falls back to fallbackVersion, so the reply never carries an empty
    // version.
    reply.version = std::string(programVersion.empty() ? fallbackVersion : programVersion);
    return { 200, reply.toJSON() };
}

HTTPResponse authStatusResponse(const AuthenticationService* authService, bool shown)
{
    AppLogger::shared().info("Processing /auth/status request");
    if (!authService)
        return { 200, AuthStatusResponse::make(false, httpErrorText(HTTPFailure::authUnavailable)).toJSON() };
    // `shown` is tested first, so a requester that may not learn the login state never causes the
    // service to be asked.
    const bool authenticated = shown && authService->isAuthenticated();
    return { 200,
        AuthStatusResponse::make(authenticated, authenticated ? "Authenticated" : "Not authenticated").toJSON() };
}

QCoro::Task<HTTPResponse> authRequestResponse(QPointer<SigningPINPolicy> pinPolicy, SigningRequester requester)
{
    AppLogger::shared().info("Processing /auth/request request");
    // The policy is held as a QPointer; once that object is destroyed the request answers
    // authUnavailable instead of calling through null.
    if (!pinPolicy)
        co_return authFailure(HTTPFailure::authUnavailable);
    auto request = pinPolicy->requestAndVerifyPINForSigning(std::move(requester), PINRequestContext::Purpose::login);
    const SigningPINResult result = co_await std::move(request);
    switch (result.kind) {
    case SigningPINResult::Kind::success:
        co_return HTTPResponse { 200, AuthRequestResponse::make(true, "Authenticated").toJSON() };
    case SigningPINResult::Kind::cancelled:
        co_return authFailure(HTTPFailure::authCancelled);
    case SigningPINResult::Kind::tokenError:
        co_return authFailure(HTTPFailure::authTokenError, { result.message });
    case SigningPINResult::Kind::pinLocked:
        co_return authFailure(HTTPFailure::authPINLocked);
    case SigningPINResult::Kind::noToken:
        // noToken with a message is reported as an unreachable token and passes the message on;
        // without one it is reported as not found.
        if (!result.message.empty())
            co_return authFailure(HTTPFailure::authTokenUnreachable, { result.message });
        co_return authFailure(HTTPFailure::authTokenNotFound);
    // wrongPIN leaves the switch and reaches the final return, which also answers any result kind
    // not listed here.
    case SigningPINResult::Kind::wrongPIN:
        break;
    }
    co_return authFailure(HTTPFailure::authWrongPIN);
}

HTTPResponse apiStatusResponse(const AuthenticationService* authService, bool shown)
{
    // Both flags need `shown` and a service; with either missing the reply is still 200, with both
    // false.
    const bool authenticated = shown && authService && authService->isAuthenticated();
    const bool tokenConnected = shown && authService && authService->currentToken().has_value();
    return { 200, APIStatus::make(authenticated, tokenConnected, Clock::now()).toJSON() };
}

} // namespace orvo
