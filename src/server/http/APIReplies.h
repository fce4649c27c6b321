// Bodies of the /api/v1 family: camelCase members in field order, absent ones left out, and the
// request bodies it decodes strictly.
#pragma once

#include "core/Models.h"
#include "server/http/JSONText.h"
#include "server/http/RequestContent.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orvo
{

struct APIStatus {
    std::string service = "OrvoTokenManager";
    std::string version = "1.0.0"; // fixed, not the program's version
    bool isAuthenticated = false;
    bool tokenConnected = false; // the login session has a token
    std::string timestamp; // ISO 8601 UTC, whole seconds

    static APIStatus make(bool isAuthenticated, bool tokenConnected, TimePoint now);
    OrderedJSON toJSON() const;
};

struct APITokenInfo {
    std::string id;
    std::string label;
    std::string manufacturer;
    std::string model;
    std::string serialNumber;
    std::uint64_t slotID = 0;
    std::string state; // "connected", "disconnected", "error" or "unknown"
    bool isLoggedIn = false;

    static APITokenInfo from(const TokenInfo& token);
    OrderedJSON toJSON() const;
};

struct APISlotInfo {
    std::string id;
    std::uint64_t slotID = 0;
    std::string description;
    bool isTokenPresent = false;

    static APISlotInfo from(const SlotData& slot);
    OrderedJSON toJSON() const;
};

struct APICertificateInfo {
    std::string id;
    std::string subject;
    std::string issuer;
    std::string serialNumber;
    std::string validFrom; // ISO 8601 UTC
    std::string validTo;
    std::string thumbprint;
    bool isValid = false;
    long daysUntilExpiry = 0;
    // Written when known, so that a page can offer only certificates that can sign: a private key
    // (on the token, or a kept PFX) belongs to it; it is the active signing certificate.
    std::optional<bool> hasPrivateKey;
    std::optional<bool> isActive;

    static APICertificateInfo from(const CertificateInfo& certificate, TimePoint now = Clock::now());
    OrderedJSON toJSON() const;
};

// A body that is not the expected JSON object with members of the right types and ranges.
class APIRequestError : public BodyDecodeError
{
public:
    using BodyDecodeError::BodyDecodeError;
};

struct LoginRequest {
    std::uint32_t slotID = 0;
    std::string pin;

    static LoginRequest decode(std::string_view body);
};

// The Base64 members of these requests are read into bytes as they are decoded (none when not
// strict Base64), where the dispatcher reads the body: off the main thread when large.
struct SignRequest {
    std::string data; // Base64
    std::optional<Bytes> dataBytes;
    std::optional<std::string> mechanism;
    std::optional<std::string> keyID;
    // Signs without the dialog when the requester's PIN counts.
    std::optional<std::string> pin;

    static SignRequest decode(std::string_view body);
};

struct VerifyRequest {
    std::string data; // Base64
    std::string signature; // Base64
    std::optional<Bytes> dataBytes;
    std::optional<Bytes> signatureBytes;
    std::optional<std::string> mechanism;

    static VerifyRequest decode(std::string_view body);
};

// An attached CMS SignedData to check, as the command protocol's verifyCMS checks it.
struct VerifyCMSRequest {
    std::string cms; // Base64 of the DER
    std::optional<Bytes> cmsBytes;
    // With a detached CMS: its content's digest (Base64), computed by the requester; a text that is
    // not Base64 leaves it given and unread.
    bool digestGiven = false;
    std::optional<Bytes> digest;

    static VerifyCMSRequest decode(std::string_view body);
};

// Lists and small answers of the family, already as JSON.
OrderedJSON apiTokenList(const std::vector<APITokenInfo>& tokens);
OrderedJSON apiSlotList(const std::vector<APISlotInfo>& slots);
OrderedJSON apiCertificateList(const std::vector<APICertificateInfo>& certificates);
OrderedJSON loginResponse(const std::optional<APITokenInfo>& token, std::string_view message);
OrderedJSON logoutResponse();
OrderedJSON signResponse(std::string_view signatureBase64, std::string_view algorithm);
OrderedJSON verifyResponse(bool valid);
// {"valid", "verdict"}: valid only for "trusted".
OrderedJSON verifyCMSResponse(std::string_view verdict);

} // namespace orvo
