// Keys and self-signed certificates made with OpenSSL at test time, and signature checks against a
// certificate's public key.
#pragma once

#include "extension/ExtensionExport.h"

#include <memory>
#include <openssl/evp.h>
#include <string>
#include <vector>

namespace tarvik::test
{

enum class KeySpec { rsa1024, rsa2048, rsa4096, p256, p384, p521, ed25519 };

struct Identity {
    Bytes certificate; // DER
    std::shared_ptr<EVP_PKEY> key;
};

struct CertificateOptions {
    std::string commonName = "Test signer";
    // Size of a comment extension, to make large certificates.
    std::size_t commentLength = 0;
    // Re-signs until the DER ends with this byte (EC keys only: their signatures vary).
    int lastByte = -1;
};

std::shared_ptr<EVP_PKEY> generateKey(KeySpec spec);
Identity makeIdentity(KeySpec spec, const CertificateOptions& options = {});
// One identity per key type for the whole process: RSA keys are slow to make.
const Identity& sharedIdentity(KeySpec spec);

// Certificates joined the way the vendor service sends them.
Bytes joinWithSeparator(const std::vector<Bytes>& pieces);

enum class SignatureCheck {
    pkcs1DigestInfo, // the data was a DigestInfo, signed with PKCS#1 v1.5 padding only
    pkcs1SHA1,
    pkcs1SHA256,
    pssSHA256,
    ecdsaDigest, // the data was a digest, signed with ECDSA
};

// Whether signature over data verifies with the public key of the DER certificate.
bool verifyWithCertificate(const Bytes& certificate, SignatureCheck check, const Bytes& data, const Bytes& signature);

Bytes sha256(const Bytes& data);
// DigestInfo of SHA-256, as PKCS#1 v1.5 signs it.
Bytes sha256DigestInfo(const Bytes& data);

} // namespace tarvik::test
