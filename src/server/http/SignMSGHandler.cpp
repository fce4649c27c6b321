#include "server/http/SignMSGHandler.h"

#include "core/Conversions.h"
#include "core/Log.h"
#include "server/http/CryptoReplies.h"
#include "server/http/RequestContent.h"
#include "signing/CertificateService.h"
#include "signing/SigningService.h"
#include "signing/TokenSigner.h"
#include "token/BackgroundCall.h"
#include "token/PINPrompt.h"
#include "virtual/VirtualTokenService.h"

#include <algorithm>
#include <cctype>

namespace orvo
{

namespace
{

constexpr std::int64_t codeWrongPIN = 110;
constexpr std::int64_t codeCancelled = 111;
constexpr std::string_view signingMechanism = "SHA256withRSA";

CryptoSignResponse failure(std::string message, std::int64_t code)
{
    return CryptoSignResponse::error(std::move(message), code);
}

std::string signingFailed(std::string_view description)
{
    return "Signing failed: " + std::string(description);
}

} // namespace

std::optional<CryptoSignRequest> decodeSignRequestBody(const std::optional<std::string>& body)
{
    if (!body)
        return std::nullopt;
    try {
        return CryptoSignRequest::decode(*body);
    } catch (const RequestDecodeError&) {
    }
    const auto form = parseFormURLEncoded(*body);
    if (!form)
        return std::nullopt;
    try {
        return CryptoSignRequest::decode(signRequestJSONFromForm(*form));
    } catch (const RequestDecodeError&) {
        return std::nullopt;
    }
}

std::string normalizedIdentifier(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c != ':')
            out += char(std::toupper(static_cast<unsigned char>(c)));
    }
    return out;
}

std::optional<CertificateInfo> chooseSigningCertificate(const std::vector<CertificateInfo>& certificates,
    const CryptoSignRequest& request, const ActiveCertificateTest& isActive)
{
    const auto first = [&](auto&& matches) -> std::optional<CertificateInfo> {
        const auto found = std::find_if(certificates.begin(), certificates.end(), matches);
        if (found == certificates.end())
            return std::nullopt;
        return *found;
    };
    if (!request.certThumb.empty()) {
        const std::string wanted = normalizedIdentifier(request.certThumb);
        return first([&](const CertificateInfo& c) { return normalizedIdentifier(c.thumbprint) == wanted; });
    }
    if (!request.certSN.empty()) {
        const std::string wanted = normalizedIdentifier(request.certSN);
        return first([&](const CertificateInfo& c) {
            return c.serialNumber == request.certSN || normalizedIdentifier(c.serialNumber) == wanted
                || normalizedIdentifier(c.thumbprint) == wanted;
        });
    }
    if (request.pinfl && !request.pinfl->empty())
        return first([&](const CertificateInfo& c) { return c.subject.find(*request.pinfl) != std::string::npos; });
    if (!isActive)
        return certificates.empty() ? std::nullopt : std::optional(certificates.front());
    return first([&](const CertificateInfo& c) { return isActive(c); });
}

SignMSGHandler::SignMSGHandler(HandlerServices services)
    : services_(std::move(services))
{
}

QCoro::Task<HTTPResponse> SignMSGHandler::handle(std::optional<std::string> body, SigningRequester requester)
{
    auto decoded = decodeSignRequestBody(body);
    if (!decoded)
        co_return HTTPResponse { 200, failure("Invalid request body", 400).toJSON() };
    auto answer = respond(std::move(*decoded), std::move(requester));
    co_return co_await std::move(answer);
}

QCoro::Task<HTTPResponse> SignMSGHandler::respond(CryptoSignRequest request, SigningRequester requester)
{
    if (request.cms) {
        co_return HTTPResponse { 200,
            failure("Co-signing existing CMS/PKCS#7 is not supported. Please use cms=false to create new CMS "
                    "signature.",
                501)
                .toJSON() };
    }
    std::string firstText;
    if (request.objArray && !request.objArray->empty())
        firstText = request.objArray->front();
    else if (request.obj)
        firstText = *request.obj;
    if (!firstText.empty()) {
        auto virtualAnswer = signWithVirtualToken(request, firstText, requester);
        if (auto answered = co_await std::move(virtualAnswer))
            co_return HTTPResponse { 200, answered->toJSON() };
    }
    auto tokenAnswer = signWithToken(std::move(request), std::move(requester));
    co_return co_await std::move(tokenAnswer);
}

