#include "server/ws/OrvoSigningCommands.h"

#include "core/Conversions.h"
#include "core/Log.h"
#include "server/common/ExchangeSize.h"
#include "server/ws/WebSocketCommandHandler.h"
#include "server/ws/WebSocketErrors.h"
#include "signing/SigningService.h"
#include "token/BackgroundCall.h"

#include <utility>

namespace orvo
{

namespace
{

// A command's code and text for the row; a row without a text of its own takes the one given.
std::pair<int, std::string> refusal(WebSocketFailure failure, std::string_view detail = {})
{
    return { commandErrorCode(failure), webSocketErrorText(failure, { detail }) };
}

std::string flag(bool value)
{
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
        return refusal(WebSocketFailure::wrongPIN, result.message);
    case Kind::pinPaused:
        return refusal(WebSocketFailure::pinPaused);
    case Kind::pinRequired:
        return refusal(WebSocketFailure::virtualPINRequired);
    case Kind::notLoggedIn:
        return refusal(WebSocketFailure::notLoggedIn);
    case Kind::authenticationUnavailable:
        return refusal(WebSocketFailure::authUnavailable);
    case Kind::signerUnavailable:
        return refusal(WebSocketFailure::signingUnavailable);
    case Kind::certificateNotFound:
    case Kind::noToken:
        return refusal(WebSocketFailure::certificateNotFound);
    case Kind::listingFailed:
        return refusal(WebSocketFailure::certificateListFailed, result.message);
    case Kind::thumbprintNotFound:
        return { commandErrorCode(WebSocketFailure::thumbprintNotFound), result.message };
    case Kind::signedAll: // the caller answers a success itself
    case Kind::tokenError:
    case Kind::signingFailed:
    case Kind::refused: // no check is asked for here
        break;
    }
    AppLogger::shared().error("cryptoSign: ERROR " + result.message);
    return refusal(WebSocketFailure::signingFailed, result.message);
}

} // namespace

OrvoSigningCommands::OrvoSigningCommands(const ServerServices& services)
    : services_(services)
{
}

QCoro::Task<OrvoResponse> OrvoSigningCommands::signMSG(OrvoRequest request, SigningRequester requester)
{
    OrvoResponse response = OrvoResponse::success();
    AppLogger::shared().info("cryptoSign: received (silent=" + flag(isSet(request.silent))
        + ", hasThumb=" + flag(isGiven(request.certThumb)) + ", hasObj=" + flag(isGiven(request.obj)) + ")");
    // Decided before any PIN dialog: a request without usable data never bothers the user. Large
    // texts are copied or decoded off the main thread.
    std::size_t textBytes = request.obj ? request.obj->size() : 0;
    if (request.objArray) {
        for (const std::string& text : *request.objArray)
            textBytes += text.size();
    }
    std::variant<SignPayload, OrvoRefusal> planned;
    if (isLargeExchange(textBytes)) {
        auto planning = backgroundCall([&request] { return signPayloadOf(request); });
        planned = co_await std::move(planning);
    } else {
        planned = signPayloadOf(request);
    }
    if (const auto* refusal = std::get_if<OrvoRefusal>(&planned)) {
        response.fail(refusal->code, refusal->message);
        co_return response;
    }
    // The texts are bytes to sign now: not held twice while the token signs.
    request.obj.reset();
    request.objArray.reset();
    const bool detached = isSet(request.detached);
    auto signing = sign(std::move(request), std::get<SignPayload>(std::move(planned)), detached, std::move(requester),
        std::move(response));
    co_return co_await std::move(signing);
}

QCoro::Task<OrvoResponse> OrvoSigningCommands::hashKey(OrvoRequest request, bool withSign, SigningRequester requester)
{
    OrvoResponse response = OrvoResponse::success();
    if (!isGiven(request.obj)) {
        failCommand(response, WebSocketFailure::noDataToHash);
        co_return response;
    }
    const auto hash = [](std::string_view text) { return SigningService::sha256Hash(Bytes(text.begin(), text.end())); };
    Bytes digest;
    if (isLargeExchange(request.obj->size())) {
        // A large text is hashed off the main thread.
        auto hashing = backgroundCall([&request, hash] { return hash(*request.obj); });
        digest = co_await std::move(hashing);
    } else {
        digest = hash(*request.obj);
    }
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
    SigningRequest signing;
    signing.items = std::move(payload.items);
    signing.certificate = { request.certThumb.value_or(std::string {}), request.certSN.value_or(std::string {}), {} };
    signing.pin = request.pin;
    signing.silent = isSet(request.silent);
    signing.detached = detached;
    signing.requester = std::move(requester);

    SigningUseCase useCase(services_.signing());
    AppLogger::shared().info(
        "cryptoSign: signing… (cms=" + flag(isSet(request.cms)) + ", detached=" + flag(detached) + ")");
    auto running = useCase.sign(std::move(signing));
    SigningResult result = co_await std::move(running);

    if (result.kind != SigningResult::Kind::signedAll) {
        auto [code, text] = cryptoSignFailure(result);
        response.fail(code, std::move(text));
        co_return response;
    }
    if (result.byVirtualToken && result.certificate)
        response.certInfos = std::vector { OrvoCertInfo::from(*result.certificate, std::string("Virtual")) };
    if (!payload.isList)
        AppLogger::shared().info(
            "cryptoSign: signed OK (len=" + std::to_string(result.signatures.front().size()) + ")");
    // Kept as bytes: their Base64 is written straight into the reply when it is encoded (off the
    // main thread for a large one), never made a text of its own.
    response.signatures = std::move(result.signatures);
    response.signaturesListed = payload.isList;
    co_return response;
}

} // namespace orvo
