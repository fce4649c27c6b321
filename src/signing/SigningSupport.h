// Helpers the signing units share: in-process PFX import, RSA signing, digests and PEM blocks.
#pragma once

#include "signing/SigningService.h"
#include "token/PKCS11Error.h"

#include <cstdint>
#include <functional>
#include <openssl/evp.h>
#include <optional>
#include <string>
#include <string_view>

namespace orvo::SigningSupport
{

Bytes digest(const Bytes& data, const EVP_MD* md);

// What the in-process reader gave: an identity with key and certificate, or the reason it did not.
struct ImportResult {
    std::optional<PFXImport::Identity> identity;
    std::int32_t status = 0; // the reader's status; 0 when it read the file but found no usable key
    std::string description;
};
ImportResult tryImport(const Bytes& pfxData, std::string_view password,
    const std::function<PFXImport::Contents(const Bytes&, std::string_view)>& importer);

Bytes certificateDER(X509* certificate);
// Throws PKCS11Error::unknown when the key is not the certificate's.
void requireMatchingKey(const PFXImport::Identity& identity);
// What every path of a kept file throws when its key is not its certificate's, and when its
// certificate has no O'zDSt public key for an O'zDSt signature.
PKCS11Error keyNotTheCertificates();
PKCS11Error noOzDStPublicKey();
// A kept file signs only for the certificate asked for: throws PKCS11Error::unknown (told apart
// by isThumbprintMismatch) when `expected`, a normalized thumbprint, is given and `computed` differs.
void requireThumbprint(const std::string& expected, const std::string& computed);
bool isThumbprintMismatch(const PKCS11Error& error);

// RSA PKCS#1 v1.5 over the message with the digest; throws std::runtime_error with OpenSSL's reason.
Bytes rsaSign(EVP_PKEY* key, const Bytes& message, const EVP_MD* md);
// The raw signers' signature, with their error texts (PKCS11Error::unknown).
Bytes signRaw(EVP_PKEY* key, const Bytes& data, SigningService::Hash hash);

// Whether the mechanism names raw RSA ("RSA_PKCS", "RSA"): PKCS#1 v1.5 over the input as given, as
// a token's CKM_RSA_PKCS makes it.
bool isRawRSA(std::string_view mechanism);
// The hash a DER DigestInfo of SHA-1, SHA-256, SHA-384 or SHA-512 names; none for any other bytes.
std::optional<SigningService::Hash> digestInfoHash(const Bytes& data);
// Throws PKCS11Error::unknown when a raw RSA mechanism is given anything but such a DigestInfo: a
// raw signature over other bytes would stand for a digest nobody chose.
void requireRawInput(std::string_view mechanism, const Bytes& data);
// Raw RSA over a DigestInfo (requireRawInput first); PKCS11Error::unknown on failure.
Bytes signDigestInfo(EVP_PKEY* key, const Bytes& digestInfo);

// True when the mechanism name names any hash (SHA-x, MD5, ...), made by the signers or not: a
// name that names one the signers do not make is refused, never signed with a default hash.
bool namesAHash(std::string_view mechanism);

const EVP_MD* digestFor(SigningService::Hash hash);
// The name openssl's command line knows the digest by ("sha256").
std::string opensslDigestName(SigningService::Hash hash);

// The Base64 between "-----BEGIN <label>-----" and "-----END <label>-----", decoded; none when a
// marker is missing or the text is not Base64.
std::optional<Bytes> pemBlock(std::string_view text, std::string_view label);

} // namespace orvo::SigningSupport
