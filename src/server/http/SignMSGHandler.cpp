#include "server/http/SignMSGHandler.h"

#include "core/Conversions.h"
#include "core/HugePages.h"
#include "core/JSONInPlace.h"
#include "core/Log.h"
#include "server/common/ExchangeEnvelope.h"
#include "server/http/CryptoReplies.h"
#include "server/http/HTTPErrors.h"
#include "server/http/RequestContent.h"

namespace orvo
{

namespace
{

CryptoSignResponse signFailure(HTTPFailure failure, std::initializer_list<std::string_view> details = {})
{
    return cryptoFailure<CryptoSignResponse>(failure, details);
}

} // namespace

namespace
{

// A JSON body: its first character opens an object or a list.
bool looksLikeJSON(std::string_view body)
{
    const auto first = body.find_first_not_of(" \t\r\n");
    return first != std::string_view::npos && (body[first] == '{' || body[first] == '[');
}

} // namespace

std::optional<CryptoSignRequest> decodeSignRequestBody(const std::optional<std::string>& body)
{
    // A JSON body with a field of the wrong type is refused, not read again as a form.
    if (!body || looksLikeJSON(*body))
        return decodeBody<RequestDecodeError>(body, CryptoSignRequest::decode);
    std::string copy = *body;
    const auto form = readFormInPlace(copy);
    if (!form)
        return std::nullopt;
    nlohmann::json tree = signRequestTreeFromForm(*form);
    try {
        return CryptoSignRequest::decodeTree(tree);
    } catch (const RequestDecodeError&) {
        return std::nullopt;
    }
}

namespace
{

// A form, read where it lies: its long values stay in the body, as a JSON body's do.
ReadSignRequest readForm(std::shared_ptr<BodyTexts> texts)
{
    ReadSignRequest read;
    const auto form = readFormInPlace(texts->text);
    if (!form)
        return read;
    nlohmann::json tree = signRequestTreeFromForm(*form, &texts->elided);
    try {
        read.request = CryptoSignRequest::decodeTree(tree);
    } catch (const RequestDecodeError&) {
        return read;
    }
    if (!texts->elided.strings.empty())
        read.body = std::move(texts);
    return read;
}

} // namespace

// A body with long texts is read once: they stay in it, never copied into a tree. A JSON body
// with no long text is decoded as it is; a form is decoded in place.
ReadSignRequest readRequest(std::type_identity<ReadSignRequest>, std::optional<std::string>&& body)
{
    if (!body)
        return {};
    auto texts = std::make_shared<BodyTexts>();
    texts->text = std::move(*body);
    // A JSON body with a field of the wrong type is refused, not read again as a form.
    if (!looksLikeJSON(texts->text))
        return readForm(std::move(texts));
    auto parsed = parseJSONKeepingLongStrings(texts->text);
    if (!parsed) {
        std::optional<std::string> whole = std::move(texts->text);
        return { decodeBody<RequestDecodeError>(whole, CryptoSignRequest::decode), nullptr };
    }
    ReadSignRequest read;
    try {
        read.request = CryptoSignRequest::decodeTree(parsed->tree);
    } catch (const RequestDecodeError&) {
        return read;
    }
    texts->elided = std::move(parsed->elided);
    read.body = std::move(texts);
    return read;
}

namespace
{

// The texts signed, taken out of the request (which keeps the length of its list for the answer):
// the list when it has entries, else `obj`.
SignPayload payloadOf(CryptoSignRequest& request, std::shared_ptr<const BodyTexts> body)
{
    std::vector<std::string> texts;
    if (request.objArray && !request.objArray->empty()) {
        for (std::string& text : *request.objArray)
            texts.push_back(std::exchange(text, {}));
    } else if (request.obj && !request.obj->empty()) {
        texts.push_back(std::exchange(*request.obj, {}));
    }
    SignPayload payload
        = body ? SignPayload::inBody(std::move(texts), std::move(body)) : SignPayload::ofTexts(std::move(texts));
    payload.codepage = request.codepage;
    return payload;
}

std::optional<std::uint64_t> documentSizeOf(std::optional<std::int64_t> size)
{
    // Refused below 0 when read.
    return size ? std::optional<std::uint64_t>(std::uint64_t(*size)) : std::nullopt;
}

// The answer, written from the outcome: the signatures' Base64 straight into its text when large.
class SignAnswer final : public SigningEncoder
{
public:
    explicit SignAnswer(CryptoSignRequest request)
        : request_(std::move(request))
    {
    }

    void encode(SigningResult result, bool large) override
    {
        response = large ? encodedSignAnswer(result, request_)
                         : HTTPResponse { 200, encodeSignResult(result, request_).toJSON() };
    }
    // The texts of this answer's payload are never Base64.
    void notBase64(std::size_t) override
    {
        response = { 200, signFailure(HTTPFailure::cryptoSignInvalidBody).toJSON() };
    }

