// PKCS#12 key derivation (RFC 7292 appendix B) shared by the PKCS#12 writer and the O'z DSt reader.
#pragma once

#include "crypto/containers/DER.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace orvo::PKCS12KDF
{

inline constexpr std::uint8_t idKey = 1;
inline constexpr std::uint8_t idIV = 2;
inline constexpr std::uint8_t idMAC = 3;

// BMPString form of RFC 7292 B.1: UTF-16 code units high octet first, then 00 00.
// Invalid UTF-8 sequences become U+FFFD.
Bytes passwordBytes(std::string_view utf8Password);

// SHA-1 derivation (u = 20, v = 64). A count of 0 takes D || I without hashing.
// Throws std::invalid_argument for a negative count; std::runtime_error when SHA-1 fails.
Bytes derive(const Bytes& password, const Bytes& salt, std::int64_t iterations, std::size_t outLen, std::uint8_t id);

// SHA-1 runs a derivation of outLen octets costs; lets callers bound untrusted counts.
std::uint64_t cost(std::int64_t iterations, std::size_t outLen);

// Bounds on the key-derivation work an untrusted PKCS#12 file can ask for: a crafted count must
// not hold a thread for minutes.
struct WorkLimits {
    // Largest iteration count honoured; real files use a few thousand.
    std::int64_t maxIterations = 1'000'000;
    // Hash runs spent on key derivations in one read of a file, over every password and candidate.
    std::uint64_t derivationBudget = 6'000'000;
};

} // namespace orvo::PKCS12KDF
