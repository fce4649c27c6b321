/*
 * Answers the token-query routes of the loopback API: listing the logged-in token's certificates,
 * importing a PFX onto a token, reporting whether a certificate or token is present, describing
 * the active certificate and checking a signature. Each handler is a coroutine that first checks
 * its decoded request and the login state kept in the shared services. It then awaits a
 * certificate listing or a use case, and maps the outcome onto a success or a failure code. Every
 * reply goes out through answer as HTTP 200, so callers read the outcome only from the JSON body.
 */
#include "server/http/TokenQueryHandlers.h"

#include "core/Log.h"
#include "platform/BackgroundCall.h"
#include "server/http/ActiveCertificate.h"
#include "server/http/CryptoRequests.h"
#include "server/http/HTTPErrors.h"
#include "server/http/RequestContent.h"
#include "signing/CertificateImportService.h"
#include "signing/CertificateService.h"
#include "token/PKCS11Error.h"

namespace orvo
{

namespace
{

// The status text when no logged-in token or certificate service is at hand, or when the named
// certificate is not listed; it is the counterpart of tokenPresent.
constexpr std::string_view tokenNotPresent = "token not present";

// Every reply of this file goes out through here: HTTP 200 whatever the outcome, with the success
// or failure code only in the JSON body.
HTTPResponse answer(const auto& reply)
{
    return { 200, reply.toJSON() };
}

} // namespace

// Turns a failed import into its failure reply, always carrying the token serial the result names,
// so the page learns which token was tried.
CryptoPfxToTokenResponse pfxImportFailure(const CertificateImportResult& result)
{
    const std::string& serial = result.tokenSerial;
    // An import error decides the code by its kind: a wrong password has no detail, an unreadable
    // file gives the error's message, and any other kind gives what(). Only without an import
    // error does the result's own message become the detail.
    if (const auto& importError = result.importError) {
        switch (importError->kind()) {
        case CertificateImportError::Kind::decryptionFailed:
            return cryptoFailure<CryptoPfxToTokenResponse>(HTTPFailure::cryptoPFXWrongPassword, {}, serial);
        case CertificateImportError::Kind::invalidFormat:
            return cryptoFailure<CryptoPfxToTokenResponse>(
                HTTPFailure::cryptoPFXUnreadable, { importError->message() }, serial);
        default:
            return cryptoFailure<CryptoPfxToTokenResponse>(
                HTTPFailure::cryptoPFXNotStored, { importError->what() }, serial);
        }
    }
    return cryptoFailure<CryptoPfxToTokenResponse>(HTTPFailure::cryptoPFXImportFailed, { result.message }, serial);
}

TokenQueryHandlers::TokenQueryHandlers(ServerServices services)
    : services_(std::move(services))
{
}

QCoro::Task<HTTPResponse> TokenQueryHandlers::certificates()
{
    // Held as a QPointer so that a destroyed service reads as null. Because the login check comes
    // first, a missing service and a logged-out one both answer not authenticated.
    QPointer<AuthenticationService> auth = services_.auth;
    if (!auth || !auth->isAuthenticated())
        co_return answer(cryptoFailure<CryptoCertificateListResponse>(HTTPFailure::cryptoNotAuthenticated));
    // Logged in but with no session, token or certificate service is reported as a service
    // failure, not a login one.
    if (!auth->currentSessionID() || !auth->currentToken() || !services_.certificates)
        co_return answer(cryptoFailure<CryptoCertificateListResponse>(HTTPFailure::cryptoServiceUnavailable));
    // The guard returned by busy lives until the coroutine returns, so it spans the awaited
    // listing.
    const auto busy = services_.busy(*auth->currentSessionID());
    try {
        auto listing = services_.certificates->getCertificates(*auth->currentSessionID(), auth->currentToken()->id);
        const std::vector<CertificateInfo> list = co_await std::move(listing);
        std::vector<QuillfernCertInfo> records;
        for (const auto& certificate : list)
            records.push_back(QuillfernCertInfo::from(certificate));
        co_return answer(CryptoCertificateListResponse::success(std::move(records)));
    } catch (const std::exception& error) {
        co_return answer(cryptoFailure<CryptoCertificateListResponse>(
            HTTPFailure::cryptoListingFailed, { tokenFailureText(error) }));
    }
}

QCoro::Task<HTTPResponse> TokenQueryHandlers::pfxToToken(std::optional<CryptoPfxToTokenRequest> request)
{
    AppLogger::shared().info("Processing /crypto/pfxToToken request");
    if (!services_.auth || !services_.auth->isAuthenticated())
        co_return answer(cryptoFailure<CryptoPfxToTokenResponse>(HTTPFailure::cryptoNotLoggedInForImport));
    if (!request)
        co_return answer(cryptoFailure<CryptoPfxToTokenResponse>(HTTPFailure::cryptoSignInvalidBody));

    // The import is confirmed by login; the check the use case runs is set just below.
    CertificateImportRequest importing { request->obj, request->password, request->tokenSN, {},
        ImportConfirmation::login, {} };
    CertificateImportService* importer = services_.importer;
    // The use case runs this with its session. A nonzero status asks that the token hold no
    // certificates yet, and that refusal comes before the token type is looked at. A listing that
    // throws is logged and counts as an empty token, so the import goes on.
    importing.check = [importer, status = request->status, tokenType = request->tokenType](
                          std::uint64_t session) -> std::optional<ImportRefusal> {
        if (status != 0) {
            std::vector<std::string> existing;
            try {
                existing = importer->getExistingCertificateSerials(session);
            } catch (const std::exception& error) {
                AppLogger::shared().error(std::string("Failed to check existing certificates: ") + error.what());
            }
            if (!existing.empty())
                return ImportRefusal { "check cert", std::move(existing) };
        }
        // The type must match one of these strings exactly; for example "Hard" is refused, with
        // the given type in the message.
        static const std::vector<std::string> tokenTypes = { "token", "hard", "Tarvik/Norvik" };
        if (std::find(tokenTypes.begin(), tokenTypes.end(), tokenType) == tokenTypes.end())
            return ImportRefusal { "Unsupported token type: " + tokenType, {} };
        return std::nullopt;
    };
    CertificateImportUseCase useCase(services_.imports());
    auto running = useCase.run(std::move(importing));
    CertificateImportResult result = co_await std::move(running);
    using Kind = CertificateImportResult::Kind;
    switch (result.kind) {
    case Kind::imported:
        AppLogger::shared().info("PFX successfully imported to token");
        co_return answer(
            CryptoPfxToTokenResponse::make(true, "Сертификат успешно импортирован в токен.", result.tokenSerial));
    case Kind::wrongToken:
        co_return answer(
            cryptoFailure<CryptoPfxToTokenResponse>(HTTPFailure::cryptoWrongToken, {}, result.tokenSerial));
    case Kind::refused: {
        // The serials are sent only when there are some; an empty list leaves the field unset.
        std::optional<StringList> existing;
        if (!result.refusal->existingSerials.empty())
            existing = std::move(result.refusal->existingSerials);
        co_return answer(cryptoFailure<CryptoPfxToTokenResponse>(
            HTTPFailure::cryptoImportRefused, { result.message }, result.tokenSerial, std::move(existing)));
    }
    case Kind::failed:
        co_return answer(pfxImportFailure(result));
    // Any other outcome kind is reported as the service being unavailable.
    default:
        co_return answer(cryptoFailure<CryptoPfxToTokenResponse>(HTTPFailure::cryptoServiceUnavailable));
    }
}

QCoro::Task<HTTPResponse> TokenQueryHandlers::tokenStatus(std::optional<CryptoTokenStatusRequest> request)
{
    AppLogger::shared().info("Processing /crypto/getTokenStatus request");
    if (!request)
        co_return answer(cryptoFailure<CryptoTokenStatusResponse>(HTTPFailure::cryptoInvalidBody));
    QPointer<AuthenticationService> auth = services_.auth;
    // Logged out or without a certificate service is not an error here: the answer is a success
    // saying the token is not present.
    if (!services_.isLoggedIn() || !services_.certificates)
        co_return answer(CryptoTokenStatusResponse::success(std::string(tokenNotPresent)));
    std::vector<CertificateInfo> list;
    const auto busy = services_.busy(*auth->currentSessionID());
    try {
        auto listing = services_.certificates->getCertificates(*auth->currentSessionID(), auth->currentToken()->id);
        list = co_await std::move(listing);
    } catch (const std::exception& error) {
        AppLogger::shared().error(std::string("Failed to get token status: ") + error.what());
        co_return answer(cryptoFailure<CryptoTokenStatusResponse>(
            HTTPFailure::cryptoStatusListingFailed, { tokenFailureText(error) }));
    }
    // The certificate counts as present when a listed serial equals certSN exactly; an empty
    // listing reads as not present.
    const bool present = std::any_of(
        list.begin(), list.end(), [&](const CertificateInfo& c) { return c.serialNumber == request->certSN; });
    co_return answer(CryptoTokenStatusResponse::success(std::string(present ? tokenPresent : tokenNotPresent)));
}

QCoro::Task<HTTPResponse> TokenQueryHandlers::tokenSerialNumber(std::optional<CryptoGetTokenSNRequest> request)
{
    AppLogger::shared().info("Processing /crypto/getTokenSN request");
    if (!request)
        co_return answer(cryptoFailure<CryptoGetTokenSNResponse>(HTTPFailure::cryptoInvalidBody));
    QPointer<AuthenticationService> auth = services_.auth;
    if (!services_.isLoggedIn())
        co_return answer(cryptoFailure<CryptoGetTokenSNResponse>(HTTPFailure::cryptoNotAuthenticated));
    // The session and token are copied before any await, so the later steps read these copies
    // rather than the service again.
    const std::uint64_t session = *auth->currentSessionID();
    const TokenInfo token = *auth->currentToken();
    // Built up front because several paths end in it: status 0 or no certificate service, an empty
    // token, and a listing that throws.
    const auto success = CryptoGetTokenSNResponse::success(token.serialNumber, "1", services_.macAddressList());
    if (request->status == 0 || !services_.certificates)
        co_return answer(success);
    const auto busy = services_.busy(session);
    try {
        auto listing = services_.certificates->getCertificates(session, token.id);
        const std::vector<CertificateInfo> list = co_await std::move(listing);
        // With a nonzero status, a token that already holds certificates is refused, and their
        // serials are listed in the failure.
        if (list.empty())
            co_return answer(success);
        StringList serials;
        for (const auto& certificate : list)
            serials.push_back(certificate.serialNumber);
        co_return answer(
            cryptoFailure<CryptoGetTokenSNResponse>(HTTPFailure::cryptoCertificatesPresent, {}, std::move(serials)));
    } catch (const std::exception& error) {
        // A failed check is only logged, and the serial is still answered as a success.
        AppLogger::shared().error(std::string("Failed to check existing certificates: ") + error.what());
    }
    co_return answer(success);
}

QCoro::Task<HTTPResponse> TokenQueryHandlers::certificateInfo(bool includeTokenSN)
{
    AppLogger::shared().info(
        std::string("Processing /crypto/getCertInfo request (includeTokenSN: ") + (includeTokenSN ? "1" : "0") + ")");
    if (!services_.certificates)
        co_return answer(cryptoFailure<CryptoGetCertInfoResponse>(HTTPFailure::cryptoCertInfoUnavailable));
    // With includeTokenSN the record leaves out the subject and the raw data; without it both are
    // filled in.
    const auto record = [includeTokenSN](const std::string& tokenSN, const CertificateInfo& c) {
        return CryptoCertInfo::make(tokenSN, c.issuer, c.validTo, c.validFrom, c.serialNumber, c.thumbprint,
            includeTokenSN ? std::nullopt : std::optional(c.subject), includeTokenSN ? std::nullopt : c.rawDataBase64);
    };
    std::vector<std::pair<CryptoCertInfo, CertificateInfo>> records;
    QPointer<AuthenticationService> auth = services_.auth;
    // When logged out, the token is skipped and only the virtual token's certificates are
    // considered.
    if (services_.isLoggedIn()) {
        const std::string tokenSN = auth->currentToken()->serialNumber;
        const auto busy = services_.busy(*auth->currentSessionID());
        try {
            auto listing = services_.certificates->getCertificates(*auth->currentSessionID(), auth->currentToken()->id);
            const std::vector<CertificateInfo> list = co_await std::move(listing);
            for (const auto& certificate : list)
                records.emplace_back(record(tokenSN, certificate), certificate);
        } catch (const std::exception& error) {
            AppLogger::shared().error(std::string("Failed to get certificate info: ") + error.what());
            co_return answer(cryptoFailure<CryptoGetCertInfoResponse>(
                HTTPFailure::cryptoCertInfoListingFailed, { tokenFailureText(error) }));
        }
    }
    // Virtual token certificates are added after the token's own, with "Virtual" as their token
    // serial. So when both hold an active certificate, the token's certificate is the one
    // answered.
    for (const auto& certificate : virtualTokenCertificates(services_))
        records.emplace_back(record("Virtual", certificate), certificate);
    const ActiveCertificateTest isActive = activeCertificateTest(services_);
    // An empty set and a missing active test end in the same failure as finding no active
    // certificate.
    if (records.empty() || !isActive)
        co_return answer(cryptoFailure<CryptoGetCertInfoResponse>(HTTPFailure::cryptoNoActiveCertificate));
    // Only the first active record is answered, as a list of one.
    for (const auto& [info, certificate] : records) {
        if (isActive(certificate))
            co_return answer(
                CryptoGetCertInfoResponse::success({ info }, std::string(tokenPresent), services_.macAddressList()));
    }
    co_return answer(cryptoFailure<CryptoGetCertInfoResponse>(HTTPFailure::cryptoNoActiveCertificate));
}

QCoro::Task<HTTPResponse> TokenQueryHandlers::verify(std::optional<CryptoVerifyRequest> request)
{
    if (!request)
        co_return answer(cryptoFailure<CryptoVerifyResponse>(HTTPFailure::cryptoSignInvalidBody));
    QPointer<AuthenticationService> auth = services_.auth;
    if (!services_.tokenSigner || !auth || !auth->currentSessionID())
        co_return answer(cryptoFailure<CryptoVerifyResponse>(HTTPFailure::cryptoServiceUnavailable));
    const auto& data = request->objBytes;
    const auto& signature = request->signatureBytes;
    // The data and signature arrive as optional bytes; if either is absent the answer is the
    // not-Base64 failure.
    if (!data || !signature)
        co_return answer(cryptoFailure<CryptoVerifyResponse>(HTTPFailure::cryptoNotBase64));
    // The key of the certificate the page names, else of the active one, chosen as a signature
    // would choose it.
    VerificationRequest checking { *data, *signature, std::string(defaultSignatureMechanism),
        CertificateReference { request->certThumb, {}, {} } };
    SigningUseCase useCase(services_.signing());
    auto running = useCase.verify(std::move(checking));
    const VerificationResult result = co_await std::move(running);
    // A checked result answers success even when the signature does not hold; valid carries that
    // verdict.
    if (result.kind == VerificationResult::Kind::checked)
        co_return answer(CryptoVerifyResponse::success(result.valid));
    // Unavailable and logged out both read as the service being unavailable. Any other kind is a
    // verification failure carrying the use case's message.
    if (result.kind == VerificationResult::Kind::unavailable || result.kind == VerificationResult::Kind::notLoggedIn)
        co_return answer(cryptoFailure<CryptoVerifyResponse>(HTTPFailure::cryptoServiceUnavailable));
    co_return answer(cryptoFailure<CryptoVerifyResponse>(HTTPFailure::cryptoVerificationFailed, { result.message }));
}

} // namespace orvo