QCoro::Task<std::optional<CryptoSignResponse>> SignMSGHandler::signWithVirtualToken(
    const CryptoSignRequest& request, const std::string& firstText, const SigningRequester& requester)
{
    VirtualTokenService* virtualTokens = services_.virtualTokens;
    if (!virtualTokens)
        co_return std::nullopt;
    // Whether a virtual token owns the certificate is remembered until the store changes; else
    // it is looked up off the main thread, so that requests for token certificates do not wait
    // on the virtual-token store there.
    std::optional<bool> owned = virtualTokens->knownOwnership(request.certThumb, request.certSN);
    if (!owned) {
        auto finding = backgroundCall([virtualTokens, thumbprint = request.certThumb, serial = request.certSN] {
            return virtualTokens->ownsCertificate(thumbprint, serial);
        });
        owned = co_await std::move(finding);
    }
    if (!*owned)
        co_return std::nullopt;
    // An untrusted page's PIN and silence count for nothing: its own PIN window asks the user.
    const std::optional<std::string> pin = requester.trusted ? request.pin : std::nullopt;
    const bool silent = requester.trusted && request.silent;
    auto signing = virtualTokens->sign(request.certThumb, request.certSN, pin, silent,
        contentData(firstText, request.codepage), request.detached, PINRequestContext { requester.origin });
    const VirtualTokenService::SignOutcome outcome = co_await std::move(signing);
    using Kind = VirtualTokenService::SignOutcome::Kind;
    switch (outcome.kind) {
    case Kind::notApplicable:
        co_return std::nullopt;
    case Kind::blocked:
    case Kind::wrongPIN:
        co_return failure(outcome.message, codeWrongPIN);
    case Kind::signingFailed:
        co_return failure(signingFailed(outcome.message), 500);
    case Kind::pinRequired:
        co_return failure("PIN required", 100);
    case Kind::cancelled:
        co_return failure("Authentication cancelled or failed", codeCancelled);
    case Kind::success:
        break;
    }
    const CertificateInfo certificate = outcome.certificate.value_or(CertificateInfo {});
    const std::string first = base64String(outcome.signedData);
    if (!request.objArray || request.objArray->size() < 2) {
        co_return CryptoSignResponse::withSignedMsg(
            first, std::string(tokenPresent), std::vector { QuillfernCertInfo::from(certificate) });
    }
    // The further texts are signed with the same virtual token's kept PFX.
    SigningService* software = services_.softwareSigner;
    if (!software)
        co_return failure(signingFailed("Service unavailable"), 500);
    std::vector<std::string> rest(request.objArray->begin() + 1, request.objArray->end());
    StringList signatures { first };
    try {
        auto more = backgroundCall([software, rest, codepage = request.codepage, detached = request.detached,
                                       thumbprint = certificate.thumbprint] {
            StringList out;
            for (const auto& text : rest)
                out.push_back(base64String(software->signCMS(contentData(text, codepage), detached, thumbprint)));
            return out;
        });
        const StringList signed_ = co_await std::move(more);
        signatures.insert(signatures.end(), signed_.begin(), signed_.end());
    } catch (const std::exception& error) {
        co_return failure(signingFailed(error.what()), 500);
    }
    co_return CryptoSignResponse::withSignedMsgArray(std::move(signatures));
}

QCoro::Task<HTTPResponse> SignMSGHandler::signWithToken(CryptoSignRequest request, SigningRequester requester)
{
    const auto answer = [](CryptoSignResponse response) { return HTTPResponse { 200, response.toJSON() }; };
    QPointer<AuthenticationService> auth = services_.auth;
    if (!auth)
        co_return answer(failure("Authentication service not available", -1));
    auto resolving = auth->resolveSigningPIN(request.silent, request.pin, requester);
    const SigningPINOutcome outcome = co_await std::move(resolving);
    switch (outcome) {
    case SigningPINOutcome::cancelled:
        co_return answer(failure("Authentication cancelled or failed", codeCancelled));
    case SigningPINOutcome::wrongPIN:
        co_return answer(failure("Wrong PIN", codeWrongPIN));
    case SigningPINOutcome::notLoggedIn:
        co_return answer(failure("not logged in", -1));
    case SigningPINOutcome::proceed:
        break;
    }
    // Read again after the wait: the login may have changed meanwhile.
    if (!services_.pkcs11 || !auth || !auth->currentSessionID() || !auth->currentToken() || !services_.certificates
        || !services_.tokenSigner)
        co_return answer(failure("Service unavailable", 500));
    const std::uint64_t session = *auth->currentSessionID();
    const std::string tokenID = auth->currentToken()->id;
    const auto busy = services_.busy(session);

    CertificateService* certificates = services_.certificates;
    TokenSigner* signer = services_.tokenSigner;
    ActiveSignCertStore* active = services_.activeCertificate;
    auto signing = backgroundCall(
        [certificates, signer, session, tokenID, request = std::move(request), active]() -> HTTPResponse {
            const auto encoded
                = [](const CryptoSignResponse& response) { return HTTPResponse::encoded(200, response.toJSON()); };
            std::optional<CertificateInfo> chosen;
            StringList signatures;
            try {
                chosen = chooseSigningCertificate(
                    certificates->listCertificates(session, tokenID), request, activeCertificateTest(active));
                std::vector<std::string> texts;
                if (request.objArray && !request.objArray->empty())
                    texts = *request.objArray;
                else if (request.obj && !request.obj->empty())
                    texts = { *request.obj };
                if (chosen) {
                    for (const auto& text : texts) {
                        const Bytes cms = signer->signWithCMS(session, contentData(text, request.codepage),
                            signingMechanism, chosen->thumbprint, request.detached);
                        signatures.push_back(base64String(cms));
                    }
                }
            } catch (const std::exception& error) {
                return encoded(failure(signingFailed(error.what()), 500));
            }
            if (!chosen)
                return encoded(failure("Certificate not found", 404));
            if (signatures.empty())
                return encoded(failure("No data to sign", 400));
            if (request.objArray && !request.objArray->empty())
                return encoded(CryptoSignResponse::withSignedMsgArray(std::move(signatures)));
            return encoded(CryptoSignResponse::withSignedMsg(std::move(signatures.front()), std::string(tokenPresent),
                std::vector { QuillfernCertInfo::from(*chosen) }));
        });
    co_return co_await std::move(signing);
}

} // namespace orvo
