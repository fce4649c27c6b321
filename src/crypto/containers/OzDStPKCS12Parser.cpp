#include "crypto/containers/OzDStPKCS12Parser.h"

#include "core/Conversions.h"
#include "core/Log.h"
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

using TLV = OzDStPKCS12Parser::TLV;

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
constexpr std::array<std::uint8_t, 9> rsaEncryptionContent = { 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01 };

struct DetectionRow {
    const char* name;
    std::vector<std::uint8_t> content;
};

const std::vector<DetectionRow>& detectionTable()
{
    static const std::vector<DetectionRow> rows = {
        { "OzDSt 1109 A2 PubKey", { 0x2A, 0x86, 0x5C, 0x03, 0x0F, 0x01, 0x01, 0x02, 0x01 } },
        { "OzDSt 1106 A2P0 Hash", { 0x2A, 0x86, 0x5C, 0x03, 0x0F, 0x01, 0x03, 0x02, 0x01, 0x00 } },
        { "OzDSt 1106 A2P1 Hash", { 0x2A, 0x86, 0x5C, 0x03, 0x0F, 0x01, 0x03, 0x02, 0x01, 0x01 } },
        { "OzDSt Signature", { 0x2A, 0x86, 0x5C, 0x03, 0x0F, 0x01, 0x01, 0x02, 0x02, 0x02, 0x02 } },
        { "UzDSt 1106 A2 Hash", { 0x2A, 0x86, 0x5C, 0x01, 0x07, 0x09 } },
        { "UzDSt 1109 A2 PubKey", { 0x2A, 0x86, 0x5C, 0x01, 0x07, 0x03 } },
        { "UzDSt Signature", { 0x2A, 0x86, 0x5C, 0x01, 0x07, 0x05 } },
    };
    return rows;
}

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
std::int64_t valueEnd(const TLV& t)
{
    if (t.length < 0)
        return t.valueOffset;
    if (t.length > std::numeric_limits<std::int64_t>::max() - t.valueOffset)
        return std::numeric_limits<std::int64_t>::max();
    return t.valueOffset + t.length;
}

// True when the whole value lies inside the data.
bool isWithin(const TLV& t, std::int64_t n)
{
    return t.length >= 0 && t.valueOffset <= n && t.length <= n - t.valueOffset;
}

// The value cut at the end of the data.
Bytes clampedValue(const Bytes& bytes, const TLV& t)
{
    const std::int64_t n = size64(bytes);
    if (t.length <= 0 || t.valueOffset >= n)
        return {};
    const std::int64_t end = std::min(n, valueEnd(t));
    return Bytes(bytes.begin() + t.valueOffset, bytes.begin() + end);
}

// Every value byte read big-endian; from the ninth byte on the earlier ones shift out.
std::int64_t readCount(const Bytes& bytes, const TLV& t)
{
    std::uint64_t value = 0;
    for (std::uint8_t b : clampedValue(bytes, t))
        value = (value << 8) | b;
    return static_cast<std::int64_t>(value);
}

std::optional<TLV> parseAt(const Bytes& bytes, std::int64_t offset)
{
    return OzDStPKCS12Parser::parseTLV(bytes, offset);
}

