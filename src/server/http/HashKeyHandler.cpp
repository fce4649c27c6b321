#include "server/http/HashKeyHandler.h"

#include "core/Conversions.h"
#include "core/Log.h"
#include "server/http/CryptoReplies.h"
#include "server/http/RequestContent.h"
#include "signing/CertificateService.h"
#include "signing/TokenSigner.h"
#include "token/BackgroundCall.h"

namespace orvo
{

namespace
{

constexpr std::string_view signingMechanism = "SHA256withRSA";

void logInfo(const std::string& text)
{
    AppLogger::shared().info(text);
}

void logError(const std::string& text)
{
    AppLogger::shared().error(text);
}

std::string orEmpty(const std::string& text)
{
    return text.empty() ? "empty" : text;
}

} // namespace

HTTPResponse HashKeyOutcome::toResponse(bool formatted) const
{
    if (!formatted) {
        return { 200,
            CryptoHashKeyResponse::make(
                code, message, signedData, signedDataArray ? std::optional<StringList>(*signedDataArray) : std::nullopt)
                .toJSON() };
    }
    if (code != 0)
        return { 200, CryptoSignResponse::error(message, code).toJSON() };
    if (signedDataArray)
        return { 200, CryptoSignResponse::withSignedMsgArray(*signedDataArray).toJSON() };
    return { 200, CryptoSignResponse::withSignedMsg(signedData.value_or(std::string {})).toJSON() };
}

Bytes hashKeyData(const std::string& text, std::optional<std::int64_t> codepage)
{
    if (auto decoded = strictBase64Data(text))
        return std::move(*decoded);
    return contentData(text, codepage);
}

std::optional<HashKeyOutcome> identityMismatch(const CertificateInfo& certificate, const CryptoHashKeyRequest& request)
{
    if (!request.pinfl.empty()) {
        if (!certificate.validateUzPINFL(request.pinfl)) {
            logError("PINFL validation failed: request=" + request.pinfl
                + ", certificate=" + certificate.extractUzPINFL().value_or("not found"));
            return HashKeyOutcome::failure(102, "PINFL does not match to selected certificate");
        }
        logInfo("PINFL validation successful: " + request.pinfl);
    }
    if (!request.inn.empty()) {
        if (!certificate.validateUzINN(request.inn)) {
            logError("INN validation failed: request=" + request.inn
                + ", certificate=" + certificate.extractUzINN().value_or("not found"));
            return HashKeyOutcome::failure(102, "INN does not match to selected certificate");
        }
        logInfo("INN validation successful: " + request.inn);
    }
    return std::nullopt;
}

HashKeyHandler::HashKeyHandler(HandlerServices services)
    : services_(std::move(services))
{
}

QCoro::Task<HTTPResponse> HashKeyHandler::handle(
    std::optional<std::string> body, bool signLogin, SigningRequester requester)
{
    logInfo(std::string("Processing /crypto/") + (signLogin ? "HashKeySign" : "HashKey") + " request");
    if (!services_.isLoggedIn()) {
        logError("Not authenticated for HashKeySign");
        co_return HashKeyOutcome::failure(100, "not logged in").toResponse(false);
    }
    std::optional<CryptoHashKeyRequest> decoded;
    if (body) {
        try {
            decoded = CryptoHashKeyRequest::decode(*body);
        } catch (const RequestDecodeError&) {
        }
    }
    if (!decoded) {
        logError("Failed to parse HashKey request: Invalid JSON");
        co_return HashKeyOutcome::failure(100, "Wrong JSON").toResponse(false);
    }
    CryptoHashKeyRequest request = std::move(*decoded);
    const bool formatted = request.onlyFormattedResponse;
    logInfo("HashKey request: inn=" + orEmpty(request.inn) + ", pinfl=" + orEmpty(request.pinfl)
        + (request.objArray.empty() ? ", obj length=" + std::to_string(request.obj.size())
                                    : ", objArray count=" + std::to_string(request.objArray.size())));

    QPointer<AuthenticationService> auth = services_.auth;
    if (signLogin) {
        if (!services_.pkcs11) {
            logError("PKCS#11 manager not available");
            co_return HashKeyOutcome::failure(500, "Service unavailable").toResponse(formatted);
        }
        logInfo("Using existing authenticated session for HashKeySign");
        auto holding = auth->holdLogin();
        const SigningGrant grant = co_await std::move(holding);
        if (grant.outcome != SigningPINOutcome::proceed)
            co_return HashKeyOutcome::failure(100, "not logged in").toResponse(false);
        const auto busy = services_.busy(grant.session);
        auto signing = signInSession(grant.session, grant.token.slotID, std::move(request));
        const HashKeyOutcome outcome = co_await std::move(signing);
        co_return outcome.toResponse(formatted);
    }

    logInfo("HashKey endpoint requires PIN authentication");
    if (!services_.pkcs11) {
        logError("PKCS#11 manager not available");
        co_return HashKeyOutcome::failure(500, "Service unavailable").toResponse(formatted);
    }
    // The PIN is checked on the logged-in token and the signature made in its session, which the
    // grant keeps as it is until then.
    auto asking = auth->authorizeSigning(false, std::nullopt, requester);
    const SigningGrant grant = co_await std::move(asking);
    switch (grant.outcome) {
    case SigningPINOutcome::cancelled:
        co_return HashKeyOutcome::failure(111, "Authentication cancelled or failed").toResponse(formatted);
    case SigningPINOutcome::wrongPIN:
        co_return HashKeyOutcome::failure(110, "Wrong PIN").toResponse(formatted);
    case SigningPINOutcome::notLoggedIn:
    case SigningPINOutcome::noToken:
        logError("No token present");
        co_return HashKeyOutcome::failure(100, "not logged in").toResponse(formatted);
    case SigningPINOutcome::tokenError:
        logError("HashKey signing failed: " + grant.message);
        co_return HashKeyOutcome::failure(500, grant.message).toResponse(formatted);
    case SigningPINOutcome::proceed:
        break;
    }
    logInfo("Successfully authenticated for HashKey");
    const auto busy = services_.busy(grant.session);
    auto signing = signInSession(grant.session, grant.token.slotID, std::move(request));
    const HashKeyOutcome outcome = co_await std::move(signing);
    co_return outcome.toResponse(formatted);
}

QCoro::Task<HashKeyOutcome> HashKeyHandler::signInSession(
    std::uint64_t session, std::uint64_t slotID, CryptoHashKeyRequest request)
{
    if (request.inn.empty() && request.pinfl.empty()) {
        logError("Both INN and PINFL are empty");
        co_return HashKeyOutcome::failure(105, "INN and PINFL is null");
    }
    if (!services_.certificates || !services_.tokenSigner) {
        logError("Certificate service not available");
        co_return HashKeyOutcome::failure(500, "Service unavailable");
    }
    std::vector<CertificateInfo> certificates;
    try {
        auto listing = services_.certificates->getCertificates(session, "token_" + std::to_string(slotID));
        certificates = co_await std::move(listing);
    } catch (const std::exception& error) {
        logError(std::string("HashKey signing failed: ") + error.what());
        co_return HashKeyOutcome::failure(500, error.what());
    }
    if (certificates.empty()) {
        logError("No certificate found on token");
        co_return HashKeyOutcome::failure(101, "Selected certificate not found");
    }
    const CertificateInfo certificate = certificates.front();
    logInfo("Found certificate: subject=" + certificate.subject);
    if (auto mismatch = identityMismatch(certificate, request))
        co_return std::move(*mismatch);

    const bool several = !request.objArray.empty();
    if (!several && request.obj.empty()) {
        logError("Data to sign is empty");
        co_return HashKeyOutcome::failure(100, "Data to sign is empty");
    }
    std::vector<std::string> texts = several ? request.objArray : std::vector { request.obj };
    TokenSigner* signer = services_.tokenSigner;
    const std::string thumbprint = certificate.thumbprint;
    const auto codepage = request.codepage;
    std::vector<std::string> signatures;
    try {
        auto signing = backgroundCall([signer, session, texts, thumbprint, codepage] {
            std::vector<std::string> out;
            for (const auto& text : texts)
                out.push_back(base64String(
                    signer->signWithCMS(session, hashKeyData(text, codepage), signingMechanism, thumbprint, false)));
            return out;
        });
        signatures = co_await std::move(signing);
    } catch (const std::exception& error) {
        logError(std::string("HashKey signing failed: ") + error.what());
        co_return HashKeyOutcome::failure(500, error.what());
    }
    if (several) {
        logInfo("All " + std::to_string(signatures.size()) + " signatures created successfully");
        co_return HashKeyOutcome { 0, "success", std::nullopt, std::move(signatures) };
    }
    logInfo("Signature created successfully, length: " + std::to_string(signatures.front().size()) + " bytes");
    co_return HashKeyOutcome { 0, "success", std::move(signatures.front()), std::nullopt };
}

} // namespace orvo
