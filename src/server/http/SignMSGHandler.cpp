#include "server/http/SignMSGHandler.h"

#include "core/Conversions.h"
#include "core/HugePages.h"
#include "core/JSONInPlace.h"
#include "core/Log.h"
#include "server/common/ExchangeSize.h"
#include "server/http/CryptoReplies.h"
#include "server/http/HTTPErrors.h"
#include "server/http/RequestContent.h"
#include "signing/CMSBuilder.h"
#include "token/BackgroundCall.h"

namespace orvo
{

namespace
{

CryptoSignResponse signFailure(HTTPFailure failure, std::initializer_list<std::string_view> details = {})
{
    return cryptoFailure<CryptoSignResponse>(failure, details);
}

} // namespace

std::optional<CryptoSignRequest> decodeSignRequestBody(const std::optional<std::string>& body)
{
    if (auto request = decodeBody<RequestDecodeError>(body, CryptoSignRequest::decode))
        return request;
    if (!body)
        return std::nullopt;
    // A JSON body with a field of the wrong type is refused, not read again as a form.
    const auto first = body->find_first_not_of(" \t\r\n");
    if (first != std::string::npos && ((*body)[first] == '{' || (*body)[first] == '['))
        return std::nullopt;
    const auto form = parseFormURLEncoded(*body);
    if (!form)
        return std::nullopt;
    return decodeBody<RequestDecodeError>(signRequestJSONFromForm(*form), CryptoSignRequest::decode);
}

namespace
{

// The texts of a request as the bytes to sign. A long text is read from the body where it stands
// (through its escapes, checked when the body was parsed) straight into a buffer with the room the
// CMS around it wants; the others from the request.
std::vector<Bytes> signedItems(const CryptoSignRequest& request, const ElidedJSON* longTexts)
{
    const auto item = [&](const std::string& text) {
        if (const auto index = longTexts ? longTexts->indexOf(text) : std::nullopt) {
            Bytes utf8;
            utf8.reserve(CMSBuilder::capacityForContent(longTexts->strings[*index].size()));
            preferHugePages(utf8.data(), utf8.capacity());
            longTexts->appendValue(*index, utf8);
            return contentData(std::move(utf8), request.codepage);
        }
        return contentData(text, request.codepage);
    };
    std::vector<Bytes> items;
    if (request.objArray && !request.objArray->empty()) {
        items.reserve(request.objArray->size());
        for (const std::string& text : *request.objArray)
            items.push_back(item(text));
    } else if (request.obj && !request.obj->empty()) {
        items.push_back(item(*request.obj));
    }
    return items;
}

// A request and, when its texts were read straight from the body, the bytes to sign.
struct ReadSignRequest {
    std::optional<CryptoSignRequest> request;
    std::optional<std::vector<Bytes>> items;
};

// A large body read once: its long texts go from it into the bytes to sign, never into a tree.
// Any other body (a form, JSON with no long text) is decoded as a small one is.
ReadSignRequest readLargeSignRequest(const std::optional<std::string>& body)
{
    auto parsed = body ? parseJSONKeepingLongStrings(*body) : std::nullopt;
    if (!parsed)
        return { decodeSignRequestBody(body), std::nullopt };
    ReadSignRequest read;
    try {
        read.request = CryptoSignRequest::decodeTree(parsed->tree);
    } catch (const RequestDecodeError&) {
        // A JSON body with a field of the wrong type: refused, not read again as a form.
        return read;
    }
    if (!read.request->cms)
        read.items = signedItems(*read.request, &parsed->elided);
    return read;
}

} // namespace

SignMSGHandler::SignMSGHandler(ServerServices services)
    : services_(std::move(services))
{
}

QCoro::Task<HTTPResponse> SignMSGHandler::handle(std::optional<std::string> body, SigningRequester requester)
{
    ReadSignRequest read;
    if (body && isLargeExchange(body->size())) {
        // The body is freed where it was read, not on this thread.
        auto reading = backgroundCall([body = std::move(body)]() mutable {
            ReadSignRequest read = readLargeSignRequest(body);
            body.reset();
            return read;
        });
        read = co_await std::move(reading);
    } else {
        read.request = decodeSignRequestBody(body);
    }
    if (!read.request)
        co_return HTTPResponse { 200, signFailure(HTTPFailure::cryptoSignInvalidBody).toJSON() };
    auto answer = respond(std::move(*read.request), std::move(requester), std::move(read.items));
    co_return co_await std::move(answer);
}

QCoro::Task<HTTPResponse> SignMSGHandler::respond(
    CryptoSignRequest request, SigningRequester requester, std::optional<std::vector<Bytes>> items)
{
    if (request.cms) {
        co_return HTTPResponse { 200, signFailure(HTTPFailure::cryptoCoSigning).toJSON() };
    }
    std::size_t textBytes = 0;
    if (items) {
        for (const Bytes& item : *items)
            textBytes += item.size();
    } else {
        textBytes = request.obj ? request.obj->size() : 0;
        if (request.objArray) {
            for (const std::string& text : *request.objArray)
                textBytes += text.size();
        }
    }
    const bool large = isLargeExchange(textBytes);
    SigningRequest signing;
    if (items) {
        signing.items = std::move(*items);
    } else if (large) {
        // The request stays in this frame, untouched here, until the call ends.
        auto converting = backgroundCall([&request] { return signedItems(request, nullptr); });
        signing.items = co_await std::move(converting);
    } else {
        signing.items = signedItems(request, nullptr);
    }
    // The texts are bytes to sign now: not held twice while the token signs.
    request.obj.reset();
    if (request.objArray) {
        for (std::string& text : *request.objArray)
            std::string().swap(text);
    }
    signing.certificate = { request.certThumb, request.certSN, request.pinfl.value_or(std::string {}) };
    signing.pin = request.pin;
    signing.silent = request.silent;
    signing.detached = request.detached;
    signing.requester = std::move(requester);

    SigningUseCase useCase(services_.signing());
    auto running = useCase.sign(std::move(signing));
    SigningResult result = co_await std::move(running);
    if (!large)
        co_return HTTPResponse { 200, encodeSignResult(result, request).toJSON() };
    auto encoding = backgroundCall(
        [result = std::move(result), request = std::move(request)] { return encodedSignAnswer(result, request); });
    co_return co_await std::move(encoding);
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
    case Kind::pinRequired:
        return signFailure(HTTPFailure::cryptoPINRequired);
    case Kind::notLoggedIn:
        return signFailure(HTTPFailure::cryptoSilentNotLoggedIn);
    case Kind::authenticationUnavailable:
        return signFailure(HTTPFailure::cryptoSilentWithoutAuthService);
    case Kind::signerUnavailable:
        return signFailure(HTTPFailure::cryptoServiceUnavailable);
    case Kind::certificateNotFound:
    case Kind::thumbprintNotFound:
    case Kind::noToken:
        return signFailure(HTTPFailure::cryptoCertificateNotFound);
    case Kind::listingFailed:
    case Kind::tokenError:
    case Kind::signingFailed:
    case Kind::refused: // no check is asked for here
        return signFailure(HTTPFailure::cryptoSigningFailed, { result.message });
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
