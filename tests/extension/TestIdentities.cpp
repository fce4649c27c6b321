// Keys and self-signed certificates made with OpenSSL at test time.
#include "TestIdentities.h"

#include <map>
#include <mutex>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdexcept>

namespace tarvik::test
{

// Each spec maps to one EVP_PKEY_Q_keygen call: RSA takes a bit count, EC a curve name, Ed25519
// nothing. The returned pointer owns the key and frees it with EVP_PKEY_free.
std::shared_ptr<EVP_PKEY> generateKey(KeySpec spec)
{
    EVP_PKEY* key = nullptr;
    switch (spec) {
    case KeySpec::rsa1024:
        key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(1024));
        break;
    case KeySpec::rsa2048:
        key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048));
        break;
    case KeySpec::rsa4096:
        key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(4096));
        break;
    case KeySpec::p256:
        key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
        break;
    case KeySpec::p384:
        key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
        break;
    case KeySpec::p521:
        key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-521");
        break;
    case KeySpec::ed25519:
        key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
        break;
    }
    // A null key throws rather than coming back as an empty pointer.
    if (!key)
        throw std::runtime_error("key generation failed");
    return { key, EVP_PKEY_free };
}

namespace
{

// Builds a self-signed v3 certificate: the subject name is also the issuer, and validity runs from
// now for 30 days (86400 s × 30).
Bytes certificateFor(EVP_PKEY* key, const CertificateOptions& options)
{
    std::unique_ptr<X509, decltype(&X509_free)> x509(X509_new(), X509_free);
    X509_set_version(x509.get(), X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(x509.get()), 0x1234);
    X509_gmtime_adj(X509_getm_notBefore(x509.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(x509.get()), 86400L * 30);
    X509_NAME* name = X509_get_subject_name(x509.get());
    X509_NAME_add_entry_by_txt(
        name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(options.commonName.c_str()), -1, -1, 0);
    X509_set_issuer_name(x509.get(), name);
    X509_set_pubkey(x509.get(), key);
    // With commentLength 0 no extension is added; otherwise a comment of that many 'c' characters
    // makes the DER larger.
    if (options.commentLength) {
        std::string comment(options.commentLength, 'c');
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, nullptr, NID_netscape_comment, comment.c_str());
        X509_add_ext(x509.get(), extension, -1);
        X509_EXTENSION_free(extension);
    }
    // Ed25519 signs without a separate digest, so X509_sign must get a null digest; all other keys
    // use SHA-256.
    const bool edwards = EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519;
    // A negative lastByte returns on the first pass. Otherwise the certificate is signed again and
    // again, up to 20000 times, until its DER happens to end with that byte; this only works for
    // keys whose signatures differ each time.
    for (int attempt = 0; attempt < 20000; ++attempt) {
        if (X509_sign(x509.get(), key, edwards ? nullptr : EVP_sha256()) <= 0)
            throw std::runtime_error("certificate signing failed");
        unsigned char* der = nullptr;
        int length = i2d_X509(x509.get(), &der);
        Bytes out(der, der + length);
        OPENSSL_free(der);
        if (options.lastByte < 0 || out.back() == options.lastByte)
            return out;
    }
    throw std::runtime_error("no signature ended with the requested byte");
}

} // namespace

Identity makeIdentity(KeySpec spec, const CertificateOptions& options)
{
    auto key = generateKey(spec);
    return { certificateFor(key.get(), options), key };
}

// Builds at most one identity per spec for the process, under a mutex. The reference handed back
// stays valid, because inserting into a std::map never moves existing entries.
const Identity& sharedIdentity(KeySpec spec)
{
    static std::mutex mutex;
    static std::map<KeySpec, Identity> identities;
    std::lock_guard lock(mutex);
    auto found = identities.find(spec);
    if (found == identities.end())
        found = identities.emplace(spec, makeIdentity(spec)).first;
    return found->second;
}

Bytes joinWithSeparator(const std::vector<Bytes>& pieces)
{
    Bytes out;
    // The separator goes only between pieces: {A, B, C} gives A||B||C, and an empty list gives no
    // bytes.
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i)
            out.insert(out.end(), { '|', '|' });
        out.insert(out.end(), pieces[i].begin(), pieces[i].end());
    }
    return out;
}

Bytes sha256(const Bytes& data)
{
    // Sized to SHA-256's 32-byte output before EVP_Digest writes into it.
    Bytes digest(32);
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr);
    return digest;
}

Bytes sha256DigestInfo(const Bytes& data)
{
    // The fixed prefix comes before the 32-byte digest, so the result is 19 + 32 = 51 bytes.
    Bytes info { 0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00,
        0x04, 0x20 };
    Bytes digest = sha256(data);
    info.insert(info.end(), digest.begin(), digest.end());
    return info;
}

// Parses the DER certificate and takes its public key. An unparsable certificate gives false, not
// an exception.
bool verifyWithCertificate(const Bytes& certificate, SignatureCheck check, const Bytes& data, const Bytes& signature)
{
    const unsigned char* cursor = certificate.data();
    std::unique_ptr<X509, decltype(&X509_free)> x509(d2i_X509(nullptr, &cursor, long(certificate.size())), X509_free);
    if (!x509)
        return false;
    EVP_PKEY* key = X509_get0_pubkey(x509.get());
    // Here the data is already a DigestInfo or a digest, so it is verified as is, without hashing.
    // Only the PKCS#1 case sets padding; ECDSA uses the key's own scheme.
    if (check == SignatureCheck::pkcs1DigestInfo || check == SignatureCheck::ecdsaDigest) {
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
            EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
        if (EVP_PKEY_verify_init(context.get()) <= 0)
            return false;
        if (check == SignatureCheck::pkcs1DigestInfo
            && EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) <= 0)
            return false;
        return EVP_PKEY_verify(context.get(), signature.data(), signature.size(), data.data(), data.size()) == 1;
    }
    // The remaining checks hash the data themselves: SHA-1 for pkcs1SHA1 and SHA-256 otherwise.
    // keyContext is filled in by the init call and belongs to context.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_PKEY_CTX* keyContext = nullptr;
    const EVP_MD* md = check == SignatureCheck::pkcs1SHA1 ? EVP_sha1() : EVP_sha256();
    if (EVP_DigestVerifyInit(context.get(), &keyContext, md, nullptr, key) <= 0)
        return false;
    // A PSS salt length of auto accepts whatever salt length the signer used.
    if (check == SignatureCheck::pssSHA256
        && (EVP_PKEY_CTX_set_rsa_padding(keyContext, RSA_PKCS1_PSS_PADDING) <= 0
            || EVP_PKEY_CTX_set_rsa_pss_saltlen(keyContext, RSA_PSS_SALTLEN_AUTO) <= 0))
        return false;
    return EVP_DigestVerify(context.get(), signature.data(), signature.size(), data.data(), data.size()) == 1;
}

} // namespace tarvik::test
