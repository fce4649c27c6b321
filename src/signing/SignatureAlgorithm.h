// One seam per signature algorithm: what a CMS signer needs of a key, whatever holds it.
#pragma once

#include "signing/CMSBuilder.h"
#include "signing/KeyAlgorithms.h"
#include "signing/OzDStCMS.h"
#include "token/PKCS11Manager.h"

#include <cstdint>
#include <openssl/evp.h>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvo
{

// The mechanism of a raw signature when a request names none.
inline constexpr std::string_view defaultSignatureMechanism = "SHA256withRSA";

// The digest and signature of one key, and what its SignerInfo names for them (its row of the key
// table). An implementation owns its key and certificate: one read from a kept file signs until the
// store changes; one on a token lives as long as one signing call. Its row must outlive it.
class SignatureAlgorithm
{
public:
    // The SignerInfo names the row's digest and `signatureOID`.
    SignatureAlgorithm(const KeyAlgorithm& algorithm, const Bytes& signatureOID, Bytes certificate);
    SignatureAlgorithm(const KeyAlgorithm& algorithm, Bytes certificate)
        : SignatureAlgorithm(algorithm, algorithm.signatureOID, std::move(certificate))
    {
    }
    virtual ~SignatureAlgorithm() = default;
    SignatureAlgorithm(const SignatureAlgorithm&) = delete;
    SignatureAlgorithm& operator=(const SignatureAlgorithm&) = delete;

    // What the SignerInfo names for the content digest and for the signature.
    const CMSBuilder::Algorithms& identifiers() const { return identifiers_; }
    // The messageDigest of the content, read where it lies.
    virtual Bytes digest(std::span<const std::uint8_t> content) const = 0;
    // A signature over the SET OF form of the signed attributes; throws PKCS11Error.
    virtual Bytes sign(const Bytes& signedAttributes) const = 0;
    // Whether `signature` over the SET OF form verifies with the certificate's public key.
    virtual bool verify(const Bytes& signedAttributes, const Bytes& signature) const = 0;
    // The signer's certificate (DER).
    const Bytes& certificate() const { return certificate_; }
    // Its row of the key table.
    const KeyAlgorithm& algorithm() const { return algorithm_; }

private:
    const KeyAlgorithm& algorithm_;
    CMSBuilder::Algorithms identifiers_;
    Bytes certificate_;
};

// CMS SignedData over `data` by `algorithm`: signingTime now, the content carried unless detached.
// With CMSContent::digest(), `data` is the messageDigest itself, as long as the key's digest (else
// this throws PKCS11Error), and the CMS is detached.
Bytes signCMS(const SignatureAlgorithm& algorithm, const Bytes& data, CMSContent detached);
// The same, an attached CMS built in the buffer of `data` (CMSBuilder::signedDataAround): `data` is
// taken only once the signature is made, and left as it was when this throws.
Bytes signCMS(const SignatureAlgorithm& algorithm, Bytes&& data, CMSContent detached);

// Why a key does not sign over the digests a request named by their hash (CMSContent::namedDigests):
// none of them is of the key's own hash ("This RSA key signs a digest of SHA-256, which the request
// does not give"). None when one is, or when none was named.
std::optional<std::string> namedDigestRefusal(const KeyAlgorithm& algorithm, std::uint8_t namedDigests);
// Thrown by signCMS for such a request, with those words: a request's fault, not the key's.
class NamedDigestMissing : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// An RSA key wherever it lies: SHA-256 digests, signatures checked with the certificate's key.
class RSAKey : public SignatureAlgorithm
{
public:
    using SignatureAlgorithm::SignatureAlgorithm;
    Bytes digest(std::span<const std::uint8_t> content) const override;
    bool verify(const Bytes& signedAttributes, const Bytes& signature) const override;
};

// An RSA key OpenSSL opened: SHA-256 with RSA.
class SoftwareRSAKey final : public RSAKey
{
public:
    SoftwareRSAKey(const KeyAlgorithm& algorithm, PFXImport::PrivateKeyPtr key, Bytes certificate);
    Bytes sign(const Bytes& signedAttributes) const override;

private:
    PFXImport::PrivateKeyPtr key_;
};

// An RSA key object on the token, signing the DigestInfo of SHA-256 itself: the SignerInfo names
// the bare RSA algorithm. Every signature is checked with the certificate before it is handed out.
class TokenRSAKey final : public RSAKey
{
public:
    TokenRSAKey(const KeyAlgorithm& algorithm, PKCS11Manager& manager, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key,
        Bytes certificate);
    Bytes sign(const Bytes& signedAttributes) const override;

private:
    PKCS11Manager& manager_;
    CK_SESSION_HANDLE session_;
    CK_OBJECT_HANDLE key_;
};

// An O'z DSt key (32 bytes, as the engine takes it) and its certificate's public point. Every
// signature is checked with the point before it is handed out; the key bytes are wiped when it goes.
class OzDStKey final : public SignatureAlgorithm
{
public:
    OzDStKey(const KeyAlgorithm& algorithm, Bytes privateKey, OzDStCMS::PublicKey point, Bytes certificate);
    ~OzDStKey() override;
    Bytes digest(std::span<const std::uint8_t> content) const override;
    Bytes sign(const Bytes& signedAttributes) const override;
    bool verify(const Bytes& signedAttributes, const Bytes& signature) const override;

private:
    Bytes privateKey_;
    OzDStCMS::PublicKey point_;
};

} // namespace orvo
