/*
 * Implements GOST 28147-89 on a context holding a key of eight words and a substitution table.
 * Block helpers load each 8-byte block as two words, run the rounds from gost_block and store the
 * result. ECB, CFB, CBC, counter and MAC build on them, and the chained modes do so through
 * chainBlocks, which reads and writes the chaining value in the caller's buffer. Key wrap combines
 * ECB with the MAC, optionally after diversifying the KEK by the UKM. The orvo_GOST_* stream
 * functions keep partial-block and meshing state in caller buffers across calls, and meshing
 * replaces ctx->key mid-stream.
 */
#include "crypto/engine/gcrypt.h"

#include "crypto/engine/gost_block.h"
#include "crypto/engine/rand_lib.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <openssl/crypto.h>
#include <utility>

using orvo::engine::load32;
using orvo::engine::store32;

// clang-format off
const std::uint8_t cp_keymeshing_key[32] = {
    0x69, 0x00, 0x72, 0x22, 0x64, 0xC9, 0x04, 0x23,
    0x8D, 0x3A, 0xDB, 0x96, 0x46, 0xE9, 0x2A, 0xC4,
    0x18, 0xFE, 0xAC, 0x94, 0x00, 0xED, 0x07, 0x12,
    0xC0, 0x86, 0xDC, 0xC2, 0xEF, 0x4C, 0xA9, 0x2B,
};
// clang-format on

