#include "usecase/SigningUseCase.h"

#include "core/Log.h"
#include "core/Thumbprint.h"
#include "platform/AnswerWriting.h"
#include "platform/BackgroundCall.h"
#include "signing/CertificateService.h"
#include "signing/KeyAlgorithms.h"
#include "signing/SignatureAlgorithm.h"
#include "signing/TokenSigner.h"
#include "store/ActiveSignCertStore.h"
#include "token/PCSCService.h"
#include "token/PKCS11Error.h"
#include "token/RequestPeer.h"
#include "token/SigningWithdrawal.h"
#include "virtual/VirtualTokenService.h"

#include <bit>
#include <set>

namespace orvo
{

namespace
{

using Kind = SigningResult::Kind;

// A token error is answered with what the user can do about it, in words (its number goes to the
// debug log): a session the token dropped as no login, the token's own trouble as such; any other
// error with its own text.
SigningResult failureOf(const std::exception& error, Kind otherwise)
{
    if (dynamic_cast<const NamedDigestMissing*>(&error))
        return SigningResult::failure(Kind::hashMismatch, error.what());
    if (const auto* token = dynamic_cast<const PKCS11Error*>(&error)) {
        Log::debug("🔐", "Token operation failed:", token->errorDescription());
        if (token->endsLogin())
            return SigningResult::failure(Kind::notLoggedIn, token->publicText());
        if (std::optional<std::string> trouble = token->tokenTrouble())
            return SigningResult::failure(Kind::tokenError, std::move(*trouble));
        return SigningResult::failure(otherwise, token->publicText());
    }
    return SigningResult::failure(otherwise, error.what());
}

// The bytes of an outcome's texts once written, its signatures in Base64.
std::size_t encodedBytes(const SigningResult& result)
{
    std::size_t bytes = result.message.size();
    for (const Bytes& signature : result.signatures)
        bytes += (signature.size() + 2) / 3 * 4;
    return bytes;
}

// The answer when no certificate is chosen.
SigningResult notFound(const CertificateReference& reference)
{
    const std::string thumbprint = normalizedThumbprint(reference.thumbprint);
    if (thumbprint.empty())
        return SigningResult::failure(Kind::certificateNotFound, "Certificate not found");
    return SigningResult::failure(
        Kind::thumbprintNotFound, "Certificate with thumbprint " + thumbprint + " not found on token");
}

// The name the certificate lists give the token's certificates.
std::string tokenIDOf(const TokenInfo& token)
{
    return token.id.empty() ? std::string("token") : token.id;
}

// Who asked, in the log's words.
std::string requesterName(const SigningRequester& requester)
{
    return requester.origin.empty() ? std::string("a local program") : requester.origin;
}

// How a request's items go into their CMSes.
CMSContent cmsContentOf(const SigningRequest& request)
{
    if (request.form != SignatureForm::cmsOverDigest)
        return CMSContent(request.detached);
    CMSContent content = CMSContent::digest();
    content.namedDigests = request.namedDigests;
    return content;
}

// What the PIN dialog says is signed: the items, or for a digest the document it stands for.
SignedContent signedContentOf(const SigningRequest& request)
{
    if (request.form != SignatureForm::cmsOverDigest)
        return SignedContent::of(request.items);
    SignedContent content;
    content.documents = request.items.size();
    content.bytes = request.documentSize.value_or(0);
    content.sizeKnown = request.documentSize.has_value();
    // Digests of several hashes: which is signed is the key's to say, so the size alone is named.
    if (std::popcount(unsigned(request.namedDigests)) > 1)
        content.documents = content.sizeKnown ? 1 : 0;
    else if (!request.items.empty())
        content.digest = hexString(request.items.front());
    return content;
}

// The chosen key does not sign over any digest the request named by its hash: told before the
// token is asked to sign. A key the table does not know is left to its signer, which refuses it.
std::optional<SigningResult> namedDigestMismatch(const CertificateInfo& chosen, const CMSContent& content)
{
    if (!content.isDigest || content.namedDigests == 0)
        return std::nullopt;
    const KeyAlgorithm* key = keyAlgorithmOf(keyAlgorithms(), chosen.algorithmOID);
    std::optional<std::string> refusal = key ? namedDigestRefusal(*key, content.namedDigests) : std::nullopt;
    if (!refusal)
        return std::nullopt;
    return SigningResult::failure(Kind::hashMismatch, std::move(*refusal));
}

// Everything the token work needs, copied for the worker thread.
struct TokenJob {
    CertificateService* certificates;
    TokenSigner* signer;
    ActiveSignCertStore* active;
    std::uint64_t session;
    std::string tokenID;
    CertificateReference reference;
    std::vector<Bytes> items;
    CMSContent detached;
    CertificateSource source = CertificateSource::chosen;
    std::function<std::optional<SigningRefusal>(const CertificateInfo&)> check;
    SignatureForm form = SignatureForm::cms;
    std::string mechanism = std::string(defaultSignatureMechanism);
    // The choice already read from this login's list before the PIN step, if any.
    std::optional<CertificateInfo> known = {};
    // The page's withdrawal, asked before each item and by the token right before it signs; none
    // for a requester that cannot withdraw.
    std::shared_ptr<SigningWithdrawal> withdrawal = {};
    // Whether the session is logged in: before the login the token hides its keys, so the
    // "first certificate with a key" rule cannot be applied and names nothing unless one
    // certificate is all the token lists.
    bool keysVisible = true;

