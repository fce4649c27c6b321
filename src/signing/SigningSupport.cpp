/*
 * Shared helpers for the signing units: hashing through digest objects fetched once and kept for
 * the process, wrapping the in-process PFX reader into an ImportResult, RSA PKCS#1 v1.5 signing
 * either with a digest (rsaSign, signRaw) or over a ready DigestInfo (signDigestInfo, guarded by
 * requireRawInput and digestInfoHash), key and thumbprint checks that throw PKCS11Error,
 * mechanism-name tests and PEM extraction. The only shared state is the static table of fetched
 * digests, built on the first call that needs it. The OpenSSL-facing helpers turn library failures
 * into exceptions that carry OpenSSL's reason text.
 */
#include "signing/SigningSupport.h"

#include "core/AsciiCase.h"
#include "core/Conversions.h"
#include "core/Log.h"
#include "core/OpenSSLHandles.h"
#include "token/PKCS11Error.h"

#include <algorithm>
#include <array>
#include <memory>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <stdexcept>

namespace orvo::SigningSupport
{

namespace
{

std::string opensslReason()
{
    // Takes the earliest queued error and then clears the rest, so the message names the first
    // failure and no stale entries reach a later call; an empty queue gives "Unknown error".
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return "Unknown error";
    char text[256];
    // ERR_error_string_n truncates to the buffer, so a long reason is cut at 255 characters plus
    // the terminator.
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

std::string algorithmName(SigningService::Hash hash)
{
    static constexpr std::array<std::string_view, 5> names { "SHA1", "SHA224", "SHA256", "SHA384", "SHA512" };
    // Indexes by the enum's value, so it relies on Hash running sha1, sha224, sha256, sha384,
    // sha512 as 0 to 4; sha256 gives "algid:sign:RSA:message-PKCS1v15:SHA256".
    return "algid:sign:RSA:message-PKCS1v15:" + std::string(names[std::size_t(hash)]);
}

// The default provider's own object for a built-in digest, fetched once (and kept for the life of
// the process): EVP_sha256() and its kin are looked up again at every use, which costs more than
// hashing a signature's few attributes.
const EVP_MD* fetched(const EVP_MD* md)
{
    struct Kept {
        int type;
        EVP_MD* md;
    };
    // A static local is initialised once, on first use, even with several threads; the fetched
    // objects are never freed.
    static const std::array<Kept, 5> kept = {
        Kept { NID_sha1, EVP_MD_fetch(nullptr, "SHA1", nullptr) },
        Kept { NID_sha224, EVP_MD_fetch(nullptr, "SHA224", nullptr) },
        Kept { NID_sha256, EVP_MD_fetch(nullptr, "SHA256", nullptr) },
        Kept { NID_sha384, EVP_MD_fetch(nullptr, "SHA384", nullptr) },
        Kept { NID_sha512, EVP_MD_fetch(nullptr, "SHA512", nullptr) },
    };
    // Lookup is by NID, so any object for SHA-256 maps to the kept one; a digest outside the five,
    // or one whose fetch returned null, comes back as passed.
    const int type = EVP_MD_get_type(md);
    for (const Kept& entry : kept) {
        if (entry.type == type && entry.md)
            return entry.md;
    }
    return md;
}

} // namespace

Bytes digest(const Bytes& data, const EVP_MD* md)
{
    // Sized for the largest digest and then cut to what EVP_Digest wrote, e.g. 32 bytes for
    // SHA-256.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &size, fetched(md), nullptr) != 1)
        throw PKCS11Error::unknown("Digest failed: " + opensslReason());
    out.resize(size);
    return out;
}

ImportResult tryImport(const Bytes& pfxData, std::string_view password,
    const std::function<PFXImport::Contents(const Bytes&, std::string_view)>& importer)
{
    ImportResult result;
    try {
        PFXImport::Contents contents = importer(pfxData, password);
        // A result counts only with all three parts present; a file that reads but lacks key or
        // certificate leaves status 0 with a description.
        if (contents.identity && contents.identity->privateKey && contents.identity->certificate) {
            result.identity = std::move(contents.identity);
            return result;
        }
        // A key OpenSSL does not know (O'z DSt) leaves the file with a certificate alone.
        result.description = "No private key in PFX";
    } catch (const PFXImportError& error) {
        // The reader's status is kept only for importFailed; every other failure reports status 0,
        // like a file with no usable key.
        result.status = error.code() == PFXImportError::Code::importFailed ? error.status() : 0;
        result.description = error.what();
    } catch (const std::exception& error) {
        result.description = error.what();
    }
    return result;
}

Bytes certificateDER(X509* certificate)
{
    if (!certificate)
        return {};
    // First call with a null output only measures; the second writes. i2d_X509 advances cursor,
    // which is why a copy of the data pointer is passed rather than der itself.
    const int size = i2d_X509(certificate, nullptr);
    if (size <= 0)
        return {};
    Bytes der(std::size_t(size), 0);
    unsigned char* cursor = der.data();
    i2d_X509(certificate, &cursor);
    return der;
}

void requireMatchingKey(const PFXImport::Identity& identity)
{
    // The mark and pop discard whatever errors the check queues, so a mismatch does not leave
    // entries that a later opensslReason would report.
    ERR_set_mark();
    const bool matches = X509_check_private_key(identity.certificate.get(), identity.privateKey.get()) == 1;
    ERR_pop_to_mark();
    if (!matches)
        throw keyNotTheCertificates();
}

PKCS11Error keyNotTheCertificates()
{
    return PKCS11Error::unknown("The private key in the PFX does not match its certificate");
}

PKCS11Error noOzDStPublicKey()
{
    return PKCS11Error::unknown("The certificate in the PFX holds no O'zDSt public key");
}

namespace
{

constexpr std::string_view thumbprintMismatch = "Certificate thumbprint mismatch";

} // namespace

void requireThumbprint(const std::string& expected, const std::string& computed)
{
    // An empty expected thumbprint accepts any certificate.
    if (expected.empty() || expected == computed)
        return;
    Log::debug("  ❌ Thumbprint mismatch: expected " + expected + ", got " + computed);
    throw PKCS11Error::unknown(std::string(thumbprintMismatch));
}

bool isThumbprintMismatch(const PKCS11Error& error)
{
    // Mismatches are told apart only by message text, so this and requireThumbprint must keep
    // sharing thumbprintMismatch.
    return error.message() == thumbprintMismatch;
}

Bytes rsaSign(EVP_PKEY* key, const Bytes& message, const EVP_MD* md)
{
    // Non-RSA keys are refused before any context is made, so the padding call below always sees
    // an RSA key.
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA)
        throw std::runtime_error("the key is not an RSA key");
    MDContextHandle context(EVP_MD_CTX_new());
    EVP_PKEY_CTX* keyContext = nullptr;
    std::size_t size = 0;
    // Finalising in place spares the copy of the key context a reusable one would need.
    if (context)
        EVP_MD_CTX_set_flags(context.get(), EVP_MD_CTX_FLAG_FINALISE);
    // keyContext belongs to context and is freed with it. The first EVP_DigestSign call, with a
    // null buffer, only reports the signature size; the second signs into a buffer of that size.
    if (!context || EVP_DigestSignInit(context.get(), &keyContext, fetched(md), nullptr, key) != 1
        || EVP_PKEY_CTX_set_rsa_padding(keyContext, RSA_PKCS1_PADDING) != 1
        || EVP_DigestSign(context.get(), nullptr, &size, message.data(), message.size()) != 1)
        throw std::runtime_error(opensslReason());
    Bytes signature(size);
    if (EVP_DigestSign(context.get(), signature.data(), &size, message.data(), message.size()) != 1)
        throw std::runtime_error(opensslReason());
    // The second call may write fewer bytes than the first reported, so the buffer is cut to the
    // final size.
    signature.resize(size);
    return signature;
}

Bytes signRaw(EVP_PKEY* key, const Bytes& data, SigningService::Hash hash)
{
    // A null key and a non-RSA key get separate messages; OpenSSL failures from rsaSign are
    // rewrapped with a "Signing failed: " prefix.
    if (!key)
        throw PKCS11Error::unknown("No private key in PFX");
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA)
        throw PKCS11Error::unknown("Key does not support " + algorithmName(hash));
    try {
        return rsaSign(key, data, digestFor(hash));
    } catch (const std::runtime_error& error) {
        throw PKCS11Error::unknown(std::string("Signing failed: ") + error.what());
    }
}

