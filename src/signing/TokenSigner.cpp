/*
 * Signs and verifies with keys on a PKCS#11 token, falling back to PFX files kept by the
 * application when the token offers no usable key. A mechanism name is mapped to a PKCS#11
 * mechanism type. findSigningKey then picks a private key by certificate thumbprint, CKA_ID or RSA
 * modulus, and signWithKey hands the manager a list of attempts: the combined hash-and-sign
 * mechanism and, where known, the bare mechanism over a locally computed digest. When no key is
 * found, kept_ tries the kept PFX files, then a lone uncertified key is used as a last resort, and
 * failSearch raises the final error. CMS signing tries the software signer first and the token
 * after it.
 */
#include "signing/TokenSigner.h"

#include "core/AsciiCase.h"
#include "core/Conversions.h"
#include "core/Log.h"
#include "core/OpenSSLHandles.h"
#include "signing/SignatureAlgorithm.h"
#include "signing/SigningService.h"
#include "signing/SigningSupport.h"
#include "store/LocalPFXStorage.h"

#include <algorithm>
#include <cstring>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace orvo
{

using namespace PKCS11Functions;

namespace
{

// Upper bounds on how many objects one search returns; certificates or keys beyond these counts
// are not seen.
constexpr CK_ULONG maxCertificates = 100;
constexpr CK_ULONG maxKeys = 100;

// Also the answer when a certificate is found on the token but no private key belongs to it.
const std::string keyNotImported = "Private key not found on token. The certificate exists but the private key was "
                                   "not properly imported. Please re-import the PFX file.";

std::string hex(CK_ULONG value)
{
    return PKCS11Error::hexCode(value);
}

// Text for the logs; a certificate without a CKA_ID shows as nil.
std::string idText(const std::optional<Bytes>& id)
{
    return id ? hexString(*id) : "nil";
}

// The hash a hash-and-sign mechanism applies, with the DER DigestInfo prefix of its output.
struct HashOf {
    // md is a function such as EVP_sha256, called when the digest is needed. digestInfoPrefix is
    // empty for ECDSA, which signs the bare digest, and rsa says whether the prefix is put before
    // the digest. bare is the mechanism that signs already hashed input.
    const EVP_MD* (*md)();
    Bytes digestInfoPrefix;
    bool rsa;
    CK_MECHANISM_TYPE bare;
};

std::optional<HashOf> hashOf(CK_MECHANISM_TYPE mechanism)
{
    // clang-format off
    static const Bytes sha1 { 0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14 };
    static const Bytes sha256 { 0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20 };
    static const Bytes sha384 { 0x30, 0x41, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30 };
    static const Bytes sha512 { 0x30, 0x51, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40 };
    // clang-format on
    switch (mechanism) {
    case CKM_SHA1_RSA_PKCS:
        // Each RSA hash mechanism falls back to CKM_RSA_PKCS over the prefix plus digest; each
        // ECDSA hash mechanism falls back to CKM_ECDSA over the digest alone.
        return HashOf { EVP_sha1, sha1, true, CKM_RSA_PKCS };
    case CKM_SHA256_RSA_PKCS:
        return HashOf { EVP_sha256, sha256, true, CKM_RSA_PKCS };
    case CKM_SHA384_RSA_PKCS:
        return HashOf { EVP_sha384, sha384, true, CKM_RSA_PKCS };
    case CKM_SHA512_RSA_PKCS:
        return HashOf { EVP_sha512, sha512, true, CKM_RSA_PKCS };
    case CKM_ECDSA_SHA1:
        return HashOf { EVP_sha1, {}, false, CKM_ECDSA };
    case CKM_ECDSA_SHA256:
        return HashOf { EVP_sha256, {}, false, CKM_ECDSA };
    case CKM_ECDSA_SHA384:
        return HashOf { EVP_sha384, {}, false, CKM_ECDSA };
    case CKM_ECDSA_SHA512:
        return HashOf { EVP_sha512, {}, false, CKM_ECDSA };
    // Bare and unknown mechanisms have no hash, so attemptsFor adds no second attempt for them.
    default:
        return std::nullopt;
    }
}

std::string mechanismName(CK_MECHANISM_TYPE mechanism)
{
    switch (mechanism) {
    case CKM_RSA_PKCS:
        return "CKM_RSA_PKCS";
    case CKM_SHA1_RSA_PKCS:
        return "CKM_SHA1_RSA_PKCS";
    case CKM_SHA256_RSA_PKCS:
        return "CKM_SHA256_RSA_PKCS";
    case CKM_SHA384_RSA_PKCS:
        return "CKM_SHA384_RSA_PKCS";
    case CKM_SHA512_RSA_PKCS:
        return "CKM_SHA512_RSA_PKCS";
    case CKM_ECDSA:
        return "CKM_ECDSA";
    case CKM_ECDSA_SHA1:
        return "CKM_ECDSA_SHA1";
    case CKM_ECDSA_SHA256:
        return "CKM_ECDSA_SHA256";
    case CKM_ECDSA_SHA384:
        return "CKM_ECDSA_SHA384";
    case CKM_ECDSA_SHA512:
        return "CKM_ECDSA_SHA512";
    default:
        // Any other type is shown as its hex code.
        return hex(mechanism);
    }
}

// Checks an RSA signature as the token would, with the certificate's public key.
bool verifyWithCertificate(
    const Bytes& certificateDER, CK_MECHANISM_TYPE mechanism, const Bytes& data, const Bytes& signature)
{
    const unsigned char* cursor = certificateDER.data();
    X509Handle certificate(d2i_X509(nullptr, &cursor, long(certificateDER.size())));
    // A certificate that does not parse leaves no key; both that case and a certificate without a
    // readable key throw the same error.
    EVP_PKEY* key = certificate ? X509_get0_pubkey(certificate.get()) : nullptr;
    if (!key)
        throw PKCS11Error::unknown("The certificate's public key cannot be read");
    // Only RSA keys can be checked here; other key types need a public key object on the token.
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA)
        throw PKCS11Error::unknown(
            "Verification of " + mechanismName(mechanism) + " needs its public key on the token");
    const std::optional<HashOf> hash = hashOf(mechanism);
    // Raw CKM_RSA_PKCS passes with no hash; any other mechanism must be one of the RSA hash
    // mechanisms.
    if (mechanism != CKM_RSA_PKCS && !(hash && hash->rsa))
        throw PKCS11Error::unknown(
            "Verification of " + mechanismName(mechanism) + " needs its public key on the token");

    PKeyContextHandle context(EVP_PKEY_CTX_new(key, nullptr));
    if (!context || EVP_PKEY_verify_init(context.get()) != 1
        || EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) != 1)
        throw PKCS11Error::unknown("The certificate's public key cannot verify");
    // Without a digest set, OpenSSL compares the recovered block with the input: exactly
    // CKM_RSA_PKCS. With one, the input is that digest's output.
    Bytes input = data;
    if (hash) {
        // Once the digest is set, OpenSSL expects the digest itself as input, so the data is
        // hashed locally first.
        if (EVP_PKEY_CTX_set_signature_md(context.get(), hash->md()) != 1)
            throw PKCS11Error::unknown("The certificate's public key cannot verify");
        input = SigningSupport::digest(data, hash->md());
    }
    const int result = EVP_PKEY_verify(context.get(), signature.data(), signature.size(), input.data(), input.size());
    // Any result other than 1, including OpenSSL's negative error codes, counts as not verified.
    return result == 1;
}

