// The records of the JSON command protocol: requests decoded with strict types, replies that always
// carry all thirteen keys, certificate entries and result codes.
#pragma once

#include "core/Conversions.h"
#include "core/DateText.h"
#include "core/Models.h"
#include "virtual/CertificateSubject.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvo
{

enum class OrvoErrorCode : int {
    success = 0,
    tokenNotFound = 101,
    tokenConnectionError = 102,
    authenticationFailed = 103,
    certificateNotFound = 104,
    databaseError = 105,
    signingFailed = 106,
    verificationFailed = 107,
    invalidRequest = 108,
    notLoggedIn = 109,
    wrongPIN = 110,
    authenticationCancelled = 111,
    pinLocked = 112,
    unknownError = -1,
};

constexpr int rawValue(OrvoErrorCode code)
{
    return static_cast<int>(code);
}
// The case of a number; none for any number that is not a code.
std::optional<OrvoErrorCode> orvoErrorCodeFromRaw(int value);

// Written by the virtual-token path when it needs a PIN it could not get; not one of the codes.
inline constexpr int virtualPINRequiredCode = 100;

// One command request. A missing key and a JSON null both leave a field absent.
struct OrvoRequest {
    std::optional<std::string> function;
    std::optional<std::string> login;
    std::optional<std::string> channel;
    std::optional<std::string> moduleCode;
    std::optional<std::string> smsGateway;
    std::optional<std::string> postAddress;
    std::optional<std::string> tokenType;
    std::optional<std::string> tokenSN;
    std::optional<std::string> certThumb;
    std::optional<std::string> certSN;
    std::optional<bool> detached;
    std::optional<bool> cms;
    std::optional<bool> silent;
    std::optional<bool> detail; // verifyCMS: answer the verdict as JSON instead of True/False
    std::optional<std::string> phone;
    std::optional<std::string> inn;
    std::optional<std::string> pinfl;
    std::optional<std::string> pin;
    std::optional<std::string> obj;
    std::optional<std::vector<std::string>> objArray;
    std::optional<std::string> container;
    std::optional<std::string> password;
    std::optional<CertificateSubject> subject; // keys in camelCase, unlike the request's own
    std::optional<std::int64_t> status;
    std::optional<std::int64_t> type;
    std::optional<std::int64_t> cng;
    // signMSG over a digest the page computed (Base64), and the size of the document it hashed.
    std::optional<std::string> digest;
    std::optional<std::int64_t> documentSize;
    // Instead of `digest`: the document's digests named by their hash; the signing key takes its own.
    std::optional<std::string> sha256Digest;
    std::optional<std::string> gostDigest;

    // One JSON object whose known keys all hold their type (or null); unknown keys are ignored.
    // None when the text is not such an object: one wrong type fails the whole request.
    static std::optional<OrvoRequest> decode(std::string_view text);
    // The same, of a message already parsed.
    static std::optional<OrvoRequest> fromJSON(const nlohmann::json& parsed);
    // The same, its texts moved out of the tree.
    static std::optional<OrvoRequest> fromJSON(nlohmann::json&& parsed);

    bool operator==(const OrvoRequest&) const = default;
};

// A text counts as given only when present and not empty; a flag as set only when true.
inline bool isGiven(const std::optional<std::string>& text)
{
    return text && !text->empty();
}
inline bool isSet(const std::optional<bool>& flag)
{
    return flag.value_or(false);
}

// One certificate of a reply's certInfos.
struct OrvoCertInfo {
    std::optional<std::string> tokenSN;
    std::optional<std::string> issuer;
    std::optional<std::string> notafter;
    std::optional<std::string> notbefore;
    std::optional<std::string> serialnumber;
    std::optional<std::string> thumbprint;
    std::optional<std::string> subject;
    std::optional<std::string> pubCert;

    // tokenSerialNumber is the caller's: the token's serial, "LocalPFX" or "Virtual".
    static OrvoCertInfo from(const CertificateInfo& certificate, std::optional<std::string> tokenSerialNumber);

    bool operator==(const OrvoCertInfo&) const = default;
};

// One command reply.
struct OrvoResponse {
    std::optional<std::int64_t> result;
    std::string status = "success";
    std::optional<std::int64_t> errorCode;
    std::optional<std::string> comments;
    std::optional<std::string> version;
    std::optional<std::string> signedMsg;
    std::optional<std::vector<std::string>> signedMsgArray;
    // Signatures kept as bytes until the reply is written, their Base64 going straight into it:
    // signedMsg (the first) unless `signaturesListed`, else signedMsgArray. Written only where
    // the text member is absent.
    std::optional<std::vector<Bytes>> signatures;
    bool signaturesListed = false;
    std::optional<std::string> tokenStatus;
    std::optional<std::vector<std::string>> macaddresses;
    std::optional<std::vector<OrvoCertInfo>> certInfos;
    std::optional<std::string> var1;
    std::optional<std::string> var2;
    std::optional<std::vector<std::string>> var3;

    static OrvoResponse success(std::optional<std::string> comments = std::nullopt);
    static OrvoResponse error(int code, std::string message);
    // Turns a started reply into an error in place; fields filled so far stay.
    void fail(int code, std::string message);
    void fail(OrvoErrorCode code, std::string message) { fail(rawValue(code), std::move(message)); }

    // "result": the value when set, else 0 for status "success" exactly, else errorCode, else -1.
    std::int64_t resultValue() const;
    // Compact JSON, keys in ascending order, every key present (null when absent).
    std::string encode() const;
    // The size of its text, near enough that it is written without growing.
    std::size_t encodedSize() const;
    // Needs "status"; every other key is optional. None for anything else.
    static std::optional<OrvoResponse> decode(std::string_view text);

    bool operator==(const OrvoResponse&) const = default;
};

} // namespace orvo
