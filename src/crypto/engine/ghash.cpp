#include "crypto/engine/ghash.h"

#include "crypto/engine/gost_block.h"
#include "crypto/engine/rand_lib.h"

#include <bit>
#include <cstring>
#include <new>
#include <utility>

using orvo::engine::load32;
using orvo::engine::store32;

namespace
{

// The state is copied between 32-bit and 16-bit views with memcpy.
static_assert(std::endian::native == std::endian::little);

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

// psi is linear over the sixteen 16-bit words of the state, so psi^n is a fixed choice of input
// words XORed into each output word. The tables below are those choices, bit j of entry i set when
// input word j enters output word i, worked out at compile time by running psi on word masks.
struct PsiMap {
    std::uint16_t uses[16];
};

constexpr PsiMap psiPower(int rounds)
{
    std::uint16_t x[16] {};
    for (int i = 0; i < 16; ++i)
        x[i] = std::uint16_t(1u << i);
    for (int n = 0; n < rounds; ++n) {
        const std::uint16_t next = std::uint16_t(x[0] ^ x[1] ^ x[2] ^ x[3] ^ x[12] ^ x[15]);
        for (int i = 0; i < 15; ++i)
            x[i] = x[i + 1];
        x[15] = next;
    }
    PsiMap map {};
    for (int i = 0; i < 16; ++i)
        map.uses[i] = x[i];
    return map;
}

// The new chaining value is psi^61(h ^ psi(m ^ psi^12(s))) = psi^74(s) ^ psi^62(m) ^ psi^61(h).
constexpr PsiMap kPsiS = psiPower(74);
constexpr PsiMap kPsiM = psiPower(62);
constexpr PsiMap kPsiH = psiPower(61);

template <int Out, int In = 0>
inline std::uint16_t mixWord(const std::uint16_t* s, const std::uint16_t* m, const std::uint16_t* h)
{
    if constexpr (In == 16) {
        return 0;
    } else {
        std::uint16_t value = mixWord<Out, In + 1>(s, m, h);
        if constexpr ((kPsiS.uses[Out] >> In) & 1)
            value ^= s[In];
        if constexpr ((kPsiM.uses[Out] >> In) & 1)
            value ^= m[In];
        if constexpr ((kPsiH.uses[Out] >> In) & 1)
            value ^= h[In];
        return value;
    }
}

template <int... Out>
inline void mixAll(std::uint16_t* out, const std::uint16_t* s, const std::uint16_t* m, const std::uint16_t* h,
    std::integer_sequence<int, Out...>)
{
    ((out[Out] = mixWord<Out>(s, m, h)), ...);
}

// The four encryption keys of a step depend only on h and m, so they are made first and the four
// encryptions run side by side: four independent round chains keep the CPU's units busy where
// one chain would wait on each round's table loads.
void compress(const std::uint32_t* table, std::uint32_t h[8], const std::uint32_t m[8])
{
    std::uint32_t u[8], v[8], w[8], keys[4][8];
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
        transformP(w, keys[i]);
    }
    std::uint32_t s[8];
    std::memcpy(s, h, 32);
    const std::uint32_t* const keyRows[4] = { keys[0], keys[1], keys[2], keys[3] };
    orvo::engine::encryptWords4(table, keyRows, s);

    std::uint16_t sEta[16], mEta[16], hEta[16], out[16];
    std::memcpy(sEta, s, 32);
    std::memcpy(mEta, m, 32);
    std::memcpy(hEta, h, 32);
    mixAll(out, sEta, mEta, hEta, std::make_integer_sequence<int, 16> {});
    std::memcpy(h, out, 32);
}

inline void loadBlock(const std::uint8_t block[32], std::uint32_t m[8])
{
    for (int i = 0; i < 8; ++i)
        m[i] = load32(block + 4 * i);
}

// The control sum is a 256-bit little-endian number: four 64-bit limbs with carries.
inline void addToSum(std::uint32_t sum[8], const std::uint8_t block[32])
{
    std::uint64_t a[4], b[4];
    std::memcpy(a, sum, 32);
    std::memcpy(b, block, 32);
    unsigned char carry = 0;
    for (int i = 0; i < 4; ++i) {
        const std::uint64_t t = a[i] + carry;
        const unsigned char c1 = t < carry;
        a[i] = t + b[i];
        carry = c1 | (a[i] < t);
    }
    std::memcpy(sum, a, 32);
}

inline void processBlock(orvo_ghash_ctx* ctx, const std::uint8_t block[32])
{
    std::uint32_t m[8];
    loadBlock(block, m);
    addToSum(ctx->sum, block);
    compress(ctx->table, ctx->h, m);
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
    if (ctx)
        orvo_sbox_select(*ctx, id, ORVO_SBOX_3411_CP);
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
    orvo_destroy_overwritten(ctx);
}

orvo_status orvo_ghash_set_usersbox(
    orvo_ghash_ctx* ctx, std::uint8_t sbox[ORVO_SBOX_BYTES], std::uint32_t table[ORVO_ESB_WORDS])
{
    return orvo_sbox_select_user(ctx, sbox, table, false);
}

orvo_status orvo_ghash_set_usersbox_cp(
    orvo_ghash_ctx* ctx, std::uint8_t sbox[ORVO_SBOX_BYTES], std::uint32_t table[ORVO_ESB_WORDS])
{
    return orvo_sbox_select_user(ctx, sbox, table, true);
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
