// Request bodies of the /crypto endpoints and their decoding: missing keys (or null) take defaults;
// a value of another JSON type than its field's fails, exactly as on the WebSocket (flags are
// JSON booleans, numbers whole JSON numbers).
#pragma once

#include "server/http/RequestContent.h"
#include "virtual/CertificateSubject.h"

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace orvo
{

// The body is not a JSON object, a required key is missing, or a value has a type no rule allows.
class RequestDecodeError : public BodyDecodeError
{
public:
    using BodyDecodeError::BodyDecodeError;
};

struct CryptoSignRequest {
    std::optional<std::string> obj;
    std::optional<std::vector<std::string>> objArray;
    std::string certSN; // cert_sn
    std::string certThumb; // cert_thumb
    bool cms = false;
    bool detached = false;
    bool silent = false;
    std::optional<std::string> pin;
    std::optional<std::string> pinfl;
    std::optional<std::string> tokenSN; // token_sn
    std::optional<std::string> tokenType; // token_type
    std::optional<std::int64_t> codepage;
    // Base64 of the messageDigest of a document the page hashed itself, signed into a detached
    // CMS; with it no obj, objArray or cms, and no `detached: false`. `documentSize`: its bytes.
    std::optional<std::string> digest;
    std::optional<std::int64_t> documentSize;
    // Instead of `digest`: the document's digests named by their hash, one or both; the key that
    // signs takes the one of its own hash.
    std::optional<std::string> sha256Digest;
    std::optional<std::string> gostDigest;

    static CryptoSignRequest decode(std::string_view body);
    // The same from a parsed body, whose texts are taken out of it.
    static CryptoSignRequest decodeTree(nlohmann::json& body);
};

struct CryptoHashKeyRequest {
    std::string inn;
    std::string pinfl;
    std::string obj;
    std::vector<std::string> objArray;
    bool onlyFormattedResponse = false; // only_formated_response
    std::optional<std::int64_t> codepage;

    static CryptoHashKeyRequest decode(std::string_view body);
};

struct CryptoVerifyRequest {
    std::string obj; // required
    std::string signature; // required
    // Both read as strict Base64 as the request is decoded; none when not.
    std::optional<Bytes> objBytes;
    std::optional<Bytes> signatureBytes;
    std::string certThumb; // cert_thumb

    static CryptoVerifyRequest decode(std::string_view body);
};

struct CryptoPfxToTokenRequest {
    std::string obj; // required
    std::string tokenSN; // token_sn
    std::string tokenType = "token"; // token_type
    std::string password;
    std::int64_t status = 0; // a number only

    static CryptoPfxToTokenRequest decode(std::string_view body);
};

struct CryptoTokenStatusRequest {
    std::string certSN; // cert_sn

    static CryptoTokenStatusRequest decode(std::string_view body);
};

struct CryptoGetTokenSNRequest {
    std::string tokenType = "Tarvik/Norvik"; // token_type
    std::int64_t status = 0; // a number only
    std::optional<CertificateSubject> subject;

    static CryptoGetTokenSNRequest decode(std::string_view body);
};

// The body of /crypto/getVirtualCSR: a JSON object whose subject members are strings or null.
CertificateSubject decodeSubjectBody(std::string_view body);
// The same as a handler takes it, read by the dispatcher; nothing when the body is refused.
std::optional<CertificateSubject> readRequest(
    std::type_identity<std::optional<CertificateSubject>>, std::optional<std::string>&& body);

struct CryptoGetCertificateRequest {
    std::string phone;
    std::string inn;
    std::string pinfl;
    std::string certSN; // cert_sn
    std::string password;
    std::string tokenType; // token_type
    std::string postAddress; // post_address
    std::string tokenSN; // token_sn
    std::string login;
    std::string channel;
    std::string moduleCode; // module_code
    std::string pin;

    static CryptoGetCertificateRequest decode(std::string_view body);
};

struct CryptoCertToDBRequest {
    std::optional<std::string> pin;
    std::optional<std::string> obj;
    std::optional<std::string> container;

    static CryptoCertToDBRequest decode(std::string_view body);
};

struct CryptoDeleteKeyRequest {
    std::string certSN; // cert_sn, required
    std::optional<std::string> pin;
    std::optional<std::string> postAddress; // post_address

    static CryptoDeleteKeyRequest decode(std::string_view body);
};

} // namespace orvo
