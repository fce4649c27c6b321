#include "crypto/engine/ghash.h"

#include "crypto/engine/gost_block.h"
#include "crypto/engine/rand_lib.h"

#include <cstring>
#include <new>

using orvo::engine::load32;
using orvo::engine::store32;

namespace
{

// A(x) = y2 || y3 || y4 || (y1 ^ y2) over 64-bit halves.
inline void transformA(std::uint32_t x[8])
{
    const std::uint32_t a = x[0] ^ x[2], b = x[1] ^ x[3];
    x[0] = x[2];
    x[1] = x[3];
    x[2] = x[4];
    x[3] = x[5];
    x[4] = x[6];
    x[5] = x[7];
    x[6] = a;
    x[7] = b;
}

// P: byte 8i + j of the input becomes byte i + 4j of the key.
inline void transformP(const std::uint32_t in[8], std::uint32_t key[8])
{
    for (int j = 0; j < 8; ++j) {
        const int word = j >> 2, shift = 8 * (j & 3);
        key[j] = (in[word] >> shift & 0xFF) | (in[2 + word] >> shift & 0xFF) << 8 | (in[4 + word] >> shift & 0xFF) << 16
            | (in[6 + word] >> shift & 0xFF) << 24;
    }
}

constexpr std::uint32_t kC3[8]
    = { 0xff00ff00, 0xff00ff00, 0x00ff00ff, 0x00ff00ff, 0x00ffff00, 0xff0000ff, 0x000000ff, 0xff00ffff };

// Applies psi `rounds` times to 16 16-bit words held in `w` (w[0] = eta0), leaving the result in w.
inline void psi(std::uint16_t w[16], int rounds)
{
    std::uint16_t x[16 + 64];
    std::memcpy(x, w, 32);
    for (int n = 0; n < rounds; ++n)
        x[16 + n] = std::uint16_t(x[n] ^ x[n + 1] ^ x[n + 2] ^ x[n + 3] ^ x[n + 12] ^ x[n + 15]);
    std::memcpy(w, x + rounds, 32);
}

inline void wordsToEta(const std::uint32_t in[8], std::uint16_t out[16])
{
    for (int i = 0; i < 8; ++i) {
        out[2 * i] = std::uint16_t(in[i]);
        out[2 * i + 1] = std::uint16_t(in[i] >> 16);
    }
}

inline void etaToWords(const std::uint16_t in[16], std::uint32_t out[8])
{
    for (int i = 0; i < 8; ++i)
        out[i] = std::uint32_t(in[2 * i]) | std::uint32_t(in[2 * i + 1]) << 16;
}

void compress(const std::uint32_t* table, std::uint32_t h[8], const std::uint32_t m[8])
{
    std::uint32_t u[8], v[8], w[8], key[8], s[8];
    std::memcpy(u, h, 32);
    std::memcpy(v, m, 32);
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            transformA(u);
            if (i == 2)
                for (int j = 0; j < 8; ++j)
                    u[j] ^= kC3[j];
            transformA(v);
            transformA(v);
        }
        for (int j = 0; j < 8; ++j)
            w[j] = u[j] ^ v[j];
        transformP(w, key);
        std::uint32_t n1 = h[2 * i], n2 = h[2 * i + 1];
        orvo::engine::encryptWords(table, key, n1, n2);
        s[2 * i] = n1;
        s[2 * i + 1] = n2;
    }

    std::uint16_t eta[16], mEta[16], hEta[16];
    wordsToEta(s, eta);
    psi(eta, 12);
    wordsToEta(m, mEta);
    for (int i = 0; i < 16; ++i)
        eta[i] ^= mEta[i];
    psi(eta, 1);
    wordsToEta(h, hEta);
    for (int i = 0; i < 16; ++i)
        eta[i] ^= hEta[i];
    psi(eta, 61);
    etaToWords(eta, h);
}

inline void loadBlock(const std::uint8_t block[32], std::uint32_t m[8])
{
    for (int i = 0; i < 8; ++i)
        m[i] = load32(block + 4 * i);
}

inline void addToSum(std::uint32_t sum[8], const std::uint32_t m[8])
{
    std::uint64_t carry = 0;
    for (int i = 0; i < 8; ++i) {
        carry += std::uint64_t(sum[i]) + m[i];
        sum[i] = std::uint32_t(carry);
        carry >>= 32;
    }
}

inline void processBlock(orvo_ghash_ctx* ctx, const std::uint8_t block[32])
{
    std::uint32_t m[8];
    loadBlock(block, m);
    addToSum(ctx->sum, m);
    compress(ctx->table, ctx->h, m);
}

