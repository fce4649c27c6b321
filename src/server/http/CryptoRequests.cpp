#include "server/http/CryptoRequests.h"

#include "core/Conversions.h"
#include "core/JSONInPlace.h"
#include "usecase/SignPayload.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

namespace orvo
{

namespace
{

using JSON = nlohmann::json;

[[noreturn]] void fail(std::string_view key, std::string_view why)
{
    throw RequestDecodeError("\"" + std::string(key) + "\": " + std::string(why));
}

// A JSON integer within the signed 64-bit range.
std::optional<std::int64_t> wholeNumber(const JSON& value)
{
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
            return std::int64_t(number);
        return std::nullopt;
    }
    return value.get<std::int64_t>();
}

// The members of one JSON object, read by the rules of the request records.
class Fields
{
public:
    explicit Fields(const JSON& object)
        : object_(object)
    {
        if (!object_.is_object())
            throw RequestDecodeError("the body is not a JSON object");
    }
    // Over a tree of its own, whose long texts may be taken out of it rather than copied.
    explicit Fields(JSON& object)
        : Fields(std::as_const(object))
    {
        owned_ = &object;
    }

    static JSON parse(std::string_view body)
    {
        // A long string that never ends fails as the text before it does (a bound passed, else
        // its end), not after the library copied megabytes of it into its error.
        if (body.size() >= longJSONString)
            if (const auto open = unterminatedStringAt(body))
                body = body.substr(0, *open + 1);
        try {
            return parseJSONInPlaceOrThrow(body);
        } catch (const JSON::exception& error) {
            throw RequestDecodeError(std::string("the body is not JSON: ") + error.what());
        } catch (const JSONBoundError& error) {
            throw RequestDecodeError(error.what());
        }
    }

    // Missing or null: absent.
    const JSON* value(std::string_view key) const
    {
        const auto found = object_.find(key);
        if (found == object_.end() || found->is_null())
            return nullptr;
        return &*found;
    }

    std::optional<std::string> optionalString(std::string_view key) const
    {
        const JSON* found = value(key);
        if (!found)
            return std::nullopt;
        if (!found->is_string())
            fail(key, "not a string");
        return found->get<std::string>();
    }

    std::string string(std::string_view key, std::string_view fallback = {}) const
    {
        return optionalString(key).value_or(std::string(fallback));
    }

    std::string requiredString(std::string_view key) const
    {
        auto text = optionalString(key);
        if (!text)
            fail(key, "missing");
        return *text;
    }

    std::optional<std::vector<std::string>> optionalStringArray(std::string_view key) const
    {
        const JSON* found = value(key);
        if (!found)
            return std::nullopt;
        if (!found->is_array())
            fail(key, "not an array");
        std::vector<std::string> items;
        items.reserve(found->size());
        for (const auto& item : *found) {
            if (!item.is_string())
                fail(key, "an item is not a string");
            items.push_back(item.get<std::string>());
        }
        return items;
    }

    // As optionalString and optionalStringArray, read once: the texts are moved out of a tree
    // of the request's own (the data to sign, megabytes).
    std::optional<std::string> takeString(std::string_view key)
    {
        if (JSON* found = owned(key)) {
            if (!found->is_string())
                fail(key, "not a string");
            return std::move(found->get_ref<std::string&>());
        }
        return optionalString(key);
    }

    std::optional<std::vector<std::string>> takeStringArray(std::string_view key)
    {
        JSON* found = owned(key);
        if (!found)
            return optionalStringArray(key);
        if (!found->is_array())
            fail(key, "not an array");
        std::vector<std::string> items;
        items.reserve(found->size());
        for (auto& item : *found) {
            if (!item.is_string())
                fail(key, "an item is not a string");
            items.push_back(std::move(item.get_ref<std::string&>()));
        }
        return items;
    }

    // A JSON boolean only: "true", 1 or "yes" fail, as on the WebSocket, rather than being read as
    // a flag the page may not have meant.
    bool flag(std::string_view key) const
    {
        const JSON* found = value(key);
        if (!found)
            return false;
        if (!found->is_boolean())
            fail(key, "not a boolean");
        return found->get<bool>();
    }