// CKM_RSA_PKCS signs its input as given: over bytes a caller chose that are not a DigestInfo it
// would be a signature over a digest nobody computed, whichever path led here.
void requireDigestInfoForRawRSA(CK_MECHANISM_TYPE mechanism, const Bytes& data)
{
    // Only raw RSA is checked; the hash-and-sign mechanisms hash the data themselves.
    if (mechanism == CKM_RSA_PKCS)
        SigningSupport::requireRawInput("RSA_PKCS", data);
}

} // namespace

TokenSigner::TokenSigner(PKCS11Manager& manager, SigningService& software, LocalPFXStorage& storage)
    : TokenSigner(manager, software, storage, Options {})
{
}

// keys_ limits the key algorithms that algorithmOfKey accepts; the kept PFX passwords go to kept_,
// the PFX signer used when the token has no key.
TokenSigner::TokenSigner(PKCS11Manager& manager, SigningService& software, LocalPFXStorage& storage, Options options)
    : manager_(manager)
    , keys_(options.keys)
    , software_(software)
    , storage_(storage)
    , kept_(manager, software, std::move(options.keptPFXPasswords))
{
}

std::shared_ptr<PKCS11Module> TokenSigner::moduleFor(const char* operation) const
{
    return manager_.moduleFor(operation);
}

