/*
 * Runs a PFX import as a coroutine. It checks the services, names the target token, refuses a
 * request naming another token, asks for the PIN when needed, holds the login, confirms that the
 * held login's token is the target, and then runs the request's check and the import off the main
 * thread. The target is named before the PIN dialog, so a serial mismatch is answered without
 * prompting the user. Every outcome is a CertificateImportResult made by importAnswer, and thrown
 * errors are caught and answered as failed.
 */
#include "usecase/CertificateImportUseCase.h"

#include "core/Log.h"
#include "platform/BackgroundCall.h"
#include "token/TokenDirectory.h"

namespace orvo
{

namespace
{

using ImportKind = CertificateImportResult::Kind;

CertificateImportResult importAnswer(ImportKind kind, std::string serial, std::string message = {})
{
    CertificateImportResult result;
    result.kind = kind;
    result.tokenSerial = std::move(serial);
    result.message = std::move(message);
    return result;
}

// An import that failed for the error: logged, and answered with its text.
CertificateImportResult failedImport(std::string serial, const std::exception& error)
{
    // The exception's text is both logged and returned as the answer's message.
    AppLogger::shared().error(std::string("Certificate import error: ") + error.what());
    return importAnswer(ImportKind::failed, std::move(serial), error.what());
}

void logImportMismatch(const std::string& requested, const std::string& current)
{
    AppLogger::shared().error("Token serial number mismatch: requested " + requested + ", current "
        + (current.empty() ? std::string("nil") : current));
}

} // namespace

CertificateImportUseCase::CertificateImportUseCase(ImportServices services)
    : services_(std::move(services))
{
}

QCoro::Task<CertificateImportResult> CertificateImportUseCase::run(CertificateImportRequest request)
{
    // QPointer copies become null if the objects are destroyed while the coroutine waits, which is
    // checked again after the PIN dialog.
    QPointer<AuthenticationService> auth = services_.auth;
    QPointer<SigningPINPolicy> pinPolicy = services_.pinPolicy;
    const bool byPIN = request.confirmation == ImportConfirmation::pin;
    // The PIN path also needs the token directory and the PIN policy; the login path needs only
    // auth and the importer.
    if (!auth || !services_.importer || (byPIN && (!services_.tokens || !pinPolicy)))
        co_return importAnswer(ImportKind::unavailable, {}, "Certificate import not available");

    // Counts as logged in only when a session and a token are both present, which lets targetToken
    // dereference currentToken.
    const bool loggedIn = auth->isAuthenticated() && auth->currentSessionID() && auth->currentToken();
    auto naming = targetToken(loggedIn, byPIN);
    Target target = co_await std::move(naming);
    if (target.refusal)
        co_return std::move(*target.refusal);
    const std::string serial = target.serial;
    // An empty request serial accepts whichever token is the target.
    if (!request.tokenSerial.empty() && request.tokenSerial != serial) {
        logImportMismatch(request.tokenSerial, serial);
        co_return importAnswer(ImportKind::wrongToken, serial, "Token not found");
    }

    // The PIN is asked when nobody is logged in or when the requester's pinCounts is false.
    if (byPIN && (!loggedIn || !request.requester.pinCounts())) {
        auto asking = pinPolicy->requestAndVerifyPINForSigning(
            request.requester, PINRequestContext::Purpose::certificateImport);
        const SigningPINResult answer = co_await std::move(asking);
        if (std::optional<CertificateImportResult> refused = pinRefusal(answer, serial))
            co_return std::move(*refused);
        // auth may have been destroyed while the dialog was open.
        if (!auth)
            co_return importAnswer(ImportKind::unavailable, serial, "Certificate import not available");
    }

    // The login's session stays as it is until the file is written: no re-login comes between.
    auto holding = auth->holdLogin();
    // The held grant's session and token are used from here on, not those read before the dialog.
    const SigningGrant grant = co_await std::move(holding);
    if (grant.outcome != SigningPINOutcome::proceed)
        co_return importAnswer(ImportKind::noSession, serial, "No active session available");
    // The login the dialog made (or one made meanwhile) may be on another token than the one named.
    if (grant.token.serialNumber != serial) {
        logImportMismatch(serial, grant.token.serialNumber);
        co_return importAnswer(ImportKind::wrongToken, serial, "Token not found");
    }
    // The activity scope lives until the coroutine returns, covering the check and the import;
    // without an activity service a default Scope stands in.
    const auto busy = services_.activity ? services_.activity->begin(grant.session) : SessionActivity::Scope {};
    auto importing = importOnSession(std::move(request), serial, grant.session);
    co_return co_await std::move(importing);
}

QCoro::Task<CertificateImportUseCase::Target> CertificateImportUseCase::targetToken(bool loggedIn, bool byPIN)
{
    // Named before anything is asked of the user: the login's token, else (when the user may log
    // in for it) the first token present.
    if (loggedIn)
        co_return Target { services_.auth->currentToken()->serialNumber };
    // Login confirmation with nobody logged in ends as notLoggedIn without looking for a token.
    if (!byPIN)
        co_return Target { {}, importAnswer(ImportKind::notLoggedIn, {}, "Not authenticated. Please login first.") };
    std::optional<TokenInfo> first;
    try {
        // An exception from reading tokens becomes a failed answer with no serial.
        auto reading = services_.tokens->firstToken();
        first = co_await std::move(reading);
    } catch (const std::exception& error) {
        co_return Target { {}, failedImport({}, error) };
    }
    if (!first)
        co_return Target { {}, importAnswer(ImportKind::noToken, {}, "Token not found") };
    co_return Target { first->serialNumber };
}

std::optional<CertificateImportResult> CertificateImportUseCase::pinRefusal(
    const SigningPINResult& answer, const std::string& serial)
{
    // Only success gives none; every other kind becomes its answer, carrying the target serial.
    switch (answer.kind) {
    case SigningPINResult::Kind::cancelled:
        return importAnswer(ImportKind::cancelled, serial, "Authentication cancelled");
    case SigningPINResult::Kind::wrongPIN:
        return importAnswer(ImportKind::wrongPIN, serial, "Wrong PIN");
    case SigningPINResult::Kind::tokenError:
        // For token errors and a locked PIN, the dialog's own message is passed on.
        return importAnswer(ImportKind::tokenError, serial, answer.message);
    case SigningPINResult::Kind::pinLocked:
        return importAnswer(ImportKind::pinLocked, serial, answer.message);
    case SigningPINResult::Kind::noToken:
        return importAnswer(ImportKind::noToken, serial, "Token not found");
    case SigningPINResult::Kind::success:
        break;
    }
    return std::nullopt;
}

QCoro::Task<CertificateImportResult> CertificateImportUseCase::importOnSession(
    CertificateImportRequest request, std::string serial, std::uint64_t session)
{
    // The check is optional; it runs first, on the same session as the import.
    if (request.check) {
        auto checking = backgroundCall([check = std::move(request.check), session] { return check(session); });
        if (std::optional<ImportRefusal> refusal = co_await std::move(checking)) {
            CertificateImportResult refused = importAnswer(ImportKind::refused, serial, refusal->message);
            // Both the message and the full refusal, with its existing serials, go back to the
            // caller.
            refused.refusal = std::move(refusal);
            co_return refused;
        }
    }

    // The raw importer pointer is copied into the lambda for the background thread.
    CertificateImportService* importer = services_.importer;
    try {
        auto importing = backgroundCall(
            [importer, pfx = std::move(request.pfxBase64), session, password = std::move(request.password)] {
                // Objects are added (same class and CKA_ID replaced); the token is never cleared.
                return importer->importPfxToToken(pfx, session, password, false);
            });
        // The result is prepared before waiting; only the object handle comes from the import.
        CertificateImportResult result = importAnswer(ImportKind::imported, serial);
        result.handle = co_await std::move(importing);
        AppLogger::shared().info("Certificate import successful, object handle: " + std::to_string(result.handle));
        co_return result;
    } catch (const CertificateImportError& error) {
        CertificateImportResult failed = failedImport(serial, error);
        failed.importError = error;
        co_return failed;
    } catch (const std::exception& error) {
        co_return failedImport(serial, error);
    }
}

} // namespace orvo