    HTTPResponse response;

private:
    CryptoSignRequest request_;
};

} // namespace

SignMSGHandler::SignMSGHandler(ServerServices services)
    : services_(std::move(services))
{
}

QCoro::Task<HTTPResponse> SignMSGHandler::handle(ReadSignRequest read, SigningRequester requester)
{
    if (!read.request)
        co_return HTTPResponse { 200, signFailure(HTTPFailure::cryptoSignInvalidBody).toJSON() };
    CryptoSignRequest& request = *read.request;
    if (request.cms)
        co_return HTTPResponse { 200, signFailure(HTTPFailure::cryptoCoSigning).toJSON() };
    std::optional<SignPayload> given = request.digest
        ? SignPayload::ofDigest(std::exchange(*request.digest, {}), documentSizeOf(request.documentSize))
        : request.sha256Digest || request.gostDigest
        ? SignPayload::ofNamedDigests(request.sha256Digest, request.gostDigest, documentSizeOf(request.documentSize))
        : payloadOf(request, std::move(read.body));
    // A digest that is not Base64 of one the agent's keys sign is refused before any dialog.
    if (!given)
        co_return HTTPResponse { 200, signFailure(HTTPFailure::cryptoSignInvalidBody).toJSON() };
    SignPayload payload = std::move(*given);
    SigningRequest signing;
    signing.certificate = { request.certThumb, request.certSN, request.pinfl.value_or(std::string {}) };
    signing.pin = request.pin;
    signing.silent = request.silent;
    signing.detached = request.detached;
    signing.requester = std::move(requester);

    SignAnswer answer(std::move(request));
    SigningUseCase useCase(services_.signing());
    auto running = useCase.sign(std::move(payload), std::move(signing), answer);
    co_await std::move(running);
    co_return std::move(answer.response);
}

HTTPResponse encodedSignAnswer(const SigningResult& result, const CryptoSignRequest& request)
{
    if (result.kind != SigningResult::Kind::signedAll)
        return HTTPResponse::encoded(200, encodeSignResult(result, request).toJSON());
    // The answer is encoded with a short stand-in for each signature, each then replaced by the
    // signature's Base64 as the answer is copied once into its final place.
    const auto standIn = [](std::size_t index) { return "\x01#" + std::to_string(index) + "\x01"; };
    HTTPResponse held = HTTPResponse::encoded(200, signResponse(result, request, standIn).toJSON());
    if (!held.encodedBody)
        return held;
    const std::string& text = *held.encodedBody;
    std::size_t size = text.size();
    for (const Bytes& signature : result.signatures)
        size += (signature.size() + 2) / 3 * 4 * 65 / 64 + 4;
    std::string answer;
    answer.reserve(size);
    preferHugePages(answer.data(), answer.capacity());
    std::size_t from = 0;
    for (std::size_t index = 0; index < result.signatures.size(); ++index) {
        // As encodeJSON writes the stand-in: a whole string, its control characters escaped.
        const std::string written = "\"\\u0001#" + std::to_string(index) + "\\u0001\"";
        const auto at = text.find(written, from);
        if (at == std::string::npos)
            return HTTPResponse::encoded(200, encodeSignResult(result, request).toJSON());
        answer.append(text, from, at + 1 - from);
        const Bytes& signature = result.signatures[index];
        appendBase64JSON(answer, signature.data(), signature.size());
        from = at + written.size() - 1;
    }
    answer.append(text, from);
    held.encodedBody = std::move(answer);
    return held;
}

CryptoSignResponse encodeSignResult(const SigningResult& result, const CryptoSignRequest& request)
{
    return signResponse(
        result, request, [&result](std::size_t index) { return base64String(result.signatures[index]); });
}

CryptoSignResponse signResponse(
    const SigningResult& result, const CryptoSignRequest& request, const std::function<std::string(std::size_t)>& text)
{
    using Kind = SigningResult::Kind;
    switch (result.kind) {
    case Kind::signedAll:
        break;
    case Kind::noData:
        return signFailure(HTTPFailure::cryptoNoData);
    case Kind::cancelled:
        return signFailure(HTTPFailure::cryptoCancelled);
    case Kind::wrongPIN:
        return signFailure(HTTPFailure::cryptoWrongPIN, { result.message });
    case Kind::pinPaused:
        return signFailure(HTTPFailure::cryptoPINPaused);
    case Kind::pinLocked:
        return signFailure(HTTPFailure::cryptoPINLocked);
    case Kind::virtualTokenLocked:
        return signFailure(HTTPFailure::cryptoVirtualTokenLocked, { result.message });
    case Kind::pinOutsideBounds:
        return signFailure(HTTPFailure::cryptoWrongPIN, { result.message });
    case Kind::pinRequired:
        return signFailure(HTTPFailure::cryptoPINRequired);
    case Kind::notLoggedIn:
        return signFailure(HTTPFailure::cryptoSilentNotLoggedIn);
    case Kind::authenticationUnavailable:
        return signFailure(HTTPFailure::cryptoSilentWithoutAuthService);
    case Kind::signerUnavailable:
        return signFailure(HTTPFailure::cryptoServiceUnavailable);
    case Kind::noToken:
        if (!result.message.empty())
            return signFailure(HTTPFailure::cryptoTokenUnreachable, { result.message });
        return signFailure(HTTPFailure::cryptoTokenNotFound);
    case Kind::certificateNotFound:
    case Kind::thumbprintNotFound:
        return signFailure(HTTPFailure::cryptoCertificateNotFound);
    case Kind::listingFailed:
    case Kind::tokenError:
    case Kind::signingFailed:
    case Kind::refused: // no check is asked for here
        return signFailure(HTTPFailure::cryptoSigningFailed, { result.message });
    case Kind::hashMismatch:
        return signFailure(HTTPFailure::cryptoHashMismatch, { "Signing failed: " + result.message });
    }
    StringList signatures;
    for (std::size_t index = 0; index < result.signatures.size(); ++index)
        signatures.push_back(text(index));
    // A virtual token answers a list of one with that one signature; the token with a list.
    const std::size_t listed = request.objArray ? request.objArray->size() : 0;
    const bool asList = result.byVirtualToken ? listed >= 2 : listed >= 1;
    if (asList)
        return CryptoSignResponse::withSignedMsgArray(std::move(signatures));
    return CryptoSignResponse::withSignedMsg(std::move(signatures.front()), std::string(tokenPresent),
        std::vector { QuillfernCertInfo::from(result.certificate.value_or(CertificateInfo {})) });
}

} // namespace orvo