// moduleFor's result is discarded; the call is made only for its outcome.
void TokenSigner::requireSigning() const
{
    // Cards read directly sign through the card library; every other driver through its module.
    if (manager_.driverMode() != DriverMode::pkcs15Direct)
        moduleFor("Signing");
}

CK_MECHANISM_TYPE TokenSigner::getMechanismType(std::string_view name)
{
    // Names are matched case-insensitively against the table. Example: "sha256WithRSA" becomes
    // "SHA256WITHRSA" and maps to CKM_SHA256_RSA_PKCS.
    const std::string upper = asciiUppercased(name);
    // clang-format off
    static const std::vector<std::pair<std::string_view, CK_MECHANISM_TYPE>> names {
        { "RSA", CKM_RSA_PKCS }, { "RSA_PKCS", CKM_RSA_PKCS }, { "RSAPKCS", CKM_RSA_PKCS },
        { "SHA1WITHRSA", CKM_SHA1_RSA_PKCS }, { "SHA1_RSA_PKCS", CKM_SHA1_RSA_PKCS },
        { "SHA256WITHRSA", CKM_SHA256_RSA_PKCS }, { "SHA256_RSA_PKCS", CKM_SHA256_RSA_PKCS },
        { "SHA384WITHRSA", CKM_SHA384_RSA_PKCS }, { "SHA384_RSA_PKCS", CKM_SHA384_RSA_PKCS },
        { "SHA512WITHRSA", CKM_SHA512_RSA_PKCS }, { "SHA512_RSA_PKCS", CKM_SHA512_RSA_PKCS },
        { "ECDSA", CKM_ECDSA }, { "ECDSA_SHA1", CKM_ECDSA_SHA1 }, { "ECDSA_SHA256", CKM_ECDSA_SHA256 },
        { "ECDSA_SHA384", CKM_ECDSA_SHA384 }, { "ECDSA_SHA512", CKM_ECDSA_SHA512 },
    };
    // clang-format on
    for (const auto& [text, mechanism] : names) {
        if (upper == text)
            return mechanism;
    }
    // Signing with SHA-256 under a name that announces another hash would sign what was not asked
    // (hashForMechanism refuses the hashes no signer makes).
    if (SigningSupport::namesAHash(name) && SigningService::hashForMechanism(name) != SigningService::Hash::sha256)
        throw PKCS11Error::unknown("Unsupported mechanism " + std::string(name));
    // A name that names no hash, or names SHA-256, falls back to SHA-256 with RSA.
    return CKM_SHA256_RSA_PKCS;
}

std::vector<TokenSigner::Attempt> TokenSigner::attemptsFor(CK_MECHANISM_TYPE mechanism, const Bytes& data)
{
    // The first attempt is always the requested mechanism over the data as given.
    std::vector<Attempt> attempts { { mechanism, data, mechanismName(mechanism) } };
    if (const std::optional<HashOf> hash = hashOf(mechanism)) {
        // Example for CKM_SHA256_RSA_PKCS: the SHA-256 digest of the data is computed here, the
        // DigestInfo prefix is put before it, and the result is signed with CKM_RSA_PKCS. For
        // CKM_ECDSA_SHA256, the 32-byte digest is signed as it is.
        Bytes input = SigningSupport::digest(data, hash->md());
        if (hash->rsa)
            input.insert(input.begin(), hash->digestInfoPrefix.begin(), hash->digestInfoPrefix.end());
        attempts.push_back({ hash->bare, std::move(input),
            mechanismName(hash->bare) + (hash->rsa ? " over the DigestInfo" : " over the digest") });
    }
    return attempts;
}

Bytes TokenSigner::signWithKey(
    CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism, const Bytes& data)
{
    // The raw-RSA check runs before any attempt is built, so a refused input never reaches the
    // token.
    requireDigestInfoForRawRSA(mechanism, data);
    return manager_.sign(session, key, attemptsFor(mechanism, data));
}

