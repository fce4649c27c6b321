// GOST 28147-89: published vector, S-box registry, modes, streams with key meshing, MAC and key wrap.
#include "EngineTestSupport.h"
#include "crypto/engine/gcrypt.h"

#include <cstring>
#include <gtest/gtest.h>

using namespace orvo::test;

namespace
{

// Ties one cipher context to a scope: the constructor gets it from orvo_gcrypt_init and the
// destructor hands it to orvo_gcrypt_destroy, so each test that declares one gets a fresh context
// and releases it on every exit path.
struct CipherCtx {
    CipherCtx() { ctx = orvo_gcrypt_init(); }
    ~CipherCtx() { orvo_gcrypt_destroy(ctx); }
    orvo_gcrypt_ctx* ctx;
};

// A 32-byte key and one 8-byte block of IV, shared by the mode, stream, key-order and meshing
// tests so that their results can be compared with each other.
const Bytes kKey = fromHex("8182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9fa0");
const Bytes kIv = fromHex("0102030405060708");

// Rotates a 32-bit word right by 11 (11 + 21 = 32). This undoes the left rotation at the end of
// orvo_gost_f, so the test can check the bare substitution step t.
std::uint32_t rotr11(std::uint32_t x)
{
    return (x >> 11) | (x << 21);
}

} // namespace

TEST(GostCipher, Rfc8891ExampleThroughLittleEndianMapping)
{
    // RFC 8891 A.4: key ffeeddcc...fcfdfeff, plaintext fedcba9876543210, ciphertext 4ee901e5c2d8ca3d.
    // Round keys go little-endian with K0 first, blocks are byte-reversed.
    const Bytes key = fromHex("ccddeeff8899aabb4455667700112233f3f2f1f0f7f6f5f4fbfaf9f8fffefdfc");
    // Reversing the bytes turns the big-endian block as printed into the byte order that
    // orvo_gcrypt_e32 reads. The expected ciphertext is reversed the same way.
    const Bytes plain = reversed(fromHex("fedcba9876543210"));
    const Bytes expected = reversed(fromHex("4ee901e5c2d8ca3d"));
    CipherCtx c;
    // The S-box is set explicitly because a fresh context starts on id 2, as the registry test
    // checks.
    orvo_gcrypt_set(c.ctx, ORVO_SBOX_TC26_Z);
    orvo_gcrypt_setkey(c.ctx, key.data());
    Bytes out(8), back(8);
    orvo_gcrypt_e32(c.ctx, plain.data(), out.data());
    EXPECT_EQ(toHex(out), toHex(expected));
    // Decrypting the ciphertext must give back the reversed plaintext, which shows that d32
    // inverts e32 under the same key and table.
    orvo_gcrypt_d32(c.ctx, out.data(), back.data());
    EXPECT_EQ(back, plain);
}

// orvo_gost_f(table, x) substitutes the word through the expanded table and then rotates it left
// by 11. The g cases add the key word to the input by unsigned 32-bit wraparound (g[0] + g[1]),
// which is the modular addition of the round function.
TEST(GostCipher, Rfc8891RoundFunctionVectors)
{
    // RFC 8891 A.1 (t) and A.2 (g[k](a) = rotl11(t(a + k))).
    const std::uint32_t* table = orvo_esb_tc26_p_a.data();
    // clang-format off
    const std::pair<std::uint32_t, std::uint32_t> tCases[] = {
        { 0xfdb97531, 0x2a196f34 },
        { 0x2a196f34, 0xebd9f03a },
        { 0xebd9f03a, 0xb039bb3d },
        { 0xb039bb3d, 0x68695433 },
    };
    // clang-format on
    for (auto [in, out] : tCases)
        EXPECT_EQ(rotr11(orvo_gost_f(table, in)), out) << std::hex << in;
    // clang-format off
    const std::uint32_t gCases[][3] = {
        { 0x87654321, 0xfedcba98, 0xfdcbc20c },
        { 0xfdcbc20c, 0x87654321, 0x7e791a4b },
        { 0x7e791a4b, 0xfdcbc20c, 0xc76549ec },
        { 0xc76549ec, 0x7e791a4b, 0x9791c849 },
    };
    // clang-format on
    for (auto& g : gCases)
        EXPECT_EQ(orvo_gost_f(table, g[0] + g[1]), g[2]) << std::hex << g[0];
}

