/*
 * Creates an RSA-2048 key pair on a PKCS#11 token and turns its public half into a signed,
 * Base64-encoded PKCS#10 request. generateCSR drives the flow. generateKeyPairOnToken makes both
 * keys with one random CKA_ID and the container name as label. The public key's modulus and
 * exponent are read back from the token, rsaPublicKeyInfo wraps them, and buildPKCS10CSR has
 * TokenSigner sign the request body with the new private key. The finished request is parsed and
 * its signature checked locally, and any failure after key generation destroys both new keys;
 * removeKeyPair later finds keys again by the same label.
 */
#include "signing/TokenCSRService.h"

#include "core/Conversions.h"
#include "core/Log.h"
#include "core/OpenSSLHandles.h"
#include "crypto/containers/DER.h"
#include "signing/CMSBuilder.h"
#include "signing/TokenSigner.h"

#include <memory>
#include <openssl/rand.h>
#include <openssl/x509.h>

namespace orvo
{

using namespace PKCS11Functions;

namespace
{

// Length in bytes of the random CKA_ID; both keys of a pair get this same value, so a certificate
// imported later can be tied to them by ID.
constexpr std::size_t keyIDLength = 20;

Bytes exponentBytes()
{
    return { 0x01, 0x00, 0x01 };
}

// The request's signature must verify with its own key, or no CA will accept it.
bool requestVerifies(const Bytes& request)
{
    // d2i_X509_REQ advances the pointer it is given, so a separate cursor is handed over; DER that
    // does not parse yields an empty handle and false.
    const unsigned char* cursor = request.data();
    X509RequestHandle parsed(d2i_X509_REQ(nullptr, &cursor, long(request.size())));
    if (!parsed)
        return false;
    // The key is taken from the parsed request itself, so this checks that the token signed
    // exactly the bytes the request carries, with the key the request announces.
    EVP_PKEY* key = X509_REQ_get0_pubkey(parsed.get());
    return key && X509_REQ_verify(parsed.get(), key) == 1;
}

} // namespace

TokenCSRService::TokenCSRService(PKCS11Manager& manager, TokenSigner& signer)
    : manager_(manager)
    , signer_(signer)
{
}

Bytes TokenCSRService::rsaPublicKeyInfo(const Bytes& modulus, const Bytes& exponent)
{
    // The SEQUENCE of modulus then exponent becomes the BIT STRING content of the
    // SubjectPublicKeyInfo, placed after the rsaEncryption algorithm identifier.
    const Bytes rsaKey = DER::sequence({ DER::integer(modulus), DER::integer(exponent) });
    return DER::sequence({ CMSBuilder::algorithmIdentifier(CMSBuilder::oidRSAEncryption), DER::bitString(rsaKey) });
}

TokenCSRService::KeyPair TokenCSRService::generateKeyPairOnToken(CK_SESSION_HANDLE session, const std::string& label)
{
    KeyPair pair;
    // The ID is drawn before either template is built because both templates copy it; a failed
    // draw throws before anything exists on the token.
    pair.id.resize(keyIDLength);
    if (RAND_bytes(pair.id.data(), int(pair.id.size())) != 1)
        throw PKCS11Error::unknown("No random CKA_ID could be drawn");

    // The public template fixes the key size, the public exponent and the verify and encrypt
    // usages; label and ID repeat the private template's so the pair can be found together.
    const PKCS11Template publicTemplate({
        PKCS11Attribute::ulong(CKA_CLASS, CKO_PUBLIC_KEY),
        PKCS11Attribute::ulong(CKA_KEY_TYPE, CKK_RSA),
        PKCS11Attribute::boolean(CKA_TOKEN, true),
        PKCS11Attribute::ulong(CKA_MODULUS_BITS, 2048),
        PKCS11Attribute { CKA_PUBLIC_EXPONENT, exponentBytes() },
        PKCS11Attribute::boolean(CKA_VERIFY, true),
        PKCS11Attribute::boolean(CKA_ENCRYPT, true),
        PKCS11Attribute::text(CKA_LABEL, label),
        PKCS11Attribute { CKA_ID, pair.id },
    });
    // The private key is a token object marked private, sensitive and not extractable, usable for
    // sign and decrypt, so it is only ever used through the module.
    const PKCS11Template privateTemplate({
        PKCS11Attribute::ulong(CKA_CLASS, CKO_PRIVATE_KEY),
        PKCS11Attribute::ulong(CKA_KEY_TYPE, CKK_RSA),
        PKCS11Attribute::boolean(CKA_TOKEN, true),
        PKCS11Attribute::boolean(CKA_PRIVATE, true),
        PKCS11Attribute::boolean(CKA_SENSITIVE, true),
        PKCS11Attribute::boolean(CKA_SIGN, true),
        PKCS11Attribute::boolean(CKA_DECRYPT, true),
        PKCS11Attribute::boolean(CKA_EXTRACTABLE, false),
        PKCS11Attribute::text(CKA_LABEL, label),
        PKCS11Attribute { CKA_ID, pair.id },
    });
    Log::debug("🔑 Generating an RSA-2048 key pair on the token: " + label);
    const TokenBackend::KeyPair generated
        = manager_.generateKeyPair(session, CKM_RSA_PKCS_KEY_PAIR_GEN, publicTemplate, privateTemplate);
    pair.publicKey = generated.publicKey;
    pair.privateKey = generated.privateKey;
    Log::debug("✅ Key pair generated, CKA_ID " + hexString(pair.id));
    return pair;
}

Bytes TokenCSRService::buildPKCS10CSR(
    const std::string& subject, const Bytes& publicKeyInfo, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE privateKey)
{
    using namespace CMSBuilder;
    // The request body is version 0, the encoded subject, the given SubjectPublicKeyInfo and the
    // two fixed bytes for the empty attributes; this exact DER is what gets signed and then
    // embedded.
    const Bytes info = DER::sequence({ DER::integer(0), encodeX500Name(subject), publicKeyInfo, Bytes { 0xA0, 0x00 } });
    // CKM_SHA256_RSA_PKCS has the signer hash the body, so the outer algorithm identifier must
    // name SHA-256 with RSA to match it.
    const Bytes signature = signer_.signWithKey(session, privateKey, CKM_SHA256_RSA_PKCS, info);
    return DER::sequence({ info, algorithmIdentifier(oidSHA256WithRSA), DER::bitString(signature) });
}

std::string TokenCSRService::generateCSR(
    CK_SESSION_HANDLE session, const std::string& subject, const std::string& containerName)
{
    // Key generation stays outside the try: if it throws there are no handles to clean up.
    const KeyPair pair = generateKeyPairOnToken(session, containerName);
    try {
        const PKCS11AttributeMap values
            = manager_.getObjectAttributes(session, pair.publicKey, { CKA_MODULUS, CKA_PUBLIC_EXPONENT });
        const auto modulus = values.find(CKA_MODULUS);
        const auto exponent = values.find(CKA_PUBLIC_EXPONENT);
        // Both components are needed for the public key info; a module that omits either ends the
        // request and, through the catch below, removes the new keys.
        if (modulus == values.end() || exponent == values.end())
            throw PKCS11Error::unknown("Failed to get public key components");
        const Bytes request
            = buildPKCS10CSR(subject, rsaPublicKeyInfo(modulus->second, exponent->second), session, pair.privateKey);
        // A request whose signature does not check is thrown away here, and the catch removes its
        // keys.
        if (!requestVerifies(request))
            throw PKCS11Error::unknown("The token's signature does not verify with the request's own key");
        Log::debug("✅ PKCS#10 request built, " + std::to_string(request.size()) + " bytes");
        return base64String(request);
    } catch (...) {
        // A request that never left must not leave orphan keys behind on the token.
        for (const CK_OBJECT_HANDLE key : { pair.privateKey, pair.publicKey }) {
            try {
                manager_.destroyObject(session, key);
            } catch (const std::exception& error) {
                Log::debug(std::string("⚠️ Could not remove a key of the failed request: ") + error.what());
            }
        }
        throw;
    }
}

int TokenCSRService::removeKeyPair(CK_SESSION_HANDLE session, const std::string& containerName)
{
    int removed = 0;
    // Each class is searched separately by label, at most 16 per class; the count returned covers
    // both classes.
    for (const CK_OBJECT_CLASS keyClass : { CK_OBJECT_CLASS(CKO_PRIVATE_KEY), CK_OBJECT_CLASS(CKO_PUBLIC_KEY) }) {
        const PKCS11Template search {
            PKCS11Attribute::ulong(CKA_CLASS, keyClass),
            PKCS11Attribute::text(CKA_LABEL, containerName),
        };
        for (const CK_OBJECT_HANDLE key : manager_.findObjects(session, search, 16)) {
            // A destroy failure is not caught: it throws out of the loop, leaving any keys after
            // it on the token.
            manager_.destroyObject(session, key);
            ++removed;
        }
    }
    Log::debug("🗑️ Removed " + std::to_string(removed) + " key(s) of container " + containerName);
    return removed;
}

} // namespace orvo
