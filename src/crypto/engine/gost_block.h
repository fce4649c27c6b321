// Inline GOST 28147-89 block rounds on 32-bit words, shared by the cipher and the hash.
#pragma once

#include "crypto/engine/gost_sbox.h"

#include <cstdint>
#include <cstring>

namespace orvo::engine
{

inline std::uint32_t load32(const std::uint8_t* p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

inline void store32(std::uint8_t* p, std::uint32_t v)
{
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
    p[2] = std::uint8_t(v >> 16);
    p[3] = std::uint8_t(v >> 24);
}

#define ORVO_GOST_ROUND8(t, a, b, k0, k1, k2, k3, k4, k5, k6, k7)                                                      \
    b ^= orvo_gost_f(t, a + (k0));                                                                                     \
    a ^= orvo_gost_f(t, b + (k1));                                                                                     \
    b ^= orvo_gost_f(t, a + (k2));                                                                                     \
    a ^= orvo_gost_f(t, b + (k3));                                                                                     \
    b ^= orvo_gost_f(t, a + (k4));                                                                                     \
    a ^= orvo_gost_f(t, b + (k5));                                                                                     \
    b ^= orvo_gost_f(t, a + (k6));                                                                                     \
    a ^= orvo_gost_f(t, b + (k7));

// Encrypts (n1, n2); on return n1 holds the word for bytes 0..3 and n2 the word for bytes 4..7.
inline void encryptWords(const std::uint32_t* t, const std::uint32_t* k, std::uint32_t& n1, std::uint32_t& n2)
{
    std::uint32_t a = n1, b = n2;
    const std::uint32_t k0 = k[0], k1 = k[1], k2 = k[2], k3 = k[3], k4 = k[4], k5 = k[5], k6 = k[6], k7 = k[7];
    ORVO_GOST_ROUND8(t, a, b, k0, k1, k2, k3, k4, k5, k6, k7)
    ORVO_GOST_ROUND8(t, a, b, k0, k1, k2, k3, k4, k5, k6, k7)
    ORVO_GOST_ROUND8(t, a, b, k0, k1, k2, k3, k4, k5, k6, k7)
    ORVO_GOST_ROUND8(t, a, b, k7, k6, k5, k4, k3, k2, k1, k0)
    n1 = b;
    n2 = a;
}

inline void decryptWords(const std::uint32_t* t, const std::uint32_t* k, std::uint32_t& n1, std::uint32_t& n2)
{
    std::uint32_t a = n1, b = n2;
    const std::uint32_t k0 = k[0], k1 = k[1], k2 = k[2], k3 = k[3], k4 = k[4], k5 = k[5], k6 = k[6], k7 = k[7];
    ORVO_GOST_ROUND8(t, a, b, k0, k1, k2, k3, k4, k5, k6, k7)
    ORVO_GOST_ROUND8(t, a, b, k7, k6, k5, k4, k3, k2, k1, k0)
    ORVO_GOST_ROUND8(t, a, b, k7, k6, k5, k4, k3, k2, k1, k0)
    ORVO_GOST_ROUND8(t, a, b, k7, k6, k5, k4, k3, k2, k1, k0)
    n1 = b;
    n2 = a;
}

// The 16 MAC rounds; no final exchange.
inline void macWords(const std::uint32_t* t, const std::uint32_t* k, std::uint32_t& n1, std::uint32_t& n2)
{
    std::uint32_t a = n1, b = n2;
    ORVO_GOST_ROUND8(t, a, b, k[0], k[1], k[2], k[3], k[4], k[5], k[6], k[7])
    ORVO_GOST_ROUND8(t, a, b, k[0], k[1], k[2], k[3], k[4], k[5], k[6], k[7])
    n1 = a;
    n2 = b;
}

#undef ORVO_GOST_ROUND8

} // namespace orvo::engine