// Ids 1 to 13 each select a table, and several ids share a table (10, 11 and 13 share one; 9 and
// 12 share another). Ids outside that range, such as 0, 14 and -1, fall back to the CryptoPro-A
// table and are stored as 2.
TEST(GostCipher, SboxRegistryFallsBackToCryptoProA)
{
    const struct {
        int id;
        const std::uint32_t* table;
        int storedId;
    } cases[] = {
        { 0, orvo_esb_28147_cp_a.data(), 2 },
        { 14, orvo_esb_28147_cp_a.data(), 2 },
        { -1, orvo_esb_28147_cp_a.data(), 2 },
        { 1, orvo_esb_28147_test.data(), 1 },
        { 3, orvo_esb_28147_cp_b.data(), 3 },
        { 4, orvo_esb_28147_cp_c.data(), 4 },
        { 5, orvo_esb_28147_cp_d.data(), 5 },
        { 6, orvo_esb_tc26_p_a.data(), 6 },
        { 7, orvo_esb_stb.data(), 7 },
        { 8, orvo_esb_afr.data(), 8 },
        { 9, orvo_esb_3411_test.data(), 9 },
        { 10, orvo_esb_3411_cp.data(), 10 },
        { 11, orvo_esb_3411_cp.data(), 11 },
        { 12, orvo_esb_3411_test.data(), 12 },
        { 13, orvo_esb_3411_cp.data(), 13 },
    };
    CipherCtx c;
    // A freshly initialised context already stores id 2, which is the same default that unknown
    // ids fall back to.
    EXPECT_EQ(c.ctx->sbox_id, 2);
    for (const auto& tc : cases) {
        orvo_gcrypt_set(c.ctx, tc.id);
        // Pointers are compared rather than contents, so the registry hands out the shared static
        // tables themselves.
        EXPECT_EQ(c.ctx->table, tc.table) << tc.id;
        EXPECT_EQ(c.ctx->sbox_id, tc.storedId) << tc.id;
    }
}

TEST(GostCipher, UserSboxInBothRowOrdersBuildsTheSameTable)
{
    // Raw TC26 Z S-box, standard row order (row 0 substitutes nibble 0).
    // clang-format off
    const char* rowsHex[8] = {
        "c462a5b9e8d703f1", "68239a5c1e47bd0f", "b3582fade174c960", "c821d4f670a53e9b",
        "7f5a816d093eb42c", "5df692cab78143e0", "8e25691cf4b0da37", "17ed05834fa69cb2",
    };
    // clang-format on
    std::uint8_t standard[128], cpOrder[128];
    // Each hex character becomes one nibble value from 0 to 15. Only lowercase digits are handled,
    // which matches the strings above.
    for (int r = 0; r < 8; ++r)
        for (int i = 0; i < 16; ++i) {
            const char c = rowsHex[r][i];
            standard[16 * r + i] = std::uint8_t(c <= '9' ? c - '0' : c - 'a' + 10);
        }
    // Row r in CryptoPro order is row 7 - r in standard order, so the same S-box is given twice
    // with its rows reversed.
    for (int r = 0; r < 8; ++r)
        std::memcpy(cpOrder + 16 * r, standard + 16 * (7 - r), 16);

    std::vector<std::uint32_t> fromStandard(ORVO_ESB_WORDS), fromCp(ORVO_ESB_WORDS);
    CipherCtx a, b;
    EXPECT_EQ(orvo_gcrypt_set_usersbox(a.ctx, standard, fromStandard.data()), ORVO_OK);
    EXPECT_EQ(orvo_gcrypt_set_usersbox_cp(b.ctx, cpOrder, fromCp.data()), ORVO_OK);
    // Both entry points must expand to identical tables, so the _cp variant only differs in how it
    // reads the row order.
    EXPECT_EQ(fromStandard, fromCp);
    EXPECT_EQ(0, std::memcmp(cpOrder, standard, 128)); // the caller's array is left in standard order
    // The expanded table built from the raw TC26 Z rows must match the built-in TC26 table over
    // all 4096 bytes compared here.
    EXPECT_EQ(0, std::memcmp(fromStandard.data(), orvo_esb_tc26_p_a.data(), 4096));
    // A user S-box is stored as id 0, and the context points at the caller's output buffer. That
    // buffer therefore has to outlive every use of the context.
    EXPECT_EQ(a.ctx->sbox_id, 0);
    EXPECT_EQ(a.ctx->table, fromStandard.data());

    // A missing argument changes nothing.
    EXPECT_EQ(orvo_gcrypt_set_usersbox(a.ctx, nullptr, fromStandard.data()), ORVO_E_INVALID_PARAMETER);
    // A null context is rejected, just like a null S-box on the line above and a null table on the
    // line below.
    EXPECT_EQ(orvo_gcrypt_set_usersbox_cp(nullptr, standard, fromStandard.data()), ORVO_E_INVALID_PARAMETER);
    EXPECT_EQ(orvo_gcrypt_set_usersbox(a.ctx, standard, nullptr), ORVO_E_INVALID_PARAMETER);
    // After the three rejected calls, the context still points at the table it had before.
    EXPECT_EQ(a.ctx->table, fromStandard.data());
}

