#include "crypto/containers/OzDStPKCS12Parser.h"

#include "core/Conversions.h"
#include "core/Log.h"
#include "core/OpenSSLHandles.h"
#include "crypto/containers/DERReader.h"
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
#include <openssl/evp.h>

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
    }
    return "O'zDSt error";
}

namespace
{


constexpr int maxBagSearchDepth = 47;
constexpr std::int64_t defaultBagIterations = 2048;
constexpr std::int64_t defaultFallbackIterations = 2000;
constexpr std::int64_t fallbackMinimumSize = 113;
// What one decryption costs beyond its bytes (cipher set-up), counted against the budget.
constexpr std::uint64_t decipherOverhead = 64;

constexpr std::string_view keyBagOID = "1.2.840.113549.1.12.10.1.1";
constexpr std::string_view x509CertificateOID = "1.2.840.113549.1.9.22.1";
constexpr std::string_view encryptedDataOID = "1.2.840.113549.1.7.6";

// Tagged OID of pbeWithSHAAnd3-KeyTripleDES-CBC.
constexpr std::array<std::uint8_t, 12> tripleDESOIDPattern
    = { 0x06, 0x0A, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x01, 0x03 };
// Tagged OID of pkcs8ShroudedKeyBag: a file that has one keeps its key encrypted.
constexpr std::array<std::uint8_t, 13> shroudedKeyBagPattern
    = { 0x06, 0x0B, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x0A, 0x01, 0x02 };
// Tagged OIDs of certBag, x509Certificate and EncryptedData: a file that has one holds certificates.
constexpr std::array<std::uint8_t, 13> certBagPattern
    = { 0x06, 0x0B, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x0A, 0x01, 0x03 };
constexpr std::array<std::uint8_t, 12> x509CertificatePattern
    = { 0x06, 0x0A, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x16, 0x01 };
constexpr std::array<std::uint8_t, 11> encryptedDataPattern
    = { 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x06 };

std::string offsetText(std::int64_t offset)
{
    char text[32];
    std::snprintf(text, sizeof text, "0x%02llX", static_cast<unsigned long long>(offset));
    return text;
}

std::int64_t size64(const Bytes& bytes)
{
    return static_cast<std::int64_t>(bytes.size());
}

// End of the element's value, saturated instead of overflowing for absurd lengths.
std::size_t valueEnd(const DERHeader& t)
{
    if (t.length > std::numeric_limits<std::size_t>::max() - t.valueOffset())
        return std::numeric_limits<std::size_t>::max();
    return t.valueOffset() + t.length;
}

std::span<const std::uint8_t> view(const Bytes& bytes)
{
    return { bytes.data(), bytes.size() };
}

Bytes bytesOf(std::span<const std::uint8_t> value)
{
    return Bytes(value.begin(), value.end());
}

std::string oidOf(const DERElement& id)
{
    return OzDStPKCS12Parser::decodeOID(id.value.data(), id.value.size());
}

// Every value byte read big-endian; from the ninth byte on the earlier ones shift out.
std::int64_t readCount(const DERElement& integer)
{
    std::uint64_t value = 0;
    for (std::uint8_t b : integer.value)
        value = (value << 8) | b;
    return static_cast<std::int64_t>(value);
}

// Readers of a file's structure go deeper than the bag search by the few levels of one bag.
constexpr int readerDepth = maxBagSearchDepth + 8;

// The top of a file is walked header by header so that a file cut short is still searched.
std::optional<DERHeader> parseAt(const Bytes& bytes, std::size_t offset)
{
    return DERReader::headerAt(view(bytes), offset);
}

bool hasTag(const std::optional<DERHeader>& t, std::uint8_t tag)
{
    return t && t->is(tag);
}

template <typename Pattern>
std::optional<std::size_t> findPattern(const Bytes& bytes, const Pattern& pattern, std::size_t from = 0)
{
    if (pattern.size() == 0 || bytes.size() < pattern.size())
        return std::nullopt;
    for (std::size_t i = from; i + pattern.size() <= bytes.size(); ++i) {
        if (std::equal(pattern.begin(), pattern.end(), bytes.begin() + static_cast<std::ptrdiff_t>(i)))
            return i;
    }
    return std::nullopt;
}

// The first 04 20 whose 32 following bytes lie inside the data.
std::optional<Bytes> scanForKey(const std::uint8_t* data, std::size_t size)
{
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

struct CipherChoice {
    std::size_t keyLength = 32;
    std::size_t ivLength = 16;
    const char* cipher = nullptr; // none for algorithms this reader cannot decrypt
};

CipherChoice cipherFor(std::string_view algorithm)
{
    if (algorithm == OzDStPKCS12Parser::pbeWithSHA1And3KeyTripleDES)
        return { 24, 8, "DES-EDE3-CBC" };
    if (algorithm == OzDStPKCS12Parser::pbeWithSHA1And40BitRC2)
        return { 5, 8, "RC2-40-CBC" };
    return {};
}

std::optional<Bytes> cbcDecrypt(const char* cipherName, const Bytes& data, const Bytes& key, const Bytes& iv)
{
    if (data.size() > static_cast<std::size_t>(INT_MAX - 16))
        return std::nullopt;
    OpenSSLProviders::ensureLegacyLoaded();
    CipherHandle cipher(EVP_CIPHER_fetch(nullptr, cipherName, nullptr));
    CipherContextHandle ctx(EVP_CIPHER_CTX_new());
    if (!cipher || !ctx)
        return std::nullopt;
    if (EVP_DecryptInit_ex2(ctx.get(), cipher.get(), nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_set_key_length(ctx.get(), static_cast<int>(key.size())) != 1
        || EVP_DecryptInit_ex2(ctx.get(), nullptr, key.data(), iv.data(), nullptr) != 1)
        return std::nullopt;
    Bytes out(data.size() + 8);
    int written = 0;
    int finalWritten = 0;
    if (EVP_DecryptUpdate(ctx.get(), out.data(), &written, data.data(), static_cast<int>(data.size())) != 1
        || EVP_DecryptFinal_ex(ctx.get(), out.data() + written, &finalWritten) != 1)
        return std::nullopt;
    out.resize(static_cast<std::size_t>(written + finalWritten));
    return out;
}

// PKCS#8 to the raw key bytes, as they stand.
Bytes extractRawPrivateKey(const Bytes& d)
{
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

    info->skip(0x02); // version
    info->skip(0x30); // privateKeyAlgorithm
    if (const auto octets = info->next(0x04)) {
        const auto value = octets->value;
        if (value.size() == 32)
            return bytesOf(value);
        if (value.size() > 32) {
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
            return bytesOf(value.last(32));
        }
    }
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
    if (!id || bag->atEnd())
        return false;
    const std::string oid = oidOf(*id);
    auto wrapper = bag->nextInside(0xA0);
    const auto inner = wrapper ? wrapper->next(0x30) : std::nullopt;
    if (!inner)
        return false;
    if (oid == keyBagOID) {
        if (!found.keyInfo)
            found.keyInfo = bytesOf(inner->encoding());
        return true;
    }
    auto fields = wrapper->enter(*inner);
    if (!fields)
        return true;
    if (oid == OzDStPKCS12Parser::pkcs12CertBagOID) {
        // CertBag { x509Certificate, [0] { OCTET STRING certificate } }
        const auto certId = fields->next(0x06);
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
    return false;
}

// Depth-first through SEQUENCEs, SETs, [0] wrappers and OCTET STRINGs, as far as the structure holds.
void collectPlain(DERReader reader, PlainContents& found)
{
    if (reader.depth() > maxBagSearchDepth)
        return;
    while (const auto element = reader.next()) {
        const bool bag = element->is(0x30) && readPlainBag(reader, *element, found);
        if (bag || !(element->is(0x30) || element->is(0x04) || element->is(0x31) || element->is(0xA0)))
            continue;
        if (auto inside = reader.enter(*element))
            collectPlain(*inside, found);
    }
}

void collectPlain(const Bytes& data, PlainContents& found)
{
    collectPlain(DERReader(view(data), readerDepth), found);
}

// The public point of an O'z DSt certificate: X || Y, 64 bytes little-endian, from the BIT STRING
// of its SubjectPublicKeyInfo.
std::optional<Bytes> publicPoint(const Bytes& certificate)
{
    DERReader top(view(certificate));
    auto outer = top.nextInside(0x30);
    auto tbs = outer ? outer->nextInside(0x30) : std::nullopt;
    if (!tbs)
        return std::nullopt;
    tbs->skip(0xA0); // version
    // serialNumber, signature, issuer, validity, subject
    for (int skipped = 0; skipped < 5; ++skipped) {
        if (!tbs->next())
            return std::nullopt;
    }
    auto info = tbs->nextInside(0x30);
    const auto algorithm = info ? info->next(0x30) : std::nullopt;
    const auto bits = algorithm ? info->next(0x03) : std::nullopt;
    if (!bits || bits->value.empty() || bits->value[0] != 0x00)
        return std::nullopt;
    const auto key = bits->value.subspan(1);
    if (key.size() == 66 && key[0] == 0x04 && key[1] == 0x40)
        return bytesOf(key.subspan(2));
    if (key.size() == 64)
        return bytesOf(key);
    return std::nullopt;
}

// True when the key, read in either byte order, gives the certificate's public point.
bool belongsTo(const Bytes& key, const Bytes& point)
{
    for (const Bytes& candidate : { Bytes(key.rbegin(), key.rend()), key }) {
        try {
            OrvoSign signer;
            signer.setPrivateKey(candidate);
            OrvoSign::PublicKey derived = signer.getPublicKey();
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
    if (size == 0)
        return {};
    std::string text = std::to_string(data[0] / 40) + "." + std::to_string(data[0] % 40);
    std::uint64_t arc = 0;
    for (std::size_t i = 1; i < size; ++i) {
        arc = (arc << 7) | (data[i] & 0x7F);
        if ((data[i] & 0x80) == 0) {
            text += "." + std::to_string(arc);
            arc = 0;
        }
    }
    return text;
}

// ---------------------------------------------------------------------------------------------
// Key extraction

struct OzDStPKCS12Parser::EncryptedKeyBag {
    Bytes encryptedData;
    std::string algorithm;
    Bytes salt;
    std::int64_t iterations = defaultBagIterations;
};

// One extraction over one file: holds the work budget that bounds crafted files.
class OzDStPKCS12Parser::Extraction
{
public:
    Extraction(const Bytes& bytes, std::string_view password, const Limits& limits)
        : bytes_(bytes)
        , n_(size64(bytes))
        , password_(PKCS12KDF::passwordBytes(password))
        , limits_(limits)
    {
    }

    Bytes run()
    {
        Log::debug("🔐 OzDStPKCS12Parser: Extracting private key from O'zDSt PFX...");
        Log::debug("  📦 PFX size:", bytes_.size(), "bytes");

        const auto t0 = parseAt(bytes_, 0);
        if (!hasTag(t0, 0x30))
            throw OzDStError(OzDStError::Code::invalidPKCS12Structure);
        const auto t1 = parseAt(bytes_, t0->valueOffset());
        if (!hasTag(t1, 0x02))
            throw OzDStError(OzDStError::Code::invalidPKCS12Structure);
        const auto t2 = parseAt(bytes_, valueEnd(*t1));
        if (!hasTag(t2, 0x30))
            throw OzDStError(OzDStError::Code::invalidPKCS12Structure);

        std::optional<EncryptedKeyBag> bag;
        const auto t3 = parseAt(bytes_, t2->valueOffset());
        const std::size_t p = hasTag(t3, 0x06) ? valueEnd(*t3) : t2->valueOffset();
        const auto t4 = parseAt(bytes_, p);
        if (hasTag(t4, 0xA0)) {
            const auto t5 = parseAt(bytes_, t4->valueOffset());
            if (hasTag(t5, 0x04)) {
                Log::debug("  📂 Found AuthenticatedSafe OCTET STRING (" + std::to_string(t5->length) + " bytes)");
                const auto t6 = parseAt(bytes_, t5->valueOffset());
                if (hasTag(t6, 0x30))
                    bag = findBag(*t6);
                if (!bag)
                    bag = findBag(*t5);
            }
        }
        if (!bag) {
            Log::debug("  🔍 Searching entire authSafe structure...");
            bag = findBag(*t2);
        }
        if (!bag) {
            Log::debug("  🔍 Searching entire PFX structure...");
            bag = findBag(DERReader(view(bytes_), readerDepth), 0);
        }
        if (bag)
            return decryptAndExtractKey(*bag);

        Log::debug("  ⚠️ No standard encrypted key bag found, trying alternative extraction...");
        return alternativeKeyExtraction();
    }

private:
    // The value of an element the header walk found, cut at the end of the data.
    std::optional<EncryptedKeyBag> findBag(const DERHeader& element) const
    {
        if (element.length < 1)
            return std::nullopt;
        const std::size_t from = element.valueOffset();
        const std::size_t to = std::min(bytes_.size(), valueEnd(element));
        return findBag(DERReader(view(bytes_), from, to, readerDepth), 0);
    }

    std::optional<EncryptedKeyBag> findBag(DERReader reader, int depth) const
    {
        if (depth > maxBagSearchDepth)
            return std::nullopt;
        while (const auto element = reader.next()) {
            if (!element->is(0x04) && !element->is(0x30))
                continue;
            auto inside = reader.enter(*element);
            if (!inside)
                continue;
            if (element->is(0x30)) {
                if (auto hit = bagShape(*inside))
                    return hit;
                if (auto hit = parseEncryptedPrivateKeyInfo(*inside))
                    return hit;
            }
            if (auto hit = findBag(*inside, depth + 1))
                return hit;
        }
        return std::nullopt;
    }

    // SafeBag { pkcs8ShroudedKeyBag, [0] EncryptedPrivateKeyInfo, ... }
    std::optional<EncryptedKeyBag> bagShape(DERReader bag) const
    {
        const auto id = bag.next(0x06);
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
        auto info = reader.nextInside(0x30);
        auto algorithm = info ? info->nextInside(0x30) : std::nullopt;
        const auto id = algorithm ? algorithm->next(0x06) : std::nullopt;
        if (!id)
            return std::nullopt;
        const std::string oid = oidOf(*id);
        if (oid != pbeWithSHA1And3KeyTripleDES && oid != pbeWithSHA1And40BitRC2 && !startsWith(oid, "1.2.860")
            && !startsWith(oid, "1.2.840.113549.1.12.1"))
            return std::nullopt;

        EncryptedKeyBag bag;
        bag.algorithm = oid;
        if (auto params = algorithm->nextInside(0x30)) {
            if (const auto salt = params->next(0x04))
                bag.salt = bytesOf(salt->value);
            if (const auto count = params->next(0x02))
                bag.iterations = readCount(*count);
        }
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
        const auto [key, iv] = deriveKeyAndIV(bag.algorithm, choice, bag.salt, bag.iterations);
        return decipherAndExtract(choice, bag.encryptedData, key, iv);
    }

    std::pair<Bytes, Bytes> deriveKeyAndIV(
        const std::string& algorithm, const CipherChoice& choice, const Bytes& salt, std::int64_t iterations)
    {
        Log::debug("  🔓 Decrypting with algorithm:", algorithm);
        Log::debug("     Salt: " + std::to_string(salt.size()) + " bytes, Iterations: " + std::to_string(iterations));
        if (!choice.cipher) {
            if (startsWith(algorithm, "1.2.860")) {
                Log::debug("  ⚠️ O'zDSt-specific decryption not fully implemented");
                throw OzDStError(OzDStError::Code::unsupportedAlgorithm, "O'zDSt encryption");
            }
            throw OzDStError(OzDStError::Code::unsupportedAlgorithm, algorithm);
        }
        if (iterations < 0 || iterations > limits_.maxIterations) {
            Log::debug("  ❌ Iteration count out of range:", iterations);
            throw OzDStError(OzDStError::Code::decryptionFailed);
        }
        const std::uint64_t cost
            = PKCS12KDF::cost(iterations, choice.keyLength) + PKCS12KDF::cost(iterations, choice.ivLength);
        if (cost > limits_.derivationBudget - spent_) {
            budgetExhausted_ = true;
            Log::debug("  ❌ Key derivation budget exhausted");
            throw OzDStError(OzDStError::Code::decryptionFailed);
        }
        spent_ += cost;
        Bytes key = PKCS12KDF::derive(password_, salt, iterations, choice.keyLength, PKCS12KDF::idKey);
        Bytes iv = PKCS12KDF::derive(password_, salt, iterations, choice.ivLength, PKCS12KDF::idIV);
        return { std::move(key), std::move(iv) };
    }

    // Deciphers within the budget; budgetExhausted_ tells callers to stop trying candidates.
    std::optional<Bytes> decipher(const CipherChoice& choice, const Bytes& encrypted, const Bytes& key, const Bytes& iv)
    {
        const std::uint64_t cost = encrypted.size() + decipherOverhead;
        if (cost > limits_.decryptionBudget - deciphered_) {
            budgetExhausted_ = true;
            Log::debug("  ❌ Decryption budget exhausted");
            throw OzDStError(OzDStError::Code::decryptionFailed);
        }
        deciphered_ += cost;
        return cbcDecrypt(choice.cipher, encrypted, key, iv);
    }

    Bytes decipherAndExtract(const CipherChoice& choice, const Bytes& encrypted, const Bytes& key, const Bytes& iv)
    {
        const auto plain = decipher(choice, encrypted, key, iv);
        if (!plain)
            throw OzDStError(OzDStError::Code::decryptionFailed);
        Log::debug("  🔓 Decrypted data:", plain->size(), "bytes");
        Bytes raw = extractRawPrivateKey(*plain);
        Log::debug("  ✅ Successfully extracted " + std::to_string(raw.size()) + "-byte private key");
        return raw;
    }

    Bytes alternativeKeyExtraction()
    {
        Log::debug("  ⚠️ Standard extraction failed:", OzDStError::describe(OzDStError::Code::privateKeyNotFound));
        Log::debug("  🔄 Trying alternative key extraction...");

        const CipherChoice tripleDES = cipherFor(pbeWithSHA1And3KeyTripleDES);
        bool triedEncrypted = false;
        for (std::int64_t i = 0; n_ >= fallbackMinimumSize && i <= n_ - fallbackMinimumSize; ++i) {
            if (!std::equal(tripleDESOIDPattern.begin(), tripleDESOIDPattern.end(), bytes_.begin() + i))
                continue;
            Log::debug("  📍 Found pbeWithSHA1And3-KeyTripleDES-CBC OID at offset " + offsetText(i));
            DERReader afterIdentifier(view(bytes_), std::size_t(i) + tripleDESOIDPattern.size(), bytes_.size());
            const auto paramsElement = afterIdentifier.next(0x30);
            if (!paramsElement)
                continue;
            auto params = afterIdentifier.enter(*paramsElement);
            Bytes salt;
            std::int64_t iterations = defaultFallbackIterations;
            if (const auto first = params->next(0x04)) {
                salt = bytesOf(first->value);
                Log::debug("     Salt: " + std::to_string(salt.size()) + " bytes");
            }
            if (const auto count = params->next(0x02)) {
                iterations = readCount(*count);
                Log::debug("     Iterations:", iterations);
            }

            // Key and IV depend only on salt and count: derived once for all candidates here.
            std::optional<std::pair<Bytes, Bytes>> keyAndIV;
            const auto s = static_cast<std::int64_t>(paramsElement->end());
            const std::int64_t stop = std::min(n_ - 2, s + 50);
            for (std::int64_t q = s; q < stop; ++q) {
                const auto candidate = DERReader::elementAt(view(bytes_), std::size_t(q));
                if (!candidate || !candidate->is(0x04) || candidate->value.size() < 40 || candidate->value.size() > 200)
                    continue;
                const Bytes encrypted = bytesOf(candidate->value);
                Log::debug(
                    "     Encrypted data (" + std::to_string(encrypted.size()) + " bytes) at offset " + offsetText(q));
                triedEncrypted = true;
                try {
                    if (!keyAndIV)
                        keyAndIV
                            = deriveKeyAndIV(std::string(pbeWithSHA1And3KeyTripleDES), tripleDES, salt, iterations);
                    const auto plain = decipher(tripleDES, encrypted, keyAndIV->first, keyAndIV->second);
                    if (!plain)
                        throw OzDStError(OzDStError::Code::decryptionFailed);
                    Log::debug("  🔓 Decrypted", plain->size(), "bytes");
                    Bytes raw = extractRawPrivateKey(*plain);
                    Log::debug("  ✅ Extracted " + std::to_string(raw.size()) + "-byte private key");
                    return raw;
                } catch (const OzDStError& error) {
                    Log::debug("     ❌ Decryption failed:", error.what());
                    if (budgetExhausted_)
                        throw;
                    if (!keyAndIV)
                        break; // the count itself was refused: no candidate of this hit can pass
                }
            }
        }

        // A key kept in the clear counts only when its certificate says so: a bare 04 20 run is as
        // likely a certificate's key identifier, and a password is not needed to read it.
        if (auto key = plainKeyBag())
            return *key;
        // Encrypted candidates that all failed mean a wrong password (or a damaged file), and a
        // file with a shrouded key bag keeps its key encrypted.
        if (triedEncrypted)
            throw OzDStError(OzDStError::Code::decryptionFailed);
        // A file with no certificate and no enciphered key has nothing to check a plain key
        // against here: its plain run is the key, and those who sign with it check it against
        // the certificate they sign with.
        if (!mentionsCertificatesOrEnciphering()) {
            if (auto key = plainRun())
                return *key;
        }
        if (findPattern(bytes_, shroudedKeyBagPattern))
            Log::debug("  ⚠️ Key bag is encrypted with an algorithm this reader does not decrypt");
        throw OzDStError(OzDStError::Code::privateKeyNotFound);
    }

    // True when any certificate bag, certificate identifier, encrypted safe or enciphered key
    // bag appears in the bytes, readable or not.
    bool mentionsCertificatesOrEnciphering() const
    {
        return findPattern(bytes_, certBagPattern) || findPattern(bytes_, x509CertificatePattern)
            || findPattern(bytes_, encryptedDataPattern) || findPattern(bytes_, shroudedKeyBagPattern)
            || findPattern(bytes_, tripleDESOIDPattern);
    }

    // The plain key bag's key, else the first 04 20 run whose 32 octets are not all 00 or all FF.
    std::optional<Bytes> plainRun() const
    {
        Log::debug("  🔍 Searching for unencrypted 32-byte key...");
        PlainContents found;
        collectPlain(bytes_, found);
        if (found.keyInfo) {
            try {
                Bytes key = extractRawPrivateKey(*found.keyInfo);
                if (key.size() == 32) {
                    Log::debug("  📦 Found 32-byte key in an unencrypted key bag");
                    return key;
                }
            } catch (const OzDStError&) {
            }
        }
        for (std::size_t i = 0; i + 34 <= bytes_.size(); ++i) {
            if (bytes_[i] != 0x04 || bytes_[i + 1] != 0x20)
                continue;
            const auto run = bytes_.begin() + static_cast<std::ptrdiff_t>(i + 2);
            if (std::all_of(run, run + 32, [](std::uint8_t b) { return b == 0x00; })
                || std::all_of(run, run + 32, [](std::uint8_t b) { return b == 0xFF; }))
                continue;
            Log::debug("  📦 Found potential 32-byte key at offset " + offsetText(std::int64_t(i)));
            return Bytes(run, run + 32);
        }
        return std::nullopt;
    }

    // The key of the file's first plain key bag, when a certificate of the file (in the clear, or
    // in an encrypted safe the password opens) carries its public key.
    std::optional<Bytes> plainKeyBag()
    {
        Log::debug("  🔍 Searching for an unencrypted key bag...");
        PlainContents found;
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
        if (matchesACertificate(key, found.certificates))
            return key;
        for (const auto& safe : found.encryptedSafes) {
            const auto inner = openSafe(safe);
            if (inner && matchesACertificate(key, inner->certificates))
                return key;
        }
        Log::debug("  ⚠️ The unencrypted key belongs to no certificate of the file");
        return std::nullopt;
    }

public:
    // Every certificate bag's certificate: those in the clear, then those of the encrypted safes
    // the password opens.
    std::vector<Bytes> certificates()
    {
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
        collectPlain(*plain, inner);
        return inner;
    }

    static bool matchesACertificate(const Bytes& key, const std::vector<Bytes>& certificates)
    {
        if (key.size() != 32)
            return false;
        for (const Bytes& certificate : certificates) {
            if (const auto point = publicPoint(certificate); point && belongsTo(key, *point)) {
                Log::debug("  ✅ Unencrypted key matches its certificate");
                return true;
            }
        }
        return false;
    }

    const Bytes& bytes_;
    const std::int64_t n_;
    const Bytes password_;
    const Limits limits_;
    std::uint64_t spent_ = 0;
    std::uint64_t deciphered_ = 0;
    bool budgetExhausted_ = false;
};

Bytes OzDStPKCS12Parser::extractPrivateKey(const Bytes& pfxData, std::string_view password)
{
    return extractPrivateKey(pfxData, password, Limits {});
}

Bytes OzDStPKCS12Parser::extractPrivateKey(const Bytes& pfxData, std::string_view password, const Limits& limits)
{
    const Bytes copy = pfxData;
    Extraction extraction(copy, password, limits);
    return extraction.run();
}

std::vector<Bytes> OzDStPKCS12Parser::extractCertificates(const Bytes& pfxData, std::string_view password)
{
    return extractCertificates(pfxData, password, Limits {});
}

std::vector<Bytes> OzDStPKCS12Parser::extractCertificates(
    const Bytes& pfxData, std::string_view password, const Limits& limits)
{
    Extraction extraction(pfxData, password, limits);
    return extraction.certificates();
}

} // namespace orvo