    // A whole JSON number written without a fraction or exponent, within 64 bits; a string or a
    // fraction fails, as on the WebSocket.
    std::optional<std::int64_t> optionalInteger(std::string_view key) const
    {
        const JSON* found = value(key);
        if (!found)
            return std::nullopt;
        if (!found->is_number_integer())
            fail(key, "not a whole number");
        const auto number = wholeNumber(*found);
        if (!number)
            fail(key, "out of range");
        return number;
    }

    std::int64_t integer(std::string_view key, std::int64_t fallback) const
    {
        return optionalInteger(key).value_or(fallback);
    }

private:
    // The member in the tree of the request's own, when there is one and it is not null.
    JSON* owned(std::string_view key)
    {
        if (!owned_ || !value(key))
            return nullptr;
        return &*owned_->find(key);
    }

    const JSON& object_;
    JSON* owned_ = nullptr;
};

CertificateSubject decodeSubject(const JSON& object)
{
    const Fields fields(object);
    CertificateSubject subject;
    subject.subject = fields.optionalString("subject");
    for (const CertificateSubjectField& field : certificateSubjectFields)
        subject.*field.member = fields.optionalString(field.key);
    return subject;
}

// A digest stands for the content and is signed detached only: a request that also sends content,
// asks to co-sign or asks for the content carried is refused rather than read one way or the other
// (the rule every transport asks).
void readDigestRequest(const Fields& fields, CryptoSignRequest& request)
{
    request.digest = fields.optionalString("digest");
    request.documentSize = fields.optionalInteger("documentSize");
    request.sha256Digest = fields.optionalString("sha256Digest");
    request.gostDigest = fields.optionalString("gostDigest");
    DigestRequest shape { request.digest.has_value(), request.obj || request.objArray, request.cms,
        fields.value("detached") && !request.detached, request.documentSize };
    shape.named = request.sha256Digest || request.gostDigest;
    if (const auto fault = digestRequestFault(shape))
        fail(fault->member, fault->why);
}

// A certificate's serial number is at most 20 bytes (RFC 5280), and a bank's address a short URL:
// longer texts are no such values, refused as they are read rather than compared, parsed as URLs,
// logged or echoed on the main thread.
constexpr std::size_t maxSerialText = 128;
constexpr std::size_t maxAddressText = 2048;

void bound(std::string_view key, std::string_view text, std::size_t most)
{
    if (text.size() > most)
        fail(key, "longer than " + std::to_string(most) + " bytes");
}

} // namespace

// Fields are read in the order of the records, so the first failing key is the one reported.

CryptoSignRequest CryptoSignRequest::decode(std::string_view body)
{
    JSON json = Fields::parse(body);
    return decodeTree(json);
}

CryptoSignRequest CryptoSignRequest::decodeTree(nlohmann::json& json)
{
    Fields fields(json);
    CryptoSignRequest request;
    request.obj = fields.takeString("obj");
    request.objArray = fields.takeStringArray("objArray");
    request.certSN = fields.string("cert_sn");
    bound("cert_sn", request.certSN, maxSerialText);
    request.certThumb = fields.string("cert_thumb");
    request.cms = fields.flag("cms");
    request.detached = fields.flag("detached");
    request.silent = fields.flag("silent");
    request.pin = fields.optionalString("pin");
    request.pinfl = fields.optionalString("pinfl");
    request.tokenSN = fields.optionalString("token_sn");
    request.tokenType = fields.optionalString("token_type");
    request.codepage = fields.optionalInteger("codepage");
    readDigestRequest(fields, request);
    return request;
}

