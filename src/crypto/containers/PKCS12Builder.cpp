/*
 * Writes a version 3 PFX holding one certificate in a certBag and one O'z DSt key in a shrouded
 * key bag. The key is a PKCS#8 PrivateKeyInfo encrypted with the SHA-1/3DES password scheme. Both
 * bags carry the SHA-1 of the certificate as localKeyId and sit in unencrypted data ContentInfos.
 * An HMAC-SHA1 keyed through PKCS12KDF with its own salt covers the authenticated safe. Randomness
 * and 3DES come through a Primitives table that tests can replace; the public build passes the
 * platform one.
 */
#include "crypto/containers/PKCS12Builder.h"

#include "core/EnumNames.h"
#include "core/OpenSSLHandles.h"
#include "crypto/containers/OpenSSLCipher.h"
#include "crypto/containers/PKCS12KDF.h"

#include <climits>
#include <memory>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace orvo
{

namespace
{

constexpr std::string_view oidData = "1.2.840.113549.1.7.1";
constexpr std::string_view oidSHA1 = "1.3.14.3.2.26";
constexpr std::string_view oidCertBag = "1.2.840.113549.1.12.10.1.3";
constexpr std::string_view oidShroudedKeyBag = "1.2.840.113549.1.12.10.1.2";
constexpr std::string_view oidX509Certificate = "1.2.840.113549.1.9.22.1";
constexpr std::string_view oidLocalKeyId = "1.2.840.113549.1.9.21";
constexpr std::string_view oidPbeSHA1TripleDES = "1.2.840.113549.1.12.1.3";
constexpr std::string_view oidOzDStPublicKey = "1.2.860.3.15.1.1.2.1";
constexpr std::string_view oidOzDStParamSet = "1.2.860.3.15.1.1.2.1.1";

Bytes sha1(const Bytes& data)
{
    Bytes digest(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha1(), nullptr) != 1)
        throw PKCS12BuilderError(PKCS12BuilderError::Code::encryptionFailed);
    digest.resize(size);
    return digest;
}

bool platformRandom(std::uint8_t* buffer, std::size_t count)
{
    // A count of 0 succeeds without calling OpenSSL; a count past INT_MAX is refused because
    // RAND_bytes takes an int length.
    if (count == 0)
        return true;
    if (count > INT_MAX)
        return false;
    return RAND_bytes(buffer, static_cast<int>(count)) == 1;
}

std::optional<Bytes> platformTripleDES(const Bytes& plain, const Bytes& key, const Bytes& iv)
{
    // DES-EDE3-CBC needs a 24-octet key and an 8-octet IV; any other size yields no ciphertext
    // rather than an exception.
    if (key.size() != 24 || iv.size() != 8)
        return std::nullopt;
    CipherContextHandle ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_des_ede3_cbc(), nullptr, key.data(), iv.data()) != 1)
        return std::nullopt;
    return OpenSSLCipher::run(ctx.get(), plain);
}

Bytes drawSalt(const PKCS12Builder::detail::Primitives& primitives)
{
    Bytes salt(PKCS12Builder::defaultSaltLength, 0x00);
    // A missing random function counts as a failed source, the same as one that returns false.
    if (!primitives.random || !primitives.random(salt.data(), salt.size()))
        throw PKCS12BuilderError(PKCS12BuilderError::Code::randomSourceFailed);
    return salt;
}

Bytes dataContentInfo(const Bytes& content)
{
    // ContentInfo of type data: the content is an OCTET STRING under an explicit [0].
    return DER::sequence({ DER::oid(oidData), DER::contextConstructed(0, { DER::octetString(content) }) });
}

} // namespace

PKCS12BuilderError::PKCS12BuilderError(Code code)
    : std::runtime_error(describe(code))
    , code_(code)
{
}

std::string PKCS12BuilderError::describe(Code code)
{
    static constexpr auto texts = enumNames<Code>(Code::invalidIterations,
        {
            { Code::encryptionFailed, "Failed to encrypt the private key for PKCS#12" },
            { Code::randomSourceFailed, "Secure random source failed" },
            { Code::invalidIterations, "PKCS#12 iteration count must be at least 1" },
        });
    // Codes with no entry fall back to the generic message.
    return std::string(nameIn(texts, code, "PKCS#12 error"));
}

