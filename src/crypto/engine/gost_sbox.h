// GOST 28147-89 substitution boxes: raw tables, the pre-expanded lookup tables and the id registry.
#pragma once

#include "crypto/engine/orvo_status.h"

#include <array>
#include <cstdint>

// An expanded table: four arrays of 256 words; f(w) = T0[b0] ^ T1[b1] ^ T2[b2] ^ T3[b3]
// already includes the rotation by 11.
inline constexpr unsigned ORVO_ESB_WORDS = 1024;

// Raw S-box: 8 rows of 16 nibble values; row n substitutes nibble n (standard row order).
inline constexpr unsigned ORVO_SBOX_BYTES = 128;

extern const std::array<std::uint32_t, ORVO_ESB_WORDS> orvo_esb_28147_test;
extern const std::array<std::uint32_t, ORVO_ESB_WORDS> orvo_esb_28147_cp_a;
extern const std::array<std::uint32_t, ORVO_ESB_WORDS> orvo_esb_28147_cp_b;
extern const std::array<std::uint32_t, ORVO_ESB_WORDS> orvo_esb_28147_cp_c;
extern const std::array<std::uint32_t, ORVO_ESB_WORDS> orvo_esb_28147_cp_d;
extern const std::array<std::uint32_t, ORVO_ESB_WORDS> orvo_esb_tc26_p_a;
extern const std::array<std::uint32_t, ORVO_ESB_WORDS> orvo_esb_stb;
extern const std::array<std::uint32_t, ORVO_ESB_WORDS> orvo_esb_afr;
extern const std::array<std::uint32_t, ORVO_ESB_WORDS> orvo_esb_3411_test;
extern const std::array<std::uint32_t, ORVO_ESB_WORDS> orvo_esb_3411_cp;

// Registry ids shared by the cipher and the hash.
enum orvo_sbox_id : int {
    ORVO_SBOX_USER = 0,
    ORVO_SBOX_28147_TEST = 1,
    ORVO_SBOX_28147_CP_A = 2,
    ORVO_SBOX_28147_CP_B = 3,
    ORVO_SBOX_28147_CP_C = 4,
    ORVO_SBOX_28147_CP_D = 5,
    ORVO_SBOX_TC26_Z = 6,
    ORVO_SBOX_STB = 7,
    ORVO_SBOX_AFR = 8,
    ORVO_SBOX_3411_TEST = 9,
    ORVO_SBOX_3411_CP = 10,
    ORVO_SBOX_3411_CP_ALT = 11,
    ORVO_SBOX_3411_TEST_ALT = 12,
    ORVO_SBOX_3411_CP_OZDST = 13,
};

// Stored table for id 1..13, or nullptr for any other id.
const std::uint32_t* orvo_sbox_table(int id);

// Turns an S-box in CryptoPro row order (first row substitutes the top nibble) into standard row
// order, in place.
void orvo_sbox_rows_from_cp(std::uint8_t sbox[ORVO_SBOX_BYTES]);

// Fills the table from a raw S-box in standard row order.
void orvo_calc_fill_extended_sbox(std::uint32_t table[ORVO_ESB_WORDS], const std::uint8_t sbox[ORVO_SBOX_BYTES]);
// Clears the table, then fills it.
void orvo_calc_esb(std::uint32_t table[ORVO_ESB_WORDS], const std::uint8_t sbox[ORVO_SBOX_BYTES]);
// The same from a raw S-box in CryptoPro row order (first row substitutes the top nibble).
std::uint32_t* orvo_calc_esb_cp(std::uint32_t table[ORVO_ESB_WORDS], const std::uint8_t sbox[ORVO_SBOX_BYTES]);

// The GOST round function over an expanded table.
inline std::uint32_t orvo_gost_f(const std::uint32_t* t, std::uint32_t w)
{
    return t[w & 0xFF] ^ t[256 + ((w >> 8) & 0xFF)] ^ t[512 + ((w >> 16) & 0xFF)] ^ t[768 + (w >> 24)];
}

// The cipher's and the hash's choice of S-box: a context with `sbox_id` and `table`.
// A registry id 1..13 selects its stored table; any other id selects `fallback`.
template <typename Context> void orvo_sbox_select(Context& ctx, int id, int fallback)
{
    if (id < ORVO_SBOX_28147_TEST || id > ORVO_SBOX_3411_CP_OZDST)
        id = fallback;
    ctx.sbox_id = id;
    ctx.table = orvo_sbox_table(id);
}

// Expands a caller's S-box into `table` (caller-owned, outliving every use of the context) and
// selects it; one in CryptoPro row order is left in standard row order.
template <typename Context>
orvo_status orvo_sbox_select_user(Context* ctx, std::uint8_t* sbox, std::uint32_t* table, bool cpOrder)
{
    if (!ctx || !sbox || !table)
        return ORVO_E_INVALID_PARAMETER;
    if (cpOrder)
        orvo_sbox_rows_from_cp(sbox);
    orvo_calc_esb(table, sbox);
    ctx->sbox_id = ORVO_SBOX_USER;
    ctx->table = table;
    return ORVO_OK;
}
