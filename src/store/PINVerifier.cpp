/*
 * Makes PIN verifiers with PBKDF2-HMAC-SHA256 and checks PINs against them, also accepting the
 * legacy form of 40 lower-case hex digits of SHA-1. make joins prefix, iteration count, Base64
 * salt and Base64 32-byte key with '$'; check recognizes either form and reports which one
 * matched. PINCheckCache sits in front of check for current verifiers: for each verifier that
 * accepted a PIN it remembers an HMAC tag under a random per-instance key, so repeating that PIN
 * skips the derivation.
 */
#include "store/PINVerifier.h"

#include "core/Conversions.h"

#include <charconv>
#include <cstdlib>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <stdexcept>

namespace orvo
{

namespace
{

constexpr std::size_t saltLength = 16;
constexpr std::size_t keyLength = 32;

std::vector<std::uint8_t> derive(std::string_view pin, const std::vector<std::uint8_t>& salt, int iterations)
{
    // Sizes are passed to OpenSSL as int; the output is always keyLength bytes.
    std::vector<std::uint8_t> key(keyLength);
    if (PKCS5_PBKDF2_HMAC(pin.data(), int(pin.size()), salt.data(), int(salt.size()), iterations, EVP_sha256(),
            int(key.size()), key.data())
        != 1)
        throw std::runtime_error("PIN key derivation failed");
    return key;
}

bool equalConstantTime(const std::string& a, const std::string& b)
{
    // Sizes are compared first, contents in constant time.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Empty parts are kept: "a$$b" gives "a", "", "b"; a trailing separator gives an empty last part,
// and empty text gives one empty part.
std::vector<std::string_view> split(std::string_view text, char separator)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == separator) {
            parts.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

} // namespace

namespace PINVerifier
{

int newVerifierIterations()
{
    // The variable can only lower the count: it must be all digits and within minIterations to
    // defaultIterations. "1000abc" or a value above the default gives defaultIterations.
    const char* lowered = std::getenv("ORVO_TEST_PIN_ITERATIONS");
    if (!lowered)
        return defaultIterations;
    int iterations = 0;
    const std::string_view text(lowered);
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), iterations);
    if (error != std::errc {} || end != text.data() + text.size() || iterations < minIterations
        || iterations > defaultIterations)
        return defaultIterations;
    return iterations;
}

std::string make(std::string_view pin)
{
    return make(pin, newVerifierIterations());
}

std::string make(std::string_view pin, int iterations)
{
    std::vector<std::uint8_t> salt(saltLength);
    // Throws instead of deriving with an unfilled salt.
    if (RAND_bytes(salt.data(), int(salt.size())) != 1)
        throw std::runtime_error("no random bytes for the PIN salt");
    return make(pin, salt, iterations);
}

std::string make(std::string_view pin, const std::vector<std::uint8_t>& salt, int iterations)
{
    // The count is written into the verifier, so check reads it from there rather than from
    // newVerifierIterations.
    return std::string(prefix) + std::to_string(iterations) + "$" + base64String(salt) + "$"
        + base64String(derive(pin, salt, iterations));
}

bool isLegacy(std::string_view stored)
{
    // Exactly 40 characters, the hex length of a 20-byte SHA-1, and only lower-case hex; upper
    // case is not legacy.
    if (stored.size() != 40)
        return false;
    for (char c : stored)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

bool isCurrent(std::string_view stored)
{
    return stored.substr(0, prefix.size()) == prefix;
}

Match check(std::string_view pin, std::string_view stored)
{
    if (isLegacy(stored))
        return equalConstantTime(sha1Hex(pin), std::string(stored)) ? Match::legacy : Match::none;
    if (!isCurrent(stored))
        return Match::none;
    // Exactly three parts; an extra '$' anywhere gives none.
    const auto parts = split(stored.substr(prefix.size()), '$');
    if (parts.size() != 3)
        return Match::none;
    int iterations = 0;
    const auto [end, error] = std::from_chars(parts[0].data(), parts[0].data() + parts[0].size(), iterations);
    // A count outside minIterations to maxIterations is refused before any derivation.
    if (error != std::errc {} || end != parts[0].data() + parts[0].size() || iterations < minIterations
        || iterations > maxIterations)
        return Match::none;
    const auto salt = base64Data(parts[1]);
    const auto expected = base64Data(parts[2]);
    // The expected key must be keyLength bytes, as CRYPTO_memcmp below reads that many.
    if (!salt || !expected || expected->size() != keyLength)
        return Match::none;
    const auto derived = derive(pin, *salt, iterations);
    return CRYPTO_memcmp(derived.data(), expected->data(), keyLength) == 0 ? Match::current : Match::none;
}

std::string sha1Hex(std::string_view text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr) != 1)
        throw std::runtime_error("SHA-1 failed");
    return hexString(digest, size);
}

} // namespace PINVerifier

PINCheckCache::PINCheckCache()
    : key_(32)
{
    // Tags made under this key mean nothing to another instance or process.
    if (RAND_bytes(key_.data(), int(key_.size())) != 1)
        throw std::runtime_error("no random bytes for the PIN cache");
}

std::string PINCheckCache::tag(std::string_view pin, std::string_view stored) const
{
    // Bound to the verifier too, so one entry can never vouch for a PIN under another verifier.
    const std::string message = std::string(stored) + '\0' + std::string(pin);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    HMAC(EVP_sha256(), key_.data(), int(key_.size()), reinterpret_cast<const unsigned char*>(message.data()),
        message.size(), mac, &size);
    return std::string(reinterpret_cast<const char*>(mac), size);
}

PINVerifier::Match PINCheckCache::check(std::string_view pin, std::string_view stored)
{
    // Legacy and unknown verifiers are never cached.
    if (!PINVerifier::isCurrent(stored))
        return PINVerifier::check(pin, stored); // bare SHA-1 is fast, and is replaced on success
    const std::string wanted = tag(pin, stored);
    {
        std::lock_guard lock(mutex_);
        // One entry per verifier text; a tag that does not match falls through to the full check,
        // so a wrong PIN always costs a full derivation.
        if (auto it = accepted_.find(std::string(stored));
            it != accepted_.end() && equalConstantTime(it->second, wanted))
            return PINVerifier::Match::current;
    }
    const auto match = PINVerifier::check(pin, stored);
    if (match == PINVerifier::Match::current) {
        std::lock_guard lock(mutex_);
        // Replaces any earlier tag for this verifier with the latest accepted PIN's.
        accepted_[std::string(stored)] = wanted;
    }
    return match;
}

void PINCheckCache::clear()
{
    std::lock_guard lock(mutex_);
    accepted_.clear();
}

} // namespace orvo