TEST(GostCipher, KeyByteOrders)
{
    CipherCtx c;
    orvo_gcrypt_setkey(c.ctx, kKey.data());
    Bytes le(32), be(32);
    orvo_gcrypt_getkey(c.ctx, le.data());
    orvo_gcrypt_getkey_be(c.ctx, be.data());
    EXPECT_EQ(le, kKey);
    EXPECT_EQ(be, reversed(kKey));
    // Key words are loaded little-endian: bytes 81 82 83 84 become the word 0x84838281.
    EXPECT_EQ(c.ctx->key[0], 0x84838281u);
    // setkey_be takes the whole 32-byte key in reversed byte order, so loading reversed(kKey) must
    // restore the same key.
    orvo_gcrypt_setkey_be(c.ctx, reversed(kKey).data());
    orvo_gcrypt_getkey(c.ctx, le.data());
    EXPECT_EQ(le, kKey);
    // Reset clears the key, and getkey then returns 32 zero bytes.
    orvo_gcrypt_reset(c.ctx);
    orvo_gcrypt_getkey(c.ctx, le.data());
    EXPECT_EQ(le, Bytes(32, 0));
    Bytes generated(32, 0);
    // genkey reports 32 bytes written. The non-zero check only guards against an all-zero buffer
    // left in place.
    EXPECT_EQ(orvo_gcrypt_genkey(generated.data()), 32);
    EXPECT_NE(generated, Bytes(32, 0));
}