bool TokenSigner::verifyWithKey(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism,
    const Bytes& data, const Bytes& signature)
{
    return manager_.verify(session, key, attemptsFor(mechanism, data), signature);
}

std::optional<TokenObjects::Certificate> TokenSigner::findCertificateByThumbprint(
    CK_SESSION_HANDLE session, const std::string& thumbprint)
{
    // The search text is normalised once, and each certificate's thumbprint from
    // SigningService::thumbprintOf is compared with it as text; the first match is returned.
    const std::string normal = normalizedThumbprint(thumbprint);
    Log::debug("🔍 Searching for certificate with thumbprint: " + normal);
    std::vector<TokenObjects::Certificate> all = TokenObjects::certificates(manager_, session, maxCertificates);
    Log::debug("📋 Found " + std::to_string(all.size()) + " certificate(s) on token");
    for (TokenObjects::Certificate& certificate : all) {
        if (SigningService::thumbprintOf(certificate.value) == normal) {
            Log::debug("  ✓ Found matching certificate! handle: " + std::to_string(certificate.handle)
                + ", CKA_ID: " + idText(certificate.id));
            return std::move(certificate);
        }
    }
    Log::debug("❌ Certificate with thumbprint " + normal + " not found");
    return std::nullopt;
}

std::optional<Bytes> TokenSigner::getCertificateID(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE certificate)
{
    PKCS11AttributeMap values = manager_.getObjectAttributes(session, certificate, { CKA_ID });
    if (const auto id = values.find(CKA_ID); id != values.end())
        return std::move(id->second);
    return std::nullopt;
}

std::string TokenSigner::getObjectClass(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object)
{
    const PKCS11AttributeMap values = manager_.getObjectAttributes(session, object, { CKA_CLASS });
    const auto found = values.find(CKA_CLASS);
    // CKA_CLASS arrives as raw bytes; fewer bytes than a CK_ULONG holds cannot be read as a class.
    if (found == values.end() || found->second.size() < sizeof(CK_ULONG))
        return "UNKNOWN (no class attribute)";
    CK_ULONG objectClass = 0;
    // memcpy avoids an unaligned read out of the byte buffer.
    std::memcpy(&objectClass, found->second.data(), sizeof objectClass);
    switch (objectClass) {
    case CKO_DATA:
        return "CKO_DATA (data object)";
    case CKO_CERTIFICATE:
        return "CKO_CERTIFICATE (certificate)";
    case CKO_PUBLIC_KEY:
        return "CKO_PUBLIC_KEY (public key)";
    case CKO_PRIVATE_KEY:
        return "CKO_PRIVATE_KEY (private key)";
    case CKO_SECRET_KEY:
        return "CKO_SECRET_KEY (secret key)";
    default:
        return "CKO_" + std::to_string(objectClass) + " (unknown type)";
    }
}

std::string TokenSigner::getSessionState(CK_SESSION_HANDLE session)
{
    try {
        const CK_STATE state = manager_.sessionState(session);
        // Only the two logged-in user states count as logged in, and a security officer session
        // also reads as PUBLIC_SESSION. failSearch compares against that exact string.
        const std::string text
            = state == CKS_RW_USER_FUNCTIONS || state == CKS_RO_USER_FUNCTIONS ? "USER_LOGGED_IN" : "PUBLIC_SESSION";
        Log::debug("🔐 Session state: " + text + " (state value: " + std::to_string(state) + ")");
        return text;
    } catch (const std::exception& error) {
        Log::debug(std::string("⚠️ Could not get session info: ") + error.what());
        return "UNKNOWN";
    }
}

std::vector<CK_OBJECT_HANDLE> TokenSigner::privateKeys(CK_SESSION_HANDLE session, const std::optional<Bytes>& id)
{
    PKCS11Template search = TokenObjects::ofClass(CKO_PRIVATE_KEY);
    // Without an ID, every private key matches, up to maxKeys.
    if (id)
        search.push_back({ CKA_ID, *id });
    return manager_.findObjects(session, search, maxKeys);
}

