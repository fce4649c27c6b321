/*
 * Answers the getCertificate and importCert commands with an OrvoResponse that starts as success
 * and is turned into a failure by failCommand at the first unmet condition. getCertificate
 * searches the locally kept PKCS#12 certificates through a background call first. Only when a
 * session is logged in does it also search the certificates listed on the current token, answering
 * the Base64 data in var1 and the thumbprint in var2. importCert hands the file, password, token
 * serial and requester to the import use case and maps each result kind onto a protocol failure.
 * Services are read from the shared set on each call, so an absent one gives a failure reply.
 */
#include "server/ws/OrvoCertificateCommands.h"

#include "core/Log.h"
#include "platform/BackgroundCall.h"
#include "server/ws/WebSocketErrors.h"
#include "signing/CertificateImportService.h"
#include "signing/CertificateService.h"
#include "token/PKCS11Error.h"

#include <algorithm>

namespace orvo
{

namespace
{

// Linear search by exact string equality. It returns a pointer into `certificates`, so that vector
// must outlive its use. Null when nothing matches; with duplicate serials the first one wins.
const CertificateInfo* withSerial(const std::vector<CertificateInfo>& certificates, const std::string& serial)
{
    const auto found = std::find_if(certificates.begin(), certificates.end(),
        [&](const CertificateInfo& certificate) { return certificate.serialNumber == serial; });
    return found == certificates.end() ? nullptr : &*found;
}

// Only var1 (the certificate's Base64 data) and var2 (its thumbprint) are filled, and the status
// stays success.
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
    // An empty serial counts as not given, so it fails the same way as a missing one.
    if (!isGiven(request.certSN)) {
        failCommand(response, WebSocketFailure::noCertificateSerial);
        co_return response;
    }
    const std::string serial = *request.certSN;
    CertificateService* service = services_.certificates;
    if (!service) {
        failCommand(response, WebSocketFailure::certificateNotFound);
        co_return response;
    }
    // Serial numbers are compared exactly as the records write them.
    auto kept = backgroundCall([service] { return service->getCertificatesFromLocalPFXStorage("local"); });
    // The stored-file listing runs off the main thread, and the coroutine resumes here with its
    // result.
    const std::vector<CertificateInfo> stored = co_await std::move(kept);
    if (const CertificateInfo* found = withSerial(stored, serial)) {
        fillCertificate(response, *found);
        co_return response;
    }

    // Held as a QPointer, so a destroyed service reads as null. Without an authenticated session
    // the token is not searched, and the answer is certificateNotFound, the same as for an unknown
    // serial.
    QPointer<AuthenticationService> auth = services_.auth;
    if (!auth || !auth->isAuthenticated() || !auth->currentSessionID()) {
        failCommand(response, WebSocketFailure::certificateNotFound);
        co_return response;
    }
    // Falls back to the literal id "token" when no current token is known.
    const std::string tokenID = auth->currentToken() ? auth->currentToken()->id : std::string("token");
    std::vector<CertificateInfo> onToken;
    // Its value lives until the command returns, so it covers the token listing below.
    const auto busy = services_.busy(*auth->currentSessionID());
    // Only a throwing listing gives certificateListFailed, carrying the token error's text. An
    // empty list falls through to certificateNotFound.
    try {
        auto listing = service->getCertificates(*auth->currentSessionID(), tokenID);
        onToken = co_await std::move(listing);
    } catch (const std::exception& error) {
        failCommand(response, WebSocketFailure::certificateListFailed, { tokenFailureText(error) });
        co_return response;
    }
    if (const CertificateInfo* found = withSerial(onToken, serial)) {
        fillCertificate(response, *found);
        co_return response;
    }
    failCommand(response, WebSocketFailure::certificateNotFound);
    co_return response;
}

QCoro::Task<OrvoResponse> OrvoCertificateCommands::importCert(OrvoRequest request, SigningRequester requester)
{
    OrvoResponse response = OrvoResponse::success();
    // Checked before the payload, so a missing auth service answers authUnavailable even when no
    // file was sent.
    if (!services_.auth) {
        failCommand(response, WebSocketFailure::authUnavailable);
        co_return response;
    }
    if (!isGiven(request.obj)) {
        failCommand(response, WebSocketFailure::noPFXData);
        co_return response;
    }
    // Logs only whether a password was present, never its value. An empty but present password
    // still logs 1.
    AppLogger::shared().info(std::string("Processing certificate import request (password provided: ")
        + (request.password ? "1" : "0") + ")");
    if (!services_.importer || !services_.tokens) {
        failCommand(response, WebSocketFailure::importUnavailable);
        co_return response;
    }
    // The file is moved, not copied on the main thread.
    CertificateImportRequest importing { std::move(*request.obj), request.password.value_or(std::string {}),
        isGiven(request.tokenSN) ? *request.tokenSN : std::string {}, std::move(requester), ImportConfirmation::pin,
        {} };
    // The use case runs the whole import, including the PIN confirmation; an absent or empty
    // token_sn reaches it as an empty string.
    CertificateImportUseCase useCase(services_.imports());
    auto running = useCase.run(std::move(importing));
    const CertificateImportResult result = co_await std::move(running);
    using Kind = CertificateImportResult::Kind;
    // Every result kind is mapped. Only `imported` leaves the reply a success, with the target
    // token's serial in var1.
    switch (result.kind) {
    case Kind::imported:
        response.comments = "Certificate imported successfully";
        response.var1 = result.tokenSerial;
        break;
    case Kind::noToken:
    case Kind::wrongToken:
        failCommand(response, WebSocketFailure::tokenNotFound);
        break;
    case Kind::cancelled:
        failCommand(response, WebSocketFailure::importCancelled);
        break;
    case Kind::wrongPIN:
        failCommand(response, WebSocketFailure::importWrongPIN);
        break;
    case Kind::tokenError:
        failCommand(response, WebSocketFailure::importTokenError, { result.message });
        break;
    case Kind::pinLocked:
        failCommand(response, WebSocketFailure::pinLocked);
        break;
    case Kind::notLoggedIn:
    case Kind::noSession:
        failCommand(response, WebSocketFailure::noImportSession);
        break;
    case Kind::failed:
        // A failed import is split by its error kind. An invalid format carries the message, a
        // decryption failure answers pfxWrongPassword without it, and anything else gives
        // importFailed with the message.
        if (result.importError && result.importError->kind() == CertificateImportError::Kind::invalidFormat)
            failCommand(response, WebSocketFailure::importInvalid, { result.message });
        else if (result.importError && result.importError->kind() == CertificateImportError::Kind::decryptionFailed)
            failCommand(response, WebSocketFailure::pfxWrongPassword);
        else
            failCommand(response, WebSocketFailure::importFailed, { result.message });
        break;
    // `unavailable` and `refused` both answer importFailed with the use case's message.
    case Kind::unavailable:
    case Kind::refused:
        failCommand(response, WebSocketFailure::importFailed, { result.message });
        break;
    }
    co_return response;
}

} // namespace orvo
