// GOST R 34.10-2001 signatures and VKO key agreement over OpenSSL's prime-field curves.
#pragma once

#include "crypto/engine/orvo_status.h"

#include <cstddef>
#include <cstdint>
#include <openssl/bn.h>

// Signing context: curve group with an optional public point and private scalar. Opaque.
struct orvo_gsign_ctx;

orvo_gsign_ctx* orvo_gsign_init(); // parameter set 2 (CryptoPro-A)
orvo_status orvo_gsign_set_params(orvo_gsign_ctx* key, int id); // 1..9, anything else selects 2
orvo_status orvo_gsign_set_userparams(
    orvo_gsign_ctx* key, const char* a, const char* b, const char* p, const char* q, const char* x, const char* y);
void orvo_gsign_destroy(orvo_gsign_ctx* key);
// Upper-case hexadecimal order, freed by the caller with OPENSSL_free.
orvo_status orvo_gsign_getkeygorder(orvo_gsign_ctx* key, char** hex_out);

orvo_status orvo_gsign_genprivkey(orvo_gsign_ctx* key);
orvo_status orvo_gsign_calcpubkey(orvo_gsign_ctx* key);
orvo_status orvo_gsign_genkeypair(orvo_gsign_ctx* key);

orvo_status orvo_gsign_setprivkey(orvo_gsign_ctx* key, const std::uint8_t* data, std::size_t length);
orvo_status orvo_gsign_setprivkey_be(orvo_gsign_ctx* key, const std::uint8_t* data, std::size_t length);
orvo_status orvo_gsign_getprivkey(orvo_gsign_ctx* key, std::uint8_t* out, std::size_t out_length, std::size_t* written);
orvo_status orvo_gsign_getprivkey_be(
    orvo_gsign_ctx* key, std::uint8_t* out, std::size_t out_length, std::size_t* written);

orvo_status orvo_gsign_setpubkey(
    orvo_gsign_ctx* key, const std::uint8_t* x, std::size_t x_length, const std::uint8_t* y, std::size_t y_length);
orvo_status orvo_gsign_setpubkey_be(
    orvo_gsign_ctx* key, const std::uint8_t* x, std::size_t x_length, const std::uint8_t* y, std::size_t y_length);
orvo_status orvo_gsign_setpubkey_XY(orvo_gsign_ctx* key, const BIGNUM* X, const BIGNUM* Y);
// 64 bytes X || Y or 66 bytes 04 40 X || Y, coordinates little-endian.
orvo_status orvo_gsign_setpubkey_ASN1(orvo_gsign_ctx* key, const std::uint8_t* data, std::size_t length);
orvo_status orvo_gsign_getpubkey(
    orvo_gsign_ctx* key, std::uint8_t* x, std::size_t x_length, std::uint8_t* y, std::size_t y_length);
orvo_status orvo_gsign_getpubkey_be(
    orvo_gsign_ctx* key, std::uint8_t* x, std::size_t x_length, std::uint8_t* y, std::size_t y_length);
orvo_status orvo_gsign_getpubkey_XY(orvo_gsign_ctx* key, BIGNUM* X, BIGNUM* Y);
orvo_status orvo_gsign_getpubkey_ASN1(
    orvo_gsign_ctx* key, std::uint8_t* out, std::size_t out_length, std::size_t* written);

// Little-endian byte strings and big numbers.
BIGNUM* BN_le_bin2bn(const std::uint8_t* data, std::size_t length, BIGNUM* bn);
std::size_t BN_le_bn2bin(const BIGNUM* bn, std::uint8_t* out);

// Signature = s || r, each 32 bytes big-endian. The hash is read little-endian (big-endian for _be).
orvo_status orvo_gsign_signhash(orvo_gsign_ctx* key, const std::uint8_t* hash, std::size_t hash_length,
    std::uint8_t* signature, std::size_t signature_capacity, std::size_t* signature_length);
orvo_status orvo_gsign_signhash_be(orvo_gsign_ctx* key, const std::uint8_t* hash, std::size_t hash_length,
    std::uint8_t* signature, std::size_t signature_capacity, std::size_t* signature_length);
// signature: 64 bytes.
orvo_status orvo_gsign_sign_hashval(
    orvo_gsign_ctx* key, const BIGNUM* e, std::uint8_t* signature, std::size_t* signature_length);
orvo_status orvo_gsign_vfysign(orvo_gsign_ctx* key, const std::uint8_t* hash, std::size_t hash_length,
    const std::uint8_t* signature, std::size_t signature_length);
orvo_status orvo_gsign_vfysign_be(orvo_gsign_ctx* key, const std::uint8_t* hash, std::size_t hash_length,
    const std::uint8_t* signature, std::size_t signature_length);
orvo_status orvo_gsign_verifysignature(orvo_gsign_ctx* key, const BIGNUM* e, const std::uint8_t signature[64]);

// VKO GOST R 34.10-2001 (RFC 4357 section 5.2): 32-byte key from own private key, peer public key, 8-byte UKM.
orvo_status orvo_gsign_vko3410_2001(
    std::uint8_t out[32], void* reserved, orvo_gsign_ctx* peer, orvo_gsign_ctx* own, const std::uint8_t ukm[8]);

void orvo_gsign_dumpkey(orvo_gsign_ctx* key);

// Known-answer tests only: signs with the given nonce k (big-endian, any length) instead of a random one.
orvo_status orvo_gsign_signhash_with_k_for_testing(
    orvo_gsign_ctx* key, const BIGNUM* e, const BIGNUM* k, std::uint8_t signature[64]);
