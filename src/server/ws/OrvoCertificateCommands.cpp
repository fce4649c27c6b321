#include "server/ws/OrvoCertificateCommands.h"

#include "core/Log.h"
#include "signing/CertificateImportService.h"
#include "signing/CertificateService.h"
#include "token/BackgroundCall.h"
#include "token/TokenDirectory.h"

#include <algorithm>

namespace orvo
{

namespace
{

const CertificateInfo* withSerial(const std::vector<CertificateInfo>& certificates, const std::string& serial)
{
    const auto found = std::find_if(certificates.begin(), certificates.end(),
        [&](const CertificateInfo& certificate) { return certificate.serialNumber == serial; });
    return found == certificates.end() ? nullptr : &*found;
}

void fillCertificate(OrvoResponse& response, const CertificateInfo& certificate)
{
    response.var1 = certificate.rawDataBase64;
    response.var2 = certificate.thumbprint;
}

void logMismatch(const std::string& requested, const std::optional<std::string>& current)
{
    AppLogger::shared().error(
        "Token serial number mismatch: requested " + requested + ", current " + current.value_or("nil"));
}

} // namespace

OrvoCertificateCommands::OrvoCertificateCommands(const ServerServices& services)
    : services_(services)
{
}

QCoro::Task<OrvoResponse> OrvoCertificateCommands::getCertificate(OrvoRequest request)
{
    OrvoResponse response = OrvoResponse::success();
    if (!isGiven(request.certSN)) {
        response.fail(OrvoErrorCode::invalidRequest, "Certificate serial number required");
        co_return response;
    }
    const std::string serial = *request.certSN;
    CertificateService* service = services_.certificates;
    if (!service) {
        response.fail(OrvoErrorCode::certificateNotFound, "Certificate not found");
        co_return response;
    }
    // Serial numbers are compared exactly as the records write them.
    auto kept = backgroundCall([service] { return service->getCertificatesFromLocalPFXStorage("local"); });
    const std::vector<CertificateInfo> stored = co_await std::move(kept);
    if (const CertificateInfo* found = withSerial(stored, serial)) {
        fillCertificate(response, *found);
        co_return response;
    }

    QPointer<AuthenticationService> auth = services_.auth;
    if (!auth || !auth->isAuthenticated() || !auth->currentSessionID()) {
        response.fail(OrvoErrorCode::certificateNotFound, "Certificate not found");
        co_return response;
    }
    const std::string tokenID = auth->currentToken() ? auth->currentToken()->id : std::string("token");
    std::vector<CertificateInfo> onToken;
    const auto busy = services_.busy(*auth->currentSessionID());
    try {
        auto listing = service->getCertificates(*auth->currentSessionID(), tokenID);
        onToken = co_await std::move(listing);
    } catch (const std::exception& error) {
        response.fail(OrvoErrorCode::certificateNotFound, error.what());
        co_return response;
    }
    if (const CertificateInfo* found = withSerial(onToken, serial)) {
        fillCertificate(response, *found);
        co_return response;
    }
    response.fail(OrvoErrorCode::certificateNotFound, "Certificate not found");
    co_return response;
}

QCoro::Task<OrvoResponse> OrvoCertificateCommands::importCert(OrvoRequest request, SigningRequester requester)
{
    OrvoResponse response = OrvoResponse::success();
    QPointer<AuthenticationService> auth = services_.auth;
    if (!auth) {
        response.fail(OrvoErrorCode::notLoggedIn, "Authentication service not available");
        co_return response;
    }
    if (!isGiven(request.obj)) {
        response.fail(OrvoErrorCode::invalidRequest, "No PFX data provided (obj field required)");
        co_return response;
    }
    const std::string password = request.password.value_or(std::string {});
    AppLogger::shared().info(std::string("Processing certificate import request (password provided: ")
        + (request.password ? "1" : "0") + ")");
    CertificateImportService* importer = services_.importer;
    TokenDirectory* directory = services_.tokens;
    if (!importer || !directory) {
        response.fail(OrvoErrorCode::unknownError, "Certificate import not available");
        co_return response;
    }

    // The token the file goes to, named before anything is asked of the user.
    std::string serial;
    const bool loggedIn = auth->isAuthenticated() && auth->currentSessionID();
    if (loggedIn) {
        const std::optional<TokenInfo> current = auth->currentToken();
        const std::optional<std::string> currentSerial = current ? std::optional(current->serialNumber) : std::nullopt;
        if (!current || (isGiven(request.tokenSN) && *request.tokenSN != current->serialNumber)) {
            logMismatch(request.tokenSN.value_or("nil"), currentSerial);
            response.fail(OrvoErrorCode::tokenNotFound, "Token not found");
            co_return response;
        }
        serial = current->serialNumber;
    } else {
        std::optional<TokenInfo> first;
        try {
            auto reading = directory->firstToken();
            first = co_await std::move(reading);
        } catch (const std::exception& error) {
            AppLogger::shared().error(std::string("Certificate import error: ") + error.what());
            response.fail(OrvoErrorCode::unknownError, error.what());
            co_return response;
        }
        if (!first) {
            response.fail(OrvoErrorCode::tokenNotFound, "Token not found");
            co_return response;
        }
        if (isGiven(request.tokenSN) && *request.tokenSN != first->serialNumber) {
            logMismatch(*request.tokenSN, first->serialNumber);
            response.fail(OrvoErrorCode::tokenNotFound, "Token not found");
            co_return response;
        }
        serial = first->serialNumber;
    }

    // Nobody logged in, or a page the user has not trusted: the user confirms with the PIN, in a
    // dialog that says a certificate is being written.
    if (!loggedIn || !requester.trusted) {
        auto asking = auth->requestAndVerifyPINForSigning(requester, PINRequestContext::Purpose::certificateImport);
        const SigningPINResult answer = co_await std::move(asking);
        switch (answer.kind) {
        case SigningPINResult::Kind::cancelled:
            response.fail(OrvoErrorCode::authenticationCancelled, "Authentication cancelled");
            co_return response;
        case SigningPINResult::Kind::wrongPIN:
            response.fail(OrvoErrorCode::wrongPIN, "Wrong PIN");
            co_return response;
        case SigningPINResult::Kind::tokenError:
            response.fail(OrvoErrorCode::tokenConnectionError, answer.message);
            co_return response;
        case SigningPINResult::Kind::success:
            break;
        }
    }
    if (!auth || !auth->currentSessionID()) {
        response.fail(OrvoErrorCode::authenticationFailed, "No active session available");
        co_return response;
    }
    // The login the dialog made may be on another token than the one named.
    if (!auth->currentToken() || auth->currentToken()->serialNumber != serial) {
        logMismatch(serial, auth->currentToken() ? std::optional(auth->currentToken()->serialNumber) : std::nullopt);
        response.fail(OrvoErrorCode::tokenNotFound, "Token not found");
        co_return response;
    }
    const std::uint64_t session = *auth->currentSessionID();
    const auto busy = services_.busy(session);

    try {
        auto importing = backgroundCall([importer, pfx = *request.obj, session, password] {
            // Objects are added (same class and CKA_ID replaced); the token is never cleared.
            return importer->importPfxToToken(pfx, session, password, false);
        });
        const CK_OBJECT_HANDLE handle = co_await std::move(importing);
        AppLogger::shared().info("Certificate import successful, object handle: " + std::to_string(handle));
        response.comments = "Certificate imported successfully";
        response.var1 = serial;
    } catch (const CertificateImportError& error) {
        AppLogger::shared().error(std::string("Certificate import error: ") + error.what());
        switch (error.kind()) {
        case CertificateImportError::Kind::invalidFormat:
            response.fail(OrvoErrorCode::invalidRequest, error.what());
            break;
        case CertificateImportError::Kind::decryptionFailed:
            response.fail(OrvoErrorCode::authenticationFailed, "Failed to decrypt PFX: wrong password");
            break;
        default:
            response.fail(OrvoErrorCode::unknownError, error.what());
            break;
        }
    } catch (const std::exception& error) {
        AppLogger::shared().error(std::string("Certificate import error: ") + error.what());
        response.fail(OrvoErrorCode::unknownError, error.what());
    }
    co_return response;
}

} // namespace orvo