namespace
{

using ModeFn = void (*)(const orvo_gcrypt_ctx*, std::uint8_t*, const std::uint8_t*, std::uint8_t*, std::uint32_t);

// ECB takes no IV, so these adapters accept and ignore one, which lets ECB sit in the same ModeFn
// table as the chaining modes.
void ecbE(const orvo_gcrypt_ctx* c, std::uint8_t*, const std::uint8_t* in, std::uint8_t* out, std::uint32_t n)
{
    orvo_gcrypt_ecb_e(c, in, out, n);
}
void ecbD(const orvo_gcrypt_ctx* c, std::uint8_t*, const std::uint8_t* in, std::uint8_t* out, std::uint32_t n)
{
    orvo_gcrypt_ecb_d(c, in, out, n);
}

// Reference forms of the modes, one block at a time through the block function.
Bytes referenceMode(const char* mode, const orvo_gcrypt_ctx* c, Bytes iv, const Bytes& in)
{
    // The IV is taken by value, so the caller's copy stays at its start value. Only whole 8-byte
    // blocks are processed, and a mode name not listed here leaves the output zeroed; "cnt" is one
    // such name, so the test skips the comparison for it.
    Bytes out(in.size());
    std::uint8_t g[8];
    for (std::size_t off = 0; off < in.size(); off += 8) {
        const std::uint8_t* p = in.data() + off;
        std::uint8_t* o = out.data() + off;
        if (!std::strcmp(mode, "ecb")) {
            orvo_gcrypt_e32(c, p, o);
        } else if (!std::strcmp(mode, "cfb")) {
            // CFB encrypts the feedback register, XORs the result into the plaintext, and then
            // feeds the ciphertext block back as the next register.
            orvo_gcrypt_e32(c, iv.data(), g);
            for (int i = 0; i < 8; ++i)
                o[i] = p[i] ^ g[i];
            std::memcpy(iv.data(), o, 8);
        } else if (!std::strcmp(mode, "cbc")) {
            // CBC XORs the plaintext into the chaining value, encrypts it, and keeps the
            // ciphertext as the next chaining value.
            for (int i = 0; i < 8; ++i)
                iv[i] ^= p[i];
            orvo_gcrypt_e32(c, iv.data(), o);
            std::memcpy(iv.data(), o, 8);
        }
    }
    return out;
}

} // namespace

TEST(GostCipher, ModesRoundTripAndMatchTheBlockDefinition)
{
    const struct {
        const char* name;
        ModeFn encrypt;
        ModeFn decrypt;
        bool ivAdvances;
    } modes[] = {
        { "ecb", ecbE, ecbD, false },
        { "cfb", orvo_gcrypt_cfb_e, orvo_gcrypt_cfb_d, true },
        { "cbc", orvo_gcrypt_cbc_e, orvo_gcrypt_cbc_d, true },
        { "cnt", orvo_gcrypt_gam, orvo_gcrypt_gam, true },
    };
    // 37 blocks, 296 bytes. The count is odd, which catches code that only handles pairs of
    // blocks.
    const Bytes plain = randomBytes(8 * 37, 7);
    CipherCtx c;
    orvo_gcrypt_setkey(c.ctx, kKey.data());
    for (const auto& m : modes) {
        SCOPED_TRACE(m.name);
        Bytes iv = kIv, cipher(plain.size()), back(plain.size());
        m.encrypt(c.ctx, iv.data(), plain.data(), cipher.data(), 37);
        EXPECT_NE(cipher, plain);
        // Counter mode has no reference form here; the stream tests cover it instead.
        if (std::strcmp(m.name, "cnt") != 0) {
            EXPECT_EQ(cipher, referenceMode(m.name, c.ctx, kIv, plain));
        }
        // Every mode except ECB writes its advanced IV back to the caller, which makes it possible
        // to continue in a later call.
        if (m.ivAdvances) {
            EXPECT_NE(iv, kIv);
        }

        // Continuing with the returned iv equals one call (counter mode restarts; streams cover it).
        if (m.ivAdvances && std::strcmp(m.name, "cnt") != 0) {
            Bytes iv2 = kIv, split(plain.size());
            // 20 blocks is 160 bytes, so the second call starts at byte 160 with the remaining 17
            // blocks and the IV returned by the first call.
            m.encrypt(c.ctx, iv2.data(), plain.data(), split.data(), 20);
            m.encrypt(c.ctx, iv2.data(), plain.data() + 160, split.data() + 160, 17);
            EXPECT_EQ(split, cipher);
        }

        Bytes iv3 = kIv;
        // Each mode decrypts from a fresh copy of the starting IV. For counter mode, decryption is
        // the same function as encryption.
        m.decrypt(c.ctx, iv3.data(), cipher.data(), back.data(), 37);
        EXPECT_EQ(back, plain);

        // Encryption works in place; zero blocks touch nothing.
        Bytes inPlace = plain, iv4 = kIv;
        // Output aliases input here, so the mode must read each input block before it overwrites
        // it.
        m.encrypt(c.ctx, iv4.data(), inPlace.data(), inPlace.data(), 37);
        EXPECT_EQ(inPlace, cipher);
        Bytes iv5 = kIv, untouched(8, 0xAA);
        // A block count of 0 must leave both the output and the IV untouched.
        m.encrypt(c.ctx, iv5.data(), plain.data(), untouched.data(), 0);
        EXPECT_EQ(untouched, Bytes(8, 0xAA));
        EXPECT_EQ(iv5, kIv);
    }
}

