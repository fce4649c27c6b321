#include "server/http/APIHandlers.h"

#include "core/Conversions.h"
#include "server/http/APIReplies.h"
#include "server/http/ActiveCertificate.h"
#include "server/http/RequestContent.h"
#include "signing/CertificateService.h"
#include "signing/TokenSigner.h"
#include "token/BackgroundCall.h"
#include "token/PINPrompt.h"
#include "token/TokenDirectory.h"

namespace orvo
{

namespace
{

constexpr std::string_view defaultMechanism = "SHA256withRSA";

HTTPResponse ok(OrderedJSON body)
{
    return { 200, std::move(body) };
}

} // namespace

HTTPResponse apiError(int statusCode, std::string_view code, std::string message)
{
    return { statusCode, APIError { std::string(code), std::move(message) }.toJSON() };
}

APIHandlers::APIHandlers(ServerServices services)
    : services_(std::move(services))
{
}

QCoro::Task<HTTPResponse> APIHandlers::tokenList()
{
    TokenDirectory* directory = services_.tokens;
    if (!directory)
        co_return apiError(500, "SERVICE_UNAVAILABLE", "PKCS#11 manager not available");
    try {
        auto reading = directory->listTokens();
        const std::vector<TokenInfo> present = co_await std::move(reading);
        std::vector<APITokenInfo> tokens;
        for (const TokenInfo& token : present)
            tokens.push_back(APITokenInfo::from(token));
        co_return ok(apiTokenList(tokens));
    } catch (const std::exception& error) {
        co_return apiError(500, "PKCS11_ERROR", error.what());
    }
}

HTTPResponse APIHandlers::currentToken() const
{
    if (!services_.auth || !services_.auth->currentToken())
        return apiError(404, "NOT_AUTHENTICATED", "No token currently authenticated");
    return ok(APITokenInfo::from(*services_.auth->currentToken()).toJSON());
}

QCoro::Task<HTTPResponse> APIHandlers::slotList()
{
    TokenDirectory* directory = services_.tokens;
    if (!directory)
        co_return apiError(500, "SERVICE_UNAVAILABLE", "PKCS#11 manager not available");
    try {
        auto reading = directory->listSlots();
        const std::vector<SlotData> slotList = co_await std::move(reading);
        std::vector<APISlotInfo> list;
        for (const SlotData& slot : slotList)
            list.push_back(APISlotInfo::from(slot));
        co_return ok(apiSlotList(list));
    } catch (const std::exception& error) {
        co_return apiError(500, "PKCS11_ERROR", error.what());
    }
}

QCoro::Task<HTTPResponse> APIHandlers::login(std::optional<std::string> body, SigningRequester requester)
{
    const auto request = decodeBody<APIRequestError>(body, LoginRequest::decode);
    if (!request)
        co_return apiError(400, "INVALID_REQUEST", "Invalid login request body");
    QPointer<AuthenticationService> auth = services_.auth;
    if (!auth)
        co_return apiError(500, "SERVICE_UNAVAILABLE", "Authentication service not available");
    if (requester.trusted) {
        auto logging = auth->authenticateWithRequestPIN(request->slotID, request->pin);
        const bool attempted = co_await std::move(logging);
        // Refused request PINs are answered as a wrong PIN, whatever login is open.
        if (!attempted)
            co_return apiError(401, "AUTH_FAILED", AuthenticationError::invalidPIN().errorDescription());
    } else {
        // A page the user has not trusted gets no login from a PIN it carries.
        if (!services_.prompt)
            co_return apiError(401, "AUTH_FAILED", "Authentication failed");
        auto asking = services_.prompt->requestPIN(PINRequestContext::of(requester));
        const PINInputResult typed = co_await std::move(asking);
        if (typed.kind != PINInputResult::Kind::success)
            co_return apiError(401, "AUTH_FAILED", "Authentication cancelled");
        if (!auth)
            co_return apiError(500, "SERVICE_UNAVAILABLE", "Authentication service not available");
        auto logging = auth->authenticate(request->slotID, typed.pin);
        co_await std::move(logging);
    }
    if (!auth)
        co_return apiError(500, "SERVICE_UNAVAILABLE", "Authentication service not available");
    if (auth->isAuthenticated() && auth->currentToken())
        co_return ok(loginResponse(APITokenInfo::from(*auth->currentToken()), "Authentication successful"));
    const auto& error = auth->authenticationError();
    co_return apiError(401, "AUTH_FAILED", error ? error->errorDescription() : "Authentication failed");
}

QCoro::Task<HTTPResponse> APIHandlers::logout()
{
    QPointer<AuthenticationService> auth = services_.auth;
    if (!auth)
        co_return apiError(500, "SERVICE_UNAVAILABLE", "Authentication service not available");
    auto ending = auth->logout();
    co_await std::move(ending);
    co_return ok(logoutResponse());
}

QCoro::Task<HTTPResponse> APIHandlers::certificates()
{
    QPointer<AuthenticationService> auth = services_.auth;
    if (!auth || !auth->isAuthenticated())
        co_return apiError(401, "NOT_AUTHENTICATED", "Please authenticate first");
    if (!auth->currentSessionID() || !auth->currentToken() || !services_.certificates)
        co_return apiError(500, "SERVICE_UNAVAILABLE", "Certificate service not available");
    const auto busy = services_.busy(*auth->currentSessionID());
    try {
        const std::uint64_t session = *auth->currentSessionID();
        auto listing = services_.certificates->getCertificates(session, auth->currentToken()->id);
        const std::vector<CertificateInfo> list = co_await std::move(listing);
        // Which of them can sign: a key lookup per certificate, off the main thread.
        std::vector<char> keys(list.size(), 0);
        if (TokenSigner* signer = services_.tokenSigner) {
            auto looking = backgroundCall([signer, session, list] {
                std::vector<char> found;
                for (const auto& certificate : list) {
                    try {
                        found.push_back(signer->hasKeyFor(session, certificate.thumbprint) ? 1 : 0);
                    } catch (const std::exception&) {
                        found.push_back(0);
                    }
                }
                return found;
            });
            keys = co_await std::move(looking);
        }
        const ActiveCertificateTest active = activeCertificateTest(services_);
        std::vector<APICertificateInfo> records;
        const TimePoint now = Clock::now();
        for (std::size_t i = 0; i < list.size(); ++i) {
            APICertificateInfo record = APICertificateInfo::from(list[i], now);
            record.hasPrivateKey = services_.tokenSigner ? std::optional<bool>(keys[i] != 0) : std::nullopt;
            record.isActive = active && active(list[i]);
            records.push_back(std::move(record));
        }
        co_return ok(apiCertificateList(records));
    } catch (const std::exception& error) {
        co_return apiError(500, "CERT_ERROR", error.what());
    }
}

QCoro::Task<HTTPResponse> APIHandlers::sign(std::optional<std::string> body, SigningRequester requester)
{
    QPointer<AuthenticationService> auth = services_.auth;
    if (!auth)
        co_return apiError(401, "NOT_AUTHENTICATED", "Authentication service not available");
    const auto request = decodeBody<APIRequestError>(body, SignRequest::decode);
    if (!request)
        co_return apiError(400, "INVALID_REQUEST", "Invalid sign request body");
    auto asking = auth->requestAndVerifyPINForSigning(requester);
    const SigningPINResult pin = co_await std::move(asking);
    if (pin.kind == SigningPINResult::Kind::cancelled)
        co_return apiError(401, "AUTH_CANCELLED", "Authentication cancelled or failed");
    if (pin.kind == SigningPINResult::Kind::wrongPIN)
        co_return apiError(401, "WRONG_PIN", "Wrong PIN");
    if (pin.kind == SigningPINResult::Kind::tokenError)
        co_return apiError(500, "SIGN_ERROR", pin.message);
    if (!services_.tokenSigner || !auth || !auth->currentSessionID())
        co_return apiError(500, "SERVICE_UNAVAILABLE", "Signing service not available");
    const auto data = strictBase64Data(request->data);
    if (!data)
        co_return apiError(400, "INVALID_DATA", "Data must be base64 encoded");
    const std::string mechanism = request->mechanism.value_or(std::string(defaultMechanism));
    TokenSigner* signer = services_.tokenSigner;
    const std::uint64_t session = *auth->currentSessionID();
    const auto busy = services_.busy(session);
    try {
        auto choosing = defaultThumbprint(session, true);
        const std::optional<std::string> thumbprint = co_await std::move(choosing);
        auto signing = backgroundCall([signer, session, data = *data, mechanism, thumbprint] {
            return thumbprint ? signer->sign(session, data, mechanism, *thumbprint)
                              : signer->sign(session, data, mechanism);
        });
        const Bytes signature = co_await std::move(signing);
        co_return ok(signResponse(base64String(signature), mechanism));
    } catch (const std::exception& error) {
        co_return apiError(500, "SIGN_ERROR", error.what());
    }
}

QCoro::Task<HTTPResponse> APIHandlers::verify(std::optional<std::string> body)
{
    const auto request = decodeBody<APIRequestError>(body, VerifyRequest::decode);
    if (!request)
        co_return apiError(400, "INVALID_REQUEST", "Invalid verify request body");
    QPointer<AuthenticationService> auth = services_.auth;
    if (!services_.tokenSigner || !auth || !auth->currentSessionID())
        co_return apiError(500, "SERVICE_UNAVAILABLE", "Verification service not available");
    const auto data = strictBase64Data(request->data);
    const auto signature = strictBase64Data(request->signature);
    if (!data || !signature)
        co_return apiError(400, "INVALID_DATA", "Data and signature must be base64 encoded");
    const std::string mechanism = request->mechanism.value_or(std::string(defaultMechanism));
    TokenSigner* signer = services_.tokenSigner;
    const std::uint64_t session = *auth->currentSessionID();
    const auto busy = services_.busy(session);
    try {
        // The key of the certificate a signature would be made with, not whichever public key
        // the token happens to list first.
        auto choosing = defaultThumbprint(session, false);
        const std::optional<std::string> thumbprint = co_await std::move(choosing);
        auto checking = backgroundCall([signer, session, data = *data, signature = *signature, mechanism, thumbprint] {
            return signer->verify(session, data, signature, mechanism, thumbprint);
        });
        const bool valid = co_await std::move(checking);
        co_return ok(verifyResponse(valid));
    } catch (const std::exception& error) {
        co_return apiError(500, "VERIFY_ERROR", error.what());
    }
}

QCoro::Task<std::optional<std::string>> APIHandlers::defaultThumbprint(std::uint64_t session, bool forSigning)
{
    if (const auto active = activeThumbprint(services_, forSigning))
        co_return active;
    QPointer<AuthenticationService> auth = services_.auth;
    if (!services_.certificates || !auth || !auth->currentToken())
        co_return std::nullopt;
    auto listing = services_.certificates->getCertificates(session, auth->currentToken()->id);
    const std::vector<CertificateInfo> list = co_await std::move(listing);
    if (list.empty())
        co_return std::nullopt;
    co_return list.front().thumbprint;
}

} // namespace orvo
