/*
 * Converts between the command protocol's JSON text and the OrvoRequest and OrvoResponse records.
 * Fields are read through readMember, which leaves missing or null keys absent and rejects the
 * whole message at the first value of a wrong JSON type. Replies are written by hand. The small
 * members go through an nlohmann object, whose sorted keys fix the output order. Signatures are
 * appended straight into a buffer reserved from encodedSize, as Base64 or escaped text. Decoding a
 * reply uses the same strict readers and requires a string status.
 */
#include "server/ws/OrvoMessages.h"

#include "core/Base64Append.h"
#include "core/HugePages.h"
#include "core/JSONInPlace.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <type_traits>
#include <utility>

namespace orvo
{

namespace
{

using nlohmann::json;

// Each reader leaves the field absent for a missing key or null, and answers false for a value of
// another JSON type: `read` turns the value into the field's, or none for the wrong type.
template <typename Tree, typename T, typename Read>
bool readMember(Tree& object, const char* key, std::optional<T>& field, Read read)
{
    const auto found = object.find(key);
    // Missing and null both succeed with the field untouched, so a value set before the call
    // survives.
    if (found == object.end() || found->is_null())
        return true;
    std::optional<T> value = read(*found);
    // On a wrong type the field is left unchanged, and the caller's && chain stops at this key.
    if (!value)
        return false;
    field = std::move(value);
    return true;
}

// Read from a tree of the message's own (json&), texts are moved out rather than copied: the data
// to sign is megabytes.
template <typename Value> std::optional<std::string> takeText(Value& value)
{
    if (!value.is_string())
        return std::nullopt;
    // A const tree can only be copied. A mutable one gives up its string buffer, leaving the
    // tree's string moved-from.
    if constexpr (std::is_const_v<Value>)
        return value.template get<std::string>();
    else
        return std::move(value.template get_ref<std::string&>());
}

template <typename Tree> bool readText(Tree& object, const char* key, std::optional<std::string>& field)
{
    return readMember(object, key, field, [](auto& value) { return takeText(value); });
}

bool readFlag(const json& object, const char* key, std::optional<bool>& field)
{
    return readMember(object, key, field,
        [](const json& value) { return value.is_boolean() ? std::optional(value.get<bool>()) : std::nullopt; });
}

bool readInteger(const json& object, const char* key, std::optional<std::int64_t>& field)
{
    return readMember(object, key, field, [](const json& value) -> std::optional<std::int64_t> {
        // JSON integers above INT64_MAX are parsed as unsigned and refused rather than wrapped.
        // For example, 9223372036854775808 gives none and fails the request.
        if (value.is_number_unsigned()) {
            const auto number = value.get<std::uint64_t>();
            if (number > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
                return std::nullopt;
            return std::int64_t(number);
        }
        // Floats such as 1.0 are not integers here and fail, as does any non-number.
        if (!value.is_number_integer())
            return std::nullopt;
        return value.get<std::int64_t>();
    });
}

template <typename Tree> bool readTexts(Tree& object, const char* key, std::optional<std::vector<std::string>>& field)
{
    return readMember(object, key, field, [](auto& value) -> std::optional<std::vector<std::string>> {
        if (!value.is_array())
            return std::nullopt;
        std::vector<std::string> texts;
        texts.reserve(value.size());
        // One non-string element fails the whole array, and with it the message. An empty array
        // gives a present, empty vector.
        for (auto& element : value) {
            auto text = takeText(element);
            if (!text)
                return std::nullopt;
            texts.push_back(std::move(*text));
        }
        return texts;
    });
}

bool readSubject(const json& object, const char* key, std::optional<CertificateSubject>& field)
{
    return readMember(object, key, field, [](const json& value) -> std::optional<CertificateSubject> {
        if (!value.is_object())
            return std::nullopt;
        CertificateSubject subject;
        // Reads the nested object's own "subject" key, then each listed field through its member
        // pointer. A wrong type anywhere inside rejects the outer request.
        if (!readText(value, "subject", subject.subject))
            return std::nullopt;
        for (const CertificateSubjectField& entry : certificateSubjectFields)
            if (!readText(value, entry.key, subject.*entry.member))
                return std::nullopt;
        return subject;
    });
}

// A string as the library writes it (invalid UTF-8 replaced); the leading run of plain ASCII, all
// of a Base64 signature, is copied whole rather than character by character.
void appendJSONString(std::string& out, const std::string& text)
{
    // Stops at the first byte JSON would escape or that is not ASCII. For the text ab"c, plain
    // stops at 2.
    std::size_t plain = 0;
    while (plain < text.size()) {
        const auto c = static_cast<unsigned char>(text[plain]);
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\')
            break;
        ++plain;
    }
    out += '"';
    out.append(text, 0, plain);
    if (plain < text.size()) {
        // The rest is dumped by nlohmann with invalid UTF-8 replaced. Its surrounding quotes are
        // cut off (offset 1, length size - 2) because this function writes its own.
        const std::string rest = json(text.substr(plain)).dump(-1, ' ', false, json::error_handler_t::replace);
        out.append(rest, 1, rest.size() - 2);
    }
    out += '"';
}

template <typename T> json valueOrNull(const std::optional<T>& value)
{
    return value ? json(*value) : json(nullptr);
}

// Every key is written, with absent values as null.
json encodeCertInfo(const OrvoCertInfo& info)
{
    // nlohmann objects keep their keys sorted, which is the order the protocol writes.
    return json {
        { "tokenSN", valueOrNull(info.tokenSN) },
        { "issuer", valueOrNull(info.issuer) },
        { "notafter", valueOrNull(info.notafter) },
        { "notbefore", valueOrNull(info.notbefore) },
        { "serialnumber", valueOrNull(info.serialnumber) },
        { "thumbprint", valueOrNull(info.thumbprint) },
        { "subject", valueOrNull(info.subject) },
        { "pubCert", valueOrNull(info.pubCert) },
    };
}

} // namespace

std::optional<OrvoErrorCode> orvoErrorCodeFromRaw(int value)
{
    // Accepts exactly 0, -1 and 101 through 112. Any other number, 100 included, gives none.
    if (value == 0 || value == -1 || (value >= 101 && value <= 112))
        return static_cast<OrvoErrorCode>(value);
    return std::nullopt;
}

std::optional<OrvoRequest> OrvoRequest::decode(std::string_view text)
{
    return fromJSON(parseJSONInPlace(text));
}

namespace
{

template <typename Tree> std::optional<OrvoRequest> readRequest(Tree& parsed)
{
    // A parse failure (discarded) or a top-level array or scalar is no request at all.
    if (parsed.is_discarded() || !parsed.is_object())
        return std::nullopt;
    OrvoRequest request;
    // The chain stops at the first wrongly typed key, so later fields are never read. With a
    // mutable tree, texts already moved out are dropped along with the request.
    const bool ok = readText(parsed, "function", request.function) && readText(parsed, "login", request.login)
        && readText(parsed, "channel", request.channel) && readText(parsed, "module_code", request.moduleCode)
        && readText(parsed, "sms_gateway", request.smsGateway) && readText(parsed, "post_address", request.postAddress)
        && readText(parsed, "token_type", request.tokenType) && readText(parsed, "token_sn", request.tokenSN)
        && readText(parsed, "cert_thumb", request.certThumb) && readText(parsed, "cert_sn", request.certSN)
        && readFlag(parsed, "detached", request.detached) && readFlag(parsed, "cms", request.cms)
        && readFlag(parsed, "silent", request.silent) && readFlag(parsed, "detail", request.detail)
        && readText(parsed, "phone", request.phone) && readText(parsed, "inn", request.inn)
        && readText(parsed, "pinfl", request.pinfl) && readText(parsed, "pin", request.pin)
        && readText(parsed, "obj", request.obj) && readTexts(parsed, "objArray", request.objArray)
        && readText(parsed, "container", request.container) && readText(parsed, "password", request.password)
        && readSubject(parsed, "subject", request.subject) && readInteger(parsed, "status", request.status)
        && readInteger(parsed, "type", request.type) && readInteger(parsed, "cng", request.cng)
        && readText(parsed, "digest", request.digest) && readInteger(parsed, "documentSize", request.documentSize)
        && readText(parsed, "sha256Digest", request.sha256Digest) && readText(parsed, "gostDigest", request.gostDigest);
    if (!ok)
        return std::nullopt;
    return request;
}

} // namespace

// Both overloads share one template. The tree's constness alone decides in takeText whether
// strings are copied or moved; the named rvalue in the second is a mutable lvalue, so it moves.
std::optional<OrvoRequest> OrvoRequest::fromJSON(const json& parsed)
{
    return readRequest(parsed);
}

std::optional<OrvoRequest> OrvoRequest::fromJSON(json&& parsed)
{
    return readRequest(parsed);
}

OrvoCertInfo OrvoCertInfo::from(const CertificateInfo& certificate, std::optional<std::string> tokenSerialNumber)
{
    OrvoCertInfo info;
    info.tokenSN = std::move(tokenSerialNumber);
    info.issuer = certificate.issuer;
    // Validity dates become text through zonedDateTimeText; the other fields are copied as they
    // stand.
    info.notafter = zonedDateTimeText(certificate.validTo);
    info.notbefore = zonedDateTimeText(certificate.validFrom);
    info.serialnumber = certificate.serialNumber;
    info.thumbprint = certificate.thumbprint;
    info.subject = certificate.subject;
    info.pubCert = certificate.rawDataBase64;
    return info;
}

OrvoResponse OrvoResponse::success(std::optional<std::string> comments)
{
    OrvoResponse response;
    response.status = "success";
    // errorCode is set to 0 explicitly, so a success reply carries 0 rather than an absent code.
    response.errorCode = 0;
    response.comments = std::move(comments);
    return response;
}

OrvoResponse OrvoResponse::error(int code, std::string message)
{
    OrvoResponse response;
    response.fail(code, std::move(message));
    return response;
}

void OrvoResponse::fail(int code, std::string message)
{
    // Only status, errorCode and comments change. Fields such as var1, filled before the failure,
    // stay in the reply.
    status = "error";
    errorCode = code;
    comments = std::move(message);
}

std::int64_t OrvoResponse::resultValue() const
{
    // Precedence is an explicit result, then 0 for status exactly "success", then errorCode, then
    // -1. For example, status "error" with errorCode 104 and no result gives 104.
    if (result)
        return *result;
    if (status == "success")
        return 0;
    return errorCode.value_or(-1);
}

namespace
{

// Every member but the signatures, which are written straight into the reply.
json smallMembersOf(const OrvoResponse& response)
{
    // certInfos is null when absent, but an empty array when present and empty.
    json certificates = nullptr;
    if (response.certInfos) {
        certificates = json::array();
        for (const OrvoCertInfo& info : *response.certInfos)
            certificates.push_back(encodeCertInfo(info));
    }
    // signedMsg and signedMsgArray hold null here only so their keys take their sorted place.
    // encode writes the real value instead whenever appendSignatureMember finds one.
    return json {
        { "result", response.resultValue() },
        { "status", response.status },
        { "errorCode", response.errorCode.value_or(0) },
        { "comments", valueOrNull(response.comments) },
        { "version", valueOrNull(response.version) },
        { "signedMsg", nullptr },
        { "signedMsgArray", nullptr },
        { "tokenStatus", valueOrNull(response.tokenStatus) },
        { "macaddresses", valueOrNull(response.macaddresses) },
        { "certInfos", std::move(certificates) },
        { "var1", valueOrNull(response.var1) },
        { "var2", valueOrNull(response.var2) },
        { "var3", valueOrNull(response.var3) },
    };
}

// A JSON array of the items, each written by `append`.
template <typename Items, typename Append> void appendArray(std::string& out, const Items& items, Append append)
{
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i)
            out += ',';
        append(items[i]);
    }
    out += ']';
}

// The value of "signedMsg" or "signedMsgArray" when the response carries it; false otherwise.
bool appendSignatureMember(std::string& out, const OrvoResponse& response, std::string_view key)
{
    // Base64 has nothing JSON escapes.
    const auto appendSignature = [&out](const Bytes& signature) {
        out += '"';
        appendBase64(out, signature.data(), signature.size());
        out += '"';
    };
    const auto appendText = [&out](const std::string& text) { appendJSONString(out, text); };
    const auto& signatures = response.signatures;
    if (key == "signedMsg") {
        // Text wins over bytes. Bytes fill signedMsg only when they are not listed and not empty,
        // and only the first signature is written.
        if (response.signedMsg)
            appendJSONString(out, *response.signedMsg);
        else if (signatures && !response.signaturesListed && !signatures->empty())
            appendSignature(signatures->front());
        else
            return false;
        return true;
    }
    if (key == "signedMsgArray") {
        // A text array wins. Otherwise the byte signatures are written as an array whenever
        // signaturesListed is set, giving [] when there are none.
        if (response.signedMsgArray)
            appendArray(out, *response.signedMsgArray, appendText);
        else if (signatures && response.signaturesListed)
            appendArray(out, *signatures, appendSignature);
        else
            return false;
        return true;
    }
    // Any other key falls back to the generic dump in encode.
    return false;
}

} // namespace

