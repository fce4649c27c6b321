/*
 * Turns /api/v1 request bodies into typed requests, and the agent's models into ordered JSON
 * replies. Each decode first goes through parseObject, then reads its members with requiredString
 * or optionalString, so a body that is not an object with members of the right types ends as one
 * APIRequestError naming the member at fault. Each API...Info type is filled from a core model by
 * its from() and written by its toJSON(), and listOf wraps a vector of them under one key. Base64
 * members are kept both as text and as bytes decoded at parse time.
 */
#include "server/http/APIReplies.h"

#include "core/Conversions.h"
#include "core/JSONInPlace.h"

#include <limits>

namespace orvo
{

namespace
{

using JSON = nlohmann::json;

// Both kinds of parse failure become an APIRequestError, so callers catch a single type: a bound
// error keeps its own text, and a syntax error gets a fixed one. Valid JSON that is an array or a
// number is still refused below.
JSON parseObject(std::string_view body)
{
    JSON json;
    try {
        json = parseJSONInPlaceOrThrow(body);
    } catch (const JSON::exception&) {
        throw APIRequestError("the body is not JSON");
    } catch (const JSONBoundError& error) {
        throw APIRequestError(error.what());
    }
    if (!json.is_object())
        throw APIRequestError("the body is not a JSON object");
    return json;
}

// A member that is present but not a string fails exactly as an absent one does: {"pin": 1234} is
// refused with a message naming "pin".
std::string requiredString(const JSON& object, const char* key)
{
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string())
        throw APIRequestError(std::string("\"") + key + "\" is missing or not a string");
    return found->get<std::string>();
}

// Absent or null: none; another type than a string fails.
std::optional<std::string> optionalString(const JSON& object, const char* key)
{
    const auto found = object.find(key);
    if (found == object.end() || found->is_null())
        return std::nullopt;
    if (!found->is_string())
        throw APIRequestError(std::string("\"") + key + "\" is not a string");
    return found->get<std::string>();
}

// Item must provide toJSON(), and items keep their vector order. An empty vector gives {key: []};
// the member is never left out.
template <typename Item> OrderedJSON listOf(const char* key, const std::vector<Item>& items)
{
    OrderedJSON array = OrderedJSON::array();
    for (const auto& item : items)
        array.push_back(item.toJSON());
    OrderedJSON json = OrderedJSON::object();
    json[key] = std::move(array);
    return json;
}

} // namespace

APIStatus APIStatus::make(bool isAuthenticated, bool tokenConnected, TimePoint now)
{
    APIStatus status;
    status.isAuthenticated = isAuthenticated;
    status.tokenConnected = tokenConnected;
    status.timestamp = isoString(now);
    return status;
}

OrderedJSON APIStatus::toJSON() const
{
    OrderedJSON json = OrderedJSON::object();
    json["service"] = service;
    json["version"] = version;
    json["isAuthenticated"] = isAuthenticated;
    json["tokenConnected"] = tokenConnected;
    json["timestamp"] = timestamp;
    return json;
}

APITokenInfo APITokenInfo::from(const TokenInfo& token)
{
    return { token.id, token.label, token.manufacturer, token.model, token.serialNumber, token.slotID,
        std::string(rawValue(token.tokenState)), token.isLoggedIn };
}

OrderedJSON APITokenInfo::toJSON() const
{
    OrderedJSON json = OrderedJSON::object();
    json["id"] = id;
    json["label"] = label;
    json["manufacturer"] = manufacturer;
    json["model"] = model;
    json["serialNumber"] = serialNumber;
    json["slotID"] = slotID;
    json["state"] = state;
    json["isLoggedIn"] = isLoggedIn;
    return json;
}

APISlotInfo APISlotInfo::from(const SlotData& slot)
{
    return { slot.id, slot.slotID, slot.description, slot.isTokenPresent };
}

OrderedJSON APISlotInfo::toJSON() const
{
    OrderedJSON json = OrderedJSON::object();
    json["id"] = id;
    json["slotID"] = slotID;
    json["description"] = description;
    json["isTokenPresent"] = isTokenPresent;
    return json;
}

// Validity and days left are computed once at now, so a list built with one now judges every
// certificate at the same instant. hasPrivateKey and isActive stay unset, and toJSON leaves them
// out until a caller fills them.
APICertificateInfo APICertificateInfo::from(const CertificateInfo& certificate, TimePoint now)
{
    return { certificate.id, certificate.subject, certificate.issuer, certificate.serialNumber,
        isoString(certificate.validFrom), isoString(certificate.validTo), certificate.thumbprint,
        certificate.isValid(now), certificate.daysUntilExpiry(now) };
}

