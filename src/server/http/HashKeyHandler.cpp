/*
 * Answers the /crypto HashKey and HashKeySign requests. The decoded request becomes a signing
 * request of one item or several. The signing use case signs it with the token's first
 * certificate, after a check on that certificate refuses when no PINFL or INN is named or when a
 * named one is not the certificate's own. What the use case returns is then turned into a
 * HashKeyOutcome, which renders either the plain hash-key shape or, when the request sets
 * onlyFormattedResponse, the sign-message shape. Every answer has status 200, and a failure is
 * told only by the code in its body.
 */
#include "server/http/HashKeyHandler.h"

#include "core/Conversions.h"
#include "core/Log.h"
#include "server/http/CryptoReplies.h"
#include "server/http/RequestContent.h"
#include "server/http/SignMSGHandler.h"
#include "usecase/SigningUseCase.h"

namespace orvo
{

namespace
{

// For the request log line only, so that an INN or PINFL left out shows as a word instead of
// nothing.
std::string orEmpty(const std::string& text)
{
    return text.empty() ? "empty" : text;
}

} // namespace

// The plain shape carries code, message and both data fields, with the array passed only when
// there is one. The formatted shape keeps only an error, or the array, or the single value, in
// that order of preference. A missing single value is sent as an empty string.
HTTPResponse HashKeyOutcome::toResponse(bool formatted) const
{
    if (!formatted) {
        return { 200,
            CryptoHashKeyResponse::make(
                code, message, signedData, signedDataArray ? std::optional<StringList>(*signedDataArray) : std::nullopt)
                .toJSON() };
    }
    if (code != 0)
        return { 200, CryptoSignResponse::error(message, code).toJSON() };
    if (signedDataArray)
        return { 200, CryptoSignResponse::withSignedMsgArray(*signedDataArray).toJSON() };
    return { 200, CryptoSignResponse::withSignedMsg(signedData.value_or(std::string {})).toJSON() };
}

// Text that decodes as strict base64 is signed as the decoded bytes. Anything else is encoded by
// contentData with the request's codepage, which may be absent.
Bytes hashKeyData(const std::string& text, std::optional<std::int64_t> codepage)
{
    if (auto decoded = strictBase64Data(text))
        return std::move(*decoded);
    return contentData(text, codepage);
}

// Returns nothing when every named number matches. A number the request leaves empty is not
// checked, so with both empty this returns nothing; the signing check refuses that case before
// calling here. The table pairs each number's matcher with its reader through member pointers, so
// both checks share one loop.
std::optional<HashKeyOutcome> identityMismatch(const CertificateInfo& certificate, const CryptoHashKeyRequest& request)
{
    // Each number the request names must be the certificate's own, PINFL first.
    struct IdentityCheck {
        std::string_view name;
        const std::string& requested;
        bool (CertificateInfo::*matches)(const std::optional<std::string>&) const;
        std::optional<std::string> (CertificateInfo::*read)() const;
    };
    const IdentityCheck checks[] = {
        { "PINFL", request.pinfl, &CertificateInfo::validateUzPINFL, &CertificateInfo::extractUzPINFL },
        { "INN", request.inn, &CertificateInfo::validateUzINN, &CertificateInfo::extractUzINN },
    };
    for (const IdentityCheck& check : checks) {
        if (check.requested.empty())
            continue;
        const std::string name(check.name);
        // The first mismatch ends the loop. A wrong PINFL is therefore reported even when the INN
        // is also wrong, and the outcome's message is only the number's name.
        if (!(certificate.*check.matches)(check.requested)) {
            AppLogger::shared().error(name + " validation failed: request=" + check.requested
                + ", certificate=" + (certificate.*check.read)().value_or("not found"));
            return HashKeyOutcome::failure(HTTPFailure::cryptoIdentityMismatch, { name });
        }
        AppLogger::shared().info(name + " validation successful: " + check.requested);
    }
    return std::nullopt;
}

namespace
{

// The answer to what the signing use case did.
HashKeyOutcome hashKeyOutcome(const SigningResult& result, bool several)
{
    using Kind = SigningResult::Kind;
    // Every kind except signedAll returns a failure here. Only a complete signing falls through to
    // turn the signatures into base64.
    switch (result.kind) {
    case Kind::signedAll:
        break;
    case Kind::refused:
        return HashKeyOutcome::failure(result.refusalCode, result.message);
    case Kind::noData:
        AppLogger::shared().error("Data to sign is empty");
        return HashKeyOutcome::failure(HTTPFailure::cryptoEmptyHashKeyData);
    case Kind::cancelled:
        return HashKeyOutcome::failure(HTTPFailure::cryptoCancelled);
    case Kind::wrongPIN:
        return HashKeyOutcome::failure(HTTPFailure::cryptoWrongPIN, { "Wrong PIN" });
    case Kind::pinPaused:
        return HashKeyOutcome::failure(HTTPFailure::cryptoPINPaused);
    case Kind::pinLocked:
        return HashKeyOutcome::failure(HTTPFailure::cryptoPINLocked);
    case Kind::virtualTokenLocked: // no virtual token signs here; were one to, its words
        return HashKeyOutcome::failure(HTTPFailure::cryptoVirtualTokenLocked, { result.message });
    case Kind::pinOutsideBounds:
        return HashKeyOutcome::failure(HTTPFailure::cryptoWrongPIN, { result.message });
    // These four kinds all mean there is no usable login or token, and they share the
    // not-logged-in failure.
    case Kind::notLoggedIn:
    case Kind::noToken:
    case Kind::pinRequired:
    case Kind::authenticationUnavailable:
        AppLogger::shared().error("No token present");
        return HashKeyOutcome::failure(HTTPFailure::cryptoHashKeyNotLoggedIn);
    case Kind::certificateNotFound:
    case Kind::thumbprintNotFound:
        AppLogger::shared().error("No certificate found on token");
        return HashKeyOutcome::failure(HTTPFailure::cryptoHashKeyCertificateNotFound);
    case Kind::signerUnavailable:
        AppLogger::shared().error("Certificate service not available");
        return HashKeyOutcome::failure(HTTPFailure::cryptoServiceUnavailable);
    case Kind::listingFailed:
    case Kind::tokenError:
    case Kind::signingFailed:
    case Kind::hashMismatch: // HashKey signs no digest
        AppLogger::shared().error("HashKey signing failed: " + result.message);
        return HashKeyOutcome::failure(HTTPFailure::cryptoFailed, { result.message });
    }
    std::vector<std::string> signatures;
    for (const Bytes& signature : result.signatures)
        signatures.push_back(base64String(signature));
    // With objArray given, the answer lists every signature in item order. Otherwise it carries
    // only the first signature.
    if (several) {
        AppLogger::shared().info("All " + std::to_string(signatures.size()) + " signatures created successfully");
        return HashKeyOutcome { 0, "success", std::nullopt, std::move(signatures) };
    }
    AppLogger::shared().info(
        "Signature created successfully, length: " + std::to_string(signatures.front().size()) + " bytes");
    return HashKeyOutcome { 0, "success", std::move(signatures.front()), std::nullopt };
}

} // namespace

HashKeyHandler::HashKeyHandler(ServerServices services)
    : services_(std::move(services))
{
}

QCoro::Task<HTTPResponse> HashKeyHandler::handle(
    std::optional<CryptoHashKeyRequest> decoded, bool signLogin, SigningRequester requester)
{
    AppLogger::shared().info(std::string("Processing /crypto/") + (signLogin ? "HashKeySign" : "HashKey") + " request");
    // The login is checked before the body. A request that is both unauthenticated and malformed
    // is therefore answered as not logged in.
    if (!services_.isLoggedIn()) {
        AppLogger::shared().error("Not authenticated for HashKeySign");
        // Answered in the plain shape, because whether the formatted shape was asked for is not
        // known until the body is read.
        co_return HashKeyOutcome::failure(HTTPFailure::cryptoHashKeyNotLoggedIn).toResponse(false);
    }
    if (!decoded) {
        AppLogger::shared().error("Failed to parse HashKey request: Invalid JSON");
        co_return HashKeyOutcome::failure(HTTPFailure::cryptoHashKeyWrongJSON).toResponse(false);
    }
    CryptoHashKeyRequest request = std::move(*decoded);
    const bool formatted = request.onlyFormattedResponse;
    AppLogger::shared().info("HashKey request: inn=" + orEmpty(request.inn) + ", pinfl=" + orEmpty(request.pinfl)
        + (request.objArray.empty() ? ", obj length=" + std::to_string(request.obj.size())
                                    : ", objArray count=" + std::to_string(request.objArray.size())));
    AppLogger::shared().info(signLogin ? "Using existing authenticated session for HashKeySign"
                                       : "HashKey endpoint requires PIN authentication");

    // The token's first certificate signs, once it is shown to be the named person's; the PIN is
    // checked on the logged-in token (HashKeySign: its login stands for the PIN) and the signature
    // made in its session.
    const bool several = !request.objArray.empty();
    SigningRequest signing;
    // objArray wins over obj. When both are empty, no item is added and the use case receives an
    // empty item list.
    if (several) {
        for (const std::string& text : request.objArray)
            signing.items.push_back(hashKeyData(text, request.codepage));
    } else if (!request.obj.empty()) {
        signing.items.push_back(hashKeyData(request.obj, request.codepage));
    }
    // The first certificate on the token signs, with no fallback to a virtual token. useLogin lets
    // HashKeySign sign in the existing login session.
    signing.source = CertificateSource::firstOnToken;
    signing.useLogin = signLogin;
    signing.tryVirtualToken = false;
    signing.requester = std::move(requester);
    // Nothing to sign is told before whose certificate it is: the data's row comes first.
    const bool hasData = !signing.items.empty();
    // The lambda keeps its own copy of the request, because the request is read again after
    // signing starts. A refusal it returns carries the failure's numeric code and its text, and
    // that pair reaches the answer through the result's refusal code and message.
    signing.check = [identity = request, hasData](const CertificateInfo& certificate) -> std::optional<SigningRefusal> {
        if (!hasData)
            return std::nullopt;
        if (identity.inn.empty() && identity.pinfl.empty()) {
            AppLogger::shared().error("Both INN and PINFL are empty");
            const HTTPErrorRow& row = httpError(HTTPFailure::cryptoHashKeyNoIdentity);
            return SigningRefusal { cryptoErrorCode(HTTPFailure::cryptoHashKeyNoIdentity), std::string(row.text) };
        }
        AppLogger::shared().info("Found certificate: subject=" + certificate.subject);
        if (std::optional<HashKeyOutcome> mismatch = identityMismatch(certificate, identity))
            return SigningRefusal { mismatch->code, std::move(mismatch->message) };
        return std::nullopt;
    };

    SigningUseCase useCase(services_.signing());
    auto running = useCase.sign(std::move(signing));
    // The task is moved into co_await. The handler waits on it here, and it may include a PIN step
    // or a dialog.
    const SigningResult result = co_await std::move(running);
    // The login the request was to sign in is gone: answered in the plain shape, as before it.
    if (signLogin && result.kind == SigningResult::Kind::notLoggedIn)
        co_return HashKeyOutcome::failure(HTTPFailure::cryptoHashKeyNotLoggedIn).toResponse(false);
    // Every other result, including notLoggedIn for plain HashKey, takes the shape the request
    // chose.
    co_return hashKeyOutcome(result, several).toResponse(formatted);
}

} // namespace orvo
