// A signing request, decided once below both servers: the trust rule, the virtual token that owns
// the certificate, else the one PIN step on the token, the certificate choice and the signatures.
// The servers decode their wire types into a SignPayload and a SigningRequest and only encode the
// SigningResult.
#pragma once

#include "core/Models.h"
#include "signing/SignatureAlgorithm.h"
#include "token/AuthenticationService.h"
#include "token/SessionActivity.h"
#include "token/SigningPIN.h"
#include "usecase/CertificateChoice.h"
#include "usecase/SignPayload.h"
#include "usecase/SigningLookAhead.h"
#include "usecase/SigningPINPolicy.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvo
{

class ActiveSignCertStore;
class CertificateService;
class SigningService;
class SigningWithdrawal;
class TokenSigner;
class VirtualTokenService;

// Makes a CMS SignedData over data with the key the login session itself offers, when a request
// names no certificate and lists none (the native protocol).
class SessionKeySigner
{
public:
    virtual ~SessionKeySigner() = default;
    // The DER bytes of the CMS; throws with a description for the reply when signing fails, and
    // RequestWithdrawn when the request was withdrawn before the token was asked to sign.
    virtual QCoro::Task<std::vector<std::uint8_t>> signCMS(std::uint64_t sessionID, TokenInfo token,
        std::vector<std::uint8_t> data, std::shared_ptr<SigningWithdrawal> withdrawal)
        = 0;
};

// How the certificate a request signs with is found.
enum class CertificateSource {
    chosen, // chooseCertificate over the token's list (and the kept PFX files after it)
    firstOnToken, // the first certificate the token lists, whatever the request names
    sessionKey, // nothing is listed: SigningServices::sessionKeySigner signs with the session's key
};

// What each item becomes.
enum class SignatureForm {
    cms, // a CMS SignedData carrying the signing certificate (SHA-256 with RSA)
    raw, // the bare signature with SigningRequest::mechanism
    // A detached CMS whose signed attributes carry the item as its messageDigest: the item is the
    // digest of a document the requester hashed itself, as long as the signing key's digest.
    cmsOverDigest,
};

// A request's own refusal of the chosen certificate, in the caller's terms.
struct SigningRefusal {
    std::int64_t code = 0;
    std::string message;
};

struct SigningRequest {
    // What is signed, one CMS SignedData each, in order; already turned into bytes by the server.
    std::vector<Bytes> items;
    CertificateReference certificate;
    std::optional<std::string> pin;
    bool silent = false;
    bool detached = false;
    SignatureForm form = SignatureForm::cms;
    // With cmsOverDigest: the size of the document hashed, as the requester gives it (the PIN dialog
    // names it with the digest).
    std::optional<std::uint64_t> documentSize;
    // With cmsOverDigest: the digests named by their hash the item holds (CMSContent::namedDigests).
    std::uint8_t namedDigests = 0;
    // The mechanism of a raw signature ("SHA256withRSA", "RSA_PKCS", ...).
    std::string mechanism = std::string(defaultSignatureMechanism);
    // Whether a virtual token that owns the named (or active) certificate signs the request.
    bool tryVirtualToken = true;
    SigningRequester requester;
    CertificateSource source = CertificateSource::chosen;
    // Sign in the login as it stands, with no PIN step (the login's own session has been proven).
    bool useLogin = false;
    // Run off the main thread on the chosen certificate, before the data is looked at and anything
    // is signed; a refusal ends the request as `refused`.
    std::function<std::optional<SigningRefusal>(const CertificateInfo&)> check;
};

struct SigningResult {
    enum class Kind {
        signedAll, // `signatures` holds one CMS per item; `certificate` the one that signed
        noData, // nothing to sign (answered after the PIN step and the choice)
        cancelled, // the user closed the PIN dialog
        wrongPIN, // `message`: "Wrong PIN", or the virtual token's text
        pinPaused, // request PINs are paused after wrong ones; the PIN was not tried (`message` says how it ends)
        pinLocked, // the token's PIN is locked (`message`: pinLockedMessage); no dialog, no PIN tried
        // A virtual token is locked under the agent's lockout, found before any PIN or by the wrong
        // PIN that began the block (`message`: the lock and when it ends, VirtualBlockStore::lockedText).
        // Found before any PIN, it is answered at once to a trusted requester, and to any other once
        // the user closed the window that said it.
        virtualTokenLocked,
        pinOutsideBounds, // the PIN is outside the token's length bounds, not tried (`message` says them)
        pinRequired, // a silent request without the virtual token's PIN
        notLoggedIn, // silent, no PIN, nobody logged in
        authenticationUnavailable, // the login service is not there
        signerUnavailable, // the certificate or signing services are not there
        certificateNotFound, // no listed certificate is the one named; or none to sign with
        noToken, // a PIN was to be checked and no token is there (`message`: why none can be reached, or empty)
        thumbprintNotFound, // the same, for a certificate named by thumbprint (`message` names it)
        listingFailed, // `message`: why the token's certificates could not be read
        tokenError, // `message`: what the user can do (token gone, session ended, no answer)
        signingFailed, // `message`: the signing error
        refused, // the request's check turned the certificate down: `refusalCode` and `message`
        // The digests the request named by their hash hold none of the chosen key's own hash
        // (`message`: namedDigestRefusal's words); found before the key signs, nothing signed.
        hashMismatch,
    };

    Kind kind = Kind::signingFailed;
    std::string message;
    std::vector<Bytes> signatures;
    std::optional<CertificateInfo> certificate;
    bool byVirtualToken = false;
    std::int64_t refusalCode = 0;

    static SigningResult failure(Kind kind, std::string message = {})
    {
        SigningResult result;
        result.kind = kind;
        result.message = std::move(message);
        return result;
    }
};

// A signature to check with the key of the certificate a signature would be made with: the named
// one, else the active one, else the first with a key (chooseCertificate); the first public key
// the token lists only when the token lists no certificate with a key and none is named.
struct VerificationRequest {
    Bytes data;
    Bytes signature;
    std::string mechanism = std::string(defaultSignatureMechanism);
    CertificateReference certificate;
};

struct VerificationResult {
    enum class Kind {
        checked, // `valid` says whether the signature verifies
        unavailable, // the login or signing services are not there
        notLoggedIn, // no login session to check with
        certificateNotFound, // the named (or active) certificate is on no list; `message` says which
        failed, // `message`: why the check could not be made
    };

    Kind kind = Kind::failed;
    bool valid = false;
    std::string message;
};

// Writes a signing's outcome into a transport's answer.
class SigningEncoder
{
public:
    virtual ~SigningEncoder() = default;
    // Once, where `writeAnswer` decides. With `large`, on a worker thread: each signature's Base64
    // is written there straight into the answer's final text, never made a text of its own first.
    virtual void encode(SigningResult result, bool large) = 0;
    // Entry `index` (from 0) of a Base64 payload does not read: nothing was asked for or signed.
    virtual void notBase64(std::size_t index) = 0;
};

// Held weakly or by pointer: a member left empty is a service that is not there, answered as its
// own kind of result.
struct SigningServices {
    QPointer<AuthenticationService> auth;
    CertificateService* certificates = nullptr;
    TokenSigner* tokenSigner = nullptr;
    // Kept PFX files. A virtual token signs all the items of its request itself (VirtualTokenService),
    // since its kept file signs for nobody else.
    SigningService* softwareSigner = nullptr;
    VirtualTokenService* virtualTokens = nullptr;
    ActiveSignCertStore* activeCertificate = nullptr;
    SessionActivity* activity = nullptr;
    // Signs requests whose source is CertificateSource::sessionKey.
    SessionKeySigner* sessionKeySigner = nullptr;
    // The PIN step of requests that do not sign in the login as it stands.
    QPointer<SigningPINPolicy> pinPolicy;
};

class SigningUseCase
{
public:
    explicit SigningUseCase(SigningServices services);

    // Runs on the main thread; the token work runs off it, inside the lease of the PIN step, so
    // that no re-login falls between a key lookup and its signature. Never throws.
    QCoro::Task<SigningResult> sign(SigningRequest request);
    // The same for the texts of a payload: they become the request's items (off the main thread
    // when large, where the texts are freed too), and the outcome goes to `encoder`, which the
    // caller keeps until this ends.
    QCoro::Task<void> sign(SignPayload payload, SigningRequest request, SigningEncoder& encoder);
    // Asks for no PIN: checks in the login as it stands, under its lease. Never throws.
    QCoro::Task<VerificationResult> verify(VerificationRequest request);

private:
    // The virtual token's answer, or none when no virtual token owns the certificate.
    QCoro::Task<std::optional<SigningResult>> signWithVirtualToken(const SigningRequest& request);
    QCoro::Task<SigningResult> signWithToken(SigningRequest request);
    // The login's list as read before the PIN step.
    struct LoginChoice {
        bool read = false; // the list was read (a login stood and answered)
        std::optional<CertificateInfo> chosen; // what the request would sign with
        std::uint64_t session = 0;
        std::string tokenSerial;
        std::optional<TokenInfo> token; // the token the PIN step will go to, as far as known
    };
    // The certificate the token would sign with, as far as it is known before the PIN.
    QCoro::Task<LoginChoice> lookAhead(const SigningRequest& request);
    // The signatures a granted PIN step lets the token (or the session key) make.
    QCoro::Task<SigningResult> signGranted(SigningRequest request, SigningGrant grant, LoginChoice seen);
    // Nobody logged in: the certificate objects of the present tokens, read in sessions of their
    // own with no PIN, find the token the request means (the one holding the certificate it names,
    // else the first usable one) and name the key for the dialog; `read` stays false.
    QCoro::Task<LoginChoice> lookAheadLoggedOut(const SigningRequest& request);
    static LookAheadFacts lookAheadFacts(const SigningRequest& request, const AuthenticationService& auth);
    // The key the PIN dialog names: a token, and the certificate read before the PIN when `seen`.
    static PINKeyDescription keyDescription(const LoginChoice* seen);
    // The PIN step's answer when it does not let the signature go on.
    static std::optional<SigningResult> refusalOf(const SigningGrant& grant);
    // Under the grant's lease, which the caller keeps until this ends; no item once `withdrawal` says
    // the page withdrew the request.
    QCoro::Task<SigningResult> signWithSessionKey(
        const SigningGrant& grant, std::vector<Bytes> items, std::shared_ptr<SigningWithdrawal> withdrawal);
    // A failure of the grant's token told as what became of the token: a card pulled during the
    // signature answers anything and is told as removed, a card reset since the login as the login
    // ended, pcscd gone as such; the token's own answer when it is still there.
    static QCoro::Task<SigningResult> toldAsTheTokenIs(
        QPointer<AuthenticationService> auth, const SigningGrant& grant, SigningResult failed);

    SigningServices services_;
};

} // namespace orvo