TEST(GostCipher, CounterModeStepsTheCounterModulo)
{
    // N1 += 0x01010101 mod 2^32; N2 += 0x01010104 mod 2^32 - 1.
    const struct {
        // One counter step. N1 wraps mod 2^32. For N2, a carry out of 32 bits is added back in:
        // 0xFFFFFFFF + 0x01010104 gives 0x01010103 with a carry, so the result is 0x01010104. A
        // sum of exactly 0xFFFFFFFF is kept as it is.
        std::uint32_t n1, n2, n1After, n2After;
    } cases[] = {
        { 0, 0, 0x01010101, 0x01010104 },
        { 0xFFFFFFFF, 0xFEFEFEFB, 0x01010100, 0xFFFFFFFF },
        { 0x12345678, 0xFEFEFEFC, 0x13355779, 0x00000001 },
        { 0xFEFEFEFF, 0xFFFFFFFF, 0x00000000, 0x01010104 },
    };
    CipherCtx c;
    orvo_gcrypt_setkey(c.ctx, kKey.data());
    for (const auto& tc : cases) {
        std::uint8_t ivec[8], buf[8];
        // The IV holds N1 in bytes 0 to 3 and N2 in bytes 4 to 7, each little-endian.
        for (int i = 0; i < 4; ++i) {
            ivec[i] = std::uint8_t(tc.n1 >> (8 * i));
            ivec[4 + i] = std::uint8_t(tc.n2 >> (8 * i));
        }
        // num counts the bytes of keystream produced so far. One generated block moves it from 8
        // to 16.
        unsigned num = 8;
        orvo_GOST_gamma_calc(c.ctx, ivec, buf, 1, &num);
        std::uint32_t n1 = 0, n2 = 0;
        for (int i = 0; i < 4; ++i) {
            n1 |= std::uint32_t(ivec[i]) << (8 * i);
            n2 |= std::uint32_t(ivec[4 + i]) << (8 * i);
        }
        EXPECT_EQ(n1, tc.n1After) << std::hex << tc.n1;
        EXPECT_EQ(n2, tc.n2After) << std::hex << tc.n2;
        std::uint8_t expected[8];
        // The gamma block must equal the encryption of the already stepped counter, so the counter
        // is stepped before it is encrypted, not after.
        orvo_gcrypt_e32(c.ctx, ivec, expected);
        EXPECT_EQ(0, std::memcmp(buf, expected, 8));
        EXPECT_EQ(num, 16u);
    }
}

namespace
{

// Selects counter mode (true) or CFB mode (false), and whether CryptoPro key meshing is on.
struct Stream {
    bool counter;
    bool meshing;
};

// Runs a CFB or counter stream over `in` in the given chunk sizes (the last chunk takes the rest).
Bytes runStream(const Stream& s, const Bytes& in, const std::vector<std::size_t>& chunks, bool encrypt = true)
{
    // Each run sets the key on a fresh context, so runs with different splits start from identical
    // state.
    CipherCtx c;
    orvo_gcrypt_setkey(c.ctx, kKey.data());
    Bytes out(in.size()), ivec = kIv;
    // buf and bufLen carry the unused tail of a keystream block from one call into the next, and
    // num counts bytes for the meshing period. All three must persist across the calls.
    std::uint8_t buf[8] = {};
    unsigned bufLen = 0, num = 0;
    std::size_t off = 0;
    for (std::size_t i = 0; off < in.size(); ++i) {
        // Chunks past the end of the list take the rest of the input. For example, {8, 1016, 1,
        // 1023} covers 2048 bytes of 2500, and a fifth call takes the last 452. An empty list
        // gives a single call.
        const std::size_t n = i < chunks.size() ? std::min(chunks[i], in.size() - off) : in.size() - off;
        if (s.counter)
            orvo_GOST_cnt_encrypt(
                c.ctx, in.data() + off, out.data() + off, n, ivec.data(), buf, &bufLen, s.meshing, &num);
        else
            orvo_GOST_cfb_encrypt(
                c.ctx, in.data() + off, out.data() + off, n, ivec.data(), buf, &bufLen, encrypt, s.meshing, &num);
        // The encrypt flag only matters for CFB, because in counter mode decryption is the same
        // operation.
        off += n;
    }
    return out;
}

} // namespace

