// libFuzzer target for what the HTTP server does with outside bytes: framing across writes,
// request parsing, routing, answer encoding, the request-body decoders (JSON, forms, code pages,
// exact Base64), long JSON strings read straight into buffers, and the readers of bank servers'
// answers.
#include "core/Conversions.h"
#include "core/JSONInPlace.h"
#include "core/JSONString.h"
#include "core/Windows1251.h"
#include "server/http/APIReplies.h"
#include "server/http/CryptoRequests.h"
#include "server/http/HTTPMessage.h"
#include "server/http/HTTPRequestReader.h"
#include "server/http/RequestContent.h"
#include "server/http/Router.h"
#include "usecase/SignPayload.h"
#include "virtual/BankProtocol.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

using namespace orvo;

namespace
{

void check(bool holds)
{
    if (!holds)
        __builtin_trap();
}

template <typename Record, typename Error = RequestDecodeError> void decode(std::string_view body)
{
    try {
        Record::decode(body);
    } catch (const Error&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    // The first byte picks how the rest is cut into writes.
    const std::size_t chunk = data[0] % 64 + 1;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    HTTPRequestReader reader(8192);
    auto state = HTTPRequestReader::State::incomplete;
    for (std::size_t at = 0; at < text.size() && state == HTTPRequestReader::State::incomplete; at += chunk)
        state = reader.append(text.substr(at, chunk));
    state = reader.finish();
    if (state == HTTPRequestReader::State::complete) {
        // A request is always a prefix of what arrived, within the cap.
        check(reader.request().size() <= 8192);
        check(text.substr(0, reader.request().size()) == reader.request());
    }

    // Written in place, as a socket read does, with what finds no room appended: the same request.
    HTTPRequestReader inPlace(8192);
    auto placed = HTTPRequestReader::State::incomplete;
    for (std::size_t at = 0; at < text.size() && placed == HTTPRequestReader::State::incomplete;) {
        const std::size_t wanted = std::min(chunk, text.size() - at);
        const std::span<char> room = inPlace.room(wanted);
        check(room.size() <= wanted);
        if (room.empty()) {
            placed = inPlace.append(text.substr(at, wanted));
        } else {
            std::copy_n(text.data() + at, room.size(), room.data());
            inPlace.received(room.size());
            placed = inPlace.update();
        }
        at += room.empty() ? wanted : room.size();
    }
    check(inPlace.finish() == state);
    check(inPlace.request() == reader.request());

    // The rest as a JSON string's content, read straight into a buffer: what the library reads, or
    // refused where the library refuses it, never growing the buffer past the content.
    const nlohmann::json asString = nlohmann::json::parse("\"" + std::string(text) + "\"", nullptr, false);
    std::string read = "x";
    const bool reads = appendJSONStringContent(text, read);
    check(reads == isJSONStringContent(text));
    check(read.size() <= text.size() + 1);
    // The library takes a NUL outside a string for the end of its input: a quote, then a NUL,
    // makes a string of what came before.
    if (text.find('\0') == std::string_view::npos)
        check(reads == !asString.is_discarded());
    if (reads)
        check(std::string_view(read).substr(1) == asString.get_ref<const std::string&>());
    // As a JSON text: long strings kept out of the lexer change nothing of the tree or of a refusal.
    const nlohmann::json asJSON = nlohmann::json::parse(text, nullptr, false);
    const nlohmann::json readInPlace = parseJSONInPlace(text);
    check(readInPlace.is_discarded() == asJSON.is_discarded() && (asJSON.is_discarded() || readInPlace == asJSON));
    if (parseJSONKeepingLongStrings(text))
        check(!asJSON.is_discarded());

    if (!isValidUtf8(text))
        return 0;
    const HTTPRequest request = parseHTTPRequest(text);
    const auto blank = text.find("\r\n\r\n");
    check(request.body.has_value() == (blank != std::string_view::npos));
    if (request.body)
        check(*request.body == text.substr(blank + 4));
    const HTTPRequest taken = takeHTTPRequest(std::string(text));
    check(taken.method == request.method && taken.path == request.path && taken.headers == request.headers
        && taken.body == request.body);

    const RoutePlace place = placeOf(request.path);
    const HTTPResponse notFound = notFoundResponse(place.family, place.key);
    responseBytes(notFound.statusCode, encodeJSON(notFound.body), request.header("Origin"));

    if (request.body) {
        decode<CryptoSignRequest>(*request.body);
        decode<CryptoHashKeyRequest>(*request.body);
        decode<CryptoVerifyRequest>(*request.body);
        decode<CryptoPfxToTokenRequest>(*request.body);
        decode<CryptoTokenStatusRequest>(*request.body);
        decode<CryptoGetTokenSNRequest>(*request.body);
        decode<CryptoGetCertificateRequest>(*request.body);
        decode<CryptoCertToDBRequest>(*request.body);
        decode<CryptoDeleteKeyRequest>(*request.body);
        decodeBody<RequestDecodeError>(request.body, decodeSubjectBody);
        decode<LoginRequest, APIRequestError>(*request.body);
        decode<SignRequest, APIRequestError>(*request.body);
        decode<VerifyRequest, APIRequestError>(*request.body);
        decode<CheckUserResponse, BankAnswerError>(*request.body);
        decode<GetCertificateApiResponse, BankAnswerError>(*request.body);
        readSMSGatewayAnswer(*request.body);
        if (const auto form = parseFormURLEncoded(*request.body))
            decode<CryptoSignRequest>(signRequestJSONFromForm(*form));
        exceedsRequestBounds(*request.body);
        // Read in place, every value is a view into the body, and every stand-in names one.
        std::string inPlace = *request.body;
        if (const auto fields = readFormInPlace(inPlace)) {
            const auto within = [&inPlace](std::string_view part) {
                return part.data() >= inPlace.data() && part.data() + part.size() <= inPlace.data() + inPlace.size();
            };
            ElidedJSON elided;
            const nlohmann::json tree = signRequestTreeFromForm(*fields, &elided);
            for (const auto& [key, value] : *fields)
                check(within(key) && within(value) && isValidUtf8(value));
            for (const std::string_view value : elided.strings)
                check(within(value));
            for (const auto& member : tree) {
                if (!elided.strings.empty() && member.is_string()
                    && member.get_ref<const std::string&>().starts_with('\x01'))
                    check(elided.standsFor(member.get_ref<const std::string&>()).has_value());
            }
        }
        for (const std::int64_t codepage : { 1200, 1201, 1251 })
            contentData(*request.body, codepage);
        if (const auto encoded = Windows1251::encode(*request.body))
            check(encoded->size() <= request.body->size());
        if (const auto decoded = strictBase64Data(*request.body))
            check(decoded->size() * 4 <= request.body->size() * 3);
    }
    return 0;
}
