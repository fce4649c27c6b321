/*
 * Runs the signing commands over the signing use case. signMSG settles the payload first and lets
 * a SignReply write the use case's outcome straight into the response it holds by reference.
 * hashKey hashes obj when the request is read, puts the hex digest in var1 and, with signing
 * asked, has the use case sign those bytes enclosed. Every failed signature goes through one
 * mapping from SigningResult kinds to protocol codes and texts, so both commands report failures
 * alike.
 */
#include "server/ws/OrvoSigningCommands.h"

#include "core/Conversions.h"
#include "core/Log.h"
#include "server/ws/WebSocketCommandHandler.h"
#include "server/ws/WebSocketErrors.h"
#include "signing/SigningService.h"

#include <utility>

namespace orvo
{

namespace
{

// A command's code and text for the row; a row without a text of its own takes the one given.
std::pair<int, std::string> refusal(WebSocketFailure failure, std::string_view detail = {})
{
    // The detail is passed to the text builder as its only argument; an empty detail is what a
    // call without one passes.
    return { commandErrorCode(failure), webSocketErrorText(failure, { detail }) };
}

std::string flag(bool value)
{
    // Used only to keep the log lines short: "1" or "0".
    return value ? "1" : "0";
}

// The command protocol's code and text for a signature that was not made.
std::pair<int, std::string> cryptoSignFailure(const SigningResult& result)
{
    using Kind = SigningResult::Kind;
    switch (result.kind) {
    case Kind::noData:
        return refusal(WebSocketFailure::noDataToSign);
    case Kind::cancelled:
        AppLogger::shared().info("Signing cancelled by user");
        return refusal(WebSocketFailure::cancelled);
    case Kind::wrongPIN:
        AppLogger::shared().error("Signing failed: wrong PIN");
        // The token's own message rides along, for example a count of tries left.
        return refusal(WebSocketFailure::wrongPIN, result.message);
    case Kind::pinPaused:
        return refusal(WebSocketFailure::pinPaused);
    case Kind::pinLocked:
        return refusal(WebSocketFailure::pinLocked);
    case Kind::virtualTokenLocked:
        return refusal(WebSocketFailure::virtualTokenLocked, result.message);
    // A PIN of the wrong length is reported as a wrong PIN, with the use case's message as detail.
    case Kind::pinOutsideBounds:
        return refusal(WebSocketFailure::wrongPIN, result.message);
    case Kind::pinRequired:
        return refusal(WebSocketFailure::virtualPINRequired);
    case Kind::notLoggedIn:
        return refusal(WebSocketFailure::notLoggedIn);
    case Kind::authenticationUnavailable:
        return refusal(WebSocketFailure::authUnavailable);
    case Kind::signerUnavailable:
        return refusal(WebSocketFailure::signingUnavailable);
    case Kind::noToken:
        // A message means a token was there but could not be reached; without one, no token was
        // found at all.
        if (!result.message.empty())
            return refusal(WebSocketFailure::tokenUnreachable, result.message);
        return refusal(WebSocketFailure::tokenNotFound);
    case Kind::certificateNotFound:
        return refusal(WebSocketFailure::certificateNotFound);
    case Kind::listingFailed:
        return refusal(WebSocketFailure::certificateListFailed, result.message);
    case Kind::thumbprintNotFound:
        // The use case's message stands as the whole text here, in place of the table's wording.
        return { commandErrorCode(WebSocketFailure::thumbprintNotFound), result.message };
    case Kind::hashMismatch:
        return refusal(WebSocketFailure::hashMismatch, result.message);
    // These kinds fall through to the generic signingFailed below, logged with the result's
    // message.
    case Kind::signedAll: // the caller answers a success itself
    case Kind::tokenError:
    case Kind::signingFailed:
    case Kind::refused: // no check is asked for here
        break;
    }
    AppLogger::shared().error("cryptoSign: ERROR " + result.message);
    return refusal(WebSocketFailure::signingFailed, result.message);
}

// The outcome in the reply. Signatures are kept as bytes: their Base64 is written straight into
// the reply when it is encoded (off the main thread for a large one), never made a text of its own.
void answerSigned(OrvoResponse& response, SigningResult result, bool isList)
{
    if (result.kind != SigningResult::Kind::signedAll) {
        auto [code, text] = cryptoSignFailure(result);
        response.fail(code, std::move(text));
        return;
    }
    // Only a virtual-token signature names its certificate in the reply, tagged "Virtual". A token
    // signature leaves certInfos unset.
    if (result.byVirtualToken && result.certificate)
        response.certInfos = std::vector { OrvoCertInfo::from(*result.certificate, std::string("Virtual")) };
    response.signatures = std::move(result.signatures);
    // Tells the encoder to write one signature per entry in signedMsgArray, and not a single
    // signature.
    response.signaturesListed = isList;
}

// The reply a signing use case writes into.
class SignReply final : public SigningEncoder
{
public:
    SignReply(OrvoResponse& response, bool isList)
        : response_(response)
        , isList_(isList)
    {
    }