TEST(GostCipherStream, ChunksOfAnySizeEqualOneCall)
{
    const Bytes plain = randomBytes(2500, 11);
    const std::vector<std::vector<std::size_t>> splits
        = { { 3, 1000, 29, 1468 }, { 1, 1, 1, 7, 8, 9, 1023, 1024 }, { 8, 1016, 1, 1023 }, { 2499 } };
    for (const Stream s :
        { Stream { false, false }, Stream { false, true }, Stream { true, false }, Stream { true, true } }) {
        SCOPED_TRACE(::testing::Message() << "counter " << s.counter << " meshing " << s.meshing);
        // The single-call output is the reference that every split must reproduce byte for byte.
        const Bytes whole = runStream(s, plain, {});
        for (const auto& split : splits)
            EXPECT_EQ(runStream(s, plain, split), whole);
        // Decryption in pieces restores the plaintext.
        const Bytes back = runStream(s, whole, { 5, 1019, 513 }, false);
        EXPECT_EQ(back, plain);
    }
}

TEST(GostCipherStream, MeshingStartsAtBlock129)
{
    // 3112 bytes, enough to pass the meshing points at 1024, 2048 and 3072, followed by a 40-byte
    // tail.
    const Bytes plain = randomBytes(3 * 1024 + 40, 13);
    for (const bool counter : { false, true }) {
        SCOPED_TRACE(counter ? "counter" : "cfb");
        const Bytes meshed = runStream({ counter, true }, plain, {});
        const Bytes plainKey = runStream({ counter, false }, plain, {});
        // The first 1024 bytes, which are 128 blocks, match with and without meshing. The first
        // difference appears in block 129, at bytes 1024 to 1031.
        EXPECT_EQ(Bytes(meshed.begin(), meshed.begin() + 1024), Bytes(plainKey.begin(), plainKey.begin() + 1024));
        EXPECT_NE(Bytes(meshed.begin() + 1024, meshed.begin() + 1032),
            Bytes(plainKey.begin() + 1024, plainKey.begin() + 1032));
    }

    // CFB by hand: 1024 bytes, mesh key and iv, continue; again at 2048 and 3072.
    CipherCtx c;
    orvo_gcrypt_setkey(c.ctx, kKey.data());
    Bytes iv = kIv, expected(plain.size());
    for (std::size_t off = 0; off < plain.size(); off += 1024) {
        // Meshing happens only between chunks (off != 0), and it replaces both the key and the
        // current IV before the next 1024 bytes.
        if (off)
            orvo_gcrypt_cp_key_meshing(c.ctx, iv.data());
        // The last chunk is 40 bytes, which is 5 blocks. Every earlier chunk is 128 blocks.
        const std::uint32_t blocks = std::uint32_t(std::min<std::size_t>(1024, plain.size() - off) / 8);
        orvo_gcrypt_cfb_e(c.ctx, iv.data(), plain.data() + off, expected.data() + off, blocks);
    }
    // These chunk sizes (100, 2000, then 1012) do not line up with the meshing points, yet the
    // output must still match the hand-built expectation.
    EXPECT_EQ(runStream({ false, true }, plain, { 100, 2000 }), expected);
}

