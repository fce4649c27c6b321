#include "server/ws/OrvoSigningCommands.h"

#include "core/Conversions.h"
#include "core/Log.h"
#include "signing/CertificateService.h"
#include "signing/SigningService.h"
#include "signing/TokenSigner.h"
#include "token/BackgroundCall.h"
#include "virtual/VirtualTokenService.h"
#include "virtual/store/ActiveSignCertStore.h"

#include <set>

namespace orvo
{

namespace
{

constexpr std::string_view tokenMechanism = "SHA256withRSA";

std::string flag(bool value)
{
    return value ? "1" : "0";
}

// Normal forms of the virtual tokens' thumbprints: their keys sign only on the virtual path.
std::set<std::string> virtualThumbprints(VirtualTokenService* virtualTokens)
{
    std::set<std::string> out;
    if (!virtualTokens)
        return out;
    for (const VirtualTokenRecord& record : virtualTokens->active()) {
        if (record.certThumb)
            out.insert(normalizedCertificateKey(*record.certThumb));
    }
    return out;
}

} // namespace

OrvoSigningCommands::OrvoSigningCommands(const OrvoServices& services)
    : services_(services)
{
}

QCoro::Task<OrvoResponse> OrvoSigningCommands::signMSG(OrvoRequest request, SigningRequester requester)
{
    OrvoResponse response = OrvoResponse::success();
    AppLogger::shared().info("cryptoSign: received (silent=" + flag(isSet(request.silent))
        + ", hasThumb=" + flag(isGiven(request.certThumb)) + ", hasObj=" + flag(isGiven(request.obj)) + ")");
    // Decided before any PIN dialog: a request without usable data never bothers the user.
    auto planned = signPayloadOf(request);
    if (const auto* refusal = std::get_if<OrvoRefusal>(&planned)) {
        response.fail(refusal->code, refusal->message);
        co_return response;
    }
    const bool detached = isSet(request.detached);
    auto signing = sign(std::move(request), std::get<SignPayload>(std::move(planned)), detached, std::move(requester),
        std::move(response));
    co_return co_await std::move(signing);
}

QCoro::Task<OrvoResponse> OrvoSigningCommands::hashKey(OrvoRequest request, bool withSign, SigningRequester requester)
{
    OrvoResponse response = OrvoResponse::success();
    if (!isGiven(request.obj)) {
        response.fail(OrvoErrorCode::invalidRequest, "No data to hash");
        co_return response;
    }
    const Bytes digest = SigningService::sha256Hash(Bytes(request.obj->begin(), request.obj->end()));
    response.var1 = hexString(digest);
    if (!withSign)
        co_return response;
    // The digest is signed enclosed, whatever the request's flags say.
    auto signing
        = sign(std::move(request), SignPayload { { digest }, false }, false, std::move(requester), std::move(response));
    OrvoResponse signedResponse = co_await std::move(signing);
    if (signedResponse.status != "success")
        AppLogger::shared().error("Hash signing error: " + signedResponse.comments.value_or(std::string {}));
    co_return signedResponse;
}

QCoro::Task<OrvoResponse> OrvoSigningCommands::sign(
    OrvoRequest request, SignPayload payload, bool detached, SigningRequester requester, OrvoResponse response)
{
    auto attempt = signWithVirtualToken(request, payload, detached, requester, response);
    std::optional<OrvoResponse> byVirtualToken = co_await std::move(attempt);
    if (byVirtualToken)
        co_return std::move(*byVirtualToken);
    auto onToken
        = signWithToken(std::move(request), std::move(payload), detached, std::move(requester), std::move(response));
    co_return co_await std::move(onToken);
}

QCoro::Task<std::optional<OrvoResponse>> OrvoSigningCommands::signWithVirtualToken(const OrvoRequest& request,
    const SignPayload& payload, bool detached, const SigningRequester& requester, OrvoResponse response)
{
    VirtualTokenService* virtualTokens = services_.virtualTokens;
    if (!virtualTokens)
        co_return std::nullopt;
    using Kind = VirtualTokenService::SignOutcome::Kind;
    // An untrusted page never signs without the user: its PIN is not tried and the dialog shows.
    const std::optional<std::string> pin = requester.trusted ? request.pin : std::nullopt;
    const bool silent = requester.trusted && isSet(request.silent);
    auto signing
        = virtualTokens->sign(request.certThumb.value_or(std::string {}), request.certSN.value_or(std::string {}), pin,
            silent, payload.items.front(), detached, PINRequestContext { requester.origin });
    const VirtualTokenService::SignOutcome outcome = co_await std::move(signing);
    switch (outcome.kind) {
    case Kind::notApplicable:
        co_return std::nullopt;
    case Kind::blocked:
    case Kind::wrongPIN:
        response.fail(OrvoErrorCode::wrongPIN, outcome.message);
        co_return response;
    case Kind::signingFailed:
        response.fail(OrvoErrorCode::signingFailed, outcome.message);
        co_return response;
    case Kind::pinRequired:
        response.fail(virtualPINRequiredCode, "PIN required");
        co_return response;
    case Kind::cancelled:
        response.fail(OrvoErrorCode::authenticationCancelled, "Authentication cancelled or failed");
        co_return response;
    case Kind::success:
        break;
    }
    if (!outcome.certificate) {
        response.fail(OrvoErrorCode::signingFailed, "Virtual token gave no certificate");
        co_return response;
    }
    response.certInfos = std::vector { OrvoCertInfo::from(*outcome.certificate, std::string("Virtual")) };
    if (!payload.isList) {
        response.signedMsg = base64String(outcome.signedData);
        co_return response;
    }
    // The PIN and the lockout were passed for this request; the further entries are signed with
    // the same kept key, named by its thumbprint.
    std::vector<std::string> signatures { base64String(outcome.signedData) };
    SigningService* software = services_.softwareSigner;
    const std::string thumbprint = outcome.certificate->thumbprint;
    for (std::size_t i = 1; i < payload.items.size(); ++i) {
        if (!software) {
            response.fail(OrvoErrorCode::signingFailed, "Signing service not available");
            co_return response;
        }
        try {
            auto call = backgroundCall([software, item = payload.items[i], detached, thumbprint] {
                return software->signCMS(item, detached, thumbprint);
            });
            signatures.push_back(base64String(co_await std::move(call)));
        } catch (const std::exception& error) {
            response.fail(OrvoErrorCode::signingFailed, error.what());
            co_return response;
        }
    }
    response.signedMsgArray = std::move(signatures);
    co_return response;
}

QCoro::Task<OrvoResponse> OrvoSigningCommands::signWithToken(
    OrvoRequest request, SignPayload payload, bool detached, SigningRequester requester, OrvoResponse response)
{
    QPointer<AuthenticationService> auth = services_.authService;
    if (!auth) {
        response.fail(OrvoErrorCode::notLoggedIn, "Authentication service not available");
        co_return response;
    }
    auto resolving = auth->resolveSigningPIN(isSet(request.silent), request.pin, requester);
    const SigningPINOutcome outcome = co_await std::move(resolving);
    switch (outcome) {
    case SigningPINOutcome::cancelled:
        AppLogger::shared().info("Signing cancelled by user");
        response.fail(OrvoErrorCode::authenticationCancelled, "Authentication cancelled or failed");
        co_return response;
    case SigningPINOutcome::wrongPIN:
        AppLogger::shared().error("Signing failed: wrong PIN");
        response.fail(OrvoErrorCode::wrongPIN, "Wrong PIN");
        co_return response;
    case SigningPINOutcome::notLoggedIn:
        response.fail(OrvoErrorCode::notLoggedIn, "Not logged in");
        co_return response;
    case SigningPINOutcome::proceed:
        break;
    }
    // The login may have ended while the dialog was open.
    const std::optional<std::uint64_t> session = auth ? auth->currentSessionID() : std::nullopt;
    AppLogger::shared().info("cryptoSign: PIN resolved → proceed (session=" + flag(session.has_value()) + ")");
    if (!session) {
        response.fail(OrvoErrorCode::notLoggedIn, "Not logged in");
        co_return response;
    }
    CertificateService* certificates = services_.certificateService;
    TokenSigner* signer = services_.tokenSigner;
    if (!certificates || !signer) {
        response.fail(OrvoErrorCode::signingFailed, "Signing service not available");
        co_return response;
    }

    const std::string tokenID = auth->currentToken() ? auth->currentToken()->id : std::string("token");
    const auto busy = services_.busy(*session);
    std::vector<CertificateInfo> list;
    try {
        auto listing = certificates->getCertificates(*session, tokenID);
        list = co_await std::move(listing);
        // The kept files follow, as the certificate list shows them to the page.
        auto kept
            = backgroundCall([certificates] { return certificates->getCertificatesFromLocalPFXStorage("local_pfx"); });
        for (CertificateInfo& certificate : co_await std::move(kept))
            list.push_back(std::move(certificate));
    } catch (const std::exception& error) {
        response.fail(OrvoErrorCode::certificateNotFound, error.what());
        co_return response;
    }
    const std::set<std::string> virtualOnes = virtualThumbprints(services_.virtualTokens);
    std::erase_if(list, [&](const CertificateInfo& certificate) {
        return virtualOnes.contains(normalizedCertificateKey(certificate.thumbprint));
    });
    std::optional<std::string> activeThumbprint;
    if (services_.activeCertificate) {
        if (const auto active = services_.activeCertificate->current(); active && !active->isVirtual)
            activeThumbprint = active->thumbprint;
    }
    auto chosen = chooseTokenCertificate(list, request, activeThumbprint);
    if (const auto* refusal = std::get_if<OrvoRefusal>(&chosen)) {
        response.fail(refusal->code, refusal->message);
        co_return response;
    }
    const std::string thumbprint = std::get<std::string>(chosen);

    AppLogger::shared().info(
        "cryptoSign: signing… (cms=" + flag(isSet(request.cms)) + ", detached=" + flag(detached) + ")");
    std::vector<std::string> signatures;
    try {
        // One after another: the entries of a list never sign in parallel on the session.
        for (Bytes& item : payload.items) {
            auto call = backgroundCall([signer, session = *session, item = std::move(item), thumbprint, detached] {
                return signer->signWithCMS(session, item, tokenMechanism, thumbprint, detached);
            });
            const Bytes signature = co_await std::move(call);
            if (!payload.isList)
                AppLogger::shared().info("cryptoSign: signed OK (len=" + std::to_string(signature.size()) + ")");
            signatures.push_back(base64String(signature));
        }
    } catch (const std::exception& error) {
        AppLogger::shared().error(std::string("cryptoSign: ERROR ") + error.what());
        response.fail(OrvoErrorCode::signingFailed, error.what());
        co_return response;
    }
    if (payload.isList)
        response.signedMsgArray = std::move(signatures);
    else
        response.signedMsg = std::move(signatures.front());
    co_return response;
}

} // namespace orvo
