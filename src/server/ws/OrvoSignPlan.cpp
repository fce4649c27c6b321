/*
 * Turns a signing request into what gets signed, before any token or PIN is involved: a digest
 * when one is given, else obj, else the entries of objArray. Every refusal carries the protocol's
 * code and text. Fields that are used are moved out of the request, so the caller must not read
 * them afterwards.
 */
#include "server/ws/OrvoSignPlan.h"

#include "core/Conversions.h"
#include "server/ws/WebSocketErrors.h"

#include <utility>

namespace orvo
{

namespace
{

// A digest stands for the content and is signed detached only: with content, co-signing or the
// content asked to be carried, or not Base64 of a digest the agent's keys sign, it is refused.
std::variant<SignPayload, OrvoRefusal> digestPayloadOf(OrvoRequest& request)
{
    // Here presence alone counts, unlike the isGiven test below: a digest sent with obj set to an
    // empty text is still refused.
    const bool contentToo = request.obj || request.objArray || isSet(request.cms);
    // Only an explicit detached:false refuses; an absent flag leaves the digest detached.
    const bool attachedAsked = request.detached && !*request.detached;
    // Checked before the unsigned cast below, which would turn -1 into 2^64-1.
    const bool sizeBelowZero = request.documentSize && *request.documentSize < 0;
    std::optional<SignPayload> payload;
    if (!contentToo && !attachedAsked && !sizeBelowZero) {
        const auto size
            = request.documentSize ? std::optional<std::uint64_t>(std::uint64_t(*request.documentSize)) : std::nullopt;
        payload = SignPayload::ofDigest(std::exchange(*request.digest, {}), size);
    }
    if (!payload)
        return OrvoRefusal { commandErrorCode(WebSocketFailure::invalidFormat),
            webSocketErrorText(WebSocketFailure::invalidFormat) };
    return std::move(*payload);
}

} // namespace

std::variant<SignPayload, OrvoRefusal> signPayloadOf(OrvoRequest& request)
{
    if (request.digest)
        return digestPayloadOf(request);
    const auto form = isSet(request.cms) ? SignPayload::Form::base64 : SignPayload::Form::text;
    std::vector<std::string> texts;
    bool isList = false;
    // obj wins over objArray when both are given. An empty objArray counts as none and ends in
    // noDataToSign.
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
    payload.isList = isList;
    return payload;
}

OrvoRefusal notBase64Refusal(std::size_t index, bool isList)
{
    // Entries are counted from one in the text, so index 0 reads " (objArray entry 1)"; a lone obj
    // adds no detail.
    const std::string entry = isList ? " (objArray entry " + std::to_string(index + 1) + ")" : "";
    return OrvoRefusal { commandErrorCode(WebSocketFailure::notBase64),
        webSocketErrorText(WebSocketFailure::notBase64, { entry }) };
}

} // namespace orvo