namespace PKCS12Builder
{

Bytes build(const Bytes& certDER, const Bytes& privateKeyBE, std::string_view password,
    const std::optional<Bytes>& salt, const std::optional<Bytes>& macSalt, std::int64_t iterations)
{
    return detail::build(detail::platformPrimitives(), certDER, privateKeyBE, password, salt, macSalt, iterations);
}

Bytes randomBytes(std::size_t count)
{
    Bytes out(count, 0x00);
    if (!platformRandom(out.data(), out.size()))
        throw PKCS12BuilderError(PKCS12BuilderError::Code::randomSourceFailed);
    return out;
}

namespace detail
{

const Primitives& platformPrimitives()
{
    static const Primitives primitives { &platformRandom, &platformTripleDES };
    return primitives;
}

Bytes build(const Primitives& primitives, const Bytes& certDER, const Bytes& privateKeyBE, std::string_view password,
    const std::optional<Bytes>& salt, const std::optional<Bytes>& macSalt, std::int64_t iterations)
{
    // A count below 1 cannot be derived with nor written as the INTEGER the readers expect.
    if (iterations < 1)
        throw PKCS12BuilderError(PKCS12BuilderError::Code::invalidIterations);

    // Each salt is the caller's when given and otherwise drawn on its own, so key and MAC salts
    // are two separate random values. With both salts given, the random source is never called.
    const Bytes keySalt = salt ? *salt : drawSalt(primitives);
    const Bytes integritySalt = macSalt ? *macSalt : drawSalt(primitives);

    // The engine's big-endian key is stored reversed: 01 02 ... 20 is written as 20 ... 02 01.
    const Bytes keyOctets(privateKeyBE.rbegin(), privateKeyBE.rend());

    // One attribute set serves both bags, so a reader pairs key and certificate through the same
    // SHA-1 of certDER.
    const Bytes bagAttributes
        = DER::set({ DER::sequence({ DER::oid(oidLocalKeyId), DER::set({ DER::octetString(sha1(certDER)) }) }) });

    const Bytes keyInfo = DER::sequence({
        DER::integer(std::int64_t { 0 }),
        DER::sequence({ DER::oid(oidOzDStPublicKey), DER::sequence({ DER::oid(oidOzDStParamSet) }) }),
        DER::octetString(keyOctets),
    });

    const Bytes passwordOctets = PKCS12KDF::passwordBytes(password);
    // Key and IV share salt and count and differ only by id. 24 octets need two 20-octet blocks
    // and 8 need one, so at 2000 iterations this is 4000 + 2000 chained hashes.
    const Bytes desKey = PKCS12KDF::derive(passwordOctets, keySalt, iterations, 24, PKCS12KDF::idKey);
    const Bytes desIV = PKCS12KDF::derive(passwordOctets, keySalt, iterations, 8, PKCS12KDF::idIV);

    // An empty key bag under a valid MAC would lose the key without anyone noticing.
    std::optional<Bytes> encryptedKey;
    if (primitives.tripleDESEncrypt)
        encryptedKey = primitives.tripleDESEncrypt(keyInfo, desKey, desIV);
    if (!encryptedKey || encryptedKey->empty())
        throw PKCS12BuilderError(PKCS12BuilderError::Code::encryptionFailed);

    // The algorithm parameters carry the key salt and the count, which a reader needs in order to
    // derive the same key and IV.
    const Bytes encryptedPrivateKeyInfo = DER::sequence({
        DER::sequence(
            { DER::oid(oidPbeSHA1TripleDES), DER::sequence({ DER::octetString(keySalt), DER::integer(iterations) }) }),
        DER::octetString(*encryptedKey),
    });
    const Bytes keyContents = DER::sequence({ DER::sequence({
        DER::oid(oidShroudedKeyBag),
        DER::contextConstructed(0, { encryptedPrivateKeyInfo }),
        bagAttributes,
    }) });

    const Bytes certBag
        = DER::sequence({ DER::oid(oidX509Certificate), DER::contextConstructed(0, { DER::octetString(certDER) }) });
    const Bytes certContents = DER::sequence({ DER::sequence({
        DER::oid(oidCertBag),
        DER::contextConstructed(0, { certBag }),
        bagAttributes,
    }) });

    // Certificate contents come first, then key contents; the MAC below covers these exact octets.
    const Bytes authenticatedSafe = DER::sequence({ dataContentInfo(certContents), dataContentInfo(keyContents) });

    // The 20-octet MAC key uses id 3 and the separate MAC salt, costing one more block of
    // iterations hashes.
    const Bytes macKey = PKCS12KDF::derive(passwordOctets, integritySalt, iterations, 20, PKCS12KDF::idMAC);
    Bytes mac(EVP_MAX_MD_SIZE);
    unsigned int macSize = 0;
    if (!HMAC(EVP_sha1(), macKey.data(), static_cast<int>(macKey.size()), authenticatedSafe.data(),
            authenticatedSafe.size(), mac.data(), &macSize))
        throw PKCS12BuilderError(PKCS12BuilderError::Code::encryptionFailed);
    mac.resize(macSize);

    // MacData: a DigestInfo of SHA-1 with NULL parameters and the HMAC, then the MAC salt and the
    // count.
    const Bytes macData = DER::sequence({
        DER::sequence({ DER::sequence({ DER::oid(oidSHA1), DER::null() }), DER::octetString(mac) }),
        DER::octetString(integritySalt),
        DER::integer(iterations),
    });

    return DER::sequence({ DER::integer(std::int64_t { 3 }), dataContentInfo(authenticatedSafe), macData });
}

} // namespace detail

} // namespace PKCS12Builder

} // namespace orvo