orvo_status installUserSbox(orvo_ghash_ctx* ctx, std::uint8_t* sbox, std::uint32_t* table, bool cpOrder)
{
    if (!ctx || !sbox || !table)
        return ORVO_E_INVALID_PARAMETER;
    if (cpOrder)
        for (int r = 0; r < 4; ++r)
            for (int i = 0; i < 16; ++i) {
                const std::uint8_t t = sbox[16 * r + i];
                sbox[16 * r + i] = sbox[16 * (7 - r) + i];
                sbox[16 * (7 - r) + i] = t;
            }
    orvo_calc_esb(table, sbox);
    ctx->sbox_id = ORVO_SBOX_USER;
    ctx->table = table;
    return ORVO_OK;
}

} // namespace

void orvo_ghash_start(orvo_ghash_ctx* ctx, int id)
{
    if (!ctx)
        return;
    std::memset(ctx, 0, sizeof *ctx);
    orvo_ghash_set(ctx, id);
}

orvo_ghash_ctx* orvo_ghash_init()
{
    auto* ctx = new (std::nothrow) orvo_ghash_ctx {};
    orvo_ghash_start(ctx, ORVO_SBOX_3411_CP);
    return ctx;
}

void orvo_ghash_set(orvo_ghash_ctx* ctx, int id)
{
    if (!ctx)
        return;
    if (id < 1 || id > 13)
        id = ORVO_SBOX_3411_CP;
    ctx->sbox_id = id;
    ctx->table = orvo_sbox_table(id);
}

void orvo_ghash_reset(orvo_ghash_ctx* ctx)
{
    if (!ctx)
        return;
    std::memset(ctx->h, 0, sizeof ctx->h);
    std::memset(ctx->sum, 0, sizeof ctx->sum);
    std::memset(ctx->buffer, 0, sizeof ctx->buffer);
    ctx->length = 0;
}

void orvo_ghash_destroy(orvo_ghash_ctx* ctx)
{
    if (!ctx)
        return;
    orvo_rnd_bytes(ctx, sizeof *ctx);
    delete ctx;
}

orvo_status orvo_ghash_set_usersbox(
    orvo_ghash_ctx* ctx, std::uint8_t sbox[ORVO_SBOX_BYTES], std::uint32_t table[ORVO_ESB_WORDS])
{
    return installUserSbox(ctx, sbox, table, false);
}

orvo_status orvo_ghash_set_usersbox_cp(
    orvo_ghash_ctx* ctx, std::uint8_t sbox[ORVO_SBOX_BYTES], std::uint32_t table[ORVO_ESB_WORDS])
{
    return installUserSbox(ctx, sbox, table, true);
}

orvo_ghash_ctx* orvo_ghash_duplicate(orvo_ghash_ctx* ctx)
{
    return ctx;
}

void ghash_block_compress(orvo_ghash_ctx* ctx, const std::uint8_t block[32])
{
    if (!ctx || !block)
        return;
    std::uint32_t m[8];
    loadBlock(block, m);
    compress(ctx->table, ctx->h, m);
}

void ghash_calc_sum_and_hash(orvo_ghash_ctx* ctx, const std::uint8_t block[32])
{
    if (!ctx || !block)
        return;
    processBlock(ctx, block);
}

void orvo_ghash_data(orvo_ghash_ctx* ctx, const std::uint8_t* data, std::uint32_t length)
{
    if (!ctx || !data || length == 0)
        return;
    unsigned pending = unsigned(ctx->length % 32);
    ctx->length += length;
    if (pending) {
        const std::uint32_t take = std::uint32_t(32 - pending) < length ? 32 - pending : length;
        std::memcpy(ctx->buffer + pending, data, take);
        data += take;
        length -= take;
        if (pending + take < 32)
            return;
        processBlock(ctx, ctx->buffer);
    }
    for (; length >= 32; data += 32, length -= 32)
        processBlock(ctx, data);
    std::memcpy(ctx->buffer, data, length);
}

void orvo_ghash_finish(orvo_ghash_ctx* ctx, std::uint8_t out[32])
{
    if (!ctx || !out)
        return;
    const unsigned pending = unsigned(ctx->length % 32);
    if (pending) {
        std::memset(ctx->buffer + pending, 0, 32 - pending);
        processBlock(ctx, ctx->buffer);
    }
    std::uint32_t lengthBlock[8] = {};
    const std::uint64_t bits = ctx->length << 3;
    lengthBlock[0] = std::uint32_t(bits);
    lengthBlock[1] = std::uint32_t(ctx->length >> 29);
    for (int i = 0; i < 8; ++i)
        store32(ctx->buffer + 4 * i, lengthBlock[i]);
    compress(ctx->table, ctx->h, lengthBlock);
    compress(ctx->table, ctx->h, ctx->sum);
    for (int i = 0; i < 8; ++i)
        store32(out + 4 * i, ctx->h[i]);
}
