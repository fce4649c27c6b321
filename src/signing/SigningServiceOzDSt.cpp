// O'z DSt CMS signing of SigningService: the key of an O'z DSt PFX through the GOST engine.
#include "core/Conversions.h"
#include "core/Log.h"
#include "crypto/containers/OzDStPKCS12Parser.h"
#include "crypto/engine/OrvoHash.h"
#include "crypto/engine/OrvoLibrary.h"
#include "crypto/engine/OrvoSign.h"
#include "signing/OzDStCMS.h"
#include "signing/SignatureAlgorithm.h"
#include "signing/SigningService.h"
#include "signing/SigningSupport.h"
#include "store/LocalPFXStorage.h"
#include "token/PKCS11Error.h"

#include <cstdio>
#include <openssl/crypto.h>

namespace orvo
{

namespace
{

// Returns a new buffer in the opposite order, e.g. {0x01, 0x02, 0x03} becomes {0x03, 0x02, 0x01};
// the input is left as it is.
Bytes reversed(const Bytes& key)
{
    return Bytes(key.rbegin(), key.rend());
}

// The first of the key and its byte-reversed form that signs for the public key.
std::optional<Bytes> matchingOrder(const Bytes& key, const Bytes& x, const Bytes& y, const std::string& what)
{
    // The order as given is tried first, so a key that verifies both ways comes back unchanged.
    if (OzDStCMS::verifyKeyMatchesCertificate(key, x, y)) {
        Log::debug("  ✅ Key verification PASSED (" + what + ")");
        return key;
    }
    if (OzDStCMS::verifyKeyMatchesCertificate(reversed(key), x, y)) {
        Log::debug("  ✅ Key verification PASSED (" + what + ", reversed)");
        return reversed(key);
    }
    return std::nullopt;
}

} // namespace

// Returns the first key that verifies against X and Y from three sources in turn: the in-process
// parser, the openssl route, then a scan of the raw file. It throws the parser's message when the
// parser failed and openssl found no match, and keyNotTheCertificates when the scan also finds
// nothing.
Bytes SigningService::extractAndVerifyPrivateKey(
    const Bytes& pfxData, const std::string& password, const Bytes& publicX, const Bytes& publicY)
{
    Log::debug("  🔑 Method 1: Extracting private key via OzDStPKCS12Parser...");
    std::optional<Bytes> parsed;
    std::string parserError;
    // Only OzDStError is caught here; parsed stays empty when extraction throws, and that later
    // decides between rethrowing the parser's message and scanning the file.
    try {
        parsed = OzDStPKCS12Parser::extractPrivateKey(pfxData, password);
        Log::debug("  📦 Extracted key (" + std::to_string(parsed->size()) + " bytes)");
        if (auto key = matchingOrder(*parsed, publicX, publicY, "original key order"))
            return *key;
        Log::debug("  ⚠️ Key verification FAILED in both byte orders");
    } catch (const OzDStError& error) {
        parserError = error.what();
        Log::debug("  ❌ OzDStPKCS12Parser failed: " + parserError);
    }

    Log::debug("  🔑 Method 2: Extracting private key via openssl...");
    if (const std::optional<Bytes> key = extractPrivateKeyViaOpenSSL(pfxData, password)) {
        if (auto matching = matchingOrder(*key, publicX, publicY, "openssl extraction"))
            return *matching;
        Log::debug("  ⚠️ openssl-extracted key also failed verification");
    }
    // The scan needs the parser's key so it can skip it, so without that key the parser's own
    // message becomes the error.
    if (!parsed)
        throw PKCS11Error::unknown(parserError);

    // Files written by some tools keep the key in the clear next to the shrouded bag.
    Log::debug("  🔑 Method 3: Searching the PFX for a matching key...");
    // Visits every offset where two marker bytes and the 32 bytes after them fit; i + 34 <= size
    // keeps each candidate inside the buffer, e.g. a 100-byte file checks offsets 0 to 66.
    for (std::size_t i = 0; i + 34 <= pfxData.size(); ++i) {
        if (pfxData[i] != 0x04 || pfxData[i + 1] != 0x20)
            continue;
        const Bytes candidate(pfxData.begin() + std::ptrdiff_t(i + 2), pfxData.begin() + std::ptrdiff_t(i + 34));
        // Runs of one repeated byte and the parser's key, already tried, are skipped and cost no
        // verification.
        if (std::all_of(candidate.begin(), candidate.end(), [&](std::uint8_t b) { return b == candidate[0]; })
            || candidate == *parsed)
            continue;
        char offset[16];
        // The offset is logged in hex padded to four digits, e.g. 419 becomes 0x01A3.
        std::snprintf(offset, sizeof offset, "0x%04zX", i);
        if (auto key = matchingOrder(candidate, publicX, publicY, std::string("search at offset ") + offset))
            return *key;
    }
    // A key that is not the certificate's would give a CMS nobody can verify.
    Log::debug("  ❌ No key in the PFX matches the certificate's public key");
    throw SigningSupport::keyNotTheCertificates();
}

SigningService::OzDStIdentity::~OzDStIdentity()
{
    // Zeroes the key bytes before the vector frees them, so each identity wipes its key however it
    // ends: returned, replaced or dropped.
    OPENSSL_cleanse(key.data(), key.size());
}

// Returns null when the parser throws or when the key, in either byte order, signs for none of the
// file's certificates. Otherwise it returns the certificate whose thumbprint matches, or, if none
// matches, the first one the key signs for, which loadOzDStIdentity then checks against the
// thumbprint.
std::unique_ptr<SigningService::OzDStIdentity> SigningService::readOzDStIdentity(
    const Bytes& pfxData, const std::string& password, const std::optional<std::string>& expectedThumbprint)
{
    OzDStIdentity read; // holds the key so that every path wipes it
    std::vector<Bytes> certificates;
    try {
        read.key = OzDStPKCS12Parser::extractPrivateKey(pfxData, password);
        certificates = OzDStPKCS12Parser::extractCertificates(pfxData, password);
    } catch (const OzDStError& error) {
        Log::debug(std::string("  ⚠️ OzDStPKCS12Parser could not read the file: ") + error.what());
        return nullptr;
    }
    // An empty wanted thumbprint makes the first certificate the key signs for the result.
    const std::string wanted
        = expectedThumbprint && !expectedThumbprint->empty() ? normalizedThumbprint(*expectedThumbprint) : "";
    std::unique_ptr<OzDStIdentity> found;
    for (const Bytes& certificate : certificates) {
        std::optional<OzDStCMS::PublicKey> publicKey = OzDStCMS::extractPublicKeyFromCertificate(certificate);
        if (!publicKey)
            continue;
        std::optional<Bytes> key = matchingOrder(read.key, publicKey->x, publicKey->y, "in-process reader");
        if (!key)
            continue;
        auto identity = std::make_unique<OzDStIdentity>();
        identity->certificate = certificate;
        identity->publicKey = std::move(*publicKey);
        identity->key = std::move(*key);
        // The certificate the caller names when the file holds it, else the first the key signs for.
        if (wanted.empty() || thumbprintOf(certificate) == wanted)
            return identity;
        // Only the first match is kept as a fallback; later matches that are not the wanted
        // certificate are destroyed here, wiping their key copies.
        if (!found)
            found = std::move(identity);
    }
    if (!found)
        Log::debug("  ⚠️ OzDStPKCS12Parser found no certificate the key belongs to");
    return found;
}

// The in-process reader is tried first. Otherwise the certificate comes from
// extractCertificateDERFromPFX or, failing that, importPFX, and it is checked against the
// thumbprint before any key is extracted; the key is then found and verified against the
// certificate's public key.
std::unique_ptr<SigningService::OzDStIdentity> SigningService::loadOzDStIdentity(
    const Bytes& pfxData, const std::string& password, const std::optional<std::string>& expectedThumbprint)
{
    const auto requireExpected = [&](const Bytes& certificate) {
        if (!expectedThumbprint || expectedThumbprint->empty())
            return;
        SigningSupport::requireThumbprint(normalizedThumbprint(*expectedThumbprint), thumbprintOf(certificate));
        Log::debug("  ✓ Certificate thumbprint verified!");
    };

    if (std::unique_ptr<OzDStIdentity> identity = readOzDStIdentity(pfxData, password, expectedThumbprint)) {
        Log::debug("  📜 Certificate and verified key read in-process: " + std::to_string(identity->certificate.size())
            + " bytes of certificate");
        // readOzDStIdentity may return a certificate other than the one asked for when the wanted
        // one is absent, so this check throws the mismatch in that case.
        requireExpected(identity->certificate);
        return identity;
    }

    auto identity = std::make_unique<OzDStIdentity>();
    try {
        identity->certificate = extractCertificateDERFromPFX(pfxData, password);
    } catch (const PKCS11Error& error) {
        // Without the openssl program the in-process reader still finds the certificate.
        const std::optional<Bytes> inProcess = [&]() -> std::optional<Bytes> {
            try {
                const PFXImport::Contents contents = importPFX(pfxData, password);
                return SigningSupport::certificateDER(contents.certificate.get());
            } catch (const std::exception&) {
                return std::nullopt;
            }
        }();
        // A bare throw rethrows the PKCS11Error from extractCertificateDERFromPFX, not the
        // in-process failure, when the in-process route also yields no certificate.
        if (!inProcess || inProcess->empty())
            throw;
        identity->certificate = *inProcess;
    }
    Log::debug("  📜 Certificate extracted: " + std::to_string(identity->certificate.size()) + " bytes");
    requireExpected(identity->certificate);

    std::optional<OzDStCMS::PublicKey> publicKey = OzDStCMS::extractPublicKeyFromCertificate(identity->certificate);
    if (!publicKey) {
        Log::debug("  ❌ Could not extract public key from certificate for self-verification");
        throw SigningSupport::noOzDStPublicKey();
    }
    Log::debug("  📋 Certificate public key X: " + upperHexString(publicKey->x.data(), publicKey->x.size()));
    Log::debug("  📋 Certificate public key Y: " + upperHexString(publicKey->y.data(), publicKey->y.size()));
    identity->publicKey = std::move(*publicKey);
    // The key is extracted only after the public key is known, since every extraction method
    // verifies its candidates against X and Y.
    identity->key = extractAndVerifyPrivateKey(pfxData, password, identity->publicKey.x, identity->publicKey.y);
    Log::debug("  🔑 Verified private key: " + std::to_string(identity->key.size()) + " bytes");
    return identity;
}

std::unique_ptr<SignatureAlgorithm> SigningService::loadOzDStKey(const PFXKey& key)
{
    // The identity is never null here, because loadOzDStIdentity either returns one or throws; its
    // fields move into the OzDStKey.
    const std::unique_ptr<OzDStIdentity> identity = loadOzDStIdentity(key.pfx, key.password, key.expectedThumbprint);
    return std::make_unique<OzDStKey>(
        key.algorithm, std::move(identity->key), std::move(identity->publicKey), std::move(identity->certificate));
}

} // namespace orvo
