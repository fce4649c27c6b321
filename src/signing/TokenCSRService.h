// Makes an RSA-2048 key pair inside the token and a PKCS#10 request for it, signed on the token.
#pragma once

#include "token/PKCS11Manager.h"

#include <string>
#include <utility>

namespace orvo
{

class TokenSigner;

// Throws PKCS11Error. Calls block on the module (key generation takes a while on real tokens).
class TokenCSRService
{
public:
    struct KeyPair {
        CK_OBJECT_HANDLE publicKey = 0;
        CK_OBJECT_HANDLE privateKey = 0;
        Bytes id; // CKA_ID of both keys; a certificate imported for them later takes it too
    };

    TokenCSRService(PKCS11Manager& manager, TokenSigner& signer);

    // The request as Base64 DER (no line breaks, no PEM armour) for `subject`, a distinguished
    // name as CMSBuilder::encodeX500Name reads it. The keys carry the container name as label.
    // When any step after the key generation fails, the new keys are destroyed again.
    std::string generateCSR(CK_SESSION_HANDLE session, const std::string& subject, const std::string& containerName);

    // Destroys the key pair generateCSR made under the container name (public and private keys
    // with that label); answers how many keys went. A request whose certificate never arrived, or
    // arrived unusable, leaves no keys behind.
    int removeKeyPair(CK_SESSION_HANDLE session, const std::string& containerName);

    // Token keys: private, sensitive, not extractable; a fresh random CKA_ID on both.
    KeyPair generateKeyPairOnToken(CK_SESSION_HANDLE session, const std::string& label);

    // CertificationRequest (version 0, subject, `publicKeyInfo`, empty attributes) signed with
    // SHA-256 and RSA by the private key.
    Bytes buildPKCS10CSR(
        const std::string& subject, const Bytes& publicKeyInfo, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE privateKey);

    // SubjectPublicKeyInfo of an RSA key from its big-endian modulus and exponent.
    static Bytes rsaPublicKeyInfo(const Bytes& modulus, const Bytes& exponent);

private:
    PKCS11Manager& manager_;
    TokenSigner& signer_;
};

} // namespace orvo