bool isRawRSA(std::string_view mechanism)
{
    // Matching ignores case only: "rsa_pkcs" and "ckm_rsa_pkcs" match, but "RSA-PKCS" does not,
    // because no separators are removed.
    const std::string name = asciiUppercased(mechanism);
    return name == "RSA_PKCS" || name == "RSA" || name == "RSAPKCS" || name == "CKM_RSA_PKCS";
}

std::optional<SigningService::Hash> digestInfoHash(const Bytes& data)
{
    struct Form {
        Bytes prefix;
        std::size_t digestSize;
        SigningService::Hash hash;
    };
    // clang-format off
    static const std::array<Form, 4> forms { {
        { { 0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14 }, 20, SigningService::Hash::sha1 },
        { { 0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20 }, 32, SigningService::Hash::sha256 },
        { { 0x30, 0x41, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30 }, 48, SigningService::Hash::sha384 },
        { { 0x30, 0x51, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40 }, 64, SigningService::Hash::sha512 },
    } };
    // clang-format on
    for (const Form& form : forms) {
        // Both the total length and the prefix must match, so trailing bytes or a truncated digest
        // give none; SHA-256 needs 19 prefix bytes plus 32, 51 in all. There is no SHA-224 form,
        // so a SHA-224 DigestInfo is refused.
        if (data.size() == form.prefix.size() + form.digestSize
            && std::equal(form.prefix.begin(), form.prefix.end(), data.begin()))
            return form.hash;
    }
    return std::nullopt;
}