std::size_t OrvoResponse::encodedSize() const
{
    // Allows a fixed 512 bytes for the small members, plus each signature's text and 3 bytes for
    // its quotes and comma. Base64 of n bytes takes 4*ceil(n/3): 100 bytes give 4*34 = 136, plus 3
    // = 139.
    std::size_t size = 512;
    if (signedMsg)
        size += signedMsg->size();
    if (signedMsgArray) {
        for (const std::string& signature : *signedMsgArray)
            size += signature.size() + 3;
    }
    if (signatures) {
        for (const Bytes& signature : *signatures)
            size += 4 * ((signature.size() + 2) / 3) + 3;
    }
    return size;
}

std::string OrvoResponse::encode() const
{
    // The loop over this object fixes the key order of the whole reply, the signature keys
    // included.
    const json object = smallMembersOf(*this);
    std::string out;
    out.reserve(encodedSize());
    preferHugePages(out.data(), out.capacity());
    out += '{';
    // nlohmann objects keep their keys sorted, which is the order the protocol writes.
    for (auto member = object.begin(); member != object.end(); ++member) {
        if (member != object.begin())
            out += ',';
        out += '"';
        // Keys are fixed ASCII names from smallMembersOf, so they are written without escaping.
        out += member.key();
        out += "\":";
        // Texts from tokens and certificates may hold bytes that are not UTF-8; they are replaced
        // rather than losing the whole reply.
        if (!appendSignatureMember(out, *this, member.key()))
            out += member.value().dump(-1, ' ', false, json::error_handler_t::replace);
    }
    out += '}';
    return out;
}

