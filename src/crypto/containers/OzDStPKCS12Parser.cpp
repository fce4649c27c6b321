/*
 * Reads O'z DSt PKCS#12 (PFX) files with DERReader. An Extraction checks the outer PFX and its MAC
 * when present, finds shrouded key bags by structure, derives each bag's key and IV from the
 * password with the PKCS#12 KDF, deciphers with OpenSSL CBC and cuts a raw key out of the PKCS#8
 * plaintext. A key is returned only when a certificate of the file carries its public point, or
 * when there is no certificate and the MAC verified; a plain key bag is the fallback. Derivations
 * and decryptions of one call share the Extraction's budgets, and running out stops every
 * remaining attempt.
 */
#include "crypto/containers/OzDStPKCS12Parser.h"

#include "core/Conversions.h"
#include "core/Log.h"
#include "core/OpenSSLHandles.h"
#include "crypto/containers/DERReader.h"
#include "crypto/containers/OpenSSLCipher.h"
#include "crypto/containers/OpenSSLProviders.h"
#include "crypto/containers/PKCS12KDF.h"
#include "crypto/engine/OrvoError.h"
#include "crypto/engine/OrvoSign.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <iterator>
#include <limits>
#include <memory>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pkcs12.h>

namespace orvo
{

// ---------------------------------------------------------------------------------------------
// Errors

OzDStError::OzDStError(Code code, std::string payload)
    : std::runtime_error(describe(code, payload))
    , code_(code)
    , payload_(std::move(payload))
{
}

// Only unsupportedAlgorithm and signingFailed put the payload into the message; the other codes
// have fixed text.
std::string OzDStError::describe(Code code, const std::string& payload)
{
    switch (code) {
    case Code::unsupportedAlgorithm:
        return "Unsupported encryption algorithm: " + payload;
    case Code::signingFailed:
        return "Signing failed: " + payload;
    case Code::invalidPKCS12Structure:
        return "Invalid PKCS#12 structure";
    case Code::privateKeyNotFound:
        return "Private key not found in PFX";
    case Code::decryptionFailed:
        return "Failed to decrypt private key";
    case Code::invalidPrivateKeyFormat:
        return "Invalid private key format";
    case Code::keyDoesNotMatchCertificate:
        return "The private key in the PFX does not match its certificate";
    case Code::keyCannotBeChecked:
        return "The PFX holds neither a certificate nor a MAC to check its private key against";
    }
    // Reached only for a value outside the listed codes.
    return "O'zDSt error";
}

namespace
{

// The nesting bound for both bag searches; each recursion goes one level deeper.
constexpr int maxBagSearchDepth = 47;
// The iteration count a shrouded key bag gets when its parameters carry none.
constexpr std::int64_t defaultBagIterations = 2048;
// What one decryption costs beyond its bytes (cipher set-up), counted against the budget.
constexpr std::uint64_t decipherOverhead = 64;

// Compared with decodeOID's dotted text, so each must be written exactly as that function prints
// it.
constexpr std::string_view keyBagOID = "1.2.840.113549.1.12.10.1.1";
constexpr std::string_view x509CertificateOID = "1.2.840.113549.1.9.22.1";
constexpr std::string_view encryptedDataOID = "1.2.840.113549.1.7.6";
constexpr std::string_view dataOID = "1.2.840.113549.1.7.1";
// Key bags tried in one file; real files have one.
constexpr std::size_t maxKeyBags = 16;

using MessageDigestHandle = OpenSSLHandle<EVP_MD, EVP_MD_free>;

std::span<const std::uint8_t> view(const Bytes& bytes)
{
    return { bytes.data(), bytes.size() };
}

Bytes bytesOf(std::span<const std::uint8_t> value)
{
    return Bytes(value.begin(), value.end());
}

// id is an OBJECT IDENTIFIER element; its value octets are decoded to dotted text.
std::string oidOf(const DERElement& id)
{
    return OzDStPKCS12Parser::decodeOID(id.value.data(), id.value.size());
}

// Every value byte read big-endian; from the ninth byte on the earlier ones shift out.
std::int64_t readCount(const DERElement& integer)
{
    // For example 08 00 gives 2048, and an empty value gives 0. A value of 2^63 or more turns
    // negative in the cast; the count is range-checked before any derivation uses it.
    std::uint64_t value = 0;
    for (std::uint8_t b : integer.value)
        value = (value << 8) | b;
    return static_cast<std::int64_t>(value);
}

// Readers of a file's structure go deeper than the bag search by the few levels of one bag.
constexpr int readerDepth = maxBagSearchDepth + 8;

// The first 04 20 whose 32 following bytes lie inside the data.
std::optional<Bytes> scanForKey(const std::uint8_t* data, std::size_t size)
{
    // 04 20 is an OCTET STRING header with length 32; the condition i + 34 <= size keeps the
    // header and its 32 bytes inside the data.
    for (std::size_t i = 0; i + 34 <= size; ++i) {
        if (data[i] == 0x04 && data[i + 1] == 0x20)
            return Bytes(data + i + 2, data + i + 34);
    }
    return std::nullopt;
}

bool startsWith(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

// The defaults leave cipher null, which marks an algorithm with no decryption here; the lengths
// matter only when cipher is set.
struct CipherChoice {
    std::size_t keyLength = 32;
    std::size_t ivLength = 16;
    const char* cipher = nullptr; // none for algorithms this reader cannot decrypt
};

CipherChoice cipherFor(std::string_view algorithm)
{
    // Key and IV lengths in bytes for the KDF: 24 and 8 for triple DES, 5 and 8 for 40-bit RC2.
    if (algorithm == OzDStPKCS12Parser::pbeWithSHA1And3KeyTripleDES)
        return { 24, 8, "DES-EDE3-CBC" };
    if (algorithm == OzDStPKCS12Parser::pbeWithSHA1And40BitRC2)
        return { 5, 8, "RC2-40-CBC" };
    return {};
}

std::optional<Bytes> cbcDecrypt(const char* cipherName, const Bytes& data, const Bytes& key, const Bytes& iv)
{
    // RC2 comes from the legacy provider, which must be loaded before the fetch.
    OpenSSLProviders::ensureLegacyLoaded();
    CipherHandle cipher(EVP_CIPHER_fetch(nullptr, cipherName, nullptr));
    CipherContextHandle ctx(EVP_CIPHER_CTX_new());
    if (!cipher || !ctx)
        return std::nullopt;
    // The key length is set between a cipher-only init and the key and IV init, so a
    // variable-length cipher such as RC2-40 takes the 5-byte key.
    if (EVP_DecryptInit_ex2(ctx.get(), cipher.get(), nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_set_key_length(ctx.get(), static_cast<int>(key.size())) != 1
        || EVP_DecryptInit_ex2(ctx.get(), nullptr, key.data(), iv.data(), nullptr) != 1)
        return std::nullopt;
    // None on bad padding, which is how a wrong password usually shows.
    return OpenSSLCipher::run(ctx.get(), data);
}

// PKCS#8 to the raw key bytes, as they stand.
Bytes extractRawPrivateKey(const Bytes& d)
{
    // Plaintext that is not a SEQUENCE is accepted only when it is exactly 32 bytes.
    if (d.empty() || d[0] != 0x30) {
        if (d.size() == 32)
            return d;
        throw OzDStError(OzDStError::Code::invalidPrivateKeyFormat);
    }
    // Decrypted PKCS#8 is one SEQUENCE filling the plaintext exactly; anything else is the
    // garbage a wrong password leaves behind a lucky padding byte.
    DERReader plaintext(view(d));
    auto info = plaintext.nextInside(0x30);
    if (!info || !plaintext.atEnd() || plaintext.failed())
        throw OzDStError(OzDStError::Code::invalidPrivateKeyFormat);

    // Both skips are optional, so a PrivateKeyInfo without these fields still reaches its OCTET
    // STRING.
    info->skip(0x02); // version
    info->skip(0x30); // privateKeyAlgorithm
    if (const auto octets = info->next(0x04)) {
        const auto value = octets->value;
        // Exactly 32 bytes are taken as the key itself.
        if (value.size() == 32)
            return bytesOf(value);
        if (value.size() > 32) {
            // A longer value is first searched for an inner 32-byte OCTET STRING.
            if (auto key = scanForKey(value.data(), value.size()))
                return *key;
            // An ECPrivateKey-like SEQUENCE whose key is written with a long-form length.
            DERReader inner(value);
            if (auto sequence = inner.nextInside(0x30)) {
                while (const auto element = sequence->next()) {
                    if (element->is(0x04) && element->value.size() == 32)
                        return bytesOf(element->value);
                }
            }
            // The last resort for a longer value: its final 32 bytes.
            return bytesOf(value.last(32));
        }
    }
    // Reached when no OCTET STRING follows or it is shorter than 32 bytes; the whole plaintext is
    // then scanned.
    if (auto key = scanForKey(d.data(), d.size()))
        return *key;
    throw OzDStError(OzDStError::Code::invalidPrivateKeyFormat);
}

// What the structure of a PKCS#12 file keeps in the clear.
struct PlainContents {
    std::optional<Bytes> keyInfo; // the first key bag's PrivateKeyInfo
    std::vector<Bytes> certificates; // the X.509 certificates of the certificate bags
    struct EncryptedSafe {
        std::string algorithm;
        Bytes salt;
        // 1 when the parameters carry no count.
        std::int64_t iterations = 1;
        Bytes data;
    };
    std::vector<EncryptedSafe> encryptedSafes; // EncryptedData contents, certificates usually
};

// SafeBag { bagId, [0] value }: a key bag, a certificate bag, or an EncryptedData ContentInfo
// { id, [0] EncryptedData }. False when the SEQUENCE is none of them.
bool readPlainBag(const DERReader& parent, const DERElement& sequence, PlainContents& found)
{
    auto bag = parent.enter(sequence);
    const auto id = bag ? bag->next(0x06) : std::nullopt;
    // A bare OID with nothing after it is not a bag.
    if (!id || bag->atEnd())
        return false;
    const std::string oid = oidOf(*id);
    auto wrapper = bag->nextInside(0xA0);
    const auto inner = wrapper ? wrapper->next(0x30) : std::nullopt;
    if (!inner)
        return false;
    if (oid == keyBagOID) {
        // Only the first key bag is kept. Its full encoding, header included, is what
        // extractRawPrivateKey expects.
        if (!found.keyInfo)
            found.keyInfo = bytesOf(inner->encoding());
        return true;
    }
    // Returning true even when the fields cannot be entered keeps collectPlain from searching
    // inside a recognized bag.
    auto fields = wrapper->enter(*inner);
    if (!fields)
        return true;
    if (oid == OzDStPKCS12Parser::pkcs12CertBagOID) {
        // CertBag { x509Certificate, [0] { OCTET STRING certificate } }
        const auto certId = fields->next(0x06);
        // Only x509Certificate cert bags are kept; others still count as read.
        if (!certId || oidOf(*certId) != x509CertificateOID)
            return true;
        auto value = fields->nextInside(0xA0);
        if (const auto octets = value ? value->next(0x04) : std::nullopt)
            found.certificates.push_back(bytesOf(octets->value));
        return true;
    }
    if (oid == encryptedDataOID) {
        // EncryptedData { version, EncryptedContentInfo { type, algorithm { id, { salt, count } }, [0] data } }
        auto info = fields->skip(0x02) ? fields->nextInside(0x30) : std::nullopt;
        if (!info || !info->skip(0x06))
            return true;
        const auto algorithm = info->next(0x30);
        // 0x80 is the implicit, primitive context [0] tag that carries the ciphertext.
        const auto content = algorithm ? info->next(0x80) : std::nullopt;
        if (!content)
            return true;
        PlainContents::EncryptedSafe safe;
        if (auto identifier = info->enter(*algorithm)) {
            if (const auto algorithmId = identifier->next(0x06))
                safe.algorithm = oidOf(*algorithmId);
            else
                identifier->next();
            if (auto params = identifier->nextInside(0x30)) {
                if (const auto salt = params->next(0x04)) {
                    safe.salt = bytesOf(salt->value);
                    if (const auto count = params->next(0x02))
                        safe.iterations = readCount(*count);
                }
            }
        }
        safe.data = bytesOf(content->value);
        found.encryptedSafes.push_back(std::move(safe));
        return true;
    }
    // Any other bagId gives false, so the caller may search inside it.
    return false;
}

// Depth-first through SEQUENCEs, SETs, [0] wrappers and OCTET STRINGs, as far as the structure holds.
void collectPlain(DERReader reader, PlainContents& found)
{
    // depth() counts enters from the outermost reader, so recursion stops after maxBagSearchDepth
    // levels.
    if (reader.depth() > maxBagSearchDepth)
        return;
    while (const auto element = reader.next()) {
        const bool bag = element->is(0x30) && readPlainBag(reader, *element, found);
        // Recognized bags are not searched inside. Of the rest, only SEQUENCE, OCTET STRING, SET
        // and [0] are entered, since their values may hold DER.
        if (bag || !(element->is(0x30) || element->is(0x04) || element->is(0x31) || element->is(0xA0)))
            continue;
        if (auto inside = reader.enter(*element))
            collectPlain(*inside, found);
    }
}

void collectPlain(const Bytes& data, PlainContents& found)
{
    // readerDepth leaves room below the search limit to read a bag's own fields.
    collectPlain(DERReader(view(data), readerDepth), found);
}

// The public point of an O'z DSt certificate: X || Y, 64 bytes little-endian, from the BIT STRING
// of its SubjectPublicKeyInfo.
std::optional<Bytes> publicPoint(const Bytes& certificate)
{
    // Certificate { TBSCertificate { ... }, ... }: both SEQUENCEs are entered.
    DERReader top(view(certificate));
    auto outer = top.nextInside(0x30);
    auto tbs = outer ? outer->nextInside(0x30) : std::nullopt;
    if (!tbs)
        return std::nullopt;
    // The version is an explicit [0] and optional.
    tbs->skip(0xA0); // version
    // serialNumber, signature, issuer, validity, subject
    for (int skipped = 0; skipped < 5; ++skipped) {
        if (!tbs->next())
            return std::nullopt;
    }
    auto info = tbs->nextInside(0x30);
    const auto algorithm = info ? info->next(0x30) : std::nullopt;
    const auto bits = algorithm ? info->next(0x03) : std::nullopt;
    // The BIT STRING's first octet is its unused-bit count and must be zero.
    if (!bits || bits->value.empty() || bits->value[0] != 0x00)
        return std::nullopt;
    const auto key = bits->value.subspan(1);
    // Either an OCTET STRING of 64 bytes (04 40) inside the bits, or the 64 bytes bare.
    if (key.size() == 66 && key[0] == 0x04 && key[1] == 0x40)
        return bytesOf(key.subspan(2));
    if (key.size() == 64)
        return bytesOf(key);
    return std::nullopt;
}

// True when the key, read in either byte order, gives the certificate's public point.
bool belongsTo(const Bytes& key, const Bytes& point)
{
    // Reversed first, then as stored; signWithOzDSt tries the same order.
    for (const Bytes& candidate : { Bytes(key.rbegin(), key.rend()), key }) {
        try {
            OrvoSign signer;
            signer.setPrivateKey(candidate);
            OrvoSign::PublicKey derived = signer.getPublicKey();
            // Joined as X || Y to compare with the certificate's point.
            derived.x.insert(derived.x.end(), derived.y.begin(), derived.y.end());
            if (derived.x == point)
                return true;
        } catch (const OrvoError&) {
        }
    }
    return false;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Shared readers

std::string OzDStPKCS12Parser::decodeOID(const std::uint8_t* data, std::size_t size)
{
    // Empty input gives empty text.
    if (size == 0)
        return {};
    // The first octet splits into two arcs by 40: 81 gives "2.1". Later arcs are base-128, seven
    // bits per octet, each ended by an octet with the top bit clear: 0x81 0x00 gives 128.
    std::string text = std::to_string(data[0] / 40) + "." + std::to_string(data[0] % 40);
    std::uint64_t arc = 0;
    for (std::size_t i = 1; i < size; ++i) {
        arc = (arc << 7) | (data[i] & 0x7F);
        if ((data[i] & 0x80) == 0) {
            text += "." + std::to_string(arc);
            arc = 0;
        }
    }
    // A final octet with the top bit set ends no arc, so its bits are dropped.
    return text;
}

// ---------------------------------------------------------------------------------------------
// Key extraction

struct OzDStPKCS12Parser::EncryptedKeyBag {
    Bytes encryptedData;
    std::string algorithm;
    Bytes salt;
    // Used when the parameters carry no count.
    std::int64_t iterations = defaultBagIterations;
};

// One extraction over one file: holds the work budget that bounds crafted files.
class OzDStPKCS12Parser::Extraction
{
public:
    // bytes_ is held by reference, so the file must outlive the Extraction; the password is
    // converted once for every derivation.
    Extraction(const Bytes& bytes, std::string_view password, const Limits& limits)
        : bytes_(bytes)
        , password_(PKCS12KDF::passwordBytes(password))
        , limits_(limits)
    {
    }

    // A key is taken only from a key bag the password decrypts (after the MAC, when the file has
    // one, proved the password and the contents) and only if a certificate of the file carries its
    // public key, or, when the file holds no certificate, if the MAC proved the file. A key checked
    // neither way may be bytes of a damaged file that happened to decrypt. Damage that hides the
    // key bag refuses the file: the reader never picks a key out of other bytes.
    Bytes run()
    {
        Log::debug("🔐 OzDStPKCS12Parser: Extracting private key from O'zDSt PFX...");
        Log::debug("  📦 PFX size:", bytes_.size(), "bytes");

        // PFX { version, authSafe ContentInfo { data, [0] { OCTET STRING } }, MacData OPTIONAL }
        DERReader top(view(bytes_), readerDepth);
        // The outer PFX SEQUENCE and its version INTEGER are required.
        auto pfx = top.nextInside(0x30);
        if (!pfx || !pfx->next(0x02))
            throw OzDStError(OzDStError::Code::invalidPKCS12Structure);
        auto authSafe = pfx->nextInside(0x30);
        const auto contentType = authSafe ? authSafe->next(0x06) : std::nullopt;
        auto wrapper = contentType ? authSafe->nextInside(0xA0) : std::nullopt;
        const auto content = wrapper ? wrapper->next(0x04) : std::nullopt;
        // Only the plain data content type is read; any other type for the authSafe is refused.
        if (!content || oidOf(*contentType) != dataOID)
            throw OzDStError(OzDStError::Code::invalidPKCS12Structure);
        // MacData is optional, but anything else after the authSafe, or a malformed element,
        // refuses the file. checkMAC throws on a mismatch, so with a MAC a wrong password stops
        // here.
        if (const auto macData = pfx->next(0x30))
            checkMAC(pfx->enter(*macData), content->value);
        else if (!pfx->atEnd() || pfx->failed())
            throw OzDStError(OzDStError::Code::invalidPKCS12Structure);

        // The AuthenticatedSafe's ContentInfos, or SafeBags kept straight in it by some writers.
        std::vector<EncryptedKeyBag> bags;
        // Built from the content's own offsets over the whole file, so offsets stay absolute;
        // depth restarts at 0, which gives the bag search the full readerDepth.
        DERReader contentReader(view(bytes_), content->valueOffset(), content->end(), readerDepth);
        if (const auto safes = contentReader.next(0x30))
            findBags(DERReader(view(bytes_), safes->valueOffset(), safes->end(), readerDepth), 0, bags);
        if (bags.empty()) {
            // The plain key bag is tried only when no encrypted bag was found.
            if (auto key = plainKeyBag())
                return *key;
            Log::debug("  ❌ No key bag the reader can open");
            throw OzDStError(OzDStError::Code::privateKeyNotFound);
        }

        // Gathered once, on the first key that decrypts, because opening encrypted safes costs
        // budget.
        std::optional<std::vector<Bytes>> certificates;
        std::optional<OzDStError> firstError;
        for (const EncryptedKeyBag& bag : bags) {
            Bytes key;
            try {
                key = decryptAndExtractKey(bag);
            } catch (const OzDStError& error) {
                Log::debug("     ❌ Decryption failed:", error.what());
                // With the budget spent, later bags cannot be tried, so the error leaves at once.
                if (budgetExhausted_)
                    throw;
                if (!firstError)
                    firstError = error;
                continue;
            }
            if (!certificates)
                certificates = this->certificates();
            // The first error or refusal is kept for the final throw; a later bag can still
            // succeed.
            if (const auto refusal = checkKey(key, *certificates); !refusal)
                return key;
            else if (!firstError)
                firstError = OzDStError(*refusal);
        }
        // Set by now: each bag either returned or left an error.
        throw *firstError;
    }

private:
    // None when the key belongs to one of the file's certificates, or when the file holds none and
    // its MAC proved the password and the contents; else why the key is refused.
    std::optional<OzDStError::Code> checkKey(const Bytes& key, const std::vector<Bytes>& certificates) const
    {
        // With no certificate to compare against, the MAC alone decides.
        if (certificates.empty()) {
            if (macVerified_) {
                Log::debug("  ✅ No certificate in the file; its MAC proved the key");
                return std::nullopt;
            }
            Log::debug("  ⚠️ Neither a certificate nor a MAC checks the key");
            return OzDStError::Code::keyCannotBeChecked;
        }
        if (matchesACertificate(key, certificates))
            return std::nullopt;
        Log::debug("  ⚠️ The key belongs to no certificate of the file");
        return OzDStError::Code::keyDoesNotMatchCertificate;
    }

    // MacData { DigestInfo { algorithm, digest }, macSalt, iterations DEFAULT 1 }: the HMAC of the
    // AuthenticatedSafe under a key the password derives. A wrong password or changed bytes fail it.
    void checkMAC(std::optional<DERReader> macData, std::span<const std::uint8_t> authenticatedSafe)
    {
        // Each step runs only when the step before found its element; any gap ends in the
        // structure error below.
        auto digestInfo = macData ? macData->nextInside(0x30) : std::nullopt;
        auto algorithm = digestInfo ? digestInfo->nextInside(0x30) : std::nullopt;
        const auto digestId = algorithm ? algorithm->next(0x06) : std::nullopt;
        const auto expected = digestId ? digestInfo->next(0x04) : std::nullopt;
        const auto macSalt = expected ? macData->next(0x04) : std::nullopt;
        if (!macSalt)
            throw OzDStError(OzDStError::Code::invalidPKCS12Structure);
        std::int64_t iterations = 1;
        // A missing iteration count means 1.
        if (const auto count = macData->next(0x02))
            iterations = readCount(*count);
        // The digest is fetched by the OID's dotted text; a name OpenSSL does not know leaves
        // digestSize at 0, and the file is refused.
        const std::string digestName = oidOf(*digestId);
        MessageDigestHandle digest(EVP_MD_fetch(nullptr, digestName.c_str(), nullptr));
        const int digestSize = digest ? EVP_MD_get_size(digest.get()) : 0;
        if (digestSize <= 0 || iterations < 1 || iterations > limits_.maxIterations) {
            Log::debug("  ❌ MAC that cannot be checked:", digestName, iterations);
            throw OzDStError(OzDStError::Code::decryptionFailed);
        }
        const std::uint64_t cost = PKCS12KDF::cost(iterations, std::size_t(digestSize));
        // Written as a subtraction so the sum cannot overflow; spent_ never exceeds the budget,
        // because it grows only after this check.
        if (cost > limits_.derivationBudget - spent_) {
            budgetExhausted_ = true;
            Log::debug("  ❌ Key derivation budget exhausted");
            throw OzDStError(OzDStError::Code::decryptionFailed);
        }
        spent_ += cost;
        Bytes macKey(static_cast<std::size_t>(digestSize));
        const Bytes salt = bytesOf(macSalt->value);
        Bytes mac(EVP_MAX_MD_SIZE);
        unsigned int macSize = 0;
        // OpenSSL takes int lengths, so sizes above INT_MAX are refused first. The MAC key is
        // derived for the PKCS#12 MAC purpose at the digest's own size.
        const bool made = salt.size() <= INT_MAX && authenticatedSafe.size() <= INT_MAX
            && PKCS12_key_gen_uni(const_cast<unsigned char*>(password_.data()), static_cast<int>(password_.size()),
                   const_cast<unsigned char*>(salt.data()), static_cast<int>(salt.size()), PKCS12KDF::idMAC,
                   static_cast<int>(iterations), digestSize, macKey.data(), digest.get())
                == 1
            && HMAC(digest.get(), macKey.data(), digestSize, authenticatedSafe.data(), authenticatedSafe.size(),
                mac.data(), &macSize);
        // The derived key is wiped whether or not the HMAC was made.
        OPENSSL_cleanse(macKey.data(), macKey.size());
        // The lengths must match, and the bytes are compared in constant time.
        if (!made || macSize != expected->value.size()
            || CRYPTO_memcmp(mac.data(), expected->value.data(), macSize) != 0) {
            Log::debug("  ❌ MAC check failed: wrong password or a damaged file");
            throw OzDStError(OzDStError::Code::decryptionFailed);
        }
        // checkKey reads this when the file holds no certificate.
        macVerified_ = true;
        Log::debug("  ✅ MAC checked");
    }

    // Every EncryptedPrivateKeyInfo found by structure, through SEQUENCEs, [0] wrappers and
    // OCTET STRINGs, up to maxKeyBags.
    void findBags(DERReader reader, int depth, std::vector<EncryptedKeyBag>& bags) const
    {
        if (depth > maxBagSearchDepth)
            return;
        while (const auto element = reader.next()) {
            // bags is shared through the recursion, so the cap counts bags found anywhere in the
            // walk.
            if (bags.size() >= maxKeyBags)
                return;
            // Only OCTET STRING, SEQUENCE and [0] values are entered; a SET is passed over.
            if (!element->is(0x04) && !element->is(0x30) && !element->is(0xA0))
                continue;
            auto inside = reader.enter(*element);
            if (!inside)
                continue;
            if (element->is(0x30)) {
                // A SEQUENCE is tried first as a SafeBag, then as a bare EncryptedPrivateKeyInfo;
                // only when neither fits is it searched inside.
                if (auto hit = bagShape(*inside)) {
                    bags.push_back(std::move(*hit));
                    continue;
                }
                if (auto hit = parseEncryptedPrivateKeyInfo(*inside)) {
                    bags.push_back(std::move(*hit));
                    continue;
                }
            }
            findBags(*inside, depth + 1, bags);
        }
    }
    // SafeBag { pkcs8ShroudedKeyBag, [0] EncryptedPrivateKeyInfo, ... }
    std::optional<EncryptedKeyBag> bagShape(DERReader bag) const
    {
        const auto id = bag.next(0x06);
        // Compared with pkcs12EncryptedDataOID, declared with the class; nothing after the OID
        // means no bag.
        if (!id || bag.atEnd() || oidOf(*id) != pkcs12EncryptedDataOID)
            return std::nullopt;
        auto value = bag.nextInside(0xA0);
        if (!value)
            return std::nullopt;
        return parseEncryptedPrivateKeyInfo(*value);
    }

    // EncryptedPrivateKeyInfo { algorithm { id, { salt, count } }, encryptedData }, the next
    // element of `reader`.
    std::optional<EncryptedKeyBag> parseEncryptedPrivateKeyInfo(DERReader reader) const
    {
        // reader starts at the EncryptedPrivateKeyInfo itself, or at the value of the SafeBag's
        // [0].
        auto info = reader.nextInside(0x30);
        auto algorithm = info ? info->nextInside(0x30) : std::nullopt;
        const auto id = algorithm ? algorithm->next(0x06) : std::nullopt;
        if (!id)
            return std::nullopt;
        const std::string oid = oidOf(*id);
        // Other algorithms are not taken as key bags, so findBags goes on searching inside them.
        if (oid != pbeWithSHA1And3KeyTripleDES && oid != pbeWithSHA1And40BitRC2 && !startsWith(oid, "1.2.860")
            && !startsWith(oid, "1.2.840.113549.1.12.1"))
            return std::nullopt;

        EncryptedKeyBag bag;
        bag.algorithm = oid;
        // The parameters are optional: a missing salt stays empty, and a missing count keeps the
        // default.
        if (auto params = algorithm->nextInside(0x30)) {
            if (const auto salt = params->next(0x04))
                bag.salt = bytesOf(salt->value);
            if (const auto count = params->next(0x02))
                bag.iterations = readCount(*count);
        }
        // The ciphertext OCTET STRING is required.
        const auto data = info->next(0x04);
        if (!data)
            return std::nullopt;
        bag.encryptedData = bytesOf(data->value);

        Log::debug("  🔍 Found EncryptedPrivateKeyInfo:");
        Log::debug("     Algorithm:", bag.algorithm);
        Log::debug("     Salt:", bag.salt.size(), "bytes");
        Log::debug("     Iterations:", bag.iterations);
        Log::debug("     Encrypted data:", bag.encryptedData.size(), "bytes");
        return bag;
    }

    Bytes decryptAndExtractKey(const EncryptedKeyBag& bag)
    {
        Log::debug("  📦 Found encrypted private key bag (" + std::to_string(bag.encryptedData.size()) + " bytes)");
        const CipherChoice choice = cipherFor(bag.algorithm);
        // Derivation comes first, so an unsupported algorithm or a spent budget throws before any
        // decryption.
        const auto [key, iv] = deriveKeyAndIV(bag.algorithm, choice, bag.salt, bag.iterations);
        return decipherAndExtract(choice, bag.encryptedData, key, iv);
    }

    std::pair<Bytes, Bytes> deriveKeyAndIV(
        const std::string& algorithm, const CipherChoice& choice, const Bytes& salt, std::int64_t iterations)
    {
        Log::debug("  🔓 Decrypting with algorithm:", algorithm);
        Log::debug("     Salt: " + std::to_string(salt.size()) + " bytes, Iterations: " + std::to_string(iterations));
        // Unsupported algorithms are refused before the budget is touched, so they cost nothing.
        if (!choice.cipher) {
            if (startsWith(algorithm, "1.2.860")) {
                Log::debug("  ⚠️ O'zDSt-specific decryption not fully implemented");
                throw OzDStError(OzDStError::Code::unsupportedAlgorithm, "O'zDSt encryption");
            }
            throw OzDStError(OzDStError::Code::unsupportedAlgorithm, algorithm);
        }
        // Zero passes this check; the range is tested before any cost is computed.
        if (iterations < 0 || iterations > limits_.maxIterations) {
            Log::debug("  ❌ Iteration count out of range:", iterations);
            throw OzDStError(OzDStError::Code::decryptionFailed);
        }
        // The key and the IV are derived separately, so both count: for triple DES, 24 key bytes
        // and 8 IV bytes.
        const std::uint64_t cost
            = PKCS12KDF::cost(iterations, choice.keyLength) + PKCS12KDF::cost(iterations, choice.ivLength);
        if (cost > limits_.derivationBudget - spent_) {
            budgetExhausted_ = true;
            Log::debug("  ❌ Key derivation budget exhausted");
            throw OzDStError(OzDStError::Code::decryptionFailed);
        }
        spent_ += cost;
        // Same salt and iteration count, told apart by the KDF's purpose id.
        Bytes key = PKCS12KDF::derive(password_, salt, iterations, choice.keyLength, PKCS12KDF::idKey);
        Bytes iv = PKCS12KDF::derive(password_, salt, iterations, choice.ivLength, PKCS12KDF::idIV);
        return { std::move(key), std::move(iv) };
    }

    // Deciphers within the budget; budgetExhausted_ tells callers to stop trying candidates.
    std::optional<Bytes> decipher(const CipherChoice& choice, const Bytes& encrypted, const Bytes& key, const Bytes& iv)
    {
        // For example, a 1,200-byte ciphertext costs 1,264 against decryptionBudget.
        const std::uint64_t cost = encrypted.size() + decipherOverhead;
        if (cost > limits_.decryptionBudget - deciphered_) {
            budgetExhausted_ = true;
            Log::debug("  ❌ Decryption budget exhausted");
            throw OzDStError(OzDStError::Code::decryptionFailed);
        }
        deciphered_ += cost;
        // The cost is charged even when cbcDecrypt returns none.
        return cbcDecrypt(choice.cipher, encrypted, key, iv);
    }

    Bytes decipherAndExtract(const CipherChoice& choice, const Bytes& encrypted, const Bytes& key, const Bytes& iv)
    {
        const auto plain = decipher(choice, encrypted, key, iv);
        // A failed padding check and a cipher OpenSSL cannot fetch both end here as
        // decryptionFailed.
        if (!plain)
            throw OzDStError(OzDStError::Code::decryptionFailed);
        Log::debug("  🔓 Decrypted data:", plain->size(), "bytes");
        // Throws invalidPrivateKeyFormat for plaintext that is not one exact SEQUENCE, which
        // catches most wrong passwords that pass the padding check.
        Bytes raw = extractRawPrivateKey(*plain);
        Log::debug("  ✅ Successfully extracted " + std::to_string(raw.size()) + "-byte private key");
        return raw;
    }

    // The key of the file's first plain key bag, when a certificate of the file (in the clear, or
    // in an encrypted safe the password opens) carries its public key, or when the file holds no
    // certificate and its MAC verified.
    std::optional<Bytes> plainKeyBag()
    {
        Log::debug("  🔍 Searching for an unencrypted key bag...");
        PlainContents found;
        // collectPlain walks the whole file from its first byte, not only the authSafe.
        collectPlain(bytes_, found);
        if (!found.keyInfo) {
            Log::debug("  ⚠️ No unencrypted key bag");
            return std::nullopt;
        }
        Bytes key;
        try {
            key = extractRawPrivateKey(*found.keyInfo);
        } catch (const OzDStError& error) {
            Log::debug("  ⚠️ Unencrypted key bag without a key:", error.what());
            return std::nullopt;
        }
        Log::debug("  📦 Unencrypted key bag (" + std::to_string(key.size()) + "-byte key), "
            + std::to_string(found.certificates.size()) + " certificate(s) in the clear, "
            + std::to_string(found.encryptedSafes.size()) + " encrypted safe(s)");
        std::vector<Bytes> certificates = std::move(found.certificates);
        for (const auto& safe : found.encryptedSafes) {
            // Opening safes spends derivation and decryption budget; exhaustion throws out of this
            // method.
            if (auto inner = openSafe(safe))
                std::move(inner->certificates.begin(), inner->certificates.end(), std::back_inserter(certificates));
        }
        // checkKey returns none for an accepted key; a refused key leads to the caller's
        // privateKeyNotFound.
        if (!checkKey(key, certificates))
            return key;
        return std::nullopt;
    }

public:
    // Every certificate bag's certificate: those in the clear, then those of the encrypted safes
    // the password opens.
    std::vector<Bytes> certificates()
    {
        // Walks the file again on each call; run calls it at most once per extraction.
        PlainContents found;
        collectPlain(bytes_, found);
        std::vector<Bytes> out = std::move(found.certificates);
        for (const auto& safe : found.encryptedSafes) {
            if (auto inner = openSafe(safe))
                std::move(inner->certificates.begin(), inner->certificates.end(), std::back_inserter(out));
        }
        return out;
    }

private:
    // What an encrypted safe holds, when the password opens it with a cipher this reader knows.
    std::optional<PlainContents> openSafe(const PlainContents::EncryptedSafe& safe)
    {
        const CipherChoice choice = cipherFor(safe.algorithm);
        // A cipher this reader lacks is skipped without cost.
        if (!choice.cipher)
            return std::nullopt;
        std::optional<Bytes> plain;
        try {
            const auto [safeKey, iv] = deriveKeyAndIV(safe.algorithm, choice, safe.salt, safe.iterations);
            plain = decipher(choice, safe.data, safeKey, iv);
        } catch (const OzDStError&) {
            if (budgetExhausted_)
                throw;
        }
        if (!plain)
            return std::nullopt;
        PlainContents inner;
        // The decrypted SafeContents is walked like the plain file.
        collectPlain(*plain, inner);
        return inner;
    }

    static bool matchesACertificate(const Bytes& key, const std::vector<Bytes>& certificates)
    {
        // Only 32-byte keys can be checked; a certificate whose point cannot be read is passed
        // over.
        if (key.size() != 32)
            return false;
        for (const Bytes& certificate : certificates) {
            if (const auto point = publicPoint(certificate); point && belongsTo(key, *point)) {
                Log::debug("  ✅ The key matches a certificate of the file");
                return true;
            }
        }
        return false;
    }

    const Bytes& bytes_;
    const Bytes password_;
    const Limits limits_;
    // Derivation cost spent on the MAC, the key bags and the safes of this extraction.
    std::uint64_t spent_ = 0;
    // Decryption cost, held against a separate budget.
    std::uint64_t deciphered_ = 0;
    // Once set, callers rethrow instead of trying the next candidate.
    bool budgetExhausted_ = false;
    bool macVerified_ = false;
};

Bytes OzDStPKCS12Parser::extractPrivateKey(const Bytes& pfxData, std::string_view password)
{
    // Default-constructed Limits supply the budgets.
    return extractPrivateKey(pfxData, password, Limits {});
}

Bytes OzDStPKCS12Parser::extractPrivateKey(const Bytes& pfxData, std::string_view password, const Limits& limits)
{
    // A fresh Extraction on each call, so budgets are not shared between calls.
    Extraction extraction(pfxData, password, limits);
    return extraction.run();
}

std::vector<Bytes> OzDStPKCS12Parser::extractCertificates(const Bytes& pfxData, std::string_view password)
{
    return extractCertificates(pfxData, password, Limits {});
}

std::vector<Bytes> OzDStPKCS12Parser::extractCertificates(
    const Bytes& pfxData, std::string_view password, const Limits& limits)
{
    // Only the certificate walk runs, with no MAC check and no key search; opening encrypted safes
    // still spends this call's budget.
    Extraction extraction(pfxData, password, limits);
    return extraction.certificates();
}

} // namespace orvo
