// GOST 28147-89 block cipher with its modes, MAC, key wrap and CryptoPro key meshing (RFC 4357 byte order).
#pragma once

#include "crypto/engine/gost_sbox.h"
#include "crypto/engine/orvo_status.h"

#include <cstddef>
#include <cstdint>

// Cipher context. Handles are created by orvo_gcrypt_init and released by orvo_gcrypt_destroy.
struct orvo_gcrypt_ctx {
    std::uint32_t key[8]; // round keys K0..K7, word i from key bytes 4i..4i+3 little-endian
    std::int32_t sbox_id; // registry id, 0 for a caller-supplied table
    const std::uint32_t* table; // expanded table in use, never owned
};

// Context and keys. A null context or buffer is ignored.
orvo_gcrypt_ctx* orvo_gcrypt_init();
void orvo_gcrypt_set(orvo_gcrypt_ctx* ctx, int id); // 1..13, anything else selects 2 (CryptoPro-A)
void orvo_gcrypt_reset(orvo_gcrypt_ctx* ctx);
void orvo_gcrypt_destroy(orvo_gcrypt_ctx* ctx);
// table: caller-owned 1024 words that must outlive every use of the context.
orvo_status orvo_gcrypt_set_usersbox(
    orvo_gcrypt_ctx* ctx, std::uint8_t sbox[ORVO_SBOX_BYTES], std::uint32_t table[ORVO_ESB_WORDS]);
// The same for an S-box in CryptoPro row order; leaves sbox in standard row order.
orvo_status orvo_gcrypt_set_usersbox_cp(
    orvo_gcrypt_ctx* ctx, std::uint8_t sbox[ORVO_SBOX_BYTES], std::uint32_t table[ORVO_ESB_WORDS]);
void orvo_gcrypt_setkey(orvo_gcrypt_ctx* ctx, const std::uint8_t key[32]);
void orvo_gcrypt_setkey_be(orvo_gcrypt_ctx* ctx, const std::uint8_t key[32]);
void orvo_gcrypt_getkey(const orvo_gcrypt_ctx* ctx, std::uint8_t out[32]);
void orvo_gcrypt_getkey_be(const orvo_gcrypt_ctx* ctx, std::uint8_t out[32]);
int orvo_gcrypt_genkey(std::uint8_t key[32]);
orvo_gcrypt_ctx* orvo_gcrypt_duplicate(orvo_gcrypt_ctx* ctx);

// Blocks and modes; counts are numbers of 8-byte blocks.
void orvo_gcrypt_e32(const orvo_gcrypt_ctx* ctx, const std::uint8_t in[8], std::uint8_t out[8]);
void orvo_gcrypt_d32(const orvo_gcrypt_ctx* ctx, const std::uint8_t in[8], std::uint8_t out[8]);
void orvo_gcrypt_ecb_e(const orvo_gcrypt_ctx* ctx, const std::uint8_t* in, std::uint8_t* out, std::uint32_t blocks);
void orvo_gcrypt_ecb_d(const orvo_gcrypt_ctx* ctx, const std::uint8_t* in, std::uint8_t* out, std::uint32_t blocks);
void orvo_gcrypt_cfb_e(
    const orvo_gcrypt_ctx* ctx, std::uint8_t iv[8], const std::uint8_t* in, std::uint8_t* out, std::uint32_t blocks);
void orvo_gcrypt_cfb_d(
    const orvo_gcrypt_ctx* ctx, std::uint8_t iv[8], const std::uint8_t* in, std::uint8_t* out, std::uint32_t blocks);
void orvo_gcrypt_cbc_e(
    const orvo_gcrypt_ctx* ctx, std::uint8_t iv[8], const std::uint8_t* in, std::uint8_t* out, std::uint32_t blocks);
void orvo_gcrypt_cbc_d(
    const orvo_gcrypt_ctx* ctx, std::uint8_t iv[8], const std::uint8_t* in, std::uint8_t* out, std::uint32_t blocks);
// Counter ("gamma") mode; sync holds the counter on return.
void orvo_gcrypt_gam(
    const orvo_gcrypt_ctx* ctx, std::uint8_t sync[8], const std::uint8_t* in, std::uint8_t* out, std::uint32_t blocks);
void orvo_gcrypt_mac_block(
    const orvo_gcrypt_ctx* ctx, std::uint8_t state[8], const std::uint8_t* in, std::uint32_t blocks);
// MAC of length bytes from the initial state iv (left unchanged); writes min((mac_bits+7)/8, 8) bytes.
void orvo_gcrypt_get_mac_iv(const orvo_gcrypt_ctx* ctx, const std::uint8_t iv[8], const std::uint8_t* data,
    std::size_t length, std::uint8_t* mac, unsigned mac_bits);

// RFC 4357 key wrap: wrapped = ukm (8) || encrypted cek (32) || MAC (4). Unwrap returns 1 when the MAC
// matches, else 0 and cek is cleared.
void orvo_gcrypt_28147_key_wrap(orvo_gcrypt_ctx* ctx, const std::uint8_t kek[32], const std::uint8_t ukm[8],
    const std::uint8_t cek[32], std::uint8_t wrapped[44]);
int orvo_gcrypt_28147_key_unwrap(
    orvo_gcrypt_ctx* ctx, const std::uint8_t kek[32], const std::uint8_t wrapped[44], std::uint8_t cek[32]);
void orvo_gcrypt_cp_kek_diversify(
    orvo_gcrypt_ctx* ctx, const std::uint8_t kek[32], const std::uint8_t ukm[8], std::uint8_t out[32]);
void orvo_gcrypt_cp_key_wrap(orvo_gcrypt_ctx* ctx, const std::uint8_t kek[32], const std::uint8_t ukm[8],
    const std::uint8_t cek[32], std::uint8_t wrapped[44]);
int orvo_gcrypt_cp_key_unwrap(
    orvo_gcrypt_ctx* ctx, const std::uint8_t kek[32], const std::uint8_t wrapped[44], std::uint8_t cek[32]);
// CryptoPro key meshing (RFC 4357 section 2.3.2): new key in the context, iv = E(iv).
void orvo_gcrypt_cp_key_meshing(orvo_gcrypt_ctx* ctx, std::uint8_t iv[8]);

// Streams. Start with *buf_len = 0 and *num = 0 and keep ivec, buf, *buf_len and *num between calls;
// with meshing the key is meshed every 1024 bytes. Null arguments or a broken state abort the process.
void orvo_GOST_E32(orvo_gcrypt_ctx* hCiphAlg, std::uint8_t ivec[8], std::uint8_t buf[8], int meshing, unsigned* num);
void orvo_GOST_cfb_encrypt(orvo_gcrypt_ctx* hCiphAlg, const std::uint8_t* in, std::uint8_t* out, std::uint64_t length,
    std::uint8_t ivec[8], std::uint8_t buf[8], unsigned* buf_len, int encrypt, int meshing, unsigned* num);
void orvo_GOST_gamma_calc(
    orvo_gcrypt_ctx* hCiphAlg, std::uint8_t ivec[8], std::uint8_t buf[8], int meshing, unsigned* num);
void orvo_GOST_cnt_encrypt(orvo_gcrypt_ctx* hCiphAlg, const std::uint8_t* in, std::uint8_t* out, std::uint64_t length,
    std::uint8_t ivec[8], std::uint8_t ecount_buf[8], unsigned* buf_len, int meshing, unsigned* num);

// The 32-byte constant of CryptoPro key meshing.
extern const std::uint8_t cp_keymeshing_key[32];