std::optional<CK_OBJECT_HANDLE> TokenSigner::keyForCertificate(CK_SESSION_HANDLE session,
    const TokenObjects::Certificate& certificate, const std::vector<CK_OBJECT_HANDLE>& allKeys)
{
    // A missing or empty certificate ID skips the ID search and goes straight to the modulus
    // comparison.
    if (certificate.id && !certificate.id->empty()) {
        Log::debug("🔍 Searching for private key with CKA_ID: " + idText(certificate.id));
        if (const auto keys = privateKeys(session, certificate.id); !keys.empty()) {
            Log::debug("✓ Found private key by CKA_ID: " + std::to_string(keys.front()));
            // When several keys share one ID, the first one the module lists is taken.
            return keys.front();
        }
    }
    // Keys written by other tools may carry another CKA_ID: the public key decides.
    const std::optional<Bytes> certificateModulus = TokenObjects::rsaModulusOfCertificate(certificate.value);
    std::optional<Bytes> loneModulus;
    for (const CK_OBJECT_HANDLE key : allKeys) {
        const std::optional<Bytes> modulus = TokenObjects::keyModulus(manager_, session, key);
        // certificateModulus is tested first because two absent moduli compare equal as optionals
        // and would otherwise match any key without a modulus.
        if (certificateModulus && modulus == certificateModulus) {
            Log::debug("✓ Found private key by its public key: " + std::to_string(key));
            return key;
        }
        // After the loop this holds the last key's modulus, which on a one-key token is that key's
        // modulus.
        loneModulus = modulus;
    }
    // A token with one private key whose public key cannot be compared: that key is the one.
    if (allKeys.size() == 1 && (!loneModulus || !certificateModulus)) {
        Log::debug("✓ Using the token's only private key: " + std::to_string(allKeys.front()));
        return allKeys.front();
    }
    Log::debug("⚠️ No private key on the token belongs to the certificate");
    return std::nullopt;
}

TokenSigner::KeySearch TokenSigner::findSigningKey(CK_SESSION_HANDLE session, const std::string& thumbprint)
{
    // Called only for its log line; the result is not used here.
    getSessionState(session);
    const std::vector<CK_OBJECT_HANDLE> allKeys = privateKeys(session, std::nullopt);
    Log::debug("🔍 Found " + std::to_string(allKeys.size()) + " private key object(s)");

    if (!thumbprint.empty()) {
        if (std::optional<TokenObjects::Certificate> certificate = findCertificateByThumbprint(session, thumbprint)) {
            if (const std::optional<CK_OBJECT_HANDLE> key = keyForCertificate(session, *certificate, allKeys))
                return { SigningKey { *key, std::move(certificate) }, {}, {} };
            // A certificate on the token with no matching key gets the not-imported message and no
            // last resort.
            return { std::nullopt, keyNotImported, {} };
        }
        // The certificate may live outside the token while the key is on it; only a key no
        // certificate on the token claims can be that one, and only once no kept PFX file with
        // that certificate could sign.
        KeySearch search { std::nullopt, "Certificate with thumbprint " + thumbprint + " not found on token", {} };
        // certificateOfKey reads every certificate; a lone key tied to one of them by ID or
        // modulus belongs to another certificate and is not offered.
        if (allKeys.size() == 1 && !certificateOfKey(session, allKeys.front()))
            search.lastResort = SigningKey { allKeys.front(), std::nullopt };
        return search;
    }

    // Without a thumbprint, the first certificate in module order that has a key wins.
    for (TokenObjects::Certificate& certificate : TokenObjects::certificates(manager_, session, maxCertificates)) {
        if (const std::optional<CK_OBJECT_HANDLE> key = keyForCertificate(session, certificate, allKeys))
            return { SigningKey { *key, std::move(certificate) }, {}, {} };
    }
    PKCS11Template signing = TokenObjects::ofClass(CKO_PRIVATE_KEY);
    signing.push_back(PKCS11Attribute::boolean(CKA_SIGN, true));
    // Next comes any private key that allows signing, then any private key at all; these carry no
    // certificate, so certificateForKey must find one later for a CMS.
    if (const auto keys = manager_.findObjects(session, signing, maxKeys); !keys.empty())
        return { SigningKey { keys.front(), std::nullopt }, {}, {} };
    if (!allKeys.empty())
        return { SigningKey { allKeys.front(), std::nullopt }, {}, {} };

    Log::debug("❌ No CKO_PRIVATE_KEY found on token");
    if (Log::debugEnabled()) {
        // An empty template matches every object; the objects are listed for the debug log only,
        // and read failures of single objects are ignored.
        for (const CK_OBJECT_HANDLE object : manager_.findObjects(session, {}, maxCertificates)) {
            try {
                Log::debug("  📦 Object " + std::to_string(object) + ": " + getObjectClass(session, object));
            } catch (const PKCS11Error&) {
            }
        }
    }
    return { std::nullopt, keyNotImported, {} };
}

