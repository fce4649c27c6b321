/*
 * Turns a content, or digests a requester computed, into CMS SignedData through the
 * SignatureAlgorithm seam, and implements that seam for RSA keys opened by OpenSSL or held on a
 * token and for O'z DSt keys that the engine computes. signCMS first settles the messageDigest:
 * the hashed content, the one digest given, or the key's own digest picked from several named
 * ones. It then has CMSBuilder build the signed attributes around it and has the key sign their
 * SET OF form. Last, it hands attributes, signature, certificate and identifiers to CMSBuilder.
 * Token RSA keys and O'z DSt keys check each signature against their certificate before returning
 * it, so a key that does not belong to its certificate raises PKCS11Error instead of yielding a
 * CMS.
 */
#include "signing/SignatureAlgorithm.h"

#include "core/Log.h"
#include "core/OpenSSLHandles.h"
#include "crypto/engine/OrvoHash.h"
#include "crypto/engine/OrvoLibrary.h"
#include "crypto/engine/OrvoSign.h"
#include "signing/SigningService.h"
#include "signing/SigningSupport.h"
#include "signing/TokenSigner.h"

#include <bit>
#include <openssl/crypto.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <utility>

namespace orvo
{

namespace
{

// Any digest failure, or a length other than SHA-256's 32 bytes, raises PKCS11Error instead of
// returning a short or unfilled digest.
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
    // d2i_X509 advances only this local cursor. A certificate that does not parse, or whose key is
    // not RSA, makes the function return false instead of throwing.
    const unsigned char* cursor = certificateDER.data();
    X509Handle certificate(d2i_X509(nullptr, &cursor, long(certificateDER.size())));
    // X509_get0_pubkey does not pass ownership, so only the certificate handle frees anything
    // here.
    EVP_PKEY* key = certificate ? X509_get0_pubkey(certificate.get()) : nullptr;
    if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA)
        return false;
    MDContextHandle context(EVP_MD_CTX_new());
    // EVP_DigestVerify hashes `message` with SHA-256 itself, so callers pass the signed bytes
    // themselves, not their digest.
    return context && EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key) == 1
        && EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

} // namespace

namespace
{

// The attributes as CMSBuilder built them, which go into the SignedData, and the key's signature
// over their SET OF form.
struct SignedAttributes {
    Bytes attributes;
    Bytes signature;
};

// Of the digests the requester named, the one of the key's own hash: a signature over a digest
// of another hash would name a digest it is not.
Bytes namedDigestOf(const SignatureAlgorithm& algorithm, const Bytes& data, CMSContent content)
{
    // A row counts as RSA exactly when its digest OID is SHA-256; every other row is taken to want
    // the GOST digest bit.
    const bool rsa = algorithm.algorithm().digestOID == CMSBuilder::oidSHA256;
    const std::uint8_t wanted = rsa ? CMSContent::digestSHA256 : CMSContent::digestGOST;
    // The digest length comes from hashing an empty input, so it follows whatever digest() the key
    // implements.
    const std::size_t length = algorithm.digest({}).size();
    const std::size_t named = std::size_t(std::popcount(unsigned(content.namedDigests)));
    // Checked before the length, so a request naming only digests of another hash gets its own
    // words instead of a size error.
    if (std::optional<std::string> refusal = namedDigestRefusal(algorithm.algorithm(), content.namedDigests))
        throw NamedDigestMissing(*refusal);
    // Every named digest is taken to be as long as the key's own. With two named digests and a
    // 32-byte digest, data must be exactly 64 bytes.
    if (data.size() != named * length)
        throw PKCS11Error::unknown(
            "The digests given are " + std::to_string(data.size()) + " bytes, not " + std::to_string(named * length));
    // The named digests lie in the order of their bits.
    const std::size_t at = std::size_t(std::popcount(unsigned(content.namedDigests & (wanted - 1)))) * length;
    // The offset counts the named bits below the wanted one. Say two bits are named, the wanted
    // one is the higher, and digests are 32 bytes: then at is 1 * 32, and the slice is bytes 32 to
    // 64.
    return Bytes(data.begin() + std::ptrdiff_t(at), data.begin() + std::ptrdiff_t(at + length));
}

// The messageDigest the attributes carry: the content's, or the one the requester computed, which
// must be as long as the key's own digest (one of another hash would name a digest it is not).
Bytes messageDigestOf(const SignatureAlgorithm& algorithm, const Bytes& data, CMSContent content)
{
    // Plain content is hashed here with the key's own digest.
    if (!content.isDigest)
        return algorithm.digest(std::span<const std::uint8_t>(data.data(), data.size()));
    if (content.namedDigests != 0)
        return namedDigestOf(algorithm, data, content);
    const std::size_t expected = algorithm.digest({}).size();
    // A single unlabelled digest is accepted as to its hash, and only its length is checked. For
    // example, 20 bytes given to a key with 32-byte digests throw.
    if (data.size() != expected)
        throw PKCS11Error::unknown("The digest is " + std::to_string(data.size()) + " bytes; this "
            + std::string(algorithm.algorithm().name) + " key signs digests of " + std::to_string(expected));
    return data;
}

SignedAttributes signAttributesOf(const SignatureAlgorithm& algorithm, const Bytes& data, CMSContent content)
{
    // The messageDigest is settled before the key is used, so a refused or wrongly sized digest
    // throws before anything is signed.
    Bytes attributes = CMSBuilder::buildCMSSignedAttributes(messageDigestOf(algorithm, data, content));
    Bytes signature = algorithm.sign(CMSBuilder::signedAttributesSetForm(attributes));
    return { std::move(attributes), std::move(signature) };
}

} // namespace