std::optional<OrvoResponse> OrvoResponse::decode(std::string_view text)
{
    // A non-throwing parse: malformed text gives a discarded value rather than an exception.
    const json parsed = json::parse(text.begin(), text.end(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return std::nullopt;
    OrvoResponse response;
    response.errorCode.reset();
    std::optional<std::string> status;
    // A missing, null or non-string status makes the whole text unreadable as a reply.
    if (!readText(parsed, "status", status) || !status)
        return std::nullopt;
    response.status = *status;
    // Signature bytes are never rebuilt. signedMsg and signedMsgArray come back as text, and
    // `signatures` stays absent.
    bool ok = readInteger(parsed, "result", response.result) && readInteger(parsed, "errorCode", response.errorCode)
        && readText(parsed, "comments", response.comments) && readText(parsed, "version", response.version)
        && readText(parsed, "signedMsg", response.signedMsg)
        && readTexts(parsed, "signedMsgArray", response.signedMsgArray)
        && readText(parsed, "tokenStatus", response.tokenStatus)
        && readTexts(parsed, "macaddresses", response.macaddresses) && readText(parsed, "var1", response.var1)
        && readText(parsed, "var2", response.var2) && readTexts(parsed, "var3", response.var3);
    if (!ok)
        return std::nullopt;
    // certInfos is read here. Null or missing leaves it absent, anything but an array of objects
    // fails, and an empty array gives a present, empty list.
    const auto infos = parsed.find("certInfos");
    if (infos != parsed.end() && !infos->is_null()) {
        if (!infos->is_array())
            return std::nullopt;
        std::vector<OrvoCertInfo> list;
        for (const json& entry : *infos) {
            if (!entry.is_object())
                return std::nullopt;
            OrvoCertInfo info;
            ok = readText(entry, "tokenSN", info.tokenSN) && readText(entry, "issuer", info.issuer)
                && readText(entry, "notafter", info.notafter) && readText(entry, "notbefore", info.notbefore)
                && readText(entry, "serialnumber", info.serialnumber) && readText(entry, "thumbprint", info.thumbprint)
                && readText(entry, "subject", info.subject) && readText(entry, "pubCert", info.pubCert);
            if (!ok)
                return std::nullopt;
            list.push_back(std::move(info));
        }
        response.certInfos = std::move(list);
    }
    return response;
}

} // namespace orvo