std::optional<Bytes> TokenSigner::certificateOfKey(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key)
{
    const std::optional<Bytes> modulus = TokenObjects::keyModulus(manager_, session, key);
    std::optional<Bytes> id;
    // count guards the lookup, because operator[] would insert an empty entry for a missing key.
    if (PKCS11AttributeMap values = manager_.getObjectAttributes(session, key, { CKA_ID }); values.count(CKA_ID))
        id = values[CKA_ID];
    for (const auto& certificate : TokenObjects::certificates(manager_, session, maxCertificates)) {
        // A matching CKA_ID or a matching RSA modulus ties the certificate to the key; the first
        // such certificate in module order is returned.
        if ((id && certificate.id == id)
            || (modulus && TokenObjects::rsaModulusOfCertificate(certificate.value) == modulus))
            return certificate.value;
    }
    return std::nullopt;
}

Bytes TokenSigner::certificateForKey(CK_SESSION_HANDLE session, const SigningKey& key)
{
    // A certificate already found during the search is reused without another read.
    if (key.certificate)
        return key.certificate->value;
    if (std::optional<Bytes> certificate = certificateOfKey(session, key.key))
        return std::move(*certificate);
    // A CMS must name its signer. The certificate chosen is gone (another program deleted it, or
    // the card changed since the list was read): told as a certificate not found.
    Log::debug("❌ No certificate on the token for the signing key");
    throw PKCS11Error::objectNotFound();
}

Bytes TokenSigner::sign(CK_SESSION_HANDLE session, const Bytes& data, std::string_view mechanism)
{
    // An empty thumbprint lets findSigningKey pick any key it can find.
    return sign(session, data, mechanism, std::string());
}

Bytes TokenSigner::sign(
    CK_SESSION_HANDLE session, const Bytes& data, std::string_view mechanism, const std::string& certificateThumbprint)
{
    // The module check comes first, so a missing module fails before any mechanism or key work.
    requireSigning();
    // A mechanism the signer cannot make, or raw RSA over bytes that are not a DigestInfo, is
    // refused before any key is looked for.
    const CK_MECHANISM_TYPE type = getMechanismType(mechanism);
    requireDigestInfoForRawRSA(type, data);
    Log::debug("✍️ Signing data with mechanism: " + std::string(mechanism)
        + ", data size: " + std::to_string(data.size()) + " bytes");
    // Normalised once here; findSigningKey and the PFX signer both receive this form.
    const std::string wanted = normalizedThumbprint(certificateThumbprint);
    if (!wanted.empty())
        Log::debug("🔑 Certificate thumbprint provided: " + wanted);

    const KeySearch search = findSigningKey(session, wanted);
    // A found key signs at once; the kept PFX files are tried only when no key was found.
    if (search.found)
        return signWithKey(session, search.found->key, type, data);

    Log::debug("⚠️ No private key on the token for this request: " + search.failure);
    Log::debug("🔧 Attempting to sign using stored PFX...");
    try {
        // The PFX signer receives the mechanism name as given, not the mapped type.
        Bytes signature = kept_.sign(session, data, mechanism, wanted);
        Log::debug("✅ Successfully signed using PFX fallback");
        return signature;
    } catch (const std::exception& error) {
        Log::debug(std::string("❌ PFX fallback also failed: ") + error.what());
    }
    // The lone uncertified key is used only after the kept PFX files could not sign, as
    // findSigningKey's lastResort requires.
    if (search.lastResort) {
        Log::debug("✓ Using the token's only private key, which no certificate on the token claims");
        return signWithKey(session, search.lastResort->key, type, data);
    }
    // Both branches of failSearch throw, so this path returns no value.
    failSearch(session, search);
}