void requireRawInput(std::string_view mechanism, const Bytes& data)
{
    // Only raw RSA names are checked; any other mechanism passes whatever data it is given.
    if (isRawRSA(mechanism) && !digestInfoHash(data))
        throw PKCS11Error::unknown("RSA_PKCS signs only a DER DigestInfo of SHA-1, SHA-256, SHA-384 or SHA-512");
}

Bytes signDigestInfo(EVP_PKEY* key, const Bytes& digestInfo)
{
    // The input is checked before the key, so a bad DigestInfo is reported even when the key is
    // also missing.
    requireRawInput("RSA_PKCS", digestInfo);
    if (!key)
        throw PKCS11Error::unknown("No private key in PFX");
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA)
        throw PKCS11Error::unknown("RSA_PKCS needs an RSA key");
    // No digest set: the input is padded (PKCS#1 v1.5, block type 1) and signed as it is.
    PKeyContextHandle context(EVP_PKEY_CTX_new(key, nullptr));
    std::size_t size = 0;
    // As in rsaSign, the null-buffer call gives the size and the second call signs; with no digest
    // set, the DigestInfo bytes are padded and signed as given.
    if (!context || EVP_PKEY_sign_init(context.get()) != 1
        || EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) != 1
        || EVP_PKEY_sign(context.get(), nullptr, &size, digestInfo.data(), digestInfo.size()) != 1)
        throw PKCS11Error::unknown("Signing failed: " + opensslReason());
    Bytes signature(size);
    if (EVP_PKEY_sign(context.get(), signature.data(), &size, digestInfo.data(), digestInfo.size()) != 1)
        throw PKCS11Error::unknown("Signing failed: " + opensslReason());
    signature.resize(size);
    return signature;
}

bool namesAHash(std::string_view mechanism)
{
    std::string name;
    for (const char c : mechanism) {
        // Separators are dropped and letters uppercased before a substring search, so
        // "rsa-sha_256" becomes "RSASHA256" and matches "SHA".
        if (c != '-' && c != '_' && c != ' ')
            name.push_back(asciiUpper(c));
    }
    static constexpr std::array<std::string_view, 10> hashes { "SHA", "MD2", "MD4", "MD5", "RIPEMD", "WHIRLPOOL", "SM3",
        "STREEBOG", "GOSTR3411", "BLAKE" };
    return std::any_of(
        hashes.begin(), hashes.end(), [&](std::string_view hash) { return name.find(hash) != std::string::npos; });
}

const EVP_MD* digestFor(SigningService::Hash hash)
{
    switch (hash) {
    case SigningService::Hash::sha1:
        return EVP_sha1();
    case SigningService::Hash::sha224:
        return EVP_sha224();
    case SigningService::Hash::sha256:
        return EVP_sha256();
    case SigningService::Hash::sha384:
        return EVP_sha384();
    case SigningService::Hash::sha512:
        return EVP_sha512();
    }
    // Reached only by a value outside the listed cases, which then falls back to SHA-256.
    return EVP_sha256();
}

std::string opensslDigestName(SigningService::Hash hash)
{
    static constexpr std::array<std::string_view, 5> names { "sha1", "sha224", "sha256", "sha384", "sha512" };
    // Indexed by enum value like algorithmName, with the same order assumption.
    return std::string(names[std::size_t(hash)]);
}

std::optional<Bytes> pemBlock(std::string_view text, std::string_view label)
{
    const std::string begin = "-----BEGIN " + std::string(label) + "-----";
    const std::string end = "-----END " + std::string(label) + "-----";
    // Takes the first BEGIN marker and the first END after it; a block with either marker missing
    // gives none, and text outside the markers is ignored.
    const std::size_t start = text.find(begin);
    if (start == std::string_view::npos)
        return std::nullopt;
    const std::size_t stop = text.find(end, start + begin.size());
    if (stop == std::string_view::npos)
        return std::nullopt;
    // base64Data skips line breaks and blanks and refuses anything else outside the alphabet.
    return base64Data(text.substr(start + begin.size(), stop - start - begin.size()));
}

} // namespace orvo::SigningSupport