CryptoHashKeyRequest CryptoHashKeyRequest::decode(std::string_view body)
{
    const JSON json = Fields::parse(body);
    const Fields fields(json);
    CryptoHashKeyRequest request;
    request.inn = fields.string("inn");
    request.pinfl = fields.string("pinfl");
    request.obj = fields.string("obj");
    request.objArray = fields.optionalStringArray("objArray").value_or(std::vector<std::string> {});
    request.onlyFormattedResponse = fields.flag("only_formated_response");
    request.codepage = fields.optionalInteger("codepage");
    return request;
}

CryptoVerifyRequest CryptoVerifyRequest::decode(std::string_view body)
{
    const JSON json = Fields::parse(body);
    const Fields fields(json);
    CryptoVerifyRequest request;
    request.obj = fields.requiredString("obj");
    request.signature = fields.requiredString("signature");
    request.certThumb = fields.string("cert_thumb");
    request.objBytes = strictBase64Data(request.obj);
    request.signatureBytes = strictBase64Data(request.signature);
    return request;
}

CryptoPfxToTokenRequest CryptoPfxToTokenRequest::decode(std::string_view body)
{
    const JSON json = Fields::parse(body);
    const Fields fields(json);
    CryptoPfxToTokenRequest request;
    request.obj = fields.requiredString("obj");
    request.tokenSN = fields.string("token_sn");
    request.tokenType = fields.string("token_type", "token");
    request.password = fields.string("password");
    request.status = fields.integer("status", 0);
    return request;
}

CryptoTokenStatusRequest CryptoTokenStatusRequest::decode(std::string_view body)
{
    const JSON json = Fields::parse(body);
    const Fields fields(json);
    return { fields.string("cert_sn") };
}

CertificateSubject decodeSubjectBody(std::string_view body)
{
    const JSON json = Fields::parse(body);
    return decodeSubject(json);
}

std::optional<CertificateSubject> readRequest(
    std::type_identity<std::optional<CertificateSubject>>, std::optional<std::string>&& body)
{
    return decodeBody<BodyDecodeError>(body, decodeSubjectBody);
}

CryptoGetTokenSNRequest CryptoGetTokenSNRequest::decode(std::string_view body)
{
    const JSON json = Fields::parse(body);
    const Fields fields(json);
    CryptoGetTokenSNRequest request;
    request.tokenType = fields.string("token_type", "Tarvik/Norvik");
    request.status = fields.integer("status", 0);
    if (const JSON* subject = fields.value("subject")) {
        if (!subject->is_object())
            fail("subject", "not an object");
        request.subject = decodeSubject(*subject);
    }
    return request;
}

CryptoGetCertificateRequest CryptoGetCertificateRequest::decode(std::string_view body)
{
    const JSON json = Fields::parse(body);
    const Fields fields(json);
    CryptoGetCertificateRequest request;
    request.phone = fields.string("phone");
    request.inn = fields.string("inn");
    request.pinfl = fields.string("pinfl");
    request.certSN = fields.string("cert_sn");
    request.password = fields.string("password");
    request.tokenType = fields.string("token_type");
    request.postAddress = fields.string("post_address");
    bound("post_address", request.postAddress, maxAddressText);
    request.tokenSN = fields.string("token_sn");
    request.login = fields.string("login");
    request.channel = fields.string("channel");
    request.moduleCode = fields.string("module_code");
    request.pin = fields.string("pin");
    return request;
}

CryptoCertToDBRequest CryptoCertToDBRequest::decode(std::string_view body)
{
    const JSON json = Fields::parse(body);
    const Fields fields(json);
    return { fields.optionalString("pin"), fields.optionalString("obj"), fields.optionalString("container") };
}

CryptoDeleteKeyRequest CryptoDeleteKeyRequest::decode(std::string_view body)
{
    const JSON json = Fields::parse(body);
    const Fields fields(json);
    CryptoDeleteKeyRequest request;
    request.certSN = fields.requiredString("cert_sn");
    bound("cert_sn", request.certSN, maxSerialText);
    request.pin = fields.optionalString("pin");
    request.postAddress = fields.optionalString("post_address");
    bound("post_address", request.postAddress.value_or(std::string {}), maxAddressText);
    return request;
}

} // namespace orvo
