// Creates an O'z DSt key pair and its PKCS#10 certification request (RFC 2986).
#pragma once

#include "crypto/containers/DER.h"

#include <string>
#include <string_view>

namespace orvo
{

struct CSRSubject {
    std::string commonName;
    std::string street;
    std::string locality;
    std::string state;
    std::string country;
    std::string email;
    std::string organisation;
    std::string organisationUnit;
    std::string uzINN;
    std::string uzPINFL;
};

struct GeneratedCSR {
    std::string pem;
    std::string derBase64;
    Bytes der;
    Bytes privateKey; // 32 bytes, little-endian
    Bytes publicX; // 32 bytes, little-endian
    Bytes publicY; // 32 bytes, little-endian
};

namespace PKCS10CSR
{

inline constexpr std::string_view oidSignature = "1.2.860.3.15.1.1.2.2.2.2";
inline constexpr std::string_view oidPubKeyAlg = "1.2.860.3.15.1.1.2.1";
inline constexpr std::string_view oidPubKeyParam = "1.2.860.3.15.1.1.2.1.1";
inline constexpr std::string_view oidExtReq = "1.2.840.113549.1.9.14";
inline constexpr std::string_view oidKeyUsage = "2.5.29.15";
inline constexpr std::string_view oidExtKeyUsage = "2.5.29.37";

// A new key pair on every call. Throws OrvoError from the engine.
GeneratedCSR generate(const CSRSubject& subject);

// PEM "CERTIFICATE REQUEST" block of any DER bytes, 64 characters a line.
std::string pem(const Bytes& der);

// Standard Base64 with padding and no line breaks.
std::string base64(const Bytes& data);

// The parts of the request, exposed for tests. The subject holds the non-empty fields in the
// order of CSRSubject.
Bytes name(const CSRSubject& subject);
Bytes subjectPublicKeyInfo(const Bytes& x, const Bytes& y);
Bytes attributes();

// A directory string for the text: PrintableString when every character fits that set,
// else UTF8String (Cyrillic under a PrintableString tag is invalid DER).
Bytes directoryString(std::string_view text);

} // namespace PKCS10CSR

} // namespace orvo
