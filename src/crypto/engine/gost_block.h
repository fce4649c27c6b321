// Inline GOST 28147-89 block rounds on 32-bit words, shared by the cipher and the hash.
#pragma once

#include "crypto/engine/gost_sbox.h"

#include <cstdint>
#include <cstring>

namespace orvo::engine
{

// Builds the word from byte 0 as least significant, whatever the host byte order; bytes 01 02 03
// 04 give 0x04030201.
inline std::uint32_t load32(const std::uint8_t* p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// The inverse of load32, so store32(p, load32(p)) leaves the four bytes unchanged.
inline void store32(std::uint8_t* p, std::uint32_t v)
{
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
    p[2] = std::uint8_t(v >> 16);
    p[3] = std::uint8_t(v >> 24);
}

// Eight Feistel rounds that alternately update b and a: each key word is added to the other half
// modulo 2^32 (a = 0xFFFFFFFF with key 2 feeds 0x00000001 to the round function) and the result is
// XORed in. Because the updates alternate, a and b keep their roles after eight rounds with no
// swap. a and b must be lvalues, and key arguments may be expressions since they are
// parenthesised.
#define ORVO_GOST_ROUND8(t, a, b, k0, k1, k2, k3, k4, k5, k6, k7)                                                      \
    b ^= orvo_gost_f(t, a + (k0));                                                                                     \
    a ^= orvo_gost_f(t, b + (k1));                                                                                     \
    b ^= orvo_gost_f(t, a + (k2));                                                                                     \
    a ^= orvo_gost_f(t, b + (k3));                                                                                     \
    b ^= orvo_gost_f(t, a + (k4));                                                                                     \
    a ^= orvo_gost_f(t, b + (k5));                                                                                     \
    b ^= orvo_gost_f(t, a + (k6));                                                                                     \
    a ^= orvo_gost_f(t, b + (k7));

// The 32 rounds on (n1, n2): the first eight take the key in order and the last eight reversed,
// the sixteen between in order to encrypt and reversed to decrypt. On return n1 holds the word for
// bytes 0..3 and n2 the word for bytes 4..7.
template <bool decrypt>
inline void cipherWords(const std::uint32_t* t, const std::uint32_t* k, std::uint32_t& n1, std::uint32_t& n2)
{
    // The rounds run on copies, so n1 and n2 are written only once, at the end.
    std::uint32_t a = n1, b = n2;
    // The eight key words are read once and reused by all four passes.
    const std::uint32_t k0 = k[0], k1 = k[1], k2 = k[2], k3 = k[3], k4 = k[4], k5 = k[5], k6 = k[6], k7 = k[7];
    ORVO_GOST_ROUND8(t, a, b, k0, k1, k2, k3, k4, k5, k6, k7)
    if constexpr (decrypt) {
        // For decryption the whole schedule becomes 0..7, 7..0, 7..0, 7..0. That is encryption's
        // 0..7, 0..7, 0..7, 7..0 read backwards, so this pass inverts encryptWords under the same
        // key.
        ORVO_GOST_ROUND8(t, a, b, k7, k6, k5, k4, k3, k2, k1, k0)
        ORVO_GOST_ROUND8(t, a, b, k7, k6, k5, k4, k3, k2, k1, k0)
    } else {
        ORVO_GOST_ROUND8(t, a, b, k0, k1, k2, k3, k4, k5, k6, k7)
        ORVO_GOST_ROUND8(t, a, b, k0, k1, k2, k3, k4, k5, k6, k7)
    }
    // Both directions end with the key reversed.
    ORVO_GOST_ROUND8(t, a, b, k7, k6, k5, k4, k3, k2, k1, k0)
    n1 = b;
    n2 = a;
}

// k must point to at least eight round keys and t to an expanded table of ORVO_ESB_WORDS words.
inline void encryptWords(const std::uint32_t* t, const std::uint32_t* k, std::uint32_t& n1, std::uint32_t& n2)
{
    cipherWords<false>(t, k, n1, n2);
}

inline void decryptWords(const std::uint32_t* t, const std::uint32_t* k, std::uint32_t& n1, std::uint32_t& n2)
{
    cipherWords<true>(t, k, n1, n2);
}

// Four blocks under four keys (k[i] the eight round keys of block i), their rounds interleaved so that four independent
// chains keep the CPU's units busy. n[2i], n[2i+1] are (n1, n2) of block i on entry and on return.
#define ORVO_GOST_STEP4(x0, y0, x1, y1, x2, y2, x3, y3, j)                                                             \
    y0 ^= orvo_gost_f(t, x0 + k[0][j]);                                                                                \
    y1 ^= orvo_gost_f(t, x1 + k[1][j]);                                                                                \
    y2 ^= orvo_gost_f(t, x2 + k[2][j]);                                                                                \
    y3 ^= orvo_gost_f(t, x3 + k[3][j]);
#define ORVO_GOST_PASS4(j0, j1, j2, j3, j4, j5, j6, j7)                                                                \
    ORVO_GOST_STEP4(a0, b0, a1, b1, a2, b2, a3, b3, j0)                                                                \
    ORVO_GOST_STEP4(b0, a0, b1, a1, b2, a2, b3, a3, j1)                                                                \
    ORVO_GOST_STEP4(a0, b0, a1, b1, a2, b2, a3, b3, j2)                                                                \
    ORVO_GOST_STEP4(b0, a0, b1, a1, b2, a2, b3, a3, j3)                                                                \
    ORVO_GOST_STEP4(a0, b0, a1, b1, a2, b2, a3, b3, j4)                                                                \
    ORVO_GOST_STEP4(b0, a0, b1, a1, b2, a2, b3, a3, j5)                                                                \
    ORVO_GOST_STEP4(a0, b0, a1, b1, a2, b2, a3, b3, j6)                                                                \
    ORVO_GOST_STEP4(b0, a0, b1, a1, b2, a2, b3, a3, j7)
// Declares a0..b3 in the enclosing scope, so it may appear once per function, before any pass. The
// step macros also rely on t, k and n being in scope.
#define ORVO_GOST_LOAD4                                                                                                \
    std::uint32_t a0 = n[0], b0 = n[1], a1 = n[2], b1 = n[3], a2 = n[4], b2 = n[5], a3 = n[6], b3 = n[7];
// Writes each block's halves back crossed over, the same closing exchange as cipherWords.
#define ORVO_GOST_STORE4                                                                                               \
    n[0] = b0;                                                                                                         \
    n[1] = a0;                                                                                                         \
    n[2] = b1;                                                                                                         \
    n[3] = a1;                                                                                                         \
    n[4] = b2;                                                                                                         \
    n[5] = a2;                                                                                                         \
    n[6] = b3;                                                                                                         \
    n[7] = a3;

// The same schedule as cipherWords, four blocks at a time.
template <bool decrypt>
inline void cipherWords4(const std::uint32_t* t, const std::uint32_t* const* k, std::uint32_t* n)
{
    // Blocks are independent, so interleaving gives each block the same result as four separate
    // cipherWords calls.
    ORVO_GOST_LOAD4
    ORVO_GOST_PASS4(0, 1, 2, 3, 4, 5, 6, 7)
    if constexpr (decrypt) {
        ORVO_GOST_PASS4(7, 6, 5, 4, 3, 2, 1, 0)
        ORVO_GOST_PASS4(7, 6, 5, 4, 3, 2, 1, 0)
    } else {
        ORVO_GOST_PASS4(0, 1, 2, 3, 4, 5, 6, 7)
        ORVO_GOST_PASS4(0, 1, 2, 3, 4, 5, 6, 7)
    }
    ORVO_GOST_PASS4(7, 6, 5, 4, 3, 2, 1, 0)
    ORVO_GOST_STORE4
}

// k holds four pointers to eight-word key rows, and rows may repeat; n holds eight words, updated
// in place.
inline void encryptWords4(const std::uint32_t* t, const std::uint32_t* const* k, std::uint32_t* n)
{
    cipherWords4<false>(t, k, n);
}

inline void decryptWords4(const std::uint32_t* t, const std::uint32_t* const* k, std::uint32_t* n)
{
    cipherWords4<true>(t, k, n);
}

#undef ORVO_GOST_STORE4
#undef ORVO_GOST_LOAD4
#undef ORVO_GOST_PASS4
#undef ORVO_GOST_STEP4

// The 16 MAC rounds; no final exchange.
inline void macWords(const std::uint32_t* t, const std::uint32_t* k, std::uint32_t& n1, std::uint32_t& n2)
{
    // Sixteen rounds with the key in order twice. a returns in n1 and b in n2 unchanged in role,
    // so a MAC state fed back in continues the same chain.
    std::uint32_t a = n1, b = n2;
    ORVO_GOST_ROUND8(t, a, b, k[0], k[1], k[2], k[3], k[4], k[5], k[6], k[7])
    ORVO_GOST_ROUND8(t, a, b, k[0], k[1], k[2], k[3], k[4], k[5], k[6], k[7])
    n1 = a;
    n2 = b;
}

#undef ORVO_GOST_ROUND8

} // namespace orvo::engine
