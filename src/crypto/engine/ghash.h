// GOST R 34.11-94 hash with a selectable S-box, RFC 4357 byte order (byte 0 least significant).
#pragma once

#include "crypto/engine/gost_sbox.h"
#include "crypto/engine/orvo_status.h"

#include <cstdint>

struct orvo_ghash_ctx {
    std::int32_t sbox_id;
    const std::uint32_t* table;
    std::uint32_t h[8]; // chaining value
    std::uint32_t sum[8]; // control sum, little-endian 256-bit number
    std::uint8_t buffer[32]; // pending input, fewer than 32 bytes
    std::uint64_t length; // bytes since the last reset
};

orvo_ghash_ctx* orvo_ghash_init(); // id 10 (CryptoPro), empty state
void orvo_ghash_set(orvo_ghash_ctx* ctx, int id); // 1..13, anything else selects 10
void orvo_ghash_reset(orvo_ghash_ctx* ctx);
void orvo_ghash_destroy(orvo_ghash_ctx* ctx);
orvo_status orvo_ghash_set_usersbox(
    orvo_ghash_ctx* ctx, std::uint8_t sbox[ORVO_SBOX_BYTES], std::uint32_t table[ORVO_ESB_WORDS]);
orvo_status orvo_ghash_set_usersbox_cp(
    orvo_ghash_ctx* ctx, std::uint8_t sbox[ORVO_SBOX_BYTES], std::uint32_t table[ORVO_ESB_WORDS]);
orvo_ghash_ctx* orvo_ghash_duplicate(orvo_ghash_ctx* ctx);
void orvo_ghash_data(orvo_ghash_ctx* ctx, const std::uint8_t* data, std::uint32_t length);
// Writes the 32-byte digest; the context is not reset.
void orvo_ghash_finish(orvo_ghash_ctx* ctx, std::uint8_t out[32]);

// Stack-friendly forms for callers that keep the context themselves.
void orvo_ghash_start(orvo_ghash_ctx* ctx, int id);
void ghash_calc_sum_and_hash(orvo_ghash_ctx* ctx, const std::uint8_t block[32]);
void ghash_block_compress(orvo_ghash_ctx* ctx, const std::uint8_t block[32]);
