// The key algorithms the agent knows, one row each: the name a certificate's key shows, what a CMS
// SignerInfo names, how a token signs with it, and the classes that sign with such keys.
#pragma once

#include "crypto/containers/PFXImport.h"
#include "token/PKCS11Definitions.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvo
{

using Bytes = std::vector<std::uint8_t>;

class PKCS11Manager;
class SignatureAlgorithm;
class SigningService;
struct KeyAlgorithm;

// A key a PKCS#12 file gave, handed to the row that signs with it.
struct PFXKey {
    const KeyAlgorithm& algorithm;
    // The readers of files OpenSSL cannot open in-process (our own, the openssl program).
    SigningService& service;
    const Bytes& pfx;
    const std::string& password;
    // The certificate the file was opened with (DER).
    const Bytes& certificate;
    // The key OpenSSL opened, checked against the certificate; empty for keys it does not know.
    PFXImport::PrivateKeyPtr key;
    // The certificate a caller named, for a file that holds several.
    std::optional<std::string> expectedThumbprint;
};

// A private key object on a token, in a session logged in for it, and the certificate it signs for.
struct TokenKey {
    const KeyAlgorithm& algorithm;
    PKCS11Manager& manager;
    CK_SESSION_HANDLE session;
    CK_OBJECT_HANDLE key;
    const Bytes& certificate;
};

// One key algorithm. A row whose implementation is null is only named (the certificate lists show
// it); the agent signs with no such key in-process, and the openssl program signs only for keys of
// a row.
struct KeyAlgorithm {
    // The algorithm of a certificate's subjectPublicKeyInfo, dotted.
    std::string_view keyOID;
    // What the certificate details show for it.
    std::string_view name;
    // OID contents (no tag, no length) the SignerInfo names for the content digest and the signature.
    Bytes digestOID;
    Bytes signatureOID;
    // The signature OID a CMS made on a token names, where it is not `signatureOID`.
    Bytes tokenSignatureOID;
    // The CKA_KEY_TYPE of such keys on a token and the mechanism that signs with them there.
    std::optional<CK_KEY_TYPE> tokenKeyType;
    CK_MECHANISM_TYPE tokenMechanism = 0;
    // The openssl program's digest for a raw signature with such a key; empty: the mechanism's hash.
    std::string_view programDigest;
    // For keys OpenSSL does not open: whether `fromPFX` reads the key of a file opened with this
    // certificate itself. Null: only a key OpenSSL opened goes to `fromPFX`.
    bool (*readsPFX)(const Bytes& certificate) = nullptr;
    // The implementation: the signer of a key a PFX gave, and of a key object on a token. Each is
    // null where the agent does not sign such keys that way; each throws when the key cannot be read.
    std::unique_ptr<SignatureAlgorithm> (*fromPFX)(const PFXKey& key) = nullptr;
    std::unique_ptr<SignatureAlgorithm> (*onToken)(const TokenKey& key) = nullptr;

    // The signature OID a CMS made on a token names.
    const Bytes& tokenSignature() const { return tokenSignatureOID.empty() ? signatureOID : tokenSignatureOID; }
};

using KeyTable = std::span<const KeyAlgorithm>;

// The agent's table.
KeyTable keyAlgorithms();
// The row of a key OID; null when the table does not know it.
const KeyAlgorithm* keyAlgorithmOf(KeyTable table, std::string_view keyOID);
// The row of a certificate's public key; null when it does not read or the table does not know it.
const KeyAlgorithm* keyAlgorithmOfCertificate(KeyTable table, const Bytes& certificate);
// The row whose keys sign on a token with this CKA_KEY_TYPE; null when none does.
const KeyAlgorithm* keyAlgorithmOnToken(KeyTable table, CK_KEY_TYPE keyType);

} // namespace orvo