bool hasTag(const std::optional<TLV>& t, std::uint8_t tag)
{
    return t && t->tag == tag && t->length >= 0;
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
    std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> cipher(
        EVP_CIPHER_fetch(nullptr, cipherName, nullptr), &EVP_CIPHER_free);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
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
    const auto outer = parseAt(d, 0);
    if (!outer || !isWithin(*outer, size64(d)) || outer->totalLength != size64(d))
        throw OzDStError(OzDStError::Code::invalidPrivateKeyFormat);

    const std::int64_t n = size64(d);
    std::int64_t pos = outer->valueOffset;
    auto child = parseAt(d, pos);
    if (hasTag(child, 0x02)) {
        pos = valueEnd(*child);
        child = parseAt(d, pos);
    }
    if (hasTag(child, 0x30)) {
        pos = valueEnd(*child);
        child = parseAt(d, pos);
    }
    if (hasTag(child, 0x04) && isWithin(*child, n)) {
        const auto* value = d.data() + child->valueOffset;
        const auto valueSize = static_cast<std::size_t>(child->length);
        if (valueSize == 32)
            return Bytes(value, value + 32);
        if (valueSize > 32) {
            if (auto key = scanForKey(value, valueSize))
                return *key;
            const Bytes inner(value, value + valueSize);
            if (inner[0] == 0x30) {
                if (const auto seq = parseAt(inner, 0); seq && seq->length >= 0) {
                    const std::int64_t innerEnd = std::min(size64(inner), valueEnd(*seq));
                    std::int64_t p = seq->valueOffset;
                    while (p < innerEnd) {
                        const auto element = parseAt(inner, p);
                        if (!element || element->length < 0 || element->totalLength <= 0)
                            break;
                        if (element->tag == 0x04 && element->length == 32 && isWithin(*element, size64(inner)))
                            return Bytes(
                                inner.begin() + element->valueOffset, inner.begin() + element->valueOffset + 32);
                        if (element->totalLength > innerEnd - p)
                            break;
                        p += element->totalLength;
                    }
                }
            }
            return Bytes(value + valueSize - 32, value + valueSize);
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

std::optional<std::string> oidAt(const Bytes& data, std::int64_t offset)
{
    const auto id = parseAt(data, offset);
    if (!hasTag(id, 0x06) || !isWithin(*id, size64(data)))
        return std::nullopt;
    return OzDStPKCS12Parser::decodeOID(data.data() + id->valueOffset, static_cast<std::size_t>(id->length));
}

// The element at the offset when it lies whole inside the data and has the tag.
std::optional<TLV> wholeAt(const Bytes& data, std::int64_t offset, std::uint8_t tag)
{
    const auto t = parseAt(data, offset);
    if (!hasTag(t, tag) || !isWithin(*t, size64(data)))
        return std::nullopt;
    return t;
}

Bytes elementBytes(const Bytes& data, std::int64_t offset, const TLV& t)
{
    return Bytes(data.begin() + offset, data.begin() + valueEnd(t));
}

// SafeBag { bagId, [0] value }: a key bag, a certificate bag, or an EncryptedData ContentInfo
// { id, [0] EncryptedData }. False when the SEQUENCE is none of them.
bool readPlainBag(const Bytes& data, const TLV& sequence, PlainContents& found)
{
    const auto id = wholeAt(data, sequence.valueOffset, 0x06);
    if (!id || valueEnd(*id) >= valueEnd(sequence))
        return false;
    const std::string oid = OzDStPKCS12Parser::decodeOID(data.data() + id->valueOffset, std::size_t(id->length));
    const auto wrapper = wholeAt(data, valueEnd(*id), 0xA0);
    if (!wrapper)
        return false;
    const std::int64_t innerOffset = wrapper->valueOffset;
    const auto inner = wholeAt(data, innerOffset, 0x30);
    if (!inner)
        return false;
    if (oid == keyBagOID) {
        if (!found.keyInfo)
            found.keyInfo = elementBytes(data, innerOffset, *inner);
        return true;
    }
    if (oid == OzDStPKCS12Parser::pkcs12CertBagOID) {
        // CertBag { x509Certificate, [0] { OCTET STRING certificate } }
        if (oidAt(data, inner->valueOffset) != x509CertificateOID)
            return true;
        const auto certId = parseAt(data, inner->valueOffset);
        const auto value = wholeAt(data, valueEnd(*certId), 0xA0);
        const auto octets = value ? wholeAt(data, value->valueOffset, 0x04) : std::nullopt;
        if (octets)
            found.certificates.push_back(clampedValue(data, *octets));
        return true;
    }
    if (oid == encryptedDataOID) {
        // EncryptedData { version, EncryptedContentInfo { type, algorithm { id, { salt, count } }, [0] data } }
        const auto version = wholeAt(data, inner->valueOffset, 0x02);
        const auto info = version ? wholeAt(data, valueEnd(*version), 0x30) : std::nullopt;
        const auto type = info ? wholeAt(data, info->valueOffset, 0x06) : std::nullopt;
        const auto algorithm = type ? wholeAt(data, valueEnd(*type), 0x30) : std::nullopt;
        const auto content = algorithm ? wholeAt(data, valueEnd(*algorithm), 0x80) : std::nullopt;
        if (!content)
            return true;
        PlainContents::EncryptedSafe safe;
        safe.algorithm = oidAt(data, algorithm->valueOffset).value_or(std::string());
        const auto algorithmId = parseAt(data, algorithm->valueOffset);
        if (const auto params = wholeAt(data, valueEnd(*algorithmId), 0x30)) {
            if (const auto salt = wholeAt(data, params->valueOffset, 0x04)) {
                safe.salt = clampedValue(data, *salt);
                if (const auto count = wholeAt(data, valueEnd(*salt), 0x02))
                    safe.iterations = readCount(data, *count);
            }
        }
        safe.data = clampedValue(data, *content);
        found.encryptedSafes.push_back(std::move(safe));
        return true;
    }
    return false;
}

// Depth-first through SEQUENCEs, SETs, [0] wrappers and OCTET STRINGs, as far as the structure holds.
void collectPlain(const Bytes& data, std::int64_t offset, std::int64_t length, int depth, PlainContents& found)
{
    const std::int64_t n = size64(data);
    if (depth > maxBagSearchDepth || offset < 0 || offset >= n || length < 1)
        return;
    const std::int64_t end = length > n - offset ? n : offset + length;
    for (std::int64_t pos = offset; pos < end;) {
        const auto element = parseAt(data, pos);
        if (!element || element->length < 0 || element->totalLength <= 0 || element->totalLength > end - pos)
            return;
        if (element->tag == 0x30) {
            if (!readPlainBag(data, *element, found))
                collectPlain(data, element->valueOffset, element->length, depth + 1, found);
        } else if (element->tag == 0x04 || element->tag == 0x31 || element->tag == 0xA0) {
            collectPlain(data, element->valueOffset, element->length, depth + 1, found);
        }
        pos += element->totalLength;
    }
}

// The public point of an O'z DSt certificate: X || Y, 64 bytes little-endian, from the BIT STRING
// of its SubjectPublicKeyInfo.
std::optional<Bytes> publicPoint(const Bytes& certificate)
{
    const auto outer = wholeAt(certificate, 0, 0x30);
    const auto tbs = outer ? wholeAt(certificate, outer->valueOffset, 0x30) : std::nullopt;
    if (!tbs)
        return std::nullopt;
    std::int64_t pos = tbs->valueOffset;
    if (const auto version = wholeAt(certificate, pos, 0xA0))
        pos = valueEnd(*version);
    // serialNumber, signature, issuer, validity, subject
    for (int skipped = 0; skipped < 5; ++skipped) {
        const auto field = parseAt(certificate, pos);
        if (!field || !isWithin(*field, size64(certificate)))
            return std::nullopt;
        pos = valueEnd(*field);
    }
    const auto info = wholeAt(certificate, pos, 0x30);
    const auto algorithm = info ? wholeAt(certificate, info->valueOffset, 0x30) : std::nullopt;
    const auto bits = algorithm ? wholeAt(certificate, valueEnd(*algorithm), 0x03) : std::nullopt;
    if (!bits || bits->length < 1 || certificate[std::size_t(bits->valueOffset)] != 0x00)
        return std::nullopt;
    const Bytes key(certificate.begin() + bits->valueOffset + 1, certificate.begin() + valueEnd(*bits));
    if (key.size() == 66 && key[0] == 0x04 && key[1] == 0x40)
        return Bytes(key.begin() + 2, key.end());
    if (key.size() == 64)
        return key;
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

std::optional<TLV> OzDStPKCS12Parser::parseTLV(const Bytes& bytes, std::int64_t offset)
{
    const std::int64_t n = size64(bytes);
    if (offset < 0 || offset >= n || offset + 1 >= n)
        return std::nullopt;
    TLV t;
    t.tag = bytes[static_cast<std::size_t>(offset)];
    const std::uint8_t first = bytes[static_cast<std::size_t>(offset + 1)];
    if (first < 0x80) {
        t.length = first;
        t.valueOffset = offset + 2;
    } else {
        const std::int64_t k = first & 0x7F;
        if (offset + 1 + k >= n)
            return std::nullopt;
        std::uint64_t length = 0;
        for (std::int64_t i = 0; i < k; ++i)
            length = (length << 8) | bytes[static_cast<std::size_t>(offset + 2 + i)];
        t.length = static_cast<std::int64_t>(length);
        t.valueOffset = offset + 2 + k;
    }
    const std::int64_t header = t.valueOffset - offset;
    if (t.length > std::numeric_limits<std::int64_t>::max() - header)
        return std::nullopt;
    t.totalLength = header + t.length;
    return t;
}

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
// Detection

bool OzDStPKCS12Parser::containsOzDSt(const Bytes& pfxData)
{
    for (const DetectionRow& row : detectionTable()) {
        if (row.content.size() + 2 >= pfxData.size())
            continue;
        Bytes pattern { 0x06, static_cast<std::uint8_t>(row.content.size()) };
        pattern.insert(pattern.end(), row.content.begin(), row.content.end());
        if (findPattern(pfxData, pattern)) {
            Log::debug("  ✅ Found O'zDSt/UzDSt OID:", row.name);
            return true;
        }
    }
    if (findPattern(pfxData, rsaEncryptionContent))
        Log::debug("  📋 RSA certificate detected (OID 1.2.840.113549.1.1.1)");
    else
        Log::debug("  ⚠️ No known algorithm OID found in PFX");
    return false;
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
        const auto t1 = parseAt(bytes_, t0->valueOffset);
        if (!hasTag(t1, 0x02))
            throw OzDStError(OzDStError::Code::invalidPKCS12Structure);
        const auto t2 = parseAt(bytes_, valueEnd(*t1));
        if (!hasTag(t2, 0x30))
            throw OzDStError(OzDStError::Code::invalidPKCS12Structure);

        std::optional<EncryptedKeyBag> bag;
        const auto t3 = parseAt(bytes_, t2->valueOffset);
        const std::int64_t p = hasTag(t3, 0x06) ? valueEnd(*t3) : t2->valueOffset;
        const auto t4 = parseAt(bytes_, p);
        if (hasTag(t4, 0xA0)) {
            const auto t5 = parseAt(bytes_, t4->valueOffset);
            if (hasTag(t5, 0x04)) {
                Log::debug("  📂 Found AuthenticatedSafe OCTET STRING (" + std::to_string(t5->length) + " bytes)");
                const auto t6 = parseAt(bytes_, t5->valueOffset);
                if (hasTag(t6, 0x30))
                    bag = findBag(t6->valueOffset, t6->length, 0);
                if (!bag)
                    bag = findBag(t5->valueOffset, t5->length, 0);
            }
        }
        if (!bag) {
            Log::debug("  🔍 Searching entire authSafe structure...");
            bag = findBag(t2->valueOffset, t2->length, 0);
        }
        if (!bag) {
            Log::debug("  🔍 Searching entire PFX structure...");
            bag = findBag(0, n_, 0);
        }
        if (bag)
            return decryptAndExtractKey(*bag);

        Log::debug("  ⚠️ No standard encrypted key bag found, trying alternative extraction...");
        return alternativeKeyExtraction();
    }

private:
    std::optional<EncryptedKeyBag> findBag(std::int64_t offset, std::int64_t length, int depth) const
    {
        if (depth > maxBagSearchDepth || offset < 0 || offset >= n_ || length < 1)
            return std::nullopt;
        const std::int64_t end = length > n_ - offset ? n_ : offset + length;
        if (offset >= end)
            return std::nullopt;

        std::int64_t pos = offset;
        while (pos < end) {
            if (pos + 1 >= n_)
                return std::nullopt;
            const auto element = parseAt(bytes_, pos);
            if (!element || element->length < 0)
                return std::nullopt;
            if (element->totalLength > end - pos || element->totalLength <= 0)
                return std::nullopt;
            const std::int64_t elementEnd = pos + element->totalLength;

            if (element->tag == 0x04) {
                if (auto hit = findBag(element->valueOffset, element->length, depth + 1))
                    return hit;
            } else if (element->tag == 0x30) {
                if (auto hit = bagShape(*element, elementEnd))
                    return hit;
                if (auto hit = parseEncryptedPrivateKeyInfo(element->valueOffset))
                    return hit;
                if (auto hit = findBag(element->valueOffset, element->length, depth + 1))
                    return hit;
            }
            pos = elementEnd;
        }
        return std::nullopt;
    }

    // SafeBag { pkcs8ShroudedKeyBag, [0] EncryptedPrivateKeyInfo, ... }
    std::optional<EncryptedKeyBag> bagShape(const TLV& sequence, std::int64_t sequenceEnd) const
    {
        const auto id = parseAt(bytes_, sequence.valueOffset);
        if (!hasTag(id, 0x06) || valueEnd(*id) >= sequenceEnd || !isWithin(*id, n_))
            return std::nullopt;
        if (decodeOID(bytes_.data() + id->valueOffset, static_cast<std::size_t>(id->length)) != pkcs12EncryptedDataOID)
            return std::nullopt;
        const auto value = parseAt(bytes_, valueEnd(*id));
        if (!hasTag(value, 0xA0))
            return std::nullopt;
        return parseEncryptedPrivateKeyInfo(value->valueOffset);
    }

    std::optional<EncryptedKeyBag> parseEncryptedPrivateKeyInfo(std::int64_t offset) const
    {
        const auto info = parseAt(bytes_, offset);
        if (!hasTag(info, 0x30))
            return std::nullopt;
        const auto algorithm = parseAt(bytes_, info->valueOffset);
        if (!hasTag(algorithm, 0x30))
            return std::nullopt;
        const auto id = parseAt(bytes_, algorithm->valueOffset);
        if (!hasTag(id, 0x06) || !isWithin(*id, n_))
            return std::nullopt;
        const std::string oid = decodeOID(bytes_.data() + id->valueOffset, static_cast<std::size_t>(id->length));
        if (oid != pbeWithSHA1And3KeyTripleDES && oid != pbeWithSHA1And40BitRC2 && !startsWith(oid, "1.2.860")
            && !startsWith(oid, "1.2.840.113549.1.12.1"))
            return std::nullopt;

        EncryptedKeyBag bag;
        bag.algorithm = oid;
        const std::int64_t algorithmEnd = valueEnd(*algorithm);
        if (valueEnd(*id) < algorithmEnd) {
            const auto params = parseAt(bytes_, valueEnd(*id));
            if (hasTag(params, 0x30)) {
                const auto first = parseAt(bytes_, params->valueOffset);
                std::optional<TLV> count = first;
                if (hasTag(first, 0x04)) {
                    bag.salt = clampedValue(bytes_, *first);
                    count = parseAt(bytes_, valueEnd(*first));
                }
                if (hasTag(count, 0x02))
                    bag.iterations = readCount(bytes_, *count);
            }
        }
        if (algorithmEnd >= valueEnd(*info))
            return std::nullopt;
        const auto data = parseAt(bytes_, algorithmEnd);
        if (!hasTag(data, 0x04))
            return std::nullopt;
        bag.encryptedData = clampedValue(bytes_, *data);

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
            const auto params = parseAt(bytes_, i + static_cast<std::int64_t>(tripleDESOIDPattern.size()));
            if (!hasTag(params, 0x30))
                continue;
            Bytes salt;
            std::int64_t iterations = defaultFallbackIterations;
            const auto first = parseAt(bytes_, params->valueOffset);
            std::optional<TLV> count = first;
            if (hasTag(first, 0x04)) {
                salt = clampedValue(bytes_, *first);
                Log::debug("     Salt: " + std::to_string(salt.size()) + " bytes");
                count = parseAt(bytes_, valueEnd(*first));
            }
            if (hasTag(count, 0x02)) {
                iterations = readCount(bytes_, *count);
                Log::debug("     Iterations:", iterations);
            }

            // Key and IV depend only on salt and count: derived once for all candidates here.
            std::optional<std::pair<Bytes, Bytes>> keyAndIV;
            const std::int64_t s = valueEnd(*params);
            const std::int64_t stop = std::min(n_ - 2, s > std::numeric_limits<std::int64_t>::max() - 50 ? s : s + 50);
            for (std::int64_t q = s; q < stop; ++q) {
                const auto candidate = parseAt(bytes_, q);
                if (!candidate || candidate->tag != 0x04 || candidate->length < 40 || candidate->length > 200)
                    continue;
                const Bytes encrypted = clampedValue(bytes_, *candidate);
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
        if (findPattern(bytes_, shroudedKeyBagPattern))
            Log::debug("  ⚠️ Key bag is encrypted with an algorithm this reader does not decrypt");
        throw OzDStError(OzDStError::Code::privateKeyNotFound);
    }

    // The key of the file's first plain key bag, when a certificate of the file (in the clear, or
    // in an encrypted safe the password opens) carries its public key.
    std::optional<Bytes> plainKeyBag()
    {
        Log::debug("  🔍 Searching for an unencrypted key bag...");
        PlainContents found;
        collectPlain(bytes_, 0, n_, 0, found);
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
        collectPlain(bytes_, 0, n_, 0, found);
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
        collectPlain(*plain, 0, size64(*plain), 0, inner);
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
