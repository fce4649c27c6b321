// A signing request, decided once below both servers: the trust rule, the virtual token that owns
// the certificate, else the one PIN step on the token, the certificate choice and the signatures.
// The servers decode their wire types into a SigningRequest and only encode the SigningResult.
#pragma once

#include "core/Models.h"
#include "token/AuthenticationService.h"
#include "token/SessionActivity.h"
#include "token/SigningPIN.h"
#include "usecase/CertificateChoice.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvo
{

class ActiveSignCertStore;
class CertificateService;
class SigningService;
class TokenSigner;
class VirtualTokenService;

struct SigningRequest {
    // What is signed, one CMS SignedData each, in order; already turned into bytes by the server.
    std::vector<Bytes> items;
    CertificateReference certificate;
    std::optional<std::string> pin;
    bool silent = false;
    bool detached = false;
    // Whether a virtual token that owns the named (or active) certificate signs the request.
    bool tryVirtualToken = true;
    SigningRequester requester;
};

struct SigningResult {
    enum class Kind {
        signedAll, // `signatures` holds one CMS per item; `certificate` the one that signed
        noData, // nothing to sign (answered after the PIN step and the choice)
        cancelled, // the user closed the PIN dialog
        wrongPIN, // `message`: "Wrong PIN", or the virtual token's text
        pinRequired, // a silent request without the virtual token's PIN
        notLoggedIn, // silent, no PIN, nobody logged in
        authenticationUnavailable, // the login service is not there
        signerUnavailable, // the certificate or signing services are not there
        certificateNotFound, // no listed certificate is the one named; or none to sign with
        thumbprintNotFound, // the same, for a certificate named by thumbprint (`message` names it)
        listingFailed, // `message`: why the token's certificates could not be read
        tokenError, // `message`: what the user can do (token gone, session ended, no answer)
        signingFailed, // `message`: the signing error
    };

    Kind kind = Kind::signingFailed;
    std::string message;
    std::vector<Bytes> signatures;
    std::optional<CertificateInfo> certificate;
    bool byVirtualToken = false;

    static SigningResult failure(Kind kind, std::string message = {})
    {
        SigningResult result;
        result.kind = kind;
        result.message = std::move(message);
        return result;
    }
};

// Held weakly or by pointer: a member left empty is a service that is not there, answered as its
// own kind of result.
struct SigningServices {
    QPointer<AuthenticationService> auth;
    CertificateService* certificates = nullptr;
    TokenSigner* tokenSigner = nullptr;
    // Kept PFX files: the further items of a virtual-token request.
    SigningService* softwareSigner = nullptr;
    VirtualTokenService* virtualTokens = nullptr;
    ActiveSignCertStore* activeCertificate = nullptr;
    SessionActivity* activity = nullptr;
};

class SigningUseCase
{
public:
    explicit SigningUseCase(SigningServices services);

    // Runs on the main thread; the token work runs off it, inside the lease of the PIN step, so
    // that no re-login falls between a key lookup and its signature. Never throws.
    QCoro::Task<SigningResult> sign(SigningRequest request);

private:
    // The virtual token's answer, or none when no virtual token owns the certificate.
    QCoro::Task<std::optional<SigningResult>> signWithVirtualToken(const SigningRequest& request);
    QCoro::Task<SigningResult> signWithToken(SigningRequest request);

    SigningServices services_;
};

} // namespace orvo