namespace
{

constexpr unsigned kMeshingInterval = 1024;

// Streaming preconditions are programming errors; stopping beats reading out of bounds.
#define ORVO_REQUIRE(cond)                                                                                             \
    do {                                                                                                               \
        if (!(cond)) {                                                                                                 \
            std::fprintf(stderr, "GOST engine precondition failed: %s\n", #cond);                                      \
            std::abort();                                                                                              \
        }                                                                                                              \
    } while (0)

// The two 32-bit words of a block: bytes 0..3 and 4..7, little-endian.
struct Words {
    std::uint32_t n1, n2;

    Words& operator^=(const Words& other)
    {
        n1 ^= other.n1;
        n2 ^= other.n2;
        return *this;
    }
    friend Words operator^(Words a, const Words& b) { return a ^= b; }
};

inline Words loadWords(const std::uint8_t* p)
{
    return { load32(p), load32(p + 4) };
}

inline void storeWords(std::uint8_t* p, const Words& words)
{
    store32(p, words.n1);
    store32(p + 4, words.n2);
}

inline void encrypt(const orvo_gcrypt_ctx* ctx, Words& words)
{
    orvo::engine::encryptWords(ctx->table, ctx->key, words.n1, words.n2);
}

inline void decrypt(const orvo_gcrypt_ctx* ctx, Words& words)
{
    orvo::engine::decryptWords(ctx->table, ctx->key, words.n1, words.n2);
}

inline void encryptBlock(const orvo_gcrypt_ctx* ctx, const std::uint8_t in[8], std::uint8_t out[8])
{
    Words words = loadWords(in);
    encrypt(ctx, words);
    storeWords(out, words);
}

inline void decryptBlock(const orvo_gcrypt_ctx* ctx, const std::uint8_t in[8], std::uint8_t out[8])
{
    Words words = loadWords(in);
    decrypt(ctx, words);
    storeWords(out, words);
}

inline void counterStep(std::uint32_t& n1, std::uint32_t& n2)
{
    n1 += 0x01010101u;
    // When adding 0x01010104 would reach 2^32, one more is added to fold the carry back in:
    // 0xFEFEFEFC becomes 1.
    n2 += n2 < 0xFEFEFEFCu ? 0x01010104u : 0x01010105u; // modulo 2^32 - 1
}

// A chained mode over whole blocks. The chaining words come from `chain` and go back to it at the
// end; `step` turns each input block into its output block, moving the chaining words on. The step
// reads its block itself: loaded after the cipher's rounds, it costs no register across them.
template <typename Step>
inline void chainBlocks(
    std::uint8_t chain[8], const std::uint8_t* in, std::uint8_t* out, std::uint32_t blocks, Step step)
{
    // With no blocks the chaining buffer is left as it was.
    if (blocks == 0)
        return;
    Words state = loadWords(chain);
    // step loads each input block before its output is stored, so in and out may be the same
    // buffer.
    for (std::uint32_t i = 0; i < blocks; ++i, in += 8, out += 8)
        storeWords(out, step(state, in));
    // Writing the final state back lets the next call continue the chain where this one ended.
    storeWords(chain, state);
}

} // namespace

orvo_gcrypt_ctx* orvo_gcrypt_init()
{
    // nothrow new gives null on allocation failure; the braces zero the key before the default
    // CryptoPro-A table is chosen.
    auto* ctx = new (std::nothrow) orvo_gcrypt_ctx {};
    if (ctx)
        orvo_gcrypt_set(ctx, ORVO_SBOX_28147_CP_A);
    return ctx;
}

void orvo_gcrypt_set(orvo_gcrypt_ctx* ctx, int id)
{
    if (ctx)
        orvo_sbox_select(*ctx, id, ORVO_SBOX_28147_CP_A);
}

void orvo_gcrypt_reset(orvo_gcrypt_ctx* ctx)
{
    if (!ctx)
        return;
    // Zeroing the key and choosing the default table again returns the context to its state right
    // after init.
    std::memset(ctx->key, 0, sizeof ctx->key);
    orvo_gcrypt_set(ctx, ORVO_SBOX_28147_CP_A);
}

void orvo_gcrypt_destroy(orvo_gcrypt_ctx* ctx)
{
    orvo_destroy_overwritten(ctx);
}

orvo_status orvo_gcrypt_set_usersbox(
    orvo_gcrypt_ctx* ctx, std::uint8_t sbox[ORVO_SBOX_BYTES], std::uint32_t table[ORVO_ESB_WORDS])
{
    // The two user-table setters differ only in the flag passed to orvo_sbox_select_user.
    return orvo_sbox_select_user(ctx, sbox, table, false);
}

orvo_status orvo_gcrypt_set_usersbox_cp(
    orvo_gcrypt_ctx* ctx, std::uint8_t sbox[ORVO_SBOX_BYTES], std::uint32_t table[ORVO_ESB_WORDS])
{
    return orvo_sbox_select_user(ctx, sbox, table, true);
}

void orvo_gcrypt_setkey(orvo_gcrypt_ctx* ctx, const std::uint8_t key[32])
{
    if (!ctx || !key)
        return;
    // Key bytes 0..3 become word 0, bytes 4..7 word 1, and so on up to word 7.
    for (int i = 0; i < 8; ++i)
        ctx->key[i] = load32(key + 4 * i);
}

void orvo_gcrypt_setkey_be(orvo_gcrypt_ctx* ctx, const std::uint8_t key[32])
{
    if (!ctx || !key)
        return;
    std::uint8_t reversed[32];
    // Reversing all 32 bytes turns a big-endian key into the order setkey reads: input byte 31
    // becomes byte 0.
    for (int i = 0; i < 32; ++i)
        reversed[i] = key[31 - i];
    orvo_gcrypt_setkey(ctx, reversed);
}

void orvo_gcrypt_getkey(const orvo_gcrypt_ctx* ctx, std::uint8_t out[32])
{
    if (!ctx || !out)
        return;
    for (int i = 0; i < 8; ++i)
        store32(out + 4 * i, ctx->key[i]);
}

void orvo_gcrypt_getkey_be(const orvo_gcrypt_ctx* ctx, std::uint8_t out[32])
{
    if (!ctx || !out)
        return;
    std::uint8_t le[32];
    orvo_gcrypt_getkey(ctx, le);
    // The stored key is read out as setkey took it, then all 32 bytes are reversed.
    for (int i = 0; i < 32; ++i)
        out[i] = le[31 - i];
}

int orvo_gcrypt_genkey(std::uint8_t key[32])
{
    if (!key)
        return 0;
    // Draws again while all 32 bytes are zero; a draw that returns 0 ends the loop with 0, and
    // otherwise the draw's count is returned.
    for (;;) {
        const std::uint64_t got = orvo_rnd_bytes(key, 32);
        if (got == 0)
            return 0;
        std::uint8_t any = 0;
        for (int i = 0; i < 32; ++i)
            any |= key[i];
        if (any)
            return int(got);
    }
}

orvo_gcrypt_ctx* orvo_gcrypt_duplicate(orvo_gcrypt_ctx* ctx)
{
    return ctx;
}

void orvo_gcrypt_e32(const orvo_gcrypt_ctx* ctx, const std::uint8_t in[8], std::uint8_t out[8])
{
    encryptBlock(ctx, in, out);
}

void orvo_gcrypt_d32(const orvo_gcrypt_ctx* ctx, const std::uint8_t in[8], std::uint8_t out[8])
{
    decryptBlock(ctx, in, out);
}

void orvo_gcrypt_ecb_e(const orvo_gcrypt_ctx* ctx, const std::uint8_t* in, std::uint8_t* out, std::uint32_t blocks)
{
    // Each block is encrypted on its own with no chaining; blocks counts 8-byte blocks, not bytes.
    for (std::uint32_t i = 0; i < blocks; ++i, in += 8, out += 8)
        encryptBlock(ctx, in, out);
}

void orvo_gcrypt_ecb_d(const orvo_gcrypt_ctx* ctx, const std::uint8_t* in, std::uint8_t* out, std::uint32_t blocks)
{
    for (std::uint32_t i = 0; i < blocks; ++i, in += 8, out += 8)
        decryptBlock(ctx, in, out);
}

void orvo_gcrypt_cfb_e(
    const orvo_gcrypt_ctx* ctx, std::uint8_t iv[8], const std::uint8_t* in, std::uint8_t* out, std::uint32_t blocks)
{
    // The gamma is the encrypted chaining value, and the ciphertext produced becomes the next
    // chaining value.
    chainBlocks(iv, in, out, blocks, [ctx](Words& chain, const std::uint8_t* plain) {
        encrypt(ctx, chain);
        chain ^= loadWords(plain);
        return chain;
    });
}

void orvo_gcrypt_cfb_d(
    const orvo_gcrypt_ctx* ctx, std::uint8_t iv[8], const std::uint8_t* in, std::uint8_t* out, std::uint32_t blocks)
{
    chainBlocks(iv, in, out, blocks, [ctx](Words& chain, const std::uint8_t* block) {
        // Decryption also encrypts the chaining value; the incoming ciphertext, not the output,
        // chains on.
        encrypt(ctx, chain);
        const Words cipher = loadWords(block);
        const Words plain = chain ^ cipher;
        chain = cipher;
        return plain;
    });
}

void orvo_gcrypt_cbc_e(
    const orvo_gcrypt_ctx* ctx, std::uint8_t iv[8], const std::uint8_t* in, std::uint8_t* out, std::uint32_t blocks)
{
    chainBlocks(iv, in, out, blocks, [ctx](Words& chain, const std::uint8_t* plain) {
        // The plaintext is XORed into the chaining value before encryption, and the resulting
        // ciphertext chains on.
        chain ^= loadWords(plain);
        encrypt(ctx, chain);
        return chain;
    });
}

void orvo_gcrypt_cbc_d(
    const orvo_gcrypt_ctx* ctx, std::uint8_t iv[8], const std::uint8_t* in, std::uint8_t* out, std::uint32_t blocks)
{
    chainBlocks(iv, in, out, blocks, [ctx](Words& chain, const std::uint8_t* block) {
        // The ciphertext is saved before decryption so it can chain on even when out overwrites
        // in.
        const Words cipher = loadWords(block);
        Words plain = cipher;
        decrypt(ctx, plain);
        plain ^= chain;
        chain = cipher;
        return plain;
    });
}

void orvo_gcrypt_gam(
    const orvo_gcrypt_ctx* ctx, std::uint8_t sync[8], const std::uint8_t* in, std::uint8_t* out, std::uint32_t blocks)
{
    // Zero blocks return before sync is encrypted, so an empty call leaves sync unchanged.
    if (blocks == 0)
        return;
    // The counter starts from the encrypted synchro message.
    encryptBlock(ctx, sync, sync);
    // From here sync carries the counter, and after the call it holds the last counter value
    // rather than a ciphertext.
    chainBlocks(sync, in, out, blocks, [ctx](Words& counter, const std::uint8_t* text) {
        counterStep(counter.n1, counter.n2);
        Words gamma = counter;
        // The counter is copied before encryption so the next block steps the counter, not the
        // gamma.
        encrypt(ctx, gamma);
        return gamma ^= loadWords(text);
    });
}

void orvo_gcrypt_mac_block(
    const orvo_gcrypt_ctx* ctx, std::uint8_t state[8], const std::uint8_t* in, std::uint32_t blocks)
{
    if (blocks == 0)
        return;
    Words words = loadWords(state);
    for (std::uint32_t i = 0; i < blocks; ++i, in += 8) {
        // Each block is XORed into the state, then macWords runs the MAC rounds on it.
        words ^= loadWords(in);
        orvo::engine::macWords(ctx->table, ctx->key, words.n1, words.n2);
    }
    storeWords(state, words);
}

void orvo_gcrypt_get_mac_iv(const orvo_gcrypt_ctx* ctx, const std::uint8_t iv[8], const std::uint8_t* data,
    std::size_t length, std::uint8_t* mac, unsigned mac_bits)
{
    // Null pointers, or null data with a non-zero length, return without writing mac.
    if (!ctx || !iv || !mac || (length && !data))
        return;
    std::uint8_t state[8];
    std::memcpy(state, iv, 8);
    const std::size_t whole = length / 8;
    for (std::size_t done = 0; done < whole;) {
        // Each call covers at most 0x10000000 blocks, which is 2 GiB, so both the block count and
        // its byte span fit in 32 bits.
        const std::uint32_t chunk = std::uint32_t(std::min<std::size_t>(whole - done, 0x10000000u));
        orvo_gcrypt_mac_block(ctx, state, data + 8 * done, chunk);
        done += chunk;
    }
    const std::size_t rest = length % 8;
    if (rest) {
        // A trailing partial block is padded with zeros: 13 bytes give one whole block and then 5
        // bytes followed by 3 zeros.
        std::uint8_t last[8] = {};
        std::memcpy(last, data + 8 * whole, rest);
        orvo_gcrypt_mac_block(ctx, state, last, 1);
    }
    // A MAC over a single block still runs two blocks of rounds.
    if (length > 0 && length <= 8) {
        const std::uint8_t zero[8] = {};
        orvo_gcrypt_mac_block(ctx, state, zero, 1);
    }
    // The MAC is the state's leading bytes, at most 8. For 12 bits it takes 2 bytes and masks the
    // second with 0x0F.
    unsigned bytes = (mac_bits + 7) / 8;
    if (bytes > 8)
        bytes = 8;
    std::memcpy(mac, state, bytes);
    if (mac_bits % 8 && bytes > 0 && mac_bits < 64)
        mac[bytes - 1] &= std::uint8_t((1u << (mac_bits % 8)) - 1);
}

void orvo_gcrypt_28147_key_wrap(orvo_gcrypt_ctx* ctx, const std::uint8_t kek[32], const std::uint8_t ukm[8],
    const std::uint8_t cek[32], std::uint8_t wrapped[44])
{
    if (!ctx || !kek || !ukm || !cek || !wrapped)
        return;
    // The context keeps the KEK as its key after the call.
    orvo_gcrypt_setkey(ctx, kek);
    std::uint8_t mac[8];
    std::memcpy(mac, ukm, 8);
    // The MAC over the CEK starts from the UKM as its state.
    orvo_gcrypt_mac_block(ctx, mac, cek, 4);
    // The output is the UKM (8 bytes), then the encrypted CEK (32), then the first 4 MAC bytes: 44
    // in all.
    std::memcpy(wrapped, ukm, 8);
    orvo_gcrypt_ecb_e(ctx, cek, wrapped + 8, 4);
    std::memcpy(wrapped + 40, mac, 4);
}

int orvo_gcrypt_28147_key_unwrap(
    orvo_gcrypt_ctx* ctx, const std::uint8_t kek[32], const std::uint8_t wrapped[44], std::uint8_t cek[32])
{
    if (!ctx || !kek || !wrapped || !cek)
        return 0;
    orvo_gcrypt_setkey(ctx, kek);
    std::uint8_t key[32];
    // Decrypts into a local buffer, so cek is written only once the MAC has been checked.
    orvo_gcrypt_ecb_d(ctx, wrapped + 8, key, 4);
    std::uint8_t mac[8];
    // The first 8 bytes of wrapped are the UKM and start the MAC.
    std::memcpy(mac, wrapped, 8);
    orvo_gcrypt_mac_block(ctx, mac, key, 4);
    std::uint8_t diff = 0;
    // The differences of all four MAC bytes are ORed together, so every byte is compared before
    // the result is decided.
    for (int i = 0; i < 4; ++i)
        diff |= std::uint8_t(mac[i] ^ wrapped[40 + i]);
    // A key whose MAC does not match never leaves the engine.
    if (diff) {
        std::memset(cek, 0, 32);
        std::memset(key, 0, sizeof key);
        return 0;
    }
    std::memcpy(cek, key, 32);
    std::memset(key, 0, sizeof key);
    return 1;
}

void orvo_gcrypt_cp_kek_diversify(
    orvo_gcrypt_ctx* ctx, const std::uint8_t kek[32], const std::uint8_t ukm[8], std::uint8_t out[32])
{
    if (!ctx || !kek || !ukm || !out)
        return;
    std::uint8_t k[32];
    std::memcpy(k, kek, 32);
    // Eight rounds, one per UKM byte: when bit j of byte i is set, key word j goes into s1, and
    // when clear into s2.
    for (int i = 0; i < 8; ++i) {
        std::uint32_t s1 = 0, s2 = 0;
        for (int j = 0; j < 8; ++j) {
            const std::uint32_t w = load32(k + 4 * j);
            if (ukm[i] >> j & 1)
                s1 += w;
            else
                s2 += w;
        }
        // s1 and s2 form the IV, and the current key CFB-encrypts itself in place; the next round
        // keys with the result.
        std::uint8_t iv[8];
        store32(iv, s1);
        store32(iv + 4, s2);
        orvo_gcrypt_setkey(ctx, k);
        orvo_gcrypt_cfb_e(ctx, iv, k, k, 4);
    }
    std::memcpy(out, k, 32);
    // Only the local copy is cleared; the context still holds the key set for the last round.
    std::memset(k, 0, sizeof k);
}

void orvo_gcrypt_cp_key_wrap(orvo_gcrypt_ctx* ctx, const std::uint8_t kek[32], const std::uint8_t ukm[8],
    const std::uint8_t cek[32], std::uint8_t wrapped[44])
{
    if (!ctx || !kek || !ukm || !cek || !wrapped)
        return;
    std::uint8_t diversified[32];
    // The wrap step re-keys the context with the diversified KEK, which it keeps afterwards.
    orvo_gcrypt_cp_kek_diversify(ctx, kek, ukm, diversified);
    orvo_gcrypt_28147_key_wrap(ctx, diversified, ukm, cek, wrapped);
    std::memset(diversified, 0, sizeof diversified);
}

int orvo_gcrypt_cp_key_unwrap(
    orvo_gcrypt_ctx* ctx, const std::uint8_t kek[32], const std::uint8_t wrapped[44], std::uint8_t cek[32])
{
    if (!ctx || !kek || !wrapped || !cek)
        return 0;
    std::uint8_t diversified[32];
    // The first 8 bytes of wrapped serve as the UKM, matching where wrap put it.
    orvo_gcrypt_cp_kek_diversify(ctx, kek, wrapped, diversified);
    const int ok = orvo_gcrypt_28147_key_unwrap(ctx, diversified, wrapped, cek);
    std::memset(diversified, 0, sizeof diversified);
    return ok;
}

void orvo_gcrypt_cp_key_meshing(orvo_gcrypt_ctx* ctx, std::uint8_t iv[8])
{
    if (!ctx)
        return;
    // The four blocks of the new key are independent: decrypted side by side, the meshing costs
    // about two block latencies of the stream instead of five.
    const std::uint32_t* const keys[4] = { ctx->key, ctx->key, ctx->key, ctx->key };
    std::uint32_t words[8];
    // The fixed cp_keymeshing_key, decrypted under the current key, becomes the next key.
    for (int i = 0; i < 8; ++i)
        words[i] = load32(cp_keymeshing_key + 4 * i);
    orvo::engine::decryptWords4(ctx->table, keys, words);
    // The new key replaces ctx->key at once, so every later block of the stream uses it.
    std::memcpy(ctx->key, words, sizeof words);
    OPENSSL_cleanse(words, sizeof words);
    // A given IV is encrypted under the new key; a null iv meshes the key only.
    if (iv)
        encryptBlock(ctx, iv, iv);
}

namespace
{

// Counts one more block of a stream; after each 1024 bytes the key (and the IV) is first meshed,
// when the stream asks for it.
void countBlock(orvo_gcrypt_ctx* ctx, std::uint8_t ivec[8], int meshing, unsigned* num)
{
    // num counts bytes since the last meshing point in steps of 8, and may not pass 1024.
    ORVO_REQUIRE(*num <= kMeshingInterval);
    // At 1024 the block being counted is the first after the meshing point, so num restarts at 8:
    // 1016 becomes 1024, then the next call meshes and gives 8.
    if (*num == kMeshingInterval) {
        if (meshing)
            orvo_gcrypt_cp_key_meshing(ctx, ivec);
        *num = 8;
    } else {
        *num += 8;
    }
}

} // namespace

void orvo_GOST_E32(orvo_gcrypt_ctx* hCiphAlg, std::uint8_t ivec[8], std::uint8_t buf[8], int meshing, unsigned* num)
{
    ORVO_REQUIRE(hCiphAlg && ivec && buf && num);
    countBlock(hCiphAlg, ivec, meshing, num);
    // The gamma is the encrypted ivec; ivec itself is unchanged, so the caller writes the feedback
    // into it.
    encryptBlock(hCiphAlg, ivec, buf);
}

void orvo_GOST_gamma_calc(
    orvo_gcrypt_ctx* hCiphAlg, std::uint8_t ivec[8], std::uint8_t buf[8], int meshing, unsigned* num)
{
    ORVO_REQUIRE(hCiphAlg && ivec && buf && num);
    countBlock(hCiphAlg, ivec, meshing, num);
    Words counter = loadWords(ivec);
    // The counter in ivec steps first and its encryption becomes the gamma; ivec keeps the stepped
    // counter.
    counterStep(counter.n1, counter.n2);
    storeWords(ivec, counter);
    encryptBlock(hCiphAlg, ivec, buf);
}

void orvo_GOST_cfb_encrypt(orvo_gcrypt_ctx* hCiphAlg, const std::uint8_t* in, std::uint8_t* out, std::uint64_t length,
    std::uint8_t ivec[8], std::uint8_t buf[8], unsigned* buf_len, int encrypt, int meshing, unsigned* num)
{
    ORVO_REQUIRE(hCiphAlg && in && out && ivec && buf && buf_len && num);
    ORVO_REQUIRE(*buf_len < 8);
    // p is the next unused gamma byte in buf left by the previous call; 0 means none is pending.
    unsigned p = *buf_len;
    // Finish the current gamma block.
    if (p != 0) {
        while (length > 0 && p < 8) {
            const std::uint8_t c = *in;
            *out = c ^ buf[p];
            // The feedback is always the ciphertext byte: the output when encrypting, the input
            // when decrypting.
            ivec[p] = encrypt ? *out : c;
            ++in;
            ++out;
            --length;
            ++p;
        }
        if (p == 8)
            p = 0;
    }
    // Whole blocks: run plain CFB up to the next meshing point.
    while (length >= 8) {
        // num restarts at 0 here, not 8 as in countBlock, because the blocks of this pass are
        // added to it below.
        if (*num == kMeshingInterval) {
            if (meshing)
                orvo_gcrypt_cp_key_meshing(hCiphAlg, ivec);
            *num = 0;
        }
        ORVO_REQUIRE(*num <= kMeshingInterval);
        // With num = 1000 and 100 bytes left, 3 blocks go now and num reaches 1024, so the next
        // pass meshes first.
        std::uint64_t blocks = std::min<std::uint64_t>(length / 8, (kMeshingInterval - *num) / 8);
        // One block is forced when (1024 - num) / 8 is 0, so the loop keeps moving.
        if (blocks == 0)
            blocks = 1;
        if (encrypt)
            orvo_gcrypt_cfb_e(hCiphAlg, ivec, in, out, std::uint32_t(blocks));
        else
            orvo_gcrypt_cfb_d(hCiphAlg, ivec, in, out, std::uint32_t(blocks));
        // The last gamma block is what E32 would have left in buf.
        *num += unsigned(blocks * 8);
        in += blocks * 8;
        out += blocks * 8;
        length -= blocks * 8;
    }
    if (length > 0) {
        // A trailing partial block gets a fresh gamma through E32, which also counts it toward
        // meshing; its unused bytes stay in buf for the next call.
        orvo_GOST_E32(hCiphAlg, ivec, buf, meshing, num);
        for (p = 0; length > 0; ++p, ++in, ++out, --length) {
            const std::uint8_t c = *in;
            *out = c ^ buf[p];
            ivec[p] = encrypt ? *out : c;
        }
    }
    *buf_len = p;
}

void orvo_GOST_cnt_encrypt(orvo_gcrypt_ctx* hCiphAlg, const std::uint8_t* in, std::uint8_t* out, std::uint64_t length,
    std::uint8_t ivec[8], std::uint8_t ecount_buf[8], unsigned* buf_len, int meshing, unsigned* num)
{
    ORVO_REQUIRE(hCiphAlg && in && out && ivec && ecount_buf && buf_len && num);
    ORVO_REQUIRE(*buf_len < 8);
    // At the start of a stream (num 0) the counter begins from the encrypted ivec, which replaces
    // ivec.
    if (*num == 0) {
        encryptBlock(hCiphAlg, ivec, ecount_buf);
        std::memcpy(ivec, ecount_buf, 8);
    }
    unsigned p = *buf_len;
    if (p != 0) {
        while (length > 0 && p < 8) {
            *out++ = *in++ ^ ecount_buf[p++];
            --length;
        }
        if (p == 8)
            p = 0;
    }
    while (length >= 8) {
        orvo_GOST_gamma_calc(hCiphAlg, ivec, ecount_buf, meshing, num);
        std::uint64_t g;
        std::uint64_t x;
        // memcpy moves the 8 bytes into 64-bit values whatever the alignment of in and out.
        std::memcpy(&g, ecount_buf, 8);
        std::memcpy(&x, in, 8);
        x ^= g;
        std::memcpy(out, &x, 8);
        in += 8;
        out += 8;
        length -= 8;
    }
    if (length > 0) {
        // The last partial block takes a fresh gamma, and buf_len records how many of its bytes
        // were used.
        orvo_GOST_gamma_calc(hCiphAlg, ivec, ecount_buf, meshing, num);
        for (p = 0; length > 0; ++p, --length)
            *out++ = *in++ ^ ecount_buf[p];
    }
    *buf_len = p;
}
