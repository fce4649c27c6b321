// The verifier stored for a virtual token's PIN: salted PBKDF2-SHA256 behind a versioned prefix.
// Older stores hold the bare SHA-1 of the PIN (40 lower-case hexadecimal digits); those still
// match and are replaced after the next right PIN.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace orvo
{

namespace PINVerifier
{

// "$pbkdf2-sha256$v1$<iterations>$<Base64 salt>$<Base64 key>"
inline constexpr std::string_view prefix = "$pbkdf2-sha256$v1$";
inline constexpr int defaultIterations = 100'000;
// A stored count outside these bounds is not honoured: an altered file must not hang a check.
inline constexpr int minIterations = 1'000;
inline constexpr int maxIterations = 10'000'000;

enum class Match {
    none, // the PIN does not match, or the stored value is not a verifier we know
    current, // matches a salted verifier
    legacy, // matches a bare SHA-1; the caller stores a new verifier
};

// The count new verifiers get: defaultIterations, unless the test suites lower it through the
// environment variable ORVO_TEST_PIN_ITERATIONS (honoured only from minIterations up to the
// default, so it can never make the product's verifiers stronger or weaker than those bounds).
// The suites set it so that only the verifier's own tests pay the product's count.
int newVerifierIterations();

// A new verifier with a fresh 16-byte salt.
std::string make(std::string_view pin);
std::string make(std::string_view pin, int iterations);
std::string make(std::string_view pin, const std::vector<std::uint8_t>& salt, int iterations);

// Constant-time comparison of the derived values.
Match check(std::string_view pin, std::string_view stored);

bool isLegacy(std::string_view stored);
bool isCurrent(std::string_view stored);

// SHA-1 of the UTF-8 bytes as 40 lower-case hexadecimal digits (the older verifier).
std::string sha1Hex(std::string_view text);

} // namespace PINVerifier

// Remembers, for this process only, PINs that already passed the slow check against a stored
// verifier, so that a run of signatures does not pay the derivation every time. Entries are keyed
// by the stored verifier itself: a new verifier never matches an old entry.
class PINCheckCache
{
public:
    PINCheckCache();
    PINVerifier::Match check(std::string_view pin, std::string_view stored);
    void clear();

private:
    std::string tag(std::string_view pin, std::string_view stored) const;

    std::vector<std::uint8_t> key_;
    std::mutex mutex_;
    std::unordered_map<std::string, std::string> accepted_; // stored verifier -> tag of the PIN
};

} // namespace orvo
