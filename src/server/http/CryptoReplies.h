// Reply bodies of the /crypto and /auth families: the envelope, the typed replies and the
// certificate records they carry. Key order, and null against left out, are part of the wire form.
#pragma once

#include "core/DateText.h"
#include "core/Models.h"
#include "server/http/JSONText.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvo
{

using StringList = std::vector<std::string>;

inline constexpr std::string_view tokenPresent = "token present";

// Certificate record of signMSG and certificates. Dates are local time without a zone.
struct QuillfernCertInfo {
    std::string subject;
    std::string issuer;
    std::string serialNumber;
    std::string thumbprint;
    std::string validFrom;
    std::string validTo;
    std::optional<std::string> keyUsage;

    // Key usages joined with ", " (empty text, still written, when there are none).
    static QuillfernCertInfo from(const CertificateInfo& certificate);
    OrderedJSON toJSON() const;
};

// Certificate record of getCertInfo and getCertAndTokenSN. Dates carry their zone offset ("Z" for 0).
struct CryptoCertInfo {
    std::string tokenSN;
    std::string issuer;
    std::string notafter;
    std::string notbefore;
    std::string serialnumber;
    std::string thumbprint;
    std::optional<std::string> subject; // null when absent
    std::optional<std::string> pubCert; // null when absent

    static CryptoCertInfo make(std::string tokenSN, std::string issuer, CertificateTime notAfter,
        CertificateTime notBefore, std::string serialNumber, std::string thumbprint,
        std::optional<std::string> subject = std::nullopt, std::optional<std::string> pubCert = std::nullopt);
    OrderedJSON toJSON() const;
};

// The general envelope; every absent field is written as null.
struct WinHTTPResponse {
    std::int64_t result = 0;
    std::string status = "success";
    std::int64_t errorCode = 0;
    std::optional<std::string> comments;
    std::optional<std::string> version;
    std::optional<std::string> signedMsg;
    std::optional<StringList> signedMsgArray;
    std::optional<std::string> tokenStatus;
    std::optional<StringList> macaddresses;
    std::optional<StringList> certInfos;
    std::optional<std::string> var1;
    std::optional<std::string> var2;
    std::optional<StringList> var3;

    static WinHTTPResponse success(std::optional<std::string> comments = std::nullopt,
        std::optional<std::string> var1 = std::nullopt, std::optional<std::string> var2 = std::nullopt,
        std::optional<StringList> macaddresses = std::nullopt);
    static WinHTTPResponse error(std::string message, std::int64_t code);
    OrderedJSON toJSON() const;
};

// Signing replies; every absent field is written as null.
struct CryptoSignResponse {
    std::int64_t result = 0;
    std::string status = "success";
    std::int64_t errorCode = 0;
    std::optional<std::string> comments;
    std::optional<std::string> version;
    std::optional<std::string> signedMsg;
    std::optional<StringList> signedMsgArray;
    std::string tokenStatus { tokenPresent };
    std::optional<StringList> macaddresses;
    std::optional<std::vector<QuillfernCertInfo>> certInfos;
    std::optional<std::string> var1;
    std::optional<std::string> var2;
    std::optional<StringList> var3;

    static CryptoSignResponse withSignedMsg(std::string signedMsg, std::string tokenStatus = std::string(tokenPresent),
        std::optional<std::vector<QuillfernCertInfo>> certInfos = std::nullopt);
    static CryptoSignResponse withSignedMsgArray(
        StringList signedMsgArray, std::string tokenStatus = std::string(tokenPresent));
    static CryptoSignResponse error(std::string message, std::int64_t errorCode = 1);
    OrderedJSON toJSON() const&;
    // The signatures move into the tree instead of being copied (they are the size of the data).
    OrderedJSON toJSON() &&;
};

// Active-certificate replies: the thirteen envelope keys, six of them always null.
struct CryptoGetCertInfoResponse {
    std::int64_t result = 0;
    std::string status = "success";
    std::int64_t errorCode = 0;
    std::optional<std::string> comments;
    std::optional<std::string> tokenStatus;
    std::optional<StringList> macaddresses;
    std::optional<std::vector<CryptoCertInfo>> certInfos;

    static CryptoGetCertInfoResponse success(
        std::vector<CryptoCertInfo> certInfos, std::string tokenStatus, StringList macAddresses);
    static CryptoGetCertInfoResponse error(std::string message, std::int64_t errorCode);
    OrderedJSON toJSON() const;
};

// Answer for paths outside the routing table; absent fields are left out.
struct CryptoErrorResponse {
    std::int64_t result = 0;
    std::string status = "success";
    std::int64_t errorCode = 0;
    std::optional<std::string> comments;
    std::optional<std::string> version;
    std::optional<std::string> signedMsg;
    std::optional<StringList> signedMsgArray;
    std::string tokenStatus { tokenPresent };
    std::optional<std::string> macaddresses;
    std::optional<std::string> certInfos;
    std::optional<std::string> var1;
    std::optional<std::string> var2;
    std::optional<std::string> var3;

    static CryptoErrorResponse make(bool success, std::string error, std::int64_t errorCode = 1);
    OrderedJSON toJSON() const;
};

struct CryptoVerifyResponse {
    std::int64_t result = 0;
    std::string status = "success";
    std::int64_t errorCode = 0;
    std::optional<std::string> comments;
    bool valid = false;
    std::string tokenStatus { tokenPresent };

    static CryptoVerifyResponse success(bool valid, std::string tokenStatus = std::string(tokenPresent));
    static CryptoVerifyResponse error(std::string message, std::int64_t errorCode = 1);
    OrderedJSON toJSON() const;
};

struct CryptoCertificateListResponse {
    std::int64_t result = 0;
    std::string status = "success";
    std::int64_t errorCode = 0;
    std::optional<std::string> comments;
    std::string tokenStatus { tokenPresent };
    std::optional<std::vector<QuillfernCertInfo>> certInfos;

    static CryptoCertificateListResponse success(
        std::vector<QuillfernCertInfo> certificates, std::string tokenStatus = std::string(tokenPresent));
    static CryptoCertificateListResponse error(std::string message, std::int64_t errorCode = 1);
    OrderedJSON toJSON() const;
};

struct CryptoPfxToTokenResponse {
    std::int64_t result = 0;
    std::string status = "success";
    std::int64_t errorCode = 0;
    std::optional<std::string> comments;
    std::string tokenStatus { tokenPresent };
    std::optional<std::string> var1; // token serial number
    std::optional<std::string> var2;
    std::optional<StringList> var3; // serial numbers of certificates already on the token

    // A failure without a code of its own gets code 1.
    static CryptoPfxToTokenResponse make(
        bool success, std::string message, std::optional<std::string> tokenSerialNumber = std::nullopt);
    static CryptoPfxToTokenResponse error(std::string message, std::int64_t errorCode = 1,
        std::optional<std::string> tokenSerialNumber = std::nullopt,
        std::optional<StringList> existingCertSerials = std::nullopt);
    OrderedJSON toJSON() const;
};

struct CryptoTokenStatusResponse {
    std::int64_t result = 0;
    std::string status = "success";
    std::int64_t errorCode = 0;
    std::optional<std::string> comments;
    std::string tokenStatus;

    static CryptoTokenStatusResponse success(std::string tokenStatus);
    static CryptoTokenStatusResponse error(std::string message, std::int64_t errorCode);
    OrderedJSON toJSON() const;
};

struct CryptoGetTokenSNResponse {
    std::int64_t result = 0;
    std::string status = "success";
    std::int64_t errorCode = 0;
    std::optional<std::string> comments;
    std::optional<StringList> macaddresses;
    std::optional<std::string> var1; // token serial number
    std::optional<std::string> var2; // token type identifier
    std::optional<StringList> var3; // serial numbers of certificates already on the token

    static CryptoGetTokenSNResponse success(
        std::string tokenSerialNumber, std::string tokenTypeID, StringList macAddresses);
    static CryptoGetTokenSNResponse error(
        std::string message, std::int64_t errorCode = 1, std::optional<StringList> existingCertSerials = std::nullopt);
    OrderedJSON toJSON() const;
};

// Unlike the rest of the family, result is 1 on success and 0 on failure.
struct CryptoGetCertificateResponse {
    std::int64_t result = 0;
    std::string status = "error";
    std::int64_t errorCode = 1;
    std::optional<std::string> comments;
    std::optional<std::string> var1; // the issued certificate's Base64, as the bank sent it

    static CryptoGetCertificateResponse make(
        bool success, std::string message, std::optional<std::string> pfxData = std::nullopt);
    static CryptoGetCertificateResponse error(std::string message, std::int64_t errorCode);
    OrderedJSON toJSON() const;
};

// HashKey's own reply, with capitalised keys.
struct CryptoHashKeyResponse {
    std::int64_t Status = 0;
    std::string Message;
    std::optional<std::string> SignedData;
    std::optional<StringList> SignedDataArray;

    static CryptoHashKeyResponse make(std::int64_t status, std::string message,
        std::optional<std::string> signedData = std::nullopt, std::optional<StringList> signedDataArray = std::nullopt);
    static CryptoHashKeyResponse error(std::string message, std::int64_t errorCode);
    OrderedJSON toJSON() const;
};

// /auth/status: result is the text "true" or "false".
struct AuthStatusResponse {
    std::string status = "ok";
    std::string result;
    std::string comment;

    static AuthStatusResponse make(bool isAuthenticated, std::string comment);
    OrderedJSON toJSON() const;
};

// /auth/request: status "ok" on success, "error" otherwise.
struct AuthRequestResponse {
    std::string status;
    std::string result;
    std::string comment;

    static AuthRequestResponse make(bool success, std::string comment);
    OrderedJSON toJSON() const;
};

} // namespace orvo