TEST(GostCipherStream, KeyMeshingMatchesItsDefinition)
{
    CipherCtx c;
    orvo_gcrypt_setkey(c.ctx, kKey.data());
    Bytes newKey(32), iv = kIv, expectedIv(8);
    // The meshed key is the ECB decryption, under the current key, of the 32-byte constant
    // cp_keymeshing_key taken as 4 blocks.
    orvo_gcrypt_ecb_d(c.ctx, cp_keymeshing_key, newKey.data(), 4);
    // Two bytes of the constant are pinned so that an edited constant fails here, not only in the
    // cross-checks.
    EXPECT_EQ(cp_keymeshing_key[0], 0x69);
    EXPECT_EQ(cp_keymeshing_key[3], 0x22);
    orvo_gcrypt_cp_key_meshing(c.ctx, iv.data());
    Bytes got(32);
    orvo_gcrypt_getkey(c.ctx, got.data());
    EXPECT_EQ(got, newKey);
    // The context now holds the new key, so this encrypts the old IV under the meshed key. Meshing
    // must leave exactly that value in iv.
    orvo_gcrypt_e32(c.ctx, kIv.data(), expectedIv.data());
    EXPECT_EQ(iv, expectedIv);
}

TEST(GostCipherStreamDeathTest, BrokenPreconditionsStopTheProcess)
{
    // The threadsafe style re-runs the test binary for each death statement, which avoids forking
    // a process that may have started threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::uint8_t in[16] = {}, out[16], iv[8] = {}, buf[8] = {};
    unsigned bufLen = 0, num = 0;
    CipherCtx c;
    // A null input buffer must abort with a message containing "precondition", not return.
    EXPECT_DEATH(orvo_GOST_cfb_encrypt(c.ctx, nullptr, out, 16, iv, buf, &bufLen, 1, 1, &num), "precondition");
    EXPECT_DEATH(orvo_GOST_cnt_encrypt(c.ctx, in, out, 16, iv, nullptr, &bufLen, 1, &num), "precondition");
    unsigned badNum = 1032;
    // 1032 is rejected here as a byte count, while counts such as 8 and 16 are accepted by the
    // stream calls.
    EXPECT_DEATH(orvo_GOST_E32(c.ctx, iv, buf, 1, &badNum), "precondition");
    unsigned badLen = 8;
    // A leftover count of 8, a whole block, is rejected as a buffered-keystream length.
    EXPECT_DEATH(orvo_GOST_cnt_encrypt(c.ctx, in, out, 16, iv, buf, &badLen, 1, &num), "precondition");
}

TEST(GostMac, PadsShortAndSingleBlockMessages)
{
    CipherCtx c;
    orvo_gcrypt_setkey(c.ctx, kKey.data());
    const Bytes data = randomBytes(40, 17);
    const Bytes zero(8, 0);
    // Builds the expected MAC by chaining mac_block over whole blocks, starting from kIv.
    auto rounds = [&](std::vector<Bytes> blocks) {
        Bytes state = kIv;
        for (const auto& b : blocks)
            orvo_gcrypt_mac_block(c.ctx, state.data(), b.data(), 1);
        return state;
    };
    // Copies len message bytes into a zero-filled 8-byte block, which is the expected padding of a
    // partial last block.
    auto block = [&](std::size_t off, std::size_t len) {
        Bytes b(8, 0);
        std::memcpy(b.data(), data.data() + off, len);
        return b;
    };
    const struct {
        std::size_t length;
        Bytes expected;
    } cases[] = {
        { 0, kIv },
        { 5, rounds({ block(0, 5), zero }) },
        { 8, rounds({ block(0, 8), zero }) },
        { 16, rounds({ block(0, 8), block(8, 8) }) },
        { 21, rounds({ block(0, 8), block(8, 8), block(16, 5) }) },
    };
    for (const auto& tc : cases) {
        Bytes mac(8);
        orvo_gcrypt_get_mac_iv(c.ctx, kIv.data(), data.data(), tc.length, mac.data(), 64);
        EXPECT_EQ(mac, tc.expected) << tc.length;
    }
    // Truncation to mac_bits: 12 bits keep one byte and the low nibble of the next.
    Bytes full(8), part(8, 0xEE);
    orvo_gcrypt_get_mac_iv(c.ctx, kIv.data(), data.data(), 21, full.data(), 64);
    orvo_gcrypt_get_mac_iv(c.ctx, kIv.data(), data.data(), 21, part.data(), 12);
    EXPECT_EQ(part[0], full[0]);
    EXPECT_EQ(part[1], full[1] & 0x0F);
    // With 12 bits, bytes from index 2 onward keep their old value, so only ceil(12 / 8) = 2 bytes
    // are written.
    EXPECT_EQ(part[2], 0xEE);
}