    // The certificate the request signs with; throws when the token's list cannot be read.
    std::optional<CertificateInfo> choose() const
    {
        std::vector<CertificateInfo> listed = certificates->listCertificates(session, tokenID);
        if (source == CertificateSource::firstOnToken) {
            if (listed.empty())
                return std::nullopt;
            return std::move(listed.front());
        }
        std::optional<ActiveCertificate> activeOne;
        if (active) {
            if (const auto stored = active->current())
                activeOne = ActiveCertificate { stored->thumbprint, stored->serialNumber };
        }
        const auto hasKey = [&](const CertificateInfo& c) { return signer->hasKeyFor(session, c.thumbprint); };
        if (!keysVisible) {
            const bool named = !normalizedThumbprint(reference.thumbprint).empty()
                || !normalizedThumbprint(reference.serial).empty() || !reference.pinfl.empty() || activeOne;
            if (!named && listed.size() != 1)
                return std::nullopt;
            return chooseCertificate(listed, reference, activeOne, {});
        }
        std::optional<CertificateInfo> chosen = chooseCertificate(listed, reference, activeOne, hasKey);
        if (!chosen) {
            // The kept PFX files follow the token's certificates, as the lists show them;
            // they are read only when the token's own do not decide.
            std::set<std::string> seen;
            for (const CertificateInfo& c : listed)
                seen.insert(normalizedThumbprint(c.thumbprint));
            for (CertificateInfo& c :
                certificates->mergedWithVirtual(certificates->getCertificatesFromLocalPFXStorage("local_pfx"))) {
                if (seen.insert(normalizedThumbprint(c.thumbprint)).second)
                    listed.push_back(std::move(c));
            }
            chosen = chooseCertificate(listed, reference, activeOne, hasKey);
        }
        return chosen;
    }

    // The items' buffers become their CMSes: a job runs once.
    SigningResult run()
    {
        const SigningWithdrawal::Scope watching(withdrawal);
        SigningResult result;
        std::optional<CertificateInfo> chosen = known;
        try {
            if (!chosen)
                chosen = choose();
        } catch (const std::exception& error) {
            return failureOf(error, Kind::listingFailed);
        }
        try {
            if (!chosen)
                return notFound(reference);
            if (check) {
                if (std::optional<SigningRefusal> refusal = check(*chosen)) {
                    SigningResult refused = SigningResult::failure(Kind::refused, std::move(refusal->message));
                    refused.refusalCode = refusal->code;
                    return refused;
                }
            }
            if (std::optional<SigningResult> mismatch = namedDigestMismatch(*chosen, detached))
                return std::move(*mismatch);
            // Looked at once the PIN step and the choice are done, as the servers always have.
            if (items.empty())
                return SigningResult::failure(Kind::noData, "No data to sign");
            for (Bytes& item : items) {
                if (withdrawal && withdrawal->withdrawn())
                    throw RequestWithdrawn();
                // A CMS names what its key signs with, whatever mechanism a request asks for.
                result.signatures.push_back(form == SignatureForm::raw
                        ? signer->sign(session, item, mechanism, chosen->thumbprint)
                        : signer->signWithCMS(session, std::move(item), chosen->thumbprint, detached));
            }
            result.certificate = std::move(chosen);
        } catch (const RequestWithdrawn& withdrawn) {
            return SigningResult::failure(Kind::cancelled, withdrawn.what());
        } catch (const std::exception& error) {
            // The certificate chosen was not on the token when its key was to sign.
            if (const auto* token = dynamic_cast<const PKCS11Error*>(&error);
                token && token->kind() == PKCS11Error::Kind::objectNotFound)
                return notFound(reference);
            return failureOf(error, Kind::signingFailed);
        }
        result.kind = Kind::signedAll;
        return result;
    }

