/*
 * Builds the JSON bodies of the crypto and auth replies from typed reply records. Each reply has
 * static factories: success ones lean on the member defaults (result 0, status "success",
 * errorCode 0), and error ones go through failed or failedWithTokenStatus, which put one code in
 * both result and errorCode. Each toJSON writes keys in a fixed order, with envelope replies
 * starting from head. Per reply, the choice between putNullable and putIfPresent decides whether
 * an absent field is sent as null or left out. Certificate records turn their dates into text when
 * built, so serialising them only copies strings.
 */
#include "server/http/CryptoReplies.h"

namespace orvo
{

namespace
{

// Null-writing types write an absent value as null; the others leave the key out.
template <typename T> void putNullable(OrderedJSON& json, const char* key, const std::optional<T>& value)
{
    if (value)
        json[key] = *value;
    else
        json[key] = nullptr;
}

// Rvalue overload: the engaged value is moved into the tree, leaving the caller's optional engaged
// but moved-from. Only the && toJSON of CryptoSignResponse reaches it, for signedMsg and
// signedMsgArray; every other call passes an lvalue and binds to the copying overload.
template <typename T> void putNullable(OrderedJSON& json, const char* key, std::optional<T>&& value)
{
    if (value)
        json[key] = std::move(*value);
    else
        json[key] = nullptr;
}

// Writes nothing for an absent value, not even null, so the set of keys in a reply changes with
// which fields the factory filled.
template <typename T> void putIfPresent(OrderedJSON& json, const char* key, const std::optional<T>& value)
{
    if (value)
        json[key] = *value;
}

// Serialises each record through its own toJSON, in vector order. An empty vector gives [] and not
// null, so callers choose between null and [] by whether their optional is engaged.
template <typename Record> OrderedJSON arrayOf(const std::vector<Record>& records)
{
    OrderedJSON array = OrderedJSON::array();
    for (const auto& record : records)
        array.push_back(record.toJSON());
    return array;
}

// Every envelope reply starts with result, status and errorCode in this order. The ordered object
// keeps insertion order, so the order of later assignments in each toJSON is the key order on the
// wire.
OrderedJSON head(std::int64_t result, const std::string& status, std::int64_t errorCode)
{
    OrderedJSON json = OrderedJSON::object();
    // Room for every member of a reply at once: an ordered object is a vector of pairs with const
    // keys, and growing it copies each value, a 20 MB signature included.
    json.get_ref<OrderedJSON::object_t&>().reserve(16);
    json["result"] = result;
    json["status"] = status;
    json["errorCode"] = errorCode;
    return json;
}

// The envelope every error reply shares: the code as result and errorCode, "error", the message.
template <typename Reply> Reply failed(std::string message, std::int64_t code)
{
    Reply reply;
    // The same code fills result and errorCode: error("no token", 5) gives result 5, errorCode 5,
    // status "error".
    reply.result = code;
    reply.status = "error";
    reply.errorCode = code;
    reply.comments = std::move(message);
    return reply;
}

// The same for replies whose token status says "error" too.
template <typename Reply> Reply failedWithTokenStatus(std::string message, std::int64_t code)
{
    Reply reply = failed<Reply>(std::move(message), code);
    // Replaces the tokenStatus default ("token present" in most replies, empty in the token-status
    // reply), so a failed reply does not carry it.
    reply.tokenStatus = "error";
    return reply;
}

} // namespace

QuillfernCertInfo QuillfernCertInfo::from(const CertificateInfo& certificate)
{
    // Example: usages ["digitalSignature", "nonRepudiation"] become "digitalSignature,
    // nonRepudiation". No usages leave an empty string, but the optional is still engaged.
    std::string keyUsage;
    for (const auto& usage : certificate.keyUsage) {
        if (!keyUsage.empty())
            keyUsage += ", ";
        keyUsage += usage;
    }
    // Brace initialisation is positional, so the values must follow the struct's member order.
    // Dates become local-time text here, once.
    return { certificate.subject, certificate.issuer, certificate.serialNumber, certificate.thumbprint,
        localDateTimeText(certificate.validFrom), localDateTimeText(certificate.validTo), std::move(keyUsage) };
}

OrderedJSON QuillfernCertInfo::toJSON() const
{
    OrderedJSON json = OrderedJSON::object();
    json["subject"] = subject;
    json["issuer"] = issuer;
    json["serialNumber"] = serialNumber;
    json["thumbprint"] = thumbprint;
    json["validFrom"] = validFrom;
    json["validTo"] = validTo;
    // From from(), keyUsage is always engaged, so the key is written, as "" when there were no
    // usages. It is left out only for records built some other way.
    putIfPresent(json, "keyUsage", keyUsage);
    return json;
}

CryptoCertInfo CryptoCertInfo::make(std::string tokenSN, std::string issuer, CertificateTime notAfter,
    CertificateTime notBefore, std::string serialNumber, std::string thumbprint, std::optional<std::string> subject,
    std::optional<std::string> pubCert)
{
    // Positional as well: notAfter lands in notafter and notBefore in notbefore, so swapping
    // arguments swaps the dates without a compile error.
    return { std::move(tokenSN), std::move(issuer), zonedDateTimeText(notAfter), zonedDateTimeText(notBefore),
        std::move(serialNumber), std::move(thumbprint), std::move(subject), std::move(pubCert) };
}

OrderedJSON CryptoCertInfo::toJSON() const
{
    OrderedJSON json = OrderedJSON::object();
    json["tokenSN"] = tokenSN;
    json["issuer"] = issuer;
    json["notafter"] = notafter;
    json["notbefore"] = notbefore;
    json["serialnumber"] = serialnumber;
    json["thumbprint"] = thumbprint;
    // Absent subject and pubCert are written as null, so each record built here carries all eight
    // keys.
    putNullable(json, "subject", subject);
    putNullable(json, "pubCert", pubCert);
    return json;
}

WinHTTPResponse WinHTTPResponse::success(std::optional<std::string> comments, std::optional<std::string> var1,
    std::optional<std::string> var2, std::optional<StringList> macaddresses)
{
    // The envelope keeps its member defaults. version, signedMsg, signedMsgArray, tokenStatus,
    // certInfos and var3 stay absent and go out as null.
    WinHTTPResponse response;
    response.comments = std::move(comments);
    response.var1 = std::move(var1);
    response.var2 = std::move(var2);
    response.macaddresses = std::move(macaddresses);
    return response;
}

WinHTTPResponse WinHTTPResponse::error(std::string message, std::int64_t code)
{
    return failed<WinHTTPResponse>(std::move(message), code);
}

OrderedJSON WinHTTPResponse::toJSON() const
{
    // All ten optional keys are written, as a value or null, so every WinHTTPResponse has the same
    // thirteen keys, on success and on error alike.
    OrderedJSON json = head(result, status, errorCode);
    putNullable(json, "comments", comments);
    putNullable(json, "version", version);
    putNullable(json, "signedMsg", signedMsg);
    putNullable(json, "signedMsgArray", signedMsgArray);
    putNullable(json, "tokenStatus", tokenStatus);
    putNullable(json, "macaddresses", macaddresses);
    putNullable(json, "certInfos", certInfos);
    putNullable(json, "var1", var1);
    putNullable(json, "var2", var2);
    putNullable(json, "var3", var3);
    return json;
}

CryptoSignResponse CryptoSignResponse::withSignedMsg(
    std::string signedMsg, std::string tokenStatus, std::optional<std::vector<QuillfernCertInfo>> certInfos)
{
    // signedMsgArray stays absent and goes out as null. With certInfos left at its default the key
    // is null too.
    CryptoSignResponse response;
    response.signedMsg = std::move(signedMsg);
    response.tokenStatus = std::move(tokenStatus);
    response.certInfos = std::move(certInfos);
    return response;
}

CryptoSignResponse CryptoSignResponse::withSignedMsgArray(StringList signedMsgArray, std::string tokenStatus)
{
    CryptoSignResponse response;
    response.signedMsgArray = std::move(signedMsgArray);
    response.tokenStatus = std::move(tokenStatus);
    return response;
}

CryptoSignResponse CryptoSignResponse::error(std::string message, std::int64_t errorCode)
{
    return failedWithTokenStatus<CryptoSignResponse>(std::move(message), errorCode);
}

OrderedJSON CryptoSignResponse::toJSON() const&
{
    // Copies the whole reply and serialises the copy through the moving overload. The lvalue form
    // pays one extra copy of the signatures, but only one key order has to be kept. A caller
    // holding a temporary reaches the && overload directly and skips that copy.
    return CryptoSignResponse(*this).toJSON();
}

OrderedJSON CryptoSignResponse::toJSON() &&
{
    // Leaves signedMsg and signedMsgArray moved-from, so the reply must not be read or serialised
    // again after this call.
    OrderedJSON json = head(result, status, errorCode);
    putNullable(json, "comments", comments);
    putNullable(json, "version", version);
    putNullable(json, "signedMsg", std::move(signedMsg));
    putNullable(json, "signedMsgArray", std::move(signedMsgArray));
    // tokenStatus is a plain string and is always written, even when it is empty.
    json["tokenStatus"] = tokenStatus;
    putNullable(json, "macaddresses", macaddresses);
    // An engaged but empty list gives [], and an absent one gives null.
    if (certInfos)
        json["certInfos"] = arrayOf(*certInfos);
    else
        json["certInfos"] = nullptr;
    putNullable(json, "var1", var1);
    putNullable(json, "var2", var2);
    putNullable(json, "var3", var3);
    return json;
}

CryptoGetCertInfoResponse CryptoGetCertInfoResponse::success(
    std::vector<CryptoCertInfo> certInfos, std::string tokenStatus, StringList macAddresses)
{
    // certInfos is engaged even when the vector is empty, so a success with no certificates sends
    // [].
    CryptoGetCertInfoResponse response;
    response.certInfos = std::move(certInfos);
    response.tokenStatus = std::move(tokenStatus);
    response.macaddresses = std::move(macAddresses);
    return response;
}

CryptoGetCertInfoResponse CryptoGetCertInfoResponse::error(std::string message, std::int64_t errorCode)
{
    // Uses failed and not failedWithTokenStatus, so tokenStatus stays absent and goes out as null
    // instead of "error".
    return failed<CryptoGetCertInfoResponse>(std::move(message), errorCode);
}

OrderedJSON CryptoGetCertInfoResponse::toJSON() const
{
    OrderedJSON json = head(result, status, errorCode);
    putNullable(json, "comments", comments);
    // Six keys are fixed at null, so this reply has the same thirteen keys in the same order as
    // WinHTTPResponse.
    json["version"] = nullptr;
    json["signedMsg"] = nullptr;
    json["signedMsgArray"] = nullptr;
    putNullable(json, "tokenStatus", tokenStatus);
    putNullable(json, "macaddresses", macaddresses);
    if (certInfos)
        json["certInfos"] = arrayOf(*certInfos);
    else
        json["certInfos"] = nullptr;
    json["var1"] = nullptr;
    json["var2"] = nullptr;
    json["var3"] = nullptr;
    return json;
}

CryptoErrorResponse CryptoErrorResponse::make(bool success, std::string error, std::int64_t errorCode)
{
    CryptoErrorResponse response;
    // When success is true, error and errorCode are ignored and the reply stays the default
    // success with "token present". make(false, "no route") gives result 1, errorCode 1.
    if (!success) {
        response.result = errorCode;
        response.status = "error";
        response.errorCode = errorCode;
        response.comments = std::move(error);
        response.tokenStatus = "error";
    }
    return response;
}

OrderedJSON CryptoErrorResponse::toJSON() const
{
    // Only tokenStatus is written unconditionally, so a default success reply has just four keys:
    // result, status, errorCode, tokenStatus.
    OrderedJSON json = head(result, status, errorCode);
    putIfPresent(json, "comments", comments);
    putIfPresent(json, "version", version);
    putIfPresent(json, "signedMsg", signedMsg);
    putIfPresent(json, "signedMsgArray", signedMsgArray);
    json["tokenStatus"] = tokenStatus;
    putIfPresent(json, "macaddresses", macaddresses);
    putIfPresent(json, "certInfos", certInfos);
    putIfPresent(json, "var1", var1);
    putIfPresent(json, "var2", var2);
    putIfPresent(json, "var3", var3);
    return json;
}

CryptoVerifyResponse CryptoVerifyResponse::success(bool valid, std::string tokenStatus)
{
    CryptoVerifyResponse response;
    response.valid = valid;
    response.tokenStatus = std::move(tokenStatus);
    return response;
}

CryptoVerifyResponse CryptoVerifyResponse::error(std::string message, std::int64_t errorCode)
{
    CryptoVerifyResponse response = failedWithTokenStatus<CryptoVerifyResponse>(std::move(message), errorCode);
    response.valid = false;
    return response;
}

OrderedJSON CryptoVerifyResponse::toJSON() const
{
    OrderedJSON json = head(result, status, errorCode);
    putIfPresent(json, "comments", comments);
    // valid and tokenStatus are always written. An error reply therefore still carries "valid":
    // false.
    json["valid"] = valid;
    json["tokenStatus"] = tokenStatus;
    return json;
}

CryptoCertificateListResponse CryptoCertificateListResponse::success(
    std::vector<QuillfernCertInfo> certificates, std::string tokenStatus)
{
    CryptoCertificateListResponse response;
    response.certInfos = std::move(certificates);
    response.tokenStatus = std::move(tokenStatus);
    return response;
}

CryptoCertificateListResponse CryptoCertificateListResponse::error(std::string message, std::int64_t errorCode)
{
    return failedWithTokenStatus<CryptoCertificateListResponse>(std::move(message), errorCode);
}

OrderedJSON CryptoCertificateListResponse::toJSON() const
{
    OrderedJSON json = head(result, status, errorCode);
    putIfPresent(json, "comments", comments);
    json["tokenStatus"] = tokenStatus;
    // Absent certInfos is left out entirely, not written as null as in the signing reply. A
    // success always engages it, so an empty list sends [].
    if (certInfos)
        json["certInfos"] = arrayOf(*certInfos);
    return json;
}

CryptoPfxToTokenResponse CryptoPfxToTokenResponse::make(
    bool success, std::string message, std::optional<std::string> tokenSerialNumber)
{
    CryptoPfxToTokenResponse response;
    if (!success) {
        response.result = 1;
        response.status = "error";
        response.errorCode = 1;
        response.tokenStatus = "error";
    }
    // The message and the serial number are kept on success too, so the page receives comments
    // either way.
    response.comments = std::move(message);
    response.var1 = std::move(tokenSerialNumber);
    return response;
}

CryptoPfxToTokenResponse CryptoPfxToTokenResponse::error(std::string message, std::int64_t errorCode,
    std::optional<std::string> tokenSerialNumber, std::optional<StringList> existingCertSerials)
{
    CryptoPfxToTokenResponse response = failedWithTokenStatus<CryptoPfxToTokenResponse>(std::move(message), errorCode);
    // var1 and var3 are written only when the caller passed them. Neither factory sets var2, so it
    // appears only if a caller sets the field itself.
    response.var1 = std::move(tokenSerialNumber);
    response.var3 = std::move(existingCertSerials);
    return response;
}

OrderedJSON CryptoPfxToTokenResponse::toJSON() const
{
    OrderedJSON json = head(result, status, errorCode);
    putIfPresent(json, "comments", comments);
    json["tokenStatus"] = tokenStatus;
    putIfPresent(json, "var1", var1);
    putIfPresent(json, "var2", var2);
    putIfPresent(json, "var3", var3);
    return json;
}

CryptoTokenStatusResponse CryptoTokenStatusResponse::success(std::string tokenStatus)
{
    CryptoTokenStatusResponse response;
    // comments stays absent and is left out, so a success carries only the envelope and
    // tokenStatus.
    response.tokenStatus = std::move(tokenStatus);
    return response;
}

CryptoTokenStatusResponse CryptoTokenStatusResponse::error(std::string message, std::int64_t errorCode)
{
    return failedWithTokenStatus<CryptoTokenStatusResponse>(std::move(message), errorCode);
}

OrderedJSON CryptoTokenStatusResponse::toJSON() const
{
    OrderedJSON json = head(result, status, errorCode);
    putIfPresent(json, "comments", comments);
    json["tokenStatus"] = tokenStatus;
    return json;
}

CryptoGetTokenSNResponse CryptoGetTokenSNResponse::success(
    std::string tokenSerialNumber, std::string tokenTypeID, StringList macAddresses)
{
    CryptoGetTokenSNResponse response;
    // Only error fills var3, so existing certificate serials reach the page only on a failure.
    response.macaddresses = std::move(macAddresses);
    response.var1 = std::move(tokenSerialNumber);
    response.var2 = std::move(tokenTypeID);
    return response;
}

CryptoGetTokenSNResponse CryptoGetTokenSNResponse::error(
    std::string message, std::int64_t errorCode, std::optional<StringList> existingCertSerials)
{
    CryptoGetTokenSNResponse response = failed<CryptoGetTokenSNResponse>(std::move(message), errorCode);
    response.var3 = std::move(existingCertSerials);
    return response;
}

OrderedJSON CryptoGetTokenSNResponse::toJSON() const
{
    OrderedJSON json = head(result, status, errorCode);
    // Every field goes through putIfPresent: an error without existing serials has just result,
    // status, errorCode and comments.
    putIfPresent(json, "comments", comments);
    putIfPresent(json, "macaddresses", macaddresses);
    putIfPresent(json, "var1", var1);
    putIfPresent(json, "var2", var2);
    putIfPresent(json, "var3", var3);
    return json;
}

CryptoGetCertificateResponse CryptoGetCertificateResponse::make(
    bool success, std::string message, std::optional<std::string> pfxData)
{
    CryptoGetCertificateResponse response;
    // A failure's result is its code, as on every other route: never 0, which a page reads as success.
    response.result = 1;
    response.status = success ? "success" : "error";
    response.errorCode = success ? 0 : 1;
    response.comments = std::move(message);
    response.var1 = std::move(pfxData);
    return response;
}

CryptoGetCertificateResponse CryptoGetCertificateResponse::error(std::string message, std::int64_t errorCode)
{
    CryptoGetCertificateResponse response;
    // The given code fills result and errorCode. var1 stays absent and is left out.
    response.result = errorCode;
    response.status = "error";
    response.errorCode = errorCode;
    response.comments = std::move(message);
    return response;
}

OrderedJSON CryptoGetCertificateResponse::toJSON() const
{
    OrderedJSON json = head(result, status, errorCode);
    putIfPresent(json, "comments", comments);
    putIfPresent(json, "var1", var1);
    return json;
}

CryptoHashKeyResponse CryptoHashKeyResponse::make(std::int64_t status, std::string message,
    std::optional<std::string> signedData, std::optional<StringList> signedDataArray)
{
    // Positional, in the member order Status, Message, SignedData, SignedDataArray. Status is
    // passed through as given, and what its values mean is up to the caller.
    return { status, std::move(message), std::move(signedData), std::move(signedDataArray) };
}

CryptoHashKeyResponse CryptoHashKeyResponse::error(std::string message, std::int64_t errorCode)
{
    // The error code becomes Status, and both data keys are absent and left out.
    return { errorCode, std::move(message), std::nullopt, std::nullopt };
}

OrderedJSON CryptoHashKeyResponse::toJSON() const
{
    OrderedJSON json = OrderedJSON::object();
    // No head here: this reply has no result, status or errorCode keys.
    json["Status"] = Status;
    json["Message"] = Message;
    putIfPresent(json, "SignedData", SignedData);
    putIfPresent(json, "SignedDataArray", SignedDataArray);
    return json;
}

AuthStatusResponse AuthStatusResponse::make(bool isAuthenticated, std::string comment)
{
    // status is "ok" in both cases, so only result tells the page whether it is authenticated.
    return { "ok", isAuthenticated ? "true" : "false", std::move(comment) };
}

OrderedJSON AuthStatusResponse::toJSON() const
{
    OrderedJSON json = OrderedJSON::object();
    json["status"] = status;
    json["result"] = result;
    json["comment"] = comment;
    return json;
}

AuthRequestResponse AuthRequestResponse::make(bool success, std::string comment)
{
    // A failure sets both status "error" and result "false".
    return { success ? "ok" : "error", success ? "true" : "false", std::move(comment) };
}

OrderedJSON AuthRequestResponse::toJSON() const
{
    OrderedJSON json = OrderedJSON::object();
    json["status"] = status;
    json["result"] = result;
    json["comment"] = comment;
    return json;
}

} // namespace orvo
