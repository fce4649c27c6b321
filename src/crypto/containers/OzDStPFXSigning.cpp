// OzDStPKCS12Parser's signing group: signs with the O'z DSt key of a PFX through the GOST engine.
#include "core/Conversions.h"
#include "core/Log.h"
#include "crypto/containers/OzDStPKCS12Parser.h"
#include "crypto/engine/OrvoError.h"
#include "crypto/engine/OrvoHash.h"
#include "crypto/engine/OrvoLibrary.h"
#include "crypto/engine/OrvoSign.h"

#include <algorithm>
#include <array>
#include <openssl/evp.h>

namespace orvo
{

namespace
{

// SHA-1 through OpenSSL; an empty result when OpenSSL fails, which the log then shows as empty
// hex.
Bytes sha1(const Bytes& data)
{
    Bytes digest(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha1(), nullptr) != 1)
        return {};
    digest.resize(size);
    return digest;
}

// The position of the first occurrence of the pattern; none for an empty pattern or no match.
std::optional<std::size_t> findPattern(const Bytes& bytes, const Bytes& pattern)
{
    if (pattern.empty() || bytes.size() < pattern.size())
        return std::nullopt;
    const auto it = std::search(bytes.begin(), bytes.end(), pattern.begin(), pattern.end());
    if (it == bytes.end())
        return std::nullopt;
    return static_cast<std::size_t>(it - bytes.begin());
}

// Decodes UTF-16BE to UTF-8. An odd trailing byte is dropped, and a high surrogate without a low
// one after it is encoded on its own as three bytes.
std::string utf16BigEndianToUTF8(const std::uint8_t* data, std::size_t size)
{
    std::string out;
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        std::uint32_t cp = static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 3 < size) {
            const std::uint32_t low = static_cast<std::uint32_t>(data[i + 2] << 8 | data[i + 3]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // For example D8 3D DE 00 gives (0x3D << 10) + 0x200 + 0x10000 = 0x1F600, which is
                // written as four bytes.
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                i += 2;
            }
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

// For display only: takes the first match of the three-byte pattern anywhere in the file, reads
// the next octet as the string tag and the one after it as a single-octet length.
std::string commonName(const Bytes& pfx)
{
    const auto match = findPattern(pfx, { 0x55, 0x04, 0x03 });
    if (!match || *match + 5 > pfx.size())
        return "not found";
    const std::uint8_t tag = pfx[*match + 3];
    const std::size_t length = pfx[*match + 4];
    const std::size_t start = *match + 5;
    // Only these three string tags are read; 0x1E is decoded as UTF-16BE, and the others are
    // returned as bytes.
    if ((tag != 0x0C && tag != 0x13 && tag != 0x1E) || start + length > pfx.size())
        return "not found";
    const std::uint8_t* value = pfx.data() + start;
    if (tag == 0x1E)
        return utf16BigEndianToUTF8(value, length);
    if (isValidUtf8(std::string_view(reinterpret_cast<const char*>(value), length)))
        return std::string(value, value + length);
    // Text that is not valid UTF-8 is shown with each byte from 0x80 up replaced by '?'.
    std::string ascii;
    for (std::size_t i = 0; i < length; ++i)
        ascii.push_back(value[i] < 0x80 ? static_cast<char>(value[i]) : '?');
    return ascii;
}

// For display only: within 100 bytes after the first match of the pattern, the first 0x02 octet
// followed by a length from 1 to 29 whose bytes lie in the file is shown as uppercase hex.
std::string serialNumber(const Bytes& pfx)
{
    const Bytes x509CertificateOID = { 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x16, 0x01 };
    const auto match = findPattern(pfx, x509CertificateOID);
    if (!match || pfx.size() < 10)
        return "not found";
    const std::size_t start = *match + x509CertificateOID.size();
    // stop keeps 10 bytes clear of the end so pfx[i + 1] stays in range; when start is past stop
    // the loop does not run.
    const std::size_t stop = std::min(start + 100, pfx.size() - 10);
    for (std::size_t i = start; i < stop; ++i) {
        if (pfx[i] != 0x02)
            continue;
        const std::size_t length = pfx[i + 1];
        if (length >= 1 && length <= 29 && i + 2 + length <= pfx.size())
            return upperHexString(pfx.data() + i + 2, length);
    }
    return "not found";
}

void logCertificateInfo(const Bytes& pfx)
{
    Log::debug("  📜 CERTIFICATE INFO:");
    Log::debug("     CN (Common Name):", commonName(pfx));
    Log::debug("     Serial Number:", serialNumber(pfx));
    // The thumbprint is taken over the whole PFX file, not over one certificate.
    const Bytes thumbprint = sha1(pfx);
    Log::debug("     PFX Thumbprint:", upperHexString(thumbprint.data(), thumbprint.size()));
}

// One signing attempt with one key byte order: hashes with OrvoHash and signs the hash. Any
// exception becomes none, so the caller can try the other order.
std::optional<Bytes> trySignWithKey(const Bytes& data, const Bytes& privateKey)
{
    try {
        OrvoSign signer;
        try {
            signer.setPrivateKey(privateKey);
        } catch (const OrvoError& error) {
            Log::debug("  ❌ Failed to set private key:", error.what());
            return std::nullopt;
        }
        Log::debug("  ✅ Private key set successfully");
        const Bytes digest = OrvoHash::hash(data);
        Log::debug("  📝 O'zDSt hash computed:", hexString(digest));
        Bytes signature = signer.signHash(digest);
        Log::debug("  ✅ O'zDSt signature created:", signature.size(), "bytes");
        Log::debug("  📝 Signature (hex):", hexString(signature));
        return signature;
    } catch (const std::exception& error) {
        Log::debug("  ❌ Signing attempt failed:", error.what());
        return std::nullopt;
    }
}

} // namespace

// Logs the certificate details, extracts the key with the password (its errors propagate), then
// signs. Only the logging reads the file's bytes directly.
Bytes OzDStPKCS12Parser::signWithPFX(const Bytes& data, const Bytes& pfxData, std::string_view password)
{
    std::string dashes;
    for (int i = 0; i < 59; ++i)
        dashes += "─";
    Log::debug(dashes);
    Log::debug("🔐 O'zDSt SIGNING via OrvoLib");
    Log::debug(dashes);
    logCertificateInfo(pfxData);
    // Throws OzDStError when no key passes the extraction's checks.
    const Bytes key = extractPrivateKey(pfxData, password);
    Log::debug("  📊 Data to sign:", data.size(), "bytes");
    const Bytes dataHash = sha1(data);
    Log::debug("  📊 Data hash (SHA1 of input):", upperHexString(dataHash.data(), dataHash.size()));
    Bytes signature = signWithOzDSt(data, key);
    Log::debug(dashes);
    Log::debug("✅ SIGNING COMPLETE");
    Log::debug("  📝 Signature:", signature.size(), "bytes");
    std::string doubles;
    for (int i = 0; i < 59; ++i)
        doubles += "═";
    Log::debug(doubles);
    return signature;
}

// Needs exactly 32 key bytes; tries them reversed first, then as stored, and throws signingFailed
// when both fail.
Bytes OzDStPKCS12Parser::signWithOzDSt(const Bytes& data, const Bytes& privateKey)
{
    if (privateKey.size() != 32)
        throw OzDStError(OzDStError::Code::signingFailed, "Private key must be 32 bytes");
    // Runs before the first OrvoSign is made.
    OrvoLibrary::initialize();
    // Key bytes never reach the log, not even shortened.
    Log::debug("  🔑 Private key: 32 bytes");
    // Reversed first, the same order in which belongsTo checks keys.
    const Bytes reversed(privateKey.rbegin(), privateKey.rend());
    if (auto signature = trySignWithKey(data, reversed))
        return *signature;
    Log::debug("  🔄 Trying with as-stored key byte order...");
    if (auto signature = trySignWithKey(data, privateKey))
        return *signature;
    throw OzDStError(OzDStError::Code::signingFailed, "Both key orders failed");
}

} // namespace orvo
