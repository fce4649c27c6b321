// Hash and CFB throughput, sign and verify rates of our GOST engine next to the OpenSSL gost engine
// and libgcrypt, in one run, and the latency bound of the cipher's dependent round chain.
// The reference runs are skipped (with a message) when the gost engine cannot be loaded.

// The ENGINE interface is deprecated in OpenSSL 3 but is how the gost engine is reached.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "crypto/engine/gcrypt.h"
#include "crypto/engine/ghash.h"
#include "crypto/engine/gost_block.h"
#include "crypto/engine/gsign.h"
#include "crypto/engine/os_random.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <gcrypt.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <vector>
#include <x86intrin.h>

namespace
{

// Each throughput run feeds 64 KiB per iteration, and SetBytesProcessed multiplies the iteration
// count by this size so the results read as bytes per second.
constexpr std::size_t kBuffer = 64 * 1024;

// Returns n bytes from orvo_random_bytes. It supplies every key, IV and input buffer in this file.
std::vector<std::uint8_t> randomBuffer(std::size_t n)
{
    std::vector<std::uint8_t> b(n);
    orvo_random_bytes(b.data(), b.size());
    return b;
}

// Loads and sets up the gost engine once per process, because the static is initialised only on
// the first call. Every reference run shares the resulting ENGINE. When the engine can't be found
// or set up, this returns nullptr, and each caller turns that into a skipped run.
ENGINE* gostEngine()
{
    static ENGINE* engine = [] {
        // This is set before the engine is loaded. The overwrite flag of 0 keeps any value already
        // present in the environment.
        setenv("CRYPT_PARAMS", "id-Gost28147-89-CryptoPro-A-ParamSet", 0);
        ENGINE_load_builtin_engines();
        ENGINE* e = ENGINE_by_id("gost");
        // If ENGINE_init fails, or the engine's pkey or ASN.1 methods can't be registered as
        // defaults, the handle from ENGINE_by_id is freed and the engine counts as absent.
        if (e && (!ENGINE_init(e) || !ENGINE_set_default_pkey_meths(e) || !ENGINE_set_default_pkey_asn1_meths(e))) {
            ENGINE_free(e);
            e = nullptr;
        }
        return e;
    }();
    return engine;
}

// ---- hash

void BM_Hash_Orvo(benchmark::State& state)
{
    const auto data = randomBuffer(kBuffer);
    std::uint8_t out[32];
    orvo_ghash_ctx ctx;
    for (auto _ : state) {
        // The context is restarted on every pass, so each iteration hashes the same 64 KiB from a
        // fresh state and the timing includes start and finish.
        orvo_ghash_start(&ctx, ORVO_SBOX_3411_CP);
        // The size is narrowed to uint32_t, which 65536 fits.
        orvo_ghash_data(&ctx, data.data(), std::uint32_t(data.size()));
        orvo_ghash_finish(&ctx, out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kBuffer));
}
BENCHMARK(BM_Hash_Orvo);

void BM_Hash_GostEngine(benchmark::State& state)
{
    ENGINE* e = gostEngine();
    // A null digest skips the run. It is null both when there is no engine and when the engine
    // offers no GOST R 34.11-94.
    const EVP_MD* md = e ? ENGINE_get_digest(e, NID_id_GostR3411_94) : nullptr;
    if (!md) {
        state.SkipWithError("gost engine not available");
        return;
    }
    const auto data = randomBuffer(kBuffer);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    // One context serves every pass and is freed after the loop. EVP_DigestInit_ex resets it each
    // time.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    for (auto _ : state) {
        // Passing e makes the engine's implementation do the hashing.
        EVP_DigestInit_ex(ctx, md, e);
        EVP_DigestUpdate(ctx, data.data(), data.size());
        EVP_DigestFinal_ex(ctx, out, &len);
        benchmark::DoNotOptimize(out);
    }
    EVP_MD_CTX_free(ctx);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kBuffer));
}
BENCHMARK(BM_Hash_GostEngine);

// ---- CFB with CryptoPro key meshing

void BM_Cfb_Orvo(benchmark::State& state)
{
    // The key, the IV and the data are made once. All three CFB runs then set the key and the IV
    // again on every pass, so they time comparable work.
    const auto key = randomBuffer(32), iv = randomBuffer(8), data = randomBuffer(kBuffer);
    std::vector<std::uint8_t> out(kBuffer);
    orvo_gcrypt_ctx* ctx = orvo_gcrypt_init();
    for (auto _ : state) {
        orvo_gcrypt_setkey(ctx, key.data());
        std::uint8_t ivec[8], buf[8];
        // The IV is copied into a local on every pass, so each iteration starts from the same IV.
        // The buffer and the counters also start at zero each time.
        std::copy(iv.begin(), iv.end(), ivec);
        unsigned bufLen = 0, num = 0;
        orvo_GOST_cfb_encrypt(ctx, data.data(), out.data(), data.size(), ivec, buf, &bufLen, 1, 1, &num);
        benchmark::DoNotOptimize(out.data());
    }
    orvo_gcrypt_destroy(ctx);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kBuffer));
}
BENCHMARK(BM_Cfb_Orvo);