std::optional<std::string> namedDigestRefusal(const KeyAlgorithm& algorithm, std::uint8_t namedDigests)
{
    // Without named digests there is nothing to refuse here; a single unlabelled digest is judged
    // by its length in messageDigestOf.
    if (namedDigests == 0)
        return std::nullopt;
    const bool rsa = algorithm.digestOID == CMSBuilder::oidSHA256;
    if ((namedDigests & (rsa ? CMSContent::digestSHA256 : CMSContent::digestGOST)) != 0)
        return std::nullopt;
    return "This " + std::string(algorithm.name) + " key signs a digest of " + (rsa ? "SHA-256" : "GOST R 34.11-94")
        + ", which the request does not give";
}

Bytes signCMS(const SignatureAlgorithm& algorithm, const Bytes& data, CMSContent detached)
{
    // The signature is made first. Only then is the SignedData assembled, carrying the content or
    // not according to detached.detached.
    const SignedAttributes signedAttributes = signAttributesOf(algorithm, data, detached);
    return CMSBuilder::signedData(CMSBuilder::attached(data, detached.detached), algorithm.certificate(),
        signedAttributes.attributes, signedAttributes.signature, algorithm.identifiers());
}

Bytes signCMS(const SignatureAlgorithm& algorithm, Bytes&& data, CMSContent detached)
{
    // A detached CMS does not carry the content, so its buffer is of no use. std::as_const selects
    // the const-reference overload; without it this call would select this overload again and
    // recurse.
    if (detached.detached)
        return signCMS(algorithm, std::as_const(data), detached);
    // Signing happens before signedDataAround is given data, so a throw from the key leaves the
    // caller's buffer untouched.
    const SignedAttributes signedAttributes = signAttributesOf(algorithm, data, detached);
    return CMSBuilder::signedDataAround(data, algorithm.certificate(), signedAttributes.attributes,
        signedAttributes.signature, algorithm.identifiers());
}

// The two AlgorithmIdentifiers are encoded once here, and identifiers() returns these same bytes
// for every CMS the key signs.
SignatureAlgorithm::SignatureAlgorithm(const KeyAlgorithm& algorithm, const Bytes& signatureOID, Bytes certificate)
    : algorithm_(algorithm)
    , identifiers_ { CMSBuilder::algorithmIdentifier(algorithm.digestOID),
        CMSBuilder::algorithmIdentifier(signatureOID) }
    , certificate_(std::move(certificate))
{
}

Bytes RSAKey::digest(std::span<const std::uint8_t> content) const
{
    // RSA keys digest content with SHA-256 whatever mechanism the request named.
    return sha256(content);
}

