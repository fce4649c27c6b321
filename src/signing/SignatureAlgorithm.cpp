#include "signing/SignatureAlgorithm.h"

#include "core/Log.h"
#include "core/OpenSSLHandles.h"
#include "crypto/engine/OrvoHash.h"
#include "crypto/engine/OrvoLibrary.h"
#include "crypto/engine/OrvoSign.h"
#include "signing/SigningService.h"
#include "signing/SigningSupport.h"
#include "signing/TokenSigner.h"

#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace orvo
{

namespace
{

Bytes sha256(std::span<const std::uint8_t> content)
{
    Bytes digest(32);
    unsigned int size = 0;
    if (EVP_Digest(content.data(), content.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 || size != 32)
        throw PKCS11Error::unknown("SHA-256 is not available");
    return digest;
}

// PKCS#1 v1.5 with SHA-256 over `message`, checked with the certificate's RSA key.
bool verifyRSA(const Bytes& certificateDER, const Bytes& message, const Bytes& signature)
{
    const unsigned char* cursor = certificateDER.data();
    X509Handle certificate(d2i_X509(nullptr, &cursor, long(certificateDER.size())));
    EVP_PKEY* key = certificate ? X509_get0_pubkey(certificate.get()) : nullptr;
    if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA)
        return false;
    MDContextHandle context(EVP_MD_CTX_new());
    return context && EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key) == 1
        && EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

const CMSBuilder::Algorithms& sha256WithRSA()
{
    static const CMSBuilder::Algorithms identifiers { CMSBuilder::algorithmIdentifier(CMSBuilder::oidSHA256),
        CMSBuilder::algorithmIdentifier(CMSBuilder::oidSHA256WithRSA) };
    return identifiers;
}

const CMSBuilder::Algorithms& sha256AndBareRSA()
{
    static const CMSBuilder::Algorithms identifiers { CMSBuilder::algorithmIdentifier(CMSBuilder::oidSHA256),
        CMSBuilder::algorithmIdentifier(CMSBuilder::oidRSAEncryption) };
    return identifiers;
}

} // namespace

Bytes signCMS(const SignatureAlgorithm& algorithm, const Bytes& data, bool detached)
{
    const Bytes attributes = CMSBuilder::buildCMSSignedAttributes(
        algorithm.digest(std::span<const std::uint8_t>(data.data(), data.size())));
    const Bytes signature = algorithm.sign(CMSBuilder::signedAttributesSetForm(attributes));
    return CMSBuilder::signedData(
        CMSBuilder::attached(data, detached), algorithm.certificate(), attributes, signature, algorithm.identifiers());
}

Bytes RSAKey::digest(std::span<const std::uint8_t> content) const
{
    return sha256(content);
}

bool RSAKey::verify(const Bytes& signedAttributes, const Bytes& signature) const
{
    return verifyRSA(certificate(), signedAttributes, signature);
}

SoftwareRSAKey::SoftwareRSAKey(EVP_PKEY* key, const Bytes& certificate)
    : RSAKey(certificate)
    , key_(key)
{
}

const CMSBuilder::Algorithms& SoftwareRSAKey::identifiers() const
{
    return sha256WithRSA();
}

Bytes SoftwareRSAKey::sign(const Bytes& signedAttributes) const
{
    try {
        return SigningSupport::rsaSign(key_, signedAttributes, EVP_sha256());
    } catch (const std::exception& error) {
        throw PKCS11Error::unknown(std::string("Failed to sign data: ") + error.what());
    }
}

TokenRSAKey::TokenRSAKey(
    PKCS11Manager& manager, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, const Bytes& certificate)
    : RSAKey(certificate)
    , manager_(manager)
    , session_(session)
    , key_(key)
{
}

const CMSBuilder::Algorithms& TokenRSAKey::identifiers() const
{
    return sha256AndBareRSA();
}

Bytes TokenRSAKey::sign(const Bytes& signedAttributes) const
{
    Bytes signature = manager_.sign(session_, key_, TokenSigner::attemptsFor(CKM_SHA256_RSA_PKCS, signedAttributes));
    // The certificate must vouch for the signature before it is handed out as the signer's.
    if (!verify(signedAttributes, signature))
        throw PKCS11Error::unknown(
            "The token's signature does not verify with certificate " + SigningService::thumbprintOf(certificate()));
    return signature;
}

OzDStKey::OzDStKey(const Bytes& privateKey, const OzDStCMS::PublicKey& point, const Bytes& certificate)
    : SignatureAlgorithm(certificate)
    , privateKey_(privateKey)
    , point_(point)
{
}

const CMSBuilder::Algorithms& OzDStKey::identifiers() const
{
    return OzDStCMS::algorithms();
}

Bytes OzDStKey::digest(std::span<const std::uint8_t> content) const
{
    OrvoLibrary::initialize();
    return OrvoHash::hash(content);
}

Bytes OzDStKey::sign(const Bytes& signedAttributes) const
{
    OrvoLibrary::initialize();
    const Bytes hash = OrvoHash::hash(signedAttributes);
    OrvoSign signer;
    signer.setPrivateKey(privateKey_);
    Bytes signature = signer.signHash(hash);
    Log::debug("  ✍️ O'zDSt signature over signedAttrs: " + std::to_string(signature.size()) + " bytes");
    OrvoSign verifier;
    verifier.setPublicKey(point_.x, point_.y);
    if (!verifier.verifySignature(hash, signature)) {
        Log::debug("  ❌ SELF-VERIFICATION FAILED: signature does not match certificate public key!");
        throw PKCS11Error::unknown("The O'zDSt signature does not verify with the certificate's public key");
    }
    Log::debug("  ✅ SELF-VERIFICATION PASSED: signature is valid");
    return signature;
}

bool OzDStKey::verify(const Bytes& signedAttributes, const Bytes& signature) const
{
    try {
        OrvoLibrary::initialize();
        OrvoSign verifier;
        verifier.setPublicKey(point_.x, point_.y);
        return verifier.verifySignature(OrvoHash::hash(signedAttributes), signature);
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace orvo