TEST(GostKeyWrap, RoundTripsAndRefusesAlteredData)
{
    using Wrap
        = void (*)(orvo_gcrypt_ctx*, const std::uint8_t*, const std::uint8_t*, const std::uint8_t*, std::uint8_t*);
    using Unwrap = int (*)(orvo_gcrypt_ctx*, const std::uint8_t*, const std::uint8_t*, std::uint8_t*);
    const struct {
        const char* name;
        Wrap wrap;
        Unwrap unwrap;
    } schemes[] = { { "gost", orvo_gcrypt_28147_key_wrap, orvo_gcrypt_28147_key_unwrap },
        { "cryptopro", orvo_gcrypt_cp_key_wrap, orvo_gcrypt_cp_key_unwrap } };
    const Bytes kek = randomBytes(32, 21), cek = randomBytes(32, 22), ukm = randomBytes(8, 23);
    for (const auto& s : schemes) {
        SCOPED_TRACE(s.name);
        CipherCtx c;
        // The wrapped form is 44 bytes: the 8-byte UKM, then the encrypted 32-byte key, then a
        // 4-byte check value.
        Bytes wrapped(44), out(32);
        s.wrap(c.ctx, kek.data(), ukm.data(), cek.data(), wrapped.data());
        EXPECT_EQ(Bytes(wrapped.begin(), wrapped.begin() + 8), ukm);
        EXPECT_NE(Bytes(wrapped.begin() + 8, wrapped.begin() + 40), cek);
        // Unwrap reports success as 1 and failure as 0.
        EXPECT_EQ(s.unwrap(c.ctx, kek.data(), wrapped.data(), out.data()), 1);
        EXPECT_EQ(out, cek);

        // Flipping one bit in the check value (bytes 43 and 40), in the encrypted key (byte 8) or
        // in the UKM (byte 0) must each make unwrap fail.
        for (const std::size_t pos : { std::size_t(43), std::size_t(40), std::size_t(8), std::size_t(0) }) {
            Bytes altered = wrapped, refused(32, 0x55);
            altered[pos] ^= 0x01;
            EXPECT_EQ(s.unwrap(c.ctx, kek.data(), altered.data(), refused.data()), 0) << pos;
            // A refused unwrap overwrites the output with zeros, so no partly decrypted key is
            // left behind.
            EXPECT_EQ(refused, Bytes(32, 0)) << pos;
        }
        Bytes otherKek = kek;
        otherKek[0] ^= 0x80;
        // A KEK that differs in one bit must fail the check too.
        EXPECT_EQ(s.unwrap(c.ctx, otherKek.data(), wrapped.data(), out.data()), 0);
    }

    // The CryptoPro scheme is the GOST scheme under the diversified key.
    CipherCtx c;
    Bytes diversified(32), viaDiversified(44), cp(44);
    orvo_gcrypt_cp_kek_diversify(c.ctx, kek.data(), ukm.data(), diversified.data());
    EXPECT_NE(diversified, kek);
    orvo_gcrypt_28147_key_wrap(c.ctx, diversified.data(), ukm.data(), cek.data(), viaDiversified.data());
    orvo_gcrypt_cp_key_wrap(c.ctx, kek.data(), ukm.data(), cek.data(), cp.data());
    // The CryptoPro wrap must be byte-identical to the GOST wrap under the KEK diversified with
    // the same UKM.
    EXPECT_EQ(cp, viaDiversified);
}