bool RSAKey::verify(const Bytes& signedAttributes, const Bytes& signature) const
{
    // The check uses the certificate's RSA key, so a certificate that is not RSA or not parseable
    // gives false.
    return verifyRSA(certificate(), signedAttributes, signature);
}

SoftwareRSAKey::SoftwareRSAKey(const KeyAlgorithm& algorithm, PFXImport::PrivateKeyPtr key, Bytes certificate)
    : RSAKey(algorithm, std::move(certificate))
    , key_(std::move(key))
{
}

Bytes SoftwareRSAKey::sign(const Bytes& signedAttributes) const
{
    try {
        // Any exception from the OpenSSL signing is reported as a PKCS11Error carrying its
        // message.
        return SigningSupport::rsaSign(key_.get(), signedAttributes, EVP_sha256());
    } catch (const std::exception& error) {
        throw PKCS11Error::unknown(std::string("Failed to sign data: ") + error.what());
    }
}

// Passes algorithm.tokenSignature() as the signature OID, so the SignerInfo names what the token
// mechanism produces instead of the row's signatureOID.
TokenRSAKey::TokenRSAKey(const KeyAlgorithm& algorithm, PKCS11Manager& manager, CK_SESSION_HANDLE session,
    CK_OBJECT_HANDLE key, Bytes certificate)
    : RSAKey(algorithm, algorithm.tokenSignature(), std::move(certificate))
    , manager_(manager)
    , session_(session)
    , key_(key)
{
}

Bytes TokenRSAKey::sign(const Bytes& signedAttributes) const
{
    // The token signs through the manager with this session's key object; these handles are only
    // valid while that session stays open.
    Bytes signature
        = manager_.sign(session_, key_, TokenSigner::attemptsFor(algorithm().tokenMechanism, signedAttributes));
    // The certificate must vouch for the signature before it is handed out as the signer's.
    if (!verify(signedAttributes, signature))
        throw PKCS11Error::unknown(
            "The token's signature does not verify with certificate " + SigningService::thumbprintOf(certificate()));
    return signature;
}

// The two-argument base constructor makes the SignerInfo name the row's own signatureOID.
OzDStKey::OzDStKey(const KeyAlgorithm& algorithm, Bytes privateKey, OzDStCMS::PublicKey point, Bytes certificate)
    : SignatureAlgorithm(algorithm, std::move(certificate))
    , privateKey_(std::move(privateKey))
    , point_(std::move(point))
{
}

OzDStKey::~OzDStKey()
{
    // OPENSSL_cleanse overwrites the key bytes in a way the compiler may not remove, before the
    // vector frees its storage.
    OPENSSL_cleanse(privateKey_.data(), privateKey_.size());
}

Bytes OzDStKey::digest(std::span<const std::uint8_t> content) const
{
    // Each method here initializes the engine library itself instead of relying on another call
    // having done it.
    OrvoLibrary::initialize();
    return OrvoHash::hash(content);
}

Bytes OzDStKey::sign(const Bytes& signedAttributes) const
{
    OrvoLibrary::initialize();
    // The engine signs a hash, so the SET OF form is hashed here with the same digest that
    // digest() uses.
    const Bytes hash = OrvoHash::hash(signedAttributes);
    OrvoSign signer;
    signer.setPrivateKey(privateKey_);
    Bytes signature = signer.signHash(hash);
    Log::debug("  ✍️ O'zDSt signature over signedAttrs: " + std::to_string(signature.size()) + " bytes");
    OrvoSign verifier;
    verifier.setPublicKey(point_.x, point_.y);
    // A key that does not match the certificate's point fails here, before any CMS is built around
    // its signature.
    if (!verifier.verifySignature(hash, signature)) {
        Log::debug("  ❌ SELF-VERIFICATION FAILED: signature does not match certificate public key!");
        throw PKCS11Error::unknown("The O'zDSt signature does not verify with the certificate's public key");
    }
    Log::debug("  ✅ SELF-VERIFICATION PASSED: signature is valid");
    return signature;
}

bool OzDStKey::verify(const Bytes& signedAttributes, const Bytes& signature) const
{
    // Any engine exception, for example from setting the point, is reported as a failed check.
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