void BM_Cfb_GostEngine(benchmark::State& state)
{
    ENGINE* e = gostEngine();
    const EVP_CIPHER* cipher = e ? ENGINE_get_cipher(e, NID_id_Gost28147_89) : nullptr;
    if (!cipher) {
        state.SkipWithError("gost engine not available");
        return;
    }
    const auto key = randomBuffer(32), iv = randomBuffer(8), data = randomBuffer(kBuffer);
    std::vector<std::uint8_t> out(kBuffer + 16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    for (auto _ : state) {
        int len = 0;
        EVP_EncryptInit_ex(ctx, cipher, e, key.data(), iv.data());
        EVP_EncryptUpdate(ctx, out.data(), &len, data.data(), int(data.size()));
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kBuffer));
}
BENCHMARK(BM_Cfb_GostEngine);

// ---- libgcrypt: GOST R 34.11-94 with the CryptoPro S-box, GOST 28147 CFB with CryptoPro key meshing

bool gcryptReady()
{
    // libgcrypt must pass its version check and be marked as initialised before any other use. The
    // static does this once and remembers the result for both libgcrypt runs.
    static const bool ready = [] {
        if (!gcry_check_version(GCRYPT_VERSION))
            return false;
        gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        return true;
    }();
    return ready;
}

void BM_Hash_Libgcrypt(benchmark::State& state)
{
    gcry_md_hd_t md = nullptr;
    // gcry_md_open returns 0 on success. Any error code, such as the algorithm being missing,
    // skips the run.
    if (!gcryptReady() || gcry_md_open(&md, GCRY_MD_GOSTR3411_CP, 0) != 0) {
        state.SkipWithError("libgcrypt GOST R 34.11-94 not available");
        return;
    }
    const auto data = randomBuffer(kBuffer);
    for (auto _ : state) {
        // A reset on every pass gives a fresh digest state. gcry_md_read then finalises it and
        // returns the digest.
        gcry_md_reset(md);
        gcry_md_write(md, data.data(), data.size());
        benchmark::DoNotOptimize(gcry_md_read(md, GCRY_MD_GOSTR3411_CP));
    }
    gcry_md_close(md);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kBuffer));
}
BENCHMARK(BM_Hash_Libgcrypt);

void BM_Cfb_Libgcrypt(benchmark::State& state)
{
    gcry_cipher_hd_t hd = nullptr;
    if (!gcryptReady() || gcry_cipher_open(&hd, GCRY_CIPHER_GOST28147_MESH, GCRY_CIPHER_MODE_CFB, 0) != 0) {
        state.SkipWithError("libgcrypt GOST 28147 with key meshing not available");
        return;
    }
    const auto key = randomBuffer(32), iv = randomBuffer(8), data = randomBuffer(kBuffer);
    std::vector<std::uint8_t> out(kBuffer);
    for (auto _ : state) {
        // The key and the IV are set again on every pass, to match the other two CFB runs.
        gcry_cipher_setkey(hd, key.data(), key.size());
        gcry_cipher_setiv(hd, iv.data(), iv.size());
        gcry_cipher_encrypt(hd, out.data(), out.size(), data.data(), data.size());
        benchmark::DoNotOptimize(out.data());
    }
    gcry_cipher_close(hd);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kBuffer));
}
BENCHMARK(BM_Cfb_Libgcrypt);

// ---- The bound: one block encrypted again and again is the chain CFB cannot shorten (each round
// waits for the last: add, four table loads, XOR). Its bytes per second are the most CFB can reach;
// "cycles_per_round" counts time-stamp cycles. The hash does four such chains of 32 rounds per
// 32-byte block, side by side, so one block takes at least 32 round latencies.