    // The second argument is not used; the list flag comes from the payload instead.
    void encode(SigningResult result, bool) override { answerSigned(response_, std::move(result), isList_); }
    void notBase64(std::size_t index) override
    {
        // Invalid Base64 is reported by position; the response ends as a failure and holds no
        // signature.
        const OrvoRefusal refusal = notBase64Refusal(index, isList_);
        response_.fail(refusal.code, refusal.message);
    }

private:
    OrvoResponse& response_;
    bool isList_;
};

} // namespace

OrvoSigningCommands::OrvoSigningCommands(const ServerServices& services)
    : services_(services)
{
}

QCoro::Task<OrvoResponse> OrvoSigningCommands::signMSG(OrvoRequest request, SigningRequester requester)
{
    // Starts as success; each refusal or failure below overwrites status and comments through
    // fail.
    OrvoResponse response = OrvoResponse::success();
    AppLogger::shared().info("cryptoSign: received (silent=" + flag(isSet(request.silent))
        + ", hasThumb=" + flag(isGiven(request.certThumb)) + ", hasObj=" + flag(isGiven(request.obj)) + ")");
    // Decided before any PIN dialog: a request without data never bothers the user.
    std::variant<SignPayload, OrvoRefusal> planned = signPayloadOf(request);
    if (const auto* refusal = std::get_if<OrvoRefusal>(&planned)) {
        response.fail(refusal->code, refusal->message);
        co_return response;
    }
    SignPayload payload = std::get<SignPayload>(std::move(planned));
    const bool isList = payload.isList;
    // An absent detached flag means enclosed; only an explicit true detaches.
    const bool detached = isSet(request.detached);
    // The use case writes into response through this reply, so both must outlive the awaited sign
    // call below; they do, as locals of this coroutine frame.
    SignReply reply(response, isList);
    SigningUseCase useCase(services_.signing());
    logSigning(request, detached);
    auto running = useCase.sign(std::move(payload), signingRequest(request, detached, std::move(requester)), reply);
    co_await std::move(running);
    // The length is logged only for a single obj; a list's signatures are not logged one by one.
    if (response.status == "success" && !isList)
        AppLogger::shared().info(
            "cryptoSign: signed OK (len=" + std::to_string(response.signatures->front().size()) + ")");
    co_return std::move(response);
}

// The text of obj is hashed here and emptied in the request, so only the 32-byte digest travels
// on. Without obj the digest stays empty and hashKey answers noDataToHash.
HashKeyRequest readRequest(std::type_identity<HashKeyRequest>, OrvoRequest&& request)
{
    HashKeyRequest read { std::move(request), std::nullopt };
    if (isGiven(read.request.obj)) {
        const std::string text = std::exchange(*read.request.obj, {});
        read.digest = SigningService::sha256Hash(Bytes(text.begin(), text.end()));
    }
    return read;
}

QCoro::Task<OrvoResponse> OrvoSigningCommands::hashKey(HashKeyRequest read, bool withSign, SigningRequester requester)
{
    OrvoResponse response = OrvoResponse::success();
    if (!read.digest) {
        failCommand(response, WebSocketFailure::noDataToHash);
        co_return response;
    }
    const OrvoRequest& request = read.request;
    Bytes digest = std::move(*read.digest);
    // var1 is set before any signing, so a later signing failure still carries the 64-character
    // hex digest.
    response.var1 = hexString(digest);
    if (!withSign)
        co_return response;
    // The digest is signed enclosed, whatever the request's flags say.
    SigningRequest signing = signingRequest(request, false, std::move(requester));
    // The signed items are the digest alone: nothing of obj reaches the token.
    signing.items = { std::move(digest) };
    SigningUseCase useCase(services_.signing());
    logSigning(request, false);
    // No encoder is passed, so the result comes back as a value and is mapped by answerSigned like
    // signMSG's.
    auto running = useCase.sign(std::move(signing));
    SigningResult result = co_await std::move(running);
    answerSigned(response, std::move(result), false);
    if (response.status != "success")
        AppLogger::shared().error("Hash signing error: " + response.comments.value_or(std::string {}));
    co_return response;
}

SigningRequest OrvoSigningCommands::signingRequest(
    const OrvoRequest& request, bool detached, SigningRequester requester)
{
    SigningRequest signing;
    // A missing thumbprint or serial becomes an empty text; the third field is always left empty
    // here.
    signing.certificate = { request.certThumb.value_or(std::string {}), request.certSN.value_or(std::string {}), {} };
    signing.pin = request.pin;
    signing.silent = isSet(request.silent);
    signing.detached = detached;
    signing.requester = std::move(requester);
    return signing;
}

void OrvoSigningCommands::logSigning(const OrvoRequest& request, bool detached)
{
    AppLogger::shared().info(
        "cryptoSign: signing… (cms=" + flag(isSet(request.cms)) + ", detached=" + flag(detached) + ")");
}

} // namespace orvo
