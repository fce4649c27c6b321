// One seam per signature algorithm: what a CMS signer needs of a key, whatever holds it.
#pragma once

#include "signing/CMSBuilder.h"
#include "signing/OzDStCMS.h"
#include "token/PKCS11Manager.h"

#include <openssl/evp.h>
#include <span>
#include <string_view>

namespace orvo
{

// The mechanism of a raw signature when a request names none.
inline constexpr std::string_view defaultSignatureMechanism = "SHA256withRSA";

// The algorithm identifiers, digest and signature of one key. Implementations hold references to
// their key and certificate: they live as long as one signing call.
class SignatureAlgorithm
{
public:
    explicit SignatureAlgorithm(const Bytes& certificate)
        : certificate_(certificate)
    {
    }
    virtual ~SignatureAlgorithm() = default;

    // What the SignerInfo names for the content digest and for the signature.
    virtual const CMSBuilder::Algorithms& identifiers() const = 0;
    // The messageDigest of the content, read where it lies.
    virtual Bytes digest(std::span<const std::uint8_t> content) const = 0;
    // A signature over the SET OF form of the signed attributes; throws PKCS11Error.
    virtual Bytes sign(const Bytes& signedAttributes) const = 0;
    // Whether `signature` over the SET OF form verifies with the certificate's public key.
    virtual bool verify(const Bytes& signedAttributes, const Bytes& signature) const = 0;
    // The signer's certificate (DER).
    const Bytes& certificate() const { return certificate_; }

private:
    const Bytes& certificate_;
};

// CMS SignedData over `data` by `algorithm`: signingTime now, the content carried unless detached.
Bytes signCMS(const SignatureAlgorithm& algorithm, const Bytes& data, bool detached);

// An RSA key wherever it lies: SHA-256 digests, signatures checked with the certificate's key.
class RSAKey : public SignatureAlgorithm
{
public:
    using SignatureAlgorithm::SignatureAlgorithm;
    Bytes digest(std::span<const std::uint8_t> content) const override;
    bool verify(const Bytes& signedAttributes, const Bytes& signature) const override;
};

// An RSA key opened in-process: SHA-256 with RSA.
class SoftwareRSAKey final : public RSAKey
{
public:
    SoftwareRSAKey(EVP_PKEY* key, const Bytes& certificate);
    const CMSBuilder::Algorithms& identifiers() const override;
    Bytes sign(const Bytes& signedAttributes) const override;

private:
    EVP_PKEY* key_;
};

// An RSA key object on the token, signing the DigestInfo of SHA-256 itself: the SignerInfo names
// the bare RSA algorithm. Every signature is checked with the certificate before it is handed out.
class TokenRSAKey final : public RSAKey
{
public:
    TokenRSAKey(PKCS11Manager& manager, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, const Bytes& certificate);
    const CMSBuilder::Algorithms& identifiers() const override;
    Bytes sign(const Bytes& signedAttributes) const override;

private:
    PKCS11Manager& manager_;
    CK_SESSION_HANDLE session_;
    CK_OBJECT_HANDLE key_;
};

// An O'z DSt key (32 bytes, as the engine takes it) and its certificate's public point. Every
// signature is checked with the point before it is handed out.
class OzDStKey final : public SignatureAlgorithm
{
public:
    OzDStKey(const Bytes& privateKey, const OzDStCMS::PublicKey& point, const Bytes& certificate);
    const CMSBuilder::Algorithms& identifiers() const override;
    Bytes digest(std::span<const std::uint8_t> content) const override;
    Bytes sign(const Bytes& signedAttributes) const override;
    bool verify(const Bytes& signedAttributes, const Bytes& signature) const override;

private:
    const Bytes& privateKey_;
    const OzDStCMS::PublicKey& point_;
};

} // namespace orvo