void BM_RoundChainBound(benchmark::State& state)
{
    const auto key = randomBuffer(32);
    orvo_gcrypt_ctx* ctx = orvo_gcrypt_init();
    orvo_gcrypt_setkey(ctx, key.data());
    // n1 and n2 are the two 32-bit halves of one 8-byte block. They carry over from call to call,
    // so each encryption waits for the one before it.
    std::uint32_t n1 = 1, n2 = 2;
    // Running 8192 blocks per timed iteration spreads the cost of the two __rdtsc reads.
    constexpr int blocks = 8192;
    std::uint64_t cycles = 0;
    for (auto _ : state) {
        const std::uint64_t begin = __rdtsc();
        for (int i = 0; i < blocks; ++i)
            orvo::engine::encryptWords(ctx->table, ctx->key, n1, n2);
        // Cycles add up across all iterations and are divided by the total round count only at the
        // end.
        cycles += __rdtsc() - begin;
        benchmark::DoNotOptimize(n1);
        benchmark::DoNotOptimize(n2);
    }
    orvo_gcrypt_destroy(ctx);
    // Each block takes 32 rounds. For example, 1000 iterations × 8192 blocks × 32 = 262,144,000
    // rounds.
    const double rounds = double(state.iterations()) * blocks * 32;
    state.counters["cycles_per_round"] = double(cycles) / rounds;
    state.counters["ns_per_round"]
        = benchmark::Counter(rounds, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    // Each block is 8 bytes, so one iteration counts 8192 × 8 = 65536 bytes.
    state.SetBytesProcessed(std::int64_t(state.iterations()) * blocks * 8);
}
BENCHMARK(BM_RoundChainBound);

// ---- GOST R 34.10-2001 on the CryptoPro-A curve

void BM_Sign_Orvo(benchmark::State& state)
{
    // The key pair is made before the loop, so only signing is timed.
    orvo_gsign_ctx* key = orvo_gsign_init();
    orvo_gsign_genkeypair(key);
    const auto digest = randomBuffer(32);
    std::uint8_t sig[64];
    std::size_t len = 0;
    for (auto _ : state) {
        // SkipWithError inside the loop ends it at the next check and marks the run as failed.
        if (orvo_gsign_signhash(key, digest.data(), 32, sig, 64, &len) != ORVO_OK)
            state.SkipWithError("sign failed");
        benchmark::DoNotOptimize(sig);
    }
    orvo_gsign_destroy(key);
    state.SetItemsProcessed(std::int64_t(state.iterations()));
}
BENCHMARK(BM_Sign_Orvo);

void BM_Verify_Orvo(benchmark::State& state)
{
    orvo_gsign_ctx* key = orvo_gsign_init();
    orvo_gsign_genkeypair(key);
    const auto digest = randomBuffer(32);
    std::uint8_t sig[64];
    std::size_t len = 0;
    // The signature is made once before timing, so every pass verifies the same 64-byte signature.
    orvo_gsign_signhash(key, digest.data(), 32, sig, 64, &len);
    for (auto _ : state) {
        if (orvo_gsign_vfysign(key, digest.data(), 32, sig, 64) != ORVO_OK)
            state.SkipWithError("verify failed");
    }
    orvo_gsign_destroy(key);
    state.SetItemsProcessed(std::int64_t(state.iterations()));
}
BENCHMARK(BM_Verify_Orvo);

// Generates a GOST R 34.10-2001 key on parameter set A through the given engine, and the caller
// owns the key. It returns nullptr if any step fails. The context is freed either way, and
// EVP_PKEY_CTX_free accepts null.
EVP_PKEY* gostKey(ENGINE* e)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(NID_id_GostR3410_2001, e);
    EVP_PKEY* pkey = nullptr;
    if (ctx && EVP_PKEY_keygen_init(ctx) > 0 && EVP_PKEY_CTX_ctrl_str(ctx, "paramset", "A") > 0)
        EVP_PKEY_keygen(ctx, &pkey);
    EVP_PKEY_CTX_free(ctx);
    return pkey;
}

void BM_Sign_GostEngine(benchmark::State& state)
{
    ENGINE* e = gostEngine();
    EVP_PKEY* pkey = e ? gostKey(e) : nullptr;
    if (!pkey) {
        state.SkipWithError("gost engine not available");
        return;
    }
    const auto digest = randomBuffer(32);
    unsigned char sig[128];
    for (auto _ : state) {
        // A new context is made for each signature, so setting up the context is part of the timed
        // cost.
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, e);
        // len is reset on every pass because EVP_PKEY_sign reads it as the buffer size and writes
        // back the signature's length.
        std::size_t len = sizeof sig;
        if (EVP_PKEY_sign_init(ctx) <= 0 || EVP_PKEY_sign(ctx, sig, &len, digest.data(), 32) <= 0)
            state.SkipWithError("sign failed");
        EVP_PKEY_CTX_free(ctx);
        benchmark::DoNotOptimize(sig);
    }
    EVP_PKEY_free(pkey);
    state.SetItemsProcessed(std::int64_t(state.iterations()));
}
BENCHMARK(BM_Sign_GostEngine);

void BM_Verify_GostEngine(benchmark::State& state)
{
    ENGINE* e = gostEngine();
    EVP_PKEY* pkey = e ? gostKey(e) : nullptr;
    if (!pkey) {
        state.SkipWithError("gost engine not available");
        return;
    }
    const auto digest = randomBuffer(32);
    unsigned char sig[128];
    std::size_t sigLen = sizeof sig;
    // The signature is made once, outside the timing, with its own context.
    EVP_PKEY_CTX* sctx = EVP_PKEY_CTX_new(pkey, e);
    EVP_PKEY_sign_init(sctx);
    EVP_PKEY_sign(sctx, sig, &sigLen, digest.data(), 32);
    EVP_PKEY_CTX_free(sctx);
    for (auto _ : state) {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, e);
        // EVP_PKEY_verify returns 1 only for a valid signature. A mismatch (0) and an error
        // (negative) both fail the run.
        if (EVP_PKEY_verify_init(ctx) <= 0 || EVP_PKEY_verify(ctx, sig, sigLen, digest.data(), 32) != 1)
            state.SkipWithError("verify failed");
        EVP_PKEY_CTX_free(ctx);
    }
    EVP_PKEY_free(pkey);
    state.SetItemsProcessed(std::int64_t(state.iterations()));
}
BENCHMARK(BM_Verify_GostEngine);

} // namespace

// Defines main, which parses the benchmark flags and runs every registered benchmark.
BENCHMARK_MAIN();