    // The chosen certificate's key checks the signature; the token's first public key only when
    // nothing is named and no listed certificate has a key.
    VerificationResult verify(const Bytes& data, const Bytes& signature, const std::string& verifyMechanism) const
    {
        VerificationResult result;
        try {
            const std::optional<CertificateInfo> chosen = choose();
            const bool named = !normalizedThumbprint(reference.thumbprint).empty()
                || !normalizedThumbprint(reference.serial).empty() || !reference.pinfl.empty()
                || (active && active->current());
            if (!chosen && named) {
                result.kind = VerificationResult::Kind::certificateNotFound;
                result.message = notFound(reference).message;
                return result;
            }
            const std::optional<std::string> thumbprint
                = chosen ? std::optional(chosen->thumbprint) : std::optional<std::string>();
            result.valid = signer->verify(session, data, signature, verifyMechanism, thumbprint);
            result.kind = VerificationResult::Kind::checked;
        } catch (const std::exception& error) {
            result.kind = VerificationResult::Kind::failed;
            result.message = failureOf(error, Kind::signingFailed).message;
        }
        return result;
    }
};

} // namespace

SigningUseCase::SigningUseCase(SigningServices services)
    : services_(std::move(services))
{
}

QCoro::Task<SigningResult> SigningUseCase::sign(SigningRequest request)
{
    // The trust rule, once for every path: an untrusted page never signs without the user, so its
    // silence and its PIN count for nothing and the PIN window names it.
    if (!request.requester.pinCounts())
        Log::debug("🔐", "Untrusted signing request from", request.requester.origin, "- asking the user");
    request.requester.applyTo(request.silent, request.pin);
    if (request.tryVirtualToken && !request.items.empty() && !request.items.front().empty()) {
        auto attempt = signWithVirtualToken(request);
        std::optional<SigningResult> byVirtualToken = co_await std::move(attempt);
        if (byVirtualToken)
            co_return std::move(*byVirtualToken);
    }
    auto onToken = signWithToken(std::move(request));
    co_return co_await std::move(onToken);
}

QCoro::Task<void> SigningUseCase::sign(SignPayload payload, SigningRequest request, SigningEncoder& encoder)
{
    // What the request asked to sign stands for its size, for where its answer is written too.
    const std::size_t announced = payload.bytes();
    const bool large = isLargeExchange(announced);
    if (payload.form == SignPayload::Form::digest) {
        request.form = SignatureForm::cmsOverDigest;
        request.detached = true;
        request.documentSize = payload.documentSize;
        request.namedDigests = payload.namedDigests;
    }
    SignItems read;
    if (large) {
        auto reading = backgroundCall([&payload] { return signItemsOf(std::move(payload)); });
        read = co_await std::move(reading);
    } else {
        read = signItemsOf(std::move(payload));
    }
    if (read.notBase64) {
        encoder.notBase64(*read.notBase64);
        co_return;
    }
    request.items = std::move(read.items);
    auto signing = sign(std::move(request));
    SigningResult result = co_await std::move(signing);
    auto encoding = writeAnswer(announced, encodedBytes(result),
        [&encoder, &result](bool offMainThread) { encoder.encode(std::move(result), offMainThread); });
    co_await std::move(encoding);
}

QCoro::Task<std::optional<SigningResult>> SigningUseCase::signWithVirtualToken(const SigningRequest& request)
{
    VirtualTokenService* virtualTokens = services_.virtualTokens;
    if (!virtualTokens)
        co_return std::nullopt;
    const std::string thumbprint = request.certificate.thumbprint;
    const std::string serial = request.certificate.serial;
    // Whether a virtual token owns the certificate is remembered until the store changes; else it
    // is looked up off the main thread, so that token requests never wait on the store there.
    std::optional<bool> owned = virtualTokens->knownOwnership(thumbprint, serial);
    if (!owned) {
        auto finding = backgroundCall(
            [virtualTokens, thumbprint, serial] { return virtualTokens->ownsCertificate(thumbprint, serial); });
        owned = co_await std::move(finding);
    }
    if (!*owned)
        co_return std::nullopt;

    // The further items are signed by the virtual token too, under the same PIN and hold: its kept
    // file signs for nobody else.
    std::vector<Bytes> further(request.items.begin() + 1, request.items.end());
    PINRequestContext context = PINRequestContext::of(request.requester);
    context.content = signedContentOf(request);
    // A page the user did not trust hears of a lock found before any PIN only once the user has seen
    // it in the window: answered at once, it would tell the page, without the user, that the
    // certificate it names is a virtual token's, where any other gets the PIN dialog first.
    const auto found = request.requester.pinCounts() ? VirtualTokenService::FoundBeforePIN::answeredAtOnce
                                                     : VirtualTokenService::FoundBeforePIN::shownFirst;
    auto signing = virtualTokens->sign(thumbprint, serial, request.pin, request.silent, request.items.front(),
        cmsContentOf(request), std::move(context), std::move(further), found);
    VirtualTokenService::SignOutcome outcome = co_await std::move(signing);
    using Outcome = VirtualTokenService::SignOutcome::Kind;
    switch (outcome.kind) {
    case Outcome::notApplicable:
        co_return std::nullopt;
    case Outcome::blocked:
        co_return SigningResult::failure(Kind::virtualTokenLocked, VirtualBlockStore::lockedText(outcome.lock));
    case Outcome::wrongPIN:
        co_return SigningResult::failure(Kind::wrongPIN, outcome.message);
    case Outcome::pinOutsideBounds:
        co_return SigningResult::failure(Kind::pinOutsideBounds, outcome.message);
    case Outcome::signingFailed:
        co_return SigningResult::failure(Kind::signingFailed, outcome.message);
    case Outcome::hashMismatch:
        co_return SigningResult::failure(Kind::hashMismatch, outcome.message);
    case Outcome::pinRequired:
        co_return SigningResult::failure(Kind::pinRequired, "PIN required");
    case Outcome::cancelled:
        co_return SigningResult::failure(Kind::cancelled, "Authentication cancelled or failed");
    case Outcome::success:
        break;
    }
    if (!outcome.certificate)
        co_return SigningResult::failure(Kind::signingFailed, "Virtual token gave no certificate");

    SigningResult result;
    result.kind = Kind::signedAll;
    result.byVirtualToken = true;
    result.certificate = outcome.certificate;
    result.signatures.push_back(std::move(outcome.signedData));
    for (Bytes& signature : outcome.furtherSigned)
        result.signatures.push_back(std::move(signature));
    co_return result;
}

QCoro::Task<SigningResult> SigningUseCase::signWithToken(SigningRequest request)
{
    QPointer<AuthenticationService> auth = services_.auth;
    if (!auth)
        co_return SigningResult::failure(Kind::authenticationUnavailable, "Authentication service not available");
    // pcscd does not tell of a card reset by another program: a signature on the login asks the
    // reader first, and goes on only with a login the card still holds.
    if (auth->isAuthenticated()) {
        auto confirming = auth->confirmLogin();
        co_await std::move(confirming);
        if (!auth)
            co_return SigningResult::failure(Kind::authenticationUnavailable, "Authentication service not available");
    }
    const bool bySessionKey = request.source == CertificateSource::sessionKey;
    // Nothing to sign with: no PIN is asked for.
    if (bySessionKey && !services_.sessionKeySigner)
        co_return SigningResult::failure(Kind::signerUnavailable, "Signing is not available");
    // The grant's lease keeps the login as the PIN step left it until the signatures are made; a
    // request in the login's own session holds it as it stands.
    const LookAheadPlan plan = planLookAhead(lookAheadFacts(request, *auth));
    LoginChoice seen;
    if (plan.read) {
        auto looking = lookAhead(request);
        seen = co_await std::move(looking);
    }
    if (plan.answerUnlisted && seen.read && !seen.chosen)
        co_return notFound(request.certificate);
    // The same requesters hear before the PIN step that the key does not sign the digests given:
    // no PIN is typed or tried for a signature that cannot be made.
    if (plan.answerUnlisted && seen.read && seen.chosen) {
        if (std::optional<SigningResult> mismatch = namedDigestMismatch(*seen.chosen, cmsContentOf(request)))
            co_return std::move(*mismatch);
    }
    QPointer<SigningPINPolicy> pinPolicy = services_.pinPolicy;
    if (!request.useLogin && !pinPolicy)
        co_return SigningResult::failure(Kind::authenticationUnavailable, "Authentication service not available");
    PINKeyDescription key = keyDescription(plan.describeKey ? &seen : nullptr);
    // The PIN goes to the token the request means, and that token's state is the one judged.
    if (seen.token && !key.slotID)
        key.slotID = seen.token->slotID;
    auto resolving = request.useLogin ? auth->holdLogin()
                                      : pinPolicy->authorizeSigning(request.silent, request.pin, request.requester,
                                          std::move(key), signedContentOf(request));
    SigningGrant grant = co_await std::move(resolving);
    if (std::optional<SigningResult> refusal = refusalOf(grant))
        co_return std::move(*refusal);
    auto signing = signGranted(std::move(request), std::move(grant), std::move(seen));
    co_return co_await std::move(signing);
}

QCoro::Task<SigningResult> SigningUseCase::signGranted(SigningRequest request, SigningGrant grant, LoginChoice seen)
{
    QPointer<AuthenticationService> auth = services_.auth;
    const bool bySessionKey = request.source == CertificateSource::sessionKey;
    const auto busy = services_.activity ? services_.activity->begin(grant.session) : SessionActivity::Scope {};
    if (bySessionKey) {
        auto signing = signWithSessionKey(
            grant, std::move(request.items), request.requester.peer ? request.requester.peer->withdrawal() : nullptr);
        SigningResult result = co_await std::move(signing);
        if (result.kind == Kind::notLoggedIn && auth)
            auth->sessionInvalidated(grant.session);
        co_return result;
    }
    if (!services_.certificates || !services_.tokenSigner)
        co_return SigningResult::failure(Kind::signerUnavailable, "Signing service not available");

    TokenJob job { services_.certificates, services_.tokenSigner, services_.activeCertificate, grant.session,
        tokenIDOf(grant.token), std::move(request.certificate), std::move(request.items), cmsContentOf(request),
        request.source, std::move(request.check), request.form, std::move(request.mechanism) };
    // The list read before the PIN step stands while the PIN step left the same login.
    if (seen.chosen && seen.read && seen.session == grant.session && seen.tokenSerial == grant.token.serialNumber)
        job.known = std::move(seen.chosen);
    if (request.requester.peer)
        job.withdrawal = request.requester.peer->withdrawal();
    const std::shared_ptr<SigningWithdrawal> withdrawal = job.withdrawal;
    auto signing = backgroundCall([job = std::move(job)]() mutable { return job.run(); });
    SigningResult result = co_await std::move(signing);
    // Withdrawn once the token was asked: what it signed is dropped, and the log says so, for
    // whoever matches the token's signatures with the payments the bank received.
    if (result.kind == Kind::signedAll && withdrawal && withdrawal->withdrawn())
        AppLogger::shared().warning("A request of " + requesterName(request.requester)
            + " was withdrawn after the token was asked to sign: " + std::to_string(result.signatures.size())
            + " signature(s) dropped, never answered");
    const bool tokenFailed = result.kind == Kind::signingFailed || result.kind == Kind::tokenError
        || result.kind == Kind::listingFailed || result.kind == Kind::notLoggedIn;
    if (tokenFailed && auth) {
        auto judging = toldAsTheTokenIs(auth, grant, std::move(result));
        result = co_await std::move(judging);
    }
    // The token dropped the login's session: the login ends for everyone at once.
    if (result.kind == Kind::notLoggedIn && auth)
        auth->sessionInvalidated(grant.session);
    co_return result;
}

QCoro::Task<SigningResult> SigningUseCase::toldAsTheTokenIs(
    QPointer<AuthenticationService> auth, const SigningGrant& grant, SigningResult failed)
{
    auto judging = auth->fateAfterFailure(grant.token.slotID);
    const CardFate fate = co_await std::move(judging);
    switch (fate) {
    case CardFate::present:
        co_return failed;
    case CardFate::removed:
        failed = SigningResult::failure(Kind::tokenError, std::string(tokenTroubleText::removed));
        break;
    case CardFate::serviceGone:
        failed = SigningResult::failure(Kind::tokenError, PCSCService::goneText());
        break;
    case CardFate::reset:
        // It forgot its PIN and refuses: the login is over.
        failed = SigningResult::failure(Kind::notLoggedIn, "The login ended: the token was reset.");
        break;
    }
    if (auth)
        auth->sessionInvalidated(grant.session);
    co_return failed;
}

LookAheadFacts SigningUseCase::lookAheadFacts(const SigningRequest& request, const AuthenticationService& auth)
{
    const CertificateReference& named = request.certificate;
    LookAheadFacts facts;
    facts.named = !normalizedThumbprint(named.thumbprint).empty() || !normalizedThumbprint(named.serial).empty();
    facts.silent = request.silent;
    facts.pinGiven = request.pin && !request.pin->empty();
    // Asked only where it decides: a silent request with a PIN.
    facts.pinIsLogin = facts.silent && facts.pinGiven && auth.isCurrentLoginPIN(*request.pin);
    facts.pinCounts = request.requester.pinCounts();
    facts.useLogin = request.useLogin;
    facts.bySessionKey = request.source == CertificateSource::sessionKey;
    return facts;
}

PINKeyDescription SigningUseCase::keyDescription(const LoginChoice* seen)
{
    PINKeyDescription key;
    key.store = PINKeyDescription::Store::usbToken;
    if (!seen)
        return key;
    if (seen->token)
        key.nameToken(*seen->token);
    if (seen->chosen) {
        key.holder = seen->chosen->subject;
        key.issuer = seen->chosen->issuer;
        key.validFrom = seen->chosen->validFrom;
        key.validUntil = seen->chosen->validTo;
    }
    return key;
}

std::optional<SigningResult> SigningUseCase::refusalOf(const SigningGrant& grant)
{
    switch (grant.outcome) {
    case SigningPINOutcome::cancelled:
        return SigningResult::failure(Kind::cancelled, "Authentication cancelled or failed");
    case SigningPINOutcome::wrongPIN:
        return SigningResult::failure(Kind::wrongPIN, "Wrong PIN");
    case SigningPINOutcome::paused:
        return SigningResult::failure(Kind::pinPaused, std::string(requestPINPauseMessage));
    case SigningPINOutcome::pinLocked:
        return SigningResult::failure(Kind::pinLocked, std::string(pinLockedMessage));
    case SigningPINOutcome::pinOutsideBounds:
        return SigningResult::failure(Kind::pinOutsideBounds, grant.message);
    case SigningPINOutcome::notLoggedIn:
        return SigningResult::failure(Kind::notLoggedIn, "Not logged in");
    case SigningPINOutcome::noToken:
        // Nothing is there to sign with: the words say why none can be reached, when they do.
        return SigningResult::failure(Kind::noToken, grant.message);
    case SigningPINOutcome::tokenError:
        return SigningResult::failure(Kind::tokenError, grant.message);
    case SigningPINOutcome::proceed:
        break;
    }
    return std::nullopt;
}

QCoro::Task<VerificationResult> SigningUseCase::verify(VerificationRequest request)
{
    using VKind = VerificationResult::Kind;
    QPointer<AuthenticationService> auth = services_.auth;
    if (!auth || !services_.certificates || !services_.tokenSigner)
        co_return VerificationResult { VKind::unavailable, false, "Verification service not available" };
    // The key handles found are used inside the lease they were found in.
    auto holding = auth->holdLogin();
    const SigningGrant grant = co_await std::move(holding);
    if (grant.outcome != SigningPINOutcome::proceed)
        co_return VerificationResult { VKind::notLoggedIn, false, "Not logged in" };
    const auto busy = services_.activity ? services_.activity->begin(grant.session) : SessionActivity::Scope {};
    TokenJob job { services_.certificates, services_.tokenSigner, services_.activeCertificate, grant.session,
        tokenIDOf(grant.token), std::move(request.certificate), {}, false };
    auto checking = backgroundCall([job = std::move(job), request = std::move(request)] {
        return job.verify(request.data, request.signature, request.mechanism);
    });
    co_return co_await std::move(checking);
}

QCoro::Task<SigningUseCase::LoginChoice> SigningUseCase::lookAhead(const SigningRequest& request)
{
    LoginChoice seen;
    QPointer<AuthenticationService> auth = services_.auth;
    if (!auth || !services_.certificates || !services_.tokenSigner)
        co_return seen;
    if (!auth->isAuthenticated()) {
        auto looking = lookAheadLoggedOut(request);
        co_return co_await std::move(looking);
    }
    auto holding = auth->holdLogin();
    SigningGrant held = co_await std::move(holding);
    if (held.outcome != SigningPINOutcome::proceed)
        co_return seen;
    seen.session = held.session;
    seen.tokenSerial = held.token.serialNumber;
    seen.token = held.token;
    TokenJob lookup { services_.certificates, services_.tokenSigner, services_.activeCertificate, held.session,
        tokenIDOf(held.token), request.certificate, {}, false, request.source };
    auto finding = backgroundCall([lookup = std::move(lookup)]() -> std::optional<std::optional<CertificateInfo>> {
        try {
            return lookup.choose();
        } catch (const std::exception&) {
            return std::nullopt; // the signing step reads the list again and says why
        }
    });
    std::optional<std::optional<CertificateInfo>> chosen = co_await std::move(finding);
    // Let go before the PIN step, which may need the token alone.
    held.lease.release();
    seen.read = chosen.has_value();
    if (chosen)
        seen.chosen = std::move(*chosen);
    co_return seen;
}

QCoro::Task<SigningUseCase::LoginChoice> SigningUseCase::lookAheadLoggedOut(const SigningRequest& request)
{
    LoginChoice seen;
    QPointer<AuthenticationService> auth = services_.auth;
    // Shared, so that no login or logout runs while the session of the look is open.
    auto sharing = auth->shareToken();
    TokenLease lease = co_await std::move(sharing);
    if (!auth || auth->isAuthenticated())
        co_return seen;
    PKCS11Manager* manager = &auth->tokens();
    TokenJob lookup { services_.certificates, services_.tokenSigner, services_.activeCertificate, 0, {},
        request.certificate, {}, false, request.source };
    lookup.keysVisible = false;
    struct Look {
        TokenInfo token;
        std::optional<CertificateInfo> chosen;
    };
    // The certificate objects are public: a session of its own reads each token's without a PIN.
    // The token is the one holding the certificate the request names, else the first usable one.
    const bool named = !normalizedThumbprint(request.certificate.thumbprint).empty()
        || !normalizedThumbprint(request.certificate.serial).empty() || !request.certificate.pinfl.empty();
    auto reading = backgroundCall([manager, named, lookup = std::move(lookup)]() mutable -> std::optional<Look> {
        const auto lookAt = [&](const TokenInfo& token) -> std::optional<Look> {
            std::optional<CK_SESSION_HANDLE> opened;
            try {
                Look look { token };
                opened = manager->openSession(token.slotID);
                lookup.session = *opened;
                lookup.tokenID = tokenIDOf(token);
                look.chosen = lookup.choose();
                manager->closeSession(*opened);
                return look;
            } catch (const std::exception&) {
                // The dialog names what it can; the PIN step says what is wrong with the token.
            }
            if (opened)
                manager->closeSession(*opened);
            return std::nullopt;
        };
        try {
            if (named) {
                for (const TokenInfo& token : presentUserTokens(*manager)) {
                    std::optional<Look> look = lookAt(token);
                    if (look && look->chosen)
                        return look;
                }
            }
            if (std::optional<TokenInfo> token = firstUsableUserToken(*manager))
                return lookAt(*token);
        } catch (const std::exception&) {
        }
        return std::nullopt;
    });
    std::optional<Look> look = co_await std::move(reading);
    if (look) {
        // Only a description: a list read without a login answers nothing before the PIN.
        seen.token = std::move(look->token);
        seen.chosen = std::move(look->chosen);
    }
    co_return seen;
}

QCoro::Task<SigningResult> SigningUseCase::signWithSessionKey(
    const SigningGrant& grant, std::vector<Bytes> items, std::shared_ptr<SigningWithdrawal> withdrawal)
{
    if (items.empty())
        co_return SigningResult::failure(Kind::noData, "No data to sign");
    SigningResult result;
    for (Bytes& item : items) {
        if (withdrawal && withdrawal->withdrawn())
            co_return SigningResult::failure(Kind::cancelled, RequestWithdrawn().what());
        try {
            auto signing = services_.sessionKeySigner->signCMS(grant.session, grant.token, std::move(item), withdrawal);
            result.signatures.push_back(co_await std::move(signing));
        } catch (const RequestWithdrawn& withdrawn) {
            co_return SigningResult::failure(Kind::cancelled, withdrawn.what());
        } catch (const std::exception& error) {
            co_return failureOf(error, Kind::signingFailed);
        }
    }
    result.kind = Kind::signedAll;
    co_return result;
}

} // namespace orvo