OrderedJSON APICertificateInfo::toJSON() const
{
    OrderedJSON json = OrderedJSON::object();
    json["id"] = id;
    json["subject"] = subject;
    json["issuer"] = issuer;
    json["serialNumber"] = serialNumber;
    json["validFrom"] = validFrom;
    json["validTo"] = validTo;
    json["thumbprint"] = thumbprint;
    json["isValid"] = isValid;
    json["daysUntilExpiry"] = daysUntilExpiry;
    if (hasPrivateKey)
        json["hasPrivateKey"] = *hasPrivateKey;
    if (isActive)
        json["isActive"] = *isActive;
    return json;
}

// A whole number is required, then range-checked by its stored kind. An unsigned value above
// 4294967295 fails, and a signed value below zero fails. For {"slotID": 5, "pin": "1"} the 5
// passes and narrows to 5, -1 is refused, and 4294967296 is out of range. The pin is read only
// after the slot, so a body missing both reports the slot.
LoginRequest LoginRequest::decode(std::string_view body)
{
    const JSON json = parseObject(body);
    const auto slot = json.find("slotID");
    if (slot == json.end() || !slot->is_number_integer())
        throw APIRequestError("\"slotID\" is missing or not a whole number");
    if (slot->is_number_unsigned() ? slot->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()
                                   : slot->get<std::int64_t>() < 0)
        throw APIRequestError("\"slotID\" is out of range");
    return { std::uint32_t(slot->get<std::uint64_t>()), requiredString(json, "pin") };
}

// data must be a string, but bad Base64 is not an error here: dataBytes is then empty and the
// caller decides. The three optional members accept absence or null.
SignRequest SignRequest::decode(std::string_view body)
{
    const JSON json = parseObject(body);
    SignRequest request;
    request.data = requiredString(json, "data");
    request.mechanism = optionalString(json, "mechanism");
    request.keyID = optionalString(json, "keyID");
    request.pin = optionalString(json, "pin");
    request.dataBytes = strictBase64Data(request.data);
    return request;
}

// Both Base64 members are required as strings and decode independently, so one can have bytes
// while the other has none.
VerifyRequest VerifyRequest::decode(std::string_view body)
{
    const JSON json = parseObject(body);
    VerifyRequest request;
    request.data = requiredString(json, "data");
    request.signature = requiredString(json, "signature");
    request.mechanism = optionalString(json, "mechanism");
    request.dataBytes = strictBase64Data(request.data);
    request.signatureBytes = strictBase64Data(request.signature);
    return request;
}

// cms is read first, so a body lacking it fails before digest is looked at. An absent or null
// digest leaves digestGiven false; any string sets it true, even when its bytes do not decode.
VerifyCMSRequest VerifyCMSRequest::decode(std::string_view body)
{
    VerifyCMSRequest request;
    const JSON json = parseObject(body);
    request.cms = requiredString(json, "cms");
    request.cmsBytes = strictBase64Data(request.cms);
    if (const std::optional<std::string> digest = optionalString(json, "digest")) {
        request.digestGiven = true;
        request.digest = strictBase64Data(*digest);
    }
    return request;
}

OrderedJSON apiTokenList(const std::vector<APITokenInfo>& tokens)
{
    return listOf("tokens", tokens);
}

OrderedJSON apiSlotList(const std::vector<APISlotInfo>& slotList)
{
    return listOf("slots", slotList);
}

OrderedJSON apiCertificateList(const std::vector<APICertificateInfo>& certificates)
{
    return listOf("certificates", certificates);
}

OrderedJSON loginResponse(const std::optional<APITokenInfo>& token, std::string_view message)
{
    OrderedJSON json = OrderedJSON::object();
    json["success"] = true;
    if (token)
        json["token"] = token->toJSON();
    json["message"] = message;
    return json;
}

OrderedJSON logoutResponse()
{
    OrderedJSON json = OrderedJSON::object();
    json["success"] = true;
    json["message"] = "Logged out successfully";
    return json;
}

OrderedJSON signResponse(std::string_view signatureBase64, std::string_view algorithm)
{
    OrderedJSON json = OrderedJSON::object();
    json["signature"] = signatureBase64;
    json["algorithm"] = algorithm;
    return json;
}

OrderedJSON verifyResponse(bool valid)
{
    OrderedJSON json = OrderedJSON::object();
    json["valid"] = valid;
    return json;
}

// Only a verdict equal to "trusted" gives valid true; any other verdict gives false, and its text
// is still passed on.
OrderedJSON verifyCMSResponse(std::string_view verdict)
{
    OrderedJSON json = OrderedJSON::object();
    json["valid"] = verdict == "trusted";
    json["verdict"] = std::string(verdict);
    return json;
}

} // namespace orvo
