#include "server/ws/OrvoCertificateCommands.h"

#include "core/Log.h"
#include "signing/CertificateImportService.h"
#include "signing/CertificateService.h"
#include "token/BackgroundCall.h"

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
    if (!services_.auth) {
        response.fail(OrvoErrorCode::notLoggedIn, "Authentication service not available");
        co_return response;
    }
    if (!isGiven(request.obj)) {
        response.fail(OrvoErrorCode::invalidRequest, "No PFX data provided (obj field required)");
        co_return response;
    }
    AppLogger::shared().info(std::string("Processing certificate import request (password provided: ")
        + (request.password ? "1" : "0") + ")");
    if (!services_.importer || !services_.tokens) {
        response.fail(OrvoErrorCode::unknownError, "Certificate import not available");
        co_return response;
    }
    CertificateImportRequest importing { *request.obj, request.password.value_or(std::string {}),
        isGiven(request.tokenSN) ? *request.tokenSN : std::string {}, std::move(requester), ImportConfirmation::pin,
        {} };
    CertificateImportUseCase useCase(services_.imports());
    auto running = useCase.run(std::move(importing));
    const CertificateImportResult result = co_await std::move(running);
    using Kind = CertificateImportResult::Kind;
    switch (result.kind) {
    case Kind::imported:
        response.comments = "Certificate imported successfully";
        response.var1 = result.tokenSerial;
        break;
    case Kind::noToken:
    case Kind::wrongToken:
        response.fail(OrvoErrorCode::tokenNotFound, "Token not found");
        break;
    case Kind::cancelled:
        response.fail(OrvoErrorCode::authenticationCancelled, "Authentication cancelled");
        break;
    case Kind::wrongPIN:
        response.fail(OrvoErrorCode::wrongPIN, "Wrong PIN");
        break;
    case Kind::tokenError:
        response.fail(OrvoErrorCode::tokenConnectionError, result.message);
        break;
    case Kind::notLoggedIn:
    case Kind::noSession:
        response.fail(OrvoErrorCode::authenticationFailed, "No active session available");
        break;
    case Kind::failed:
        if (result.importError && result.importError->kind() == CertificateImportError::Kind::invalidFormat)
            response.fail(OrvoErrorCode::invalidRequest, result.message);
        else if (result.importError && result.importError->kind() == CertificateImportError::Kind::decryptionFailed)
            response.fail(OrvoErrorCode::authenticationFailed, "Failed to decrypt PFX: wrong password");
        else
            response.fail(OrvoErrorCode::unknownError, result.message);
        break;
    case Kind::unavailable:
    case Kind::refused:
        response.fail(OrvoErrorCode::unknownError, result.message);
        break;
    }
    co_return response;
}

} // namespace orvo