void TokenSigner::failSearch(CK_SESSION_HANDLE session, const KeySearch& search)
{
    // In PKCS#11, private objects are only visible after login, so a public session is reported as
    // CKR_USER_NOT_LOGGED_IN instead of the search text.
    if (getSessionState(session) == "PUBLIC_SESSION")
        throw PKCS11Error::sessionFailed(CKR_USER_NOT_LOGGED_IN);
    throw PKCS11Error::unknown(search.failure);
}

bool TokenSigner::hasKeyFor(CK_SESSION_HANDLE session, const std::string& certificateThumbprint)
{
    const std::string wanted = normalizedThumbprint(certificateThumbprint);
    if (wanted.empty())
        return false;
    // A kept PFX that may sign answers true without touching the token.
    if (const std::optional<PFXInfo> kept = storage_.getPFX(wanted); kept && SigningService::maySign(*kept, nullptr))
        return true;
    // Only a found key counts; the lone-key last resort does not make this true.
    return findSigningKey(session, wanted).found.has_value();
}

Bytes TokenSigner::signWithCMS(CK_SESSION_HANDLE session, const Bytes& data,
    const std::optional<std::string>& certificateThumbprint, CMSContent detached)
{
    // The lvalue overload passes no pointer, so the data is only read and never moved from.
    return signWithCMSOf(session, data, nullptr, certificateThumbprint, detached);
}

Bytes TokenSigner::signWithCMS(CK_SESSION_HANDLE session, Bytes&& data,
    const std::optional<std::string>& certificateThumbprint, CMSContent detached)
{
    // The rvalue overload passes the data's own address, so the chosen signer can take it by move.
    return signWithCMSOf(session, data, &data, certificateThumbprint, detached);
}

Bytes TokenSigner::signWithCMSOf(CK_SESSION_HANDLE session, const Bytes& data, Bytes* givenUp,
    const std::optional<std::string>& certificateThumbprint, CMSContent detached)
{
    try {
        // The software signer with the kept PFX files is tried first; any failure there is logged,
        // and the token is tried next.
        if (givenUp)
            return software_.signCMS(std::move(*givenUp), detached, certificateThumbprint);
        return software_.signCMS(data, detached, certificateThumbprint);
    } catch (const std::exception& error) {
        Log::debug(std::string("ℹ️ No kept PFX signs this request: ") + error.what());
    }
    // The module is required only after the software path has failed, so a missing module does not
    // block a PFX signature.
    requireSigning();
    const std::string wanted = certificateThumbprint ? normalizedThumbprint(*certificateThumbprint) : std::string();
    const KeySearch search = findSigningKey(session, wanted);
    if (!search.found) {
        try {
            // With no key found, kept_ gets the session and normalised thumbprint before the lone
            // key or the final error is reached.
            return kept_.signCMS(session, data, wanted, detached);
        } catch (const std::exception& error) {
            Log::debug(std::string("❌ PFX fallback also failed: ") + error.what());
        }
        if (!search.lastResort)
            failSearch(session, search);
    }

    // One of the two holds a value here: failSearch has thrown in every other case.
    const SigningKey& key = search.found ? *search.found : *search.lastResort;
    // The certificate is fetched before the signer is built because the CMS names its signer by
    // it; certificateForKey throws when the token holds none for the key.
    const Bytes certificate = certificateForKey(session, key);
    // The key's type chooses the signature algorithm; the signer built from it holds manager,
    // session, key and certificate for the whole CMS build.
    const KeyAlgorithm& algorithm = algorithmOfKey(session, key.key);
    Log::debug("🔐 Signing a CMS on the token with its " + std::string(algorithm.name) + " key");
    const std::unique_ptr<SignatureAlgorithm> signer
        = algorithm.onToken({ algorithm, manager_, session, key.key, certificate });
    if (givenUp)
        return signCMS(*signer, std::move(*givenUp), detached);
    return signCMS(*signer, data, detached);
}

