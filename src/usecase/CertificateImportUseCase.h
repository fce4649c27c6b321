// A PFX written onto the token, decided once below both servers: which token it goes to, whether
// the request names that token, whether the user confirms with the PIN, and the import itself
// under the login's lease. The servers decode their wire types and only encode the result.
#pragma once

#include "signing/CertificateImportService.h"
#include "token/AuthenticationService.h"
#include "token/SessionActivity.h"
#include "token/SigningPIN.h"
#include "usecase/SigningPINPolicy.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvo
{

class TokenDirectory;

// How the user stands behind an import.
enum class ImportConfirmation {
    // A login is needed first; the route's consent stands for an untrusted page.
    login,
    // Nobody logged in, or a page whose PIN counts for nothing: the user types the PIN in a dialog
    // that says a certificate is being written (and so logs in to the first token when nobody is).
    pin,
};

// A request's own refusal of the token before anything is written, in the caller's terms.
struct ImportRefusal {
    std::string message;
    std::vector<std::string> existingSerials;
};

struct CertificateImportRequest {
    std::string pfxBase64;
    std::string password;
    // The token the file must go to (token_sn); empty: the target token, whichever it is.
    std::string tokenSerial;
    SigningRequester requester;
    ImportConfirmation confirmation = ImportConfirmation::login;
    // Run off the main thread on the target token's session, once the token is the named one; a
    // refusal ends the request as `refused`.
    std::function<std::optional<ImportRefusal>(std::uint64_t session)> check;
};

struct CertificateImportResult {
    enum class Kind {
        imported, // `handle` is the data object written
        unavailable, // the login or import services are not there
        notLoggedIn, // ImportConfirmation::login with nobody logged in
        noToken, // no token is present to write to
        wrongToken, // the request names another token than the target
        cancelled, // the user closed the PIN dialog
        wrongPIN,
        tokenError, // `message`: what the user can do
        pinLocked, // the token's PIN is locked (`message` says so): nothing was asked or written
        noSession, // the login ended before the import could start
        refused, // the request's check turned the token down: `refusal`
        failed, // the import threw: `message`, and `importError` when it was a CertificateImportError
    };

    Kind kind = Kind::failed;
    std::string message;
    // The target token's serial number, once it is known.
    std::string tokenSerial;
    std::uint64_t handle = 0;
    std::optional<ImportRefusal> refusal;
    // With `failed`: the import's own error, when it was one; none for other errors.
    std::optional<CertificateImportError> importError;
};

struct ImportServices {
    QPointer<AuthenticationService> auth;
    CertificateImportService* importer = nullptr;
    TokenDirectory* tokens = nullptr;
    SessionActivity* activity = nullptr;
    // The PIN confirmation when nobody is logged in or the page's PIN does not count.
    QPointer<SigningPINPolicy> pinPolicy;
};

class CertificateImportUseCase
{
public:
    explicit CertificateImportUseCase(ImportServices services);

    // Runs on the main thread; the token work runs off it, inside a lease on the login. Never throws.
    QCoro::Task<CertificateImportResult> run(CertificateImportRequest request);

private:
    // The token the file goes to, or the answer when there is none.
    struct Target {
        std::string serial;
        std::optional<CertificateImportResult> refusal;
    };
    QCoro::Task<Target> targetToken(bool loggedIn, bool byPIN);
    // The answer to a PIN confirmation that did not pass; none when it did.
    static std::optional<CertificateImportResult> pinRefusal(const SigningPINResult& answer, const std::string& serial);
    // The request's check, then the import, on the target token's session under the lease.
    QCoro::Task<CertificateImportResult> importOnSession(
        CertificateImportRequest request, std::string serial, std::uint64_t session);

    ImportServices services_;
};

} // namespace orvo
