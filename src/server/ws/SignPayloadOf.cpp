/*
 * Turns a signing request into what is signed, or into the refusal that ends the command.
 * signPayloadOf first applies the digest rule, then sends digest requests to digestPayloadOf and
 * takes `obj` or `objArray` texts otherwise. The chosen fields are moved out of the request with
 * std::exchange, so the request is emptied of them. notBase64Refusal builds the reply for an entry
 * that fails Base64.
 */
#include "server/ws/SignPayloadOf.h"

#include "core/Conversions.h"
#include "server/ws/WebSocketErrors.h"

#include <utility>

namespace orvo
{

namespace
{

OrvoRefusal invalidFormat()
{
    return OrvoRefusal { commandErrorCode(WebSocketFailure::invalidFormat),
        webSocketErrorText(WebSocketFailure::invalidFormat) };
}

// A digest that is not Base64 of a digest the agent's keys sign is refused.
std::variant<SignPayload, OrvoRefusal> digestPayloadOf(OrvoRequest& request)
{
    const auto size
        = request.documentSize ? std::optional<std::uint64_t>(std::uint64_t(*request.documentSize)) : std::nullopt;
    // A single `digest` is used before the named SHA-256/GOST digests; exchange leaves the
    // request's digest empty.
    std::optional<SignPayload> payload = request.digest
        ? SignPayload::ofDigest(std::exchange(*request.digest, {}), size)
        : SignPayload::ofNamedDigests(request.sha256Digest, request.gostDigest, size);
    if (!payload)
        return invalidFormat();
    return std::move(*payload);
}

} // namespace

std::variant<SignPayload, OrvoRefusal> signPayloadOf(OrvoRequest& request)
{
    // The rule of digests (`digestRequestFault`), asked of every request as the other transports ask it.
    DigestRequest shape { request.digest.has_value(), request.obj || request.objArray, isSet(request.cms),
        request.detached && !*request.detached, request.documentSize };
    // Either named digest counts, so it is set after the other fields.
    shape.named = request.sha256Digest || request.gostDigest;
    if (digestRequestFault(shape))
        return invalidFormat();
    if (request.digest || shape.named)
        return digestPayloadOf(request);
    const auto form = isSet(request.cms) ? SignPayload::Form::base64 : SignPayload::Form::text;
    std::vector<std::string> texts;
    bool isList = false;
    // `obj` is checked first, so `objArray` is read only when `obj` is not given.
    if (isGiven(request.obj)) {
        texts.push_back(std::exchange(*request.obj, {}));
    } else if (request.objArray && !request.objArray->empty()) {
        isList = true;
        texts = std::exchange(*request.objArray, {});
    } else {
        return OrvoRefusal { commandErrorCode(WebSocketFailure::noDataToSign),
            webSocketErrorText(WebSocketFailure::noDataToSign) };
    }
    SignPayload payload = SignPayload::ofTexts(std::move(texts), form);
    // Kept so that a later Base64 refusal can name the entry.
    payload.isList = isList;
    return payload;
}

OrvoRefusal notBase64Refusal(std::size_t index, bool isList)
{
    // Entries are numbered from 1: index 0 of a list gives " (objArray entry 1)"; a single `obj`
    // gives no suffix.
    const std::string entry = isList ? " (objArray entry " + std::to_string(index + 1) + ")" : "";
    return OrvoRefusal { commandErrorCode(WebSocketFailure::notBase64),
        webSocketErrorText(WebSocketFailure::notBase64, { entry }) };
}

} // namespace orvo
