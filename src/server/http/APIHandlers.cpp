#include "server/http/APIHandlers.h"

#include "core/Conversions.h"
#include "core/Log.h"
#include "platform/BackgroundCall.h"
#include "server/http/APIReplies.h"
#include "server/http/ActiveCertificate.h"
#include "server/http/HTTPErrors.h"
#include "server/http/RequestContent.h"
#include "signing/CMSVerifier.h"
#include "signing/CertificateService.h"
#include "signing/TokenSigner.h"
#include "token/PCSCService.h"
#include "token/PINPrompt.h"
#include "token/PKCS11Error.h"
#include "token/TokenDirectory.h"
#include "usecase/SignatureMechanisms.h"
#include "usecase/SigningUseCase.h"

namespace orvo
{

namespace
{

HTTPResponse ok(OrderedJSON body)
{
    return { 200, std::move(body) };
}

// No slot, or a driver that could not start because the smart-card service is not there: no token
// can be reached, which a listing answers with no entry rather than as the module's failure.
bool reachesNoReader(const std::exception& error)
{
    const auto* token = dynamic_cast<const PKCS11Error*>(&error);
    if (!token)
        return false;
    switch (token->kind()) {
    case PKCS11Error::Kind::noSlots:
    case PKCS11Error::Kind::noTokens:
        return true;
    case PKCS11Error::Kind::initializationFailed:
        return PCSCService::unreachableText(PCSCService::state()) != nullptr;
    default:
        return false;
    }
}

// A listing of the directory's, each entry in its /api/v1 form.
template <typename Record, typename Entry>
QCoro::Task<HTTPResponse> directoryListing(TokenDirectory* directory,
    QCoro::Task<std::vector<Entry>> (TokenDirectory::*read)(), OrderedJSON (*encode)(const std::vector<Record>&))
{
    if (!directory)
        co_return apiFailure(HTTPFailure::apiManagerUnavailable);
    try {
        auto reading = (directory->*read)();
        const std::vector<Entry> entries = co_await std::move(reading);
        std::vector<Record> records;
        for (const Entry& entry : entries)
            records.push_back(Record::from(entry));
        co_return ok(encode(records));
    } catch (const std::exception& error) {
        if (reachesNoReader(error))
            co_return ok(encode({}));
        co_return apiFailure(HTTPFailure::apiPKCS11Error, { tokenFailureText(error) });
    }
}

// The mechanisms a raw signature may name, for the answer to one it does not know.
std::string mechanismList()
{
    std::string list;
    for (const std::string_view known : rawSignatureMechanisms())
        list += (list.empty() ? "" : ", ") + std::string(known);
    return list;
}

// The answer to what the signing use case did with a raw signature's request.
HTTPResponse signAnswer(const SigningResult& result, const std::string& algorithm, bool keyNamed)
{
    using Kind = SigningResult::Kind;
    switch (result.kind) {
    case Kind::signedAll:
        return ok(signResponse(base64String(result.signatures.front()), algorithm));
    case Kind::noData:
        return apiFailure(HTTPFailure::apiDataNotBase64);
    case Kind::cancelled:
        return apiFailure(HTTPFailure::apiSignCancelled);
    case Kind::wrongPIN:
        return apiFailure(HTTPFailure::apiWrongPIN);
    case Kind::pinPaused:
        return apiFailure(HTTPFailure::apiPINPaused);
    case Kind::pinLocked:
    case Kind::virtualTokenLocked: // no virtual token signs here
        return apiFailure(HTTPFailure::apiPINLocked);
    case Kind::pinOutsideBounds:
        return apiFailure(HTTPFailure::apiPINOutsideBounds, { result.message });
    case Kind::certificateNotFound:
    case Kind::thumbprintNotFound:
        if (keyNamed)
            return apiFailure(HTTPFailure::apiKeyNotFound);
        return apiFailure(HTTPFailure::apiSignError, { result.message });
    case Kind::notLoggedIn:
        // The token dropped the login's session while the request was under way.
        return apiFailure(HTTPFailure::apiNotAuthenticated);
    case Kind::noToken:
        if (!result.message.empty())
            return apiFailure(HTTPFailure::apiTokenUnreachable, { result.message });
        return apiFailure(HTTPFailure::apiTokenNotFound);
    case Kind::authenticationUnavailable:
    case Kind::signerUnavailable:
        return apiFailure(HTTPFailure::apiSigningUnavailable);
    // Every kind named: a new one does not compile here unanswered.
    case Kind::pinRequired:
    case Kind::listingFailed:
    case Kind::tokenError:
    case Kind::signingFailed:
    case Kind::refused:
    case Kind::hashMismatch: // /api/v1/sign takes no digest
        break;
    }
    return apiFailure(HTTPFailure::apiSignError, { result.message });
}

} // namespace

APIHandlers::APIHandlers(ServerServices services)
    : services_(std::move(services))
{
}

QCoro::Task<HTTPResponse> APIHandlers::tokenList()
{
    return directoryListing<APITokenInfo>(services_.tokens, &TokenDirectory::listTokens, apiTokenList);
}

HTTPResponse APIHandlers::currentToken() const
{
    if (!services_.auth || !services_.auth->currentToken())
        return apiFailure(HTTPFailure::apiNoTokenLoggedIn);
    return ok(APITokenInfo::from(*services_.auth->currentToken()).toJSON());
}

QCoro::Task<HTTPResponse> APIHandlers::slotList()
{
    return directoryListing<APISlotInfo>(services_.tokens, &TokenDirectory::listSlots, apiSlotList);
}

QCoro::Task<HTTPResponse> APIHandlers::login(std::optional<LoginRequest> request, SigningRequester requester)
{
    if (!request)
        co_return apiFailure(HTTPFailure::apiInvalidLogin);
    QPointer<AuthenticationService> auth = services_.auth;
    if (!auth)
        co_return apiFailure(HTTPFailure::apiAuthUnavailable);
    if (requester.pinCounts()) {
        QPointer<SigningPINPolicy> pinPolicy = services_.pinPolicy;
        if (!pinPolicy)
            co_return apiFailure(HTTPFailure::apiAuthUnavailable);
        auto logging = pinPolicy->authenticateWithRequestPIN(request->slotID, request->pin);
        const bool attempted = co_await std::move(logging);
        // A PIN not tried is never answered as a wrong one: the page learns of the pause and its end.
        if (!attempted)
            co_return apiFailure(HTTPFailure::apiPINPaused);
    } else {
        // A page the user has not trusted gets no login from a PIN it carries: the user types it in
        // the agent's window, as for /auth/request and the native login. None opens for a token
        // absent or locked, and the window checks the PIN before it closes.
        QPointer<SigningPINPolicy> pinPolicy = services_.pinPolicy;
        if (!pinPolicy)
            co_return apiFailure(HTTPFailure::apiLoginWithoutPrompt);
        auto asking = pinPolicy->requestAndVerifyPINForSigning(std::move(requester), PINRequestContext::Purpose::login);
        const SigningPINResult typed = co_await std::move(asking);
        switch (typed.kind) {
        case SigningPINResult::Kind::cancelled:
            co_return apiFailure(HTTPFailure::apiLoginCancelled);
        case SigningPINResult::Kind::pinLocked:
            co_return apiFailure(HTTPFailure::apiPINLocked);
        case SigningPINResult::Kind::noToken:
            co_return typed.message.empty() ? apiFailure(HTTPFailure::apiTokenNotFound)
                                            : apiFailure(HTTPFailure::apiTokenUnreachable, { typed.message });
        case SigningPINResult::Kind::tokenError:
            co_return apiFailure(HTTPFailure::apiAuthFailed, { typed.message });
        case SigningPINResult::Kind::success:
        case SigningPINResult::Kind::wrongPIN: // the login's own error says why, below
            break;
        }
    }
    if (!auth)
        co_return apiFailure(HTTPFailure::apiAuthUnavailable);
    if (auth->isAuthenticated() && auth->currentToken())
        co_return ok(loginResponse(APITokenInfo::from(*auth->currentToken()), "Authentication successful"));
    const auto& error = auth->authenticationError();
    if (error && error->kind() == AuthenticationError::Kind::pinLocked)
        co_return apiFailure(HTTPFailure::apiPINLocked);
    if (!error)
        co_return apiFailure(HTTPFailure::apiLoginWithoutPrompt);
    // The smart-card service's words stand alone: they say what to start, not a session's fault.
    const bool serviceGone
        = error->kind() == AuthenticationError::Kind::sessionError && PCSCService::isServiceText(error->message());
    co_return apiFailure(HTTPFailure::apiAuthFailed, { serviceGone ? error->message() : error->errorDescription() });
}

QCoro::Task<HTTPResponse> APIHandlers::logout()
{
    QPointer<AuthenticationService> auth = services_.auth;
    if (!auth)
        co_return apiFailure(HTTPFailure::apiAuthUnavailable);
    auto ending = auth->logout();
    co_await std::move(ending);
    co_return ok(logoutResponse());
}

QCoro::Task<HTTPResponse> APIHandlers::certificates()
{
    QPointer<AuthenticationService> auth = services_.auth;
    if (!auth)
        co_return apiFailure(HTTPFailure::apiNotAuthenticated);
    if (!auth->isAuthenticated()) {
        // Nobody can log in without a token: with none there, that is what the page hears.
        if (services_.tokens) {
            auto looking = services_.tokens->absence();
            if (const std::optional<std::string> absent = co_await std::move(looking))
                co_return absent->empty() ? apiFailure(HTTPFailure::apiTokenNotFound)
                                          : apiFailure(HTTPFailure::apiTokenUnreachable, { *absent });
        }
        co_return apiFailure(HTTPFailure::apiNotAuthenticated);
    }
    if (!auth || !auth->currentSessionID() || !auth->currentToken() || !services_.certificates)
        co_return apiFailure(HTTPFailure::apiCertificatesUnavailable);
    const auto busy = services_.busy(*auth->currentSessionID());
    const std::uint64_t listedSession = *auth->currentSessionID();
    try {
        const std::uint64_t session = listedSession;
        auto listing = services_.certificates->getCertificates(session, auth->currentToken()->id);
        const std::vector<CertificateInfo> list = co_await std::move(listing);
        // Which of them can sign: a key lookup per certificate, off the main thread.
        std::vector<char> keys(list.size(), 0);
        if (TokenSigner* signer = services_.tokenSigner) {
            auto looking = backgroundCall([signer, session, list] {
                std::vector<char> found;
                for (const auto& certificate : list) {
                    try {
                        found.push_back(signer->hasKeyFor(session, certificate.thumbprint) ? 1 : 0);
                    } catch (const std::exception&) {
                        found.push_back(0);
                    }
                }
                return found;
            });
            keys = co_await std::move(looking);
        }
        const ActiveCertificateTest active = activeCertificateTest(services_);
        std::vector<APICertificateInfo> records;
        const TimePoint now = Clock::now();
        for (std::size_t i = 0; i < list.size(); ++i) {
            APICertificateInfo record = APICertificateInfo::from(list[i], now);
            record.hasPrivateKey = services_.tokenSigner ? std::optional<bool>(keys[i] != 0) : std::nullopt;
            record.isActive = active && active(list[i]);
            records.push_back(std::move(record));
        }
        co_return ok(apiCertificateList(records));
    } catch (const PKCS11Error& error) {
        // A session the token dropped ends the login: the page is told to log in again.
        if (error.endsLogin()) {
            if (auth)
                auth->sessionInvalidated(listedSession);
            co_return apiFailure(HTTPFailure::apiNotAuthenticated);
        }
        co_return apiFailure(HTTPFailure::apiCertificateError, { tokenFailureText(error) });
    } catch (const std::exception& error) {
        co_return apiFailure(HTTPFailure::apiCertificateError, { error.what() });
    }
}

QCoro::Task<HTTPResponse> APIHandlers::sign(std::optional<SignRequest> request, SigningRequester requester)
{
    if (!services_.auth)
        co_return apiFailure(HTTPFailure::apiSignWithoutAuthService);
    if (!request)
        co_return apiFailure(HTTPFailure::apiInvalidSign);
    // Moved, never copied: the data may be megabytes, and this is the main thread.
    std::optional<Bytes> data = std::move(request->dataBytes);
    const Bytes none;
    // The mechanism is decided before any PIN is asked: a refused one never shows the dialog.
    const MechanismDecision mechanism = decideRawSignatureMechanism(request->mechanism, requester, data ? *data : none);
    switch (mechanism.kind) {
    case MechanismDecision::Kind::allowed:
        break;
    case MechanismDecision::Kind::unknown:
        co_return apiFailure(HTTPFailure::apiUnknownMechanism, { mechanismList() });
    case MechanismDecision::Kind::refused:
        co_return apiFailure(HTTPFailure::apiMechanismRefused, { mechanism.message });
    case MechanismDecision::Kind::notDigestInfo:
        co_return apiFailure(HTTPFailure::apiNotDigestInfo);
    }
    SigningRequest signing;
    // Data that is not Base64 leaves nothing to sign, which is answered after the PIN step.
    if (data)
        signing.items.push_back(std::move(*data));
    // A PIN the request carries stands for the dialog (when the requester's PIN counts at all).
    signing.pin = request->pin;
    signing.silent = request->pin && !request->pin->empty();
    signing.form = SignatureForm::raw;
    signing.mechanism = mechanism.algorithm;
    // A named key signs or nothing does: never the default key in its stead.
    if (request->keyID)
        signing.certificate.thumbprint = *request->keyID;
    // Virtual tokens answer CMS only.
    signing.tryVirtualToken = false;
    signing.requester = std::move(requester);
    SigningUseCase useCase(services_.signing());
    auto running = useCase.sign(std::move(signing));
    const SigningResult result = co_await std::move(running);
    co_return signAnswer(result, mechanism.algorithm, request->keyID.has_value());
}

QCoro::Task<HTTPResponse> APIHandlers::verify(std::optional<VerifyRequest> request)
{
    if (!request)
        co_return apiFailure(HTTPFailure::apiInvalidVerify);
    if (request->mechanism && !isVerifiableMechanism(*request->mechanism))
        co_return apiFailure(HTTPFailure::apiUnknownVerifyMechanism);
    if (!services_.isLoggedIn())
        co_return apiFailure(HTTPFailure::apiVerificationUnavailable);
    const auto& data = request->dataBytes;
    const auto& signature = request->signatureBytes;
    if (!data || !signature)
        co_return apiFailure(HTTPFailure::apiDataOrSignatureNotBase64);
    VerificationRequest checking { *data, *signature,
        request->mechanism.value_or(std::string(defaultSignatureMechanism)), {} };
    SigningUseCase useCase(services_.signing());
    auto running = useCase.verify(std::move(checking));
    const VerificationResult result = co_await std::move(running);
    if (result.kind == VerificationResult::Kind::checked)
        co_return ok(verifyResponse(result.valid));
    if (result.kind == VerificationResult::Kind::unavailable || result.kind == VerificationResult::Kind::notLoggedIn)
        co_return apiFailure(HTTPFailure::apiVerificationUnavailable);
    co_return apiFailure(HTTPFailure::apiVerifyError, { result.message });
}

QCoro::Task<HTTPResponse> APIHandlers::verifyCMS(std::optional<VerifyCMSRequest> request) const
{
    if (!request)
        co_return apiFailure(HTTPFailure::apiInvalidVerifyCMS);
    // Text that is not Base64 is no CMS: a verdict, as the command protocol answers it.
    std::optional<Bytes> message = std::move(request->cmsBytes);
    std::optional<Bytes> digest = std::move(request->digest);
    const CMSVerifier* verifier = services_.cmsVerifier;
    if (!message || !verifier || (request->digestGiven && !digest))
        co_return ok(verifyCMSResponse(verdictName(CMSVerdict::malformed)));
    request.reset();
    // Loading the trusted roots reads files.
    auto checking = backgroundCall([verifier, message = std::move(*message), digest = std::move(digest)] {
        return verifier->check(message, digest);
    });
    const CMSVerdict verdict = co_await std::move(checking);
    co_return ok(verifyCMSResponse(verdictName(verdict)));
}

} // namespace orvo