const KeyAlgorithm& TokenSigner::algorithmOfKey(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key)
{
    const PKCS11AttributeMap values = manager_.getObjectAttributes(session, key, { CKA_KEY_TYPE });
    const auto found = values.find(CKA_KEY_TYPE);
    // A module that does not say a key's type has always had its keys signed with as RSA.
    CK_KEY_TYPE type = CKK_RSA;
    // The attribute must be exactly one CK_ULONG wide; any other size keeps the RSA default.
    if (found != values.end() && found->second.size() == sizeof(CK_ULONG))
        std::memcpy(&type, found->second.data(), sizeof type);
    // keyAlgorithmOnToken looks the type up among the algorithms that the Options keys allow; a
    // type it does not know ends in the throw below.
    if (const KeyAlgorithm* algorithm = keyAlgorithmOnToken(keys_, type))
        return *algorithm;
    throw PKCS11Error::unknown(
        "The token's key is of a type the agent does not sign with (CKA_KEY_TYPE " + hex(type) + ")");
}

std::optional<TokenObjects::Certificate> TokenSigner::namedCertificate(
    CK_SESSION_HANDLE session, const std::string& thumbprint)
{
    // The token's certificates are searched first; a kept PFX is opened only when none of them
    // matches.
    if (std::optional<TokenObjects::Certificate> certificate = findCertificateByThumbprint(session, thumbprint))
        return certificate;
    if (const std::optional<PFXInfo> kept = storage_.getPFX(thumbprint)) {
        // The file is opened with its own stored password, and its certificate must give the same
        // thumbprint, so a file stored under another thumbprint is not used.
        if (const auto opened = TokenObjects::openPFX(software_, kept->data, { kept->password });
            opened && SigningService::thumbprintOf(opened->certificate) == thumbprint)
            return TokenObjects::Certificate { 0, std::nullopt, opened->certificate };
    }
    return std::nullopt;
}

bool TokenSigner::verify(CK_SESSION_HANDLE session, const Bytes& data, const Bytes& signature,
    std::string_view mechanism, const std::optional<std::string>& certificateThumbprint)
{
    // As in requireSigning, the module is requested and the result dropped.
    moduleFor("Verification");
    Log::debug("🔍 Verifying signature with mechanism: " + std::string(mechanism));
    const CK_MECHANISM_TYPE type = getMechanismType(mechanism);
    const std::string wanted = certificateThumbprint ? normalizedThumbprint(*certificateThumbprint) : std::string();

    if (wanted.empty()) {
        PKCS11Template search = TokenObjects::ofClass(CKO_PUBLIC_KEY);
        search.push_back(PKCS11Attribute::boolean(CKA_VERIFY, true));
        // Without a thumbprint, the first public key allowed to verify is used, out of at most
        // ten.
        const auto keys = manager_.findObjects(session, search, 10);
        if (keys.empty())
            throw PKCS11Error::objectNotFound();
        Log::debug("✓ Found public key handle: " + std::to_string(keys.front()));
        return verifyWithKey(session, keys.front(), type, data, signature);
    }

    const std::optional<TokenObjects::Certificate> certificate = namedCertificate(session, wanted);
    if (!certificate)
        throw PKCS11Error::objectNotFound();
    // As in the signing search, the certificate's CKA_ID is tried before the modulus comparison.
    if (certificate->id && !certificate->id->empty()) {
        PKCS11Template search = TokenObjects::ofClass(CKO_PUBLIC_KEY);
        search.push_back({ CKA_ID, *certificate->id });
        if (const auto keys = manager_.findObjects(session, search, maxKeys); !keys.empty()) {
            Log::debug("✓ Found the certificate's public key: " + std::to_string(keys.front()));
            return verifyWithKey(session, keys.front(), type, data, signature);
        }
    }
    // A certificate without an RSA key has no modulus here and goes straight to the check against
    // the certificate.
    if (const std::optional<Bytes> modulus = TokenObjects::rsaModulusOfCertificate(certificate->value)) {
        for (const CK_OBJECT_HANDLE key : TokenObjects::find(manager_, session, CKO_PUBLIC_KEY, maxKeys)) {
            if (TokenObjects::keyModulus(manager_, session, key) == modulus)
                return verifyWithKey(session, key, type, data, signature);
        }
    }
    Log::debug("ℹ️ No public key object for the certificate: checking with the certificate itself");
    // Last, OpenSSL checks the signature with the certificate's own key, which works for RSA only.
    return verifyWithCertificate(certificate->value, type, data, signature);
}

} // namespace orvo
