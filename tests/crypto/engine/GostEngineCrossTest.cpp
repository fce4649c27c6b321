// Cross-checks against an independent implementation: the OpenSSL gost engine, run as `openssl`.
#include "EngineTestSupport.h"
#include "crypto/engine/gcrypt.h"
#include "crypto/engine/ghash.h"
#include "crypto/engine/gsign.h"

#include <gtest/gtest.h>
#include <regex>

using namespace orvo::test;

namespace
{

// The judge is run from this fixed path.
const std::string kOpenSsl = "/usr/bin/openssl";

class GostEngineCross : public ::testing::Test
{
protected:
    // Every test in this fixture is skipped, with the reason shown, when openssl cannot load the
    // gost engine.
    void SetUp() override
    {
        if (auto reason = gostEngineUnavailable())
            GTEST_SKIP() << *reason;
    }

    // A non-zero exit is recorded as a failure together with its stderr, but the output is still
    // returned, so the comparison that follows fails as well.
    Bytes run(const std::vector<std::string>& args, const Environment& env = {})
    {
        const ProcessResult r = runProcess(args, { .env = env });
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return Bytes(r.out.begin(), r.out.end());
    }

    // Each test gets its own temporary directory for the files it passes to openssl.
    TempDir dir { "orvo-engine" };
};

Bytes ourHash(const Bytes& data)
{
    orvo_ghash_ctx ctx;
    // The hash runs on a stack context under the CryptoPro hash S-box, which is the table the
    // other side's gost94 digest is compared against.
    orvo_ghash_start(&ctx, ORVO_SBOX_3411_CP);
    orvo_ghash_data(&ctx, data.data(), std::uint32_t(data.size()));
    Bytes out(32);
    orvo_ghash_finish(&ctx, out.data());
    return out;
}

Bytes ourStream(int sboxId, bool counter, const Bytes& key, const Bytes& iv, const Bytes& in, bool encrypt)
{
    // Each call sets up a fresh context with the chosen S-box and processes the whole input in one
    // call, with meshing switched on (the 1 argument).
    orvo_gcrypt_ctx* ctx = orvo_gcrypt_init();
    orvo_gcrypt_set(ctx, sboxId);
    orvo_gcrypt_setkey(ctx, key.data());
    Bytes out(in.size()), ivec = iv;
    std::uint8_t buf[8];
    unsigned bufLen = 0, num = 0;
    if (counter)
        orvo_GOST_cnt_encrypt(ctx, in.data(), out.data(), in.size(), ivec.data(), buf, &bufLen, 1, &num);
    else
        orvo_GOST_cfb_encrypt(ctx, in.data(), out.data(), in.size(), ivec.data(), buf, &bufLen, encrypt, 1, &num);
    orvo_gcrypt_destroy(ctx);
    return out;
}

Bytes padLeft(Bytes b, std::size_t n)
{
    // Zeros are added on the left up to n bytes, and longer input is kept as it is. For example, a
    // 31-byte number padded to 32 gains one leading 0x00.
    b.insert(b.begin(), n > b.size() ? n - b.size() : 0, 0);
    return b;
}

} // namespace

TEST_F(GostEngineCross, HashOfRandomLengths)
{
    // Their digest of the empty message uses another convention, so lengths start at 1.
    const std::size_t lengths[] = { 1, 2, 7, 31, 32, 33, 63, 64, 65, 100, 255, 256, 257, 511, 1000, 1023, 1024, 1025,
        2047, 3000, 4096, 5555, 8191, 10000, 65537 };
    for (const std::size_t n : lengths) {
        // The seed depends on the length, so each length hashes different data.
        const Bytes data = randomBytes(n, std::uint32_t(n * 31));
        const auto file = dir.write("h" + std::to_string(n), data);
        const Bytes theirs = run({ kOpenSsl, "dgst", "-engine", "gost", "-md_gost94", "-binary", file.string() });
        EXPECT_EQ(toHex(ourHash(data)), toHex(theirs)) << n;
    }
}

TEST_F(GostEngineCross, CfbAndCounterWithKeyMeshingUnderEveryCipherSbox)
{
    const struct {
        const char* paramSet;
        int sboxId;
    } sboxes[] = {
        { "id-Gost28147-89-CryptoPro-A-ParamSet", ORVO_SBOX_28147_CP_A },
        { "id-Gost28147-89-CryptoPro-B-ParamSet", ORVO_SBOX_28147_CP_B },
        { "id-Gost28147-89-CryptoPro-C-ParamSet", ORVO_SBOX_28147_CP_C },
        { "id-Gost28147-89-CryptoPro-D-ParamSet", ORVO_SBOX_28147_CP_D },
        { "id-Gost28147-89-TestParamSet", ORVO_SBOX_28147_TEST },
        { "id-tc26-gost-28147-param-Z", ORVO_SBOX_TC26_Z },
    };
    const struct {
        const char* cipher;
        bool counter;
        std::size_t length;
    } modes[] = { { "-gost89", false, 5000 }, { "-gost89", false, 1027 }, { "-gost89-cnt", true, 4100 } };
    std::uint32_t seed = 100;
    for (const auto& s : sboxes) {
        for (const auto& m : modes) {
            // Their counter mode keeps the CryptoPro-A S-box whatever CRYPT_PARAMS says.
            if (m.counter && s.sboxId != ORVO_SBOX_28147_CP_A)
                continue;
            SCOPED_TRACE(::testing::Message() << s.paramSet << " " << m.cipher << " " << m.length);
            // Each mode and S-box pair draws a new key, IV and plaintext from a seed that keeps
            // increasing.
            const Bytes key = randomBytes(32, ++seed), iv = randomBytes(8, ++seed),
                        plain = randomBytes(m.length, ++seed);
            const auto in = dir.write("plain", plain);
            const auto out = dir.path() / "cipher";
            run({ kOpenSsl, "enc", "-engine", "gost", m.cipher, "-K", toHex(key), "-iv", toHex(iv), "-in", in.string(),
                    "-out", out.string() },
                { { "CRYPT_PARAMS", s.paramSet } });
            const Bytes theirs = dir.read("cipher");
            // EXPECT_TRUE keeps a mismatch from printing two buffers of several kilobytes.
            EXPECT_TRUE(ourStream(s.sboxId, m.counter, key, iv, plain, true) == theirs);
            EXPECT_EQ(ourStream(s.sboxId, m.counter, key, iv, theirs, false), plain);
        }
    }
}

TEST_F(GostEngineCross, MacUnderOneKibibyte)
{
    const Bytes key = randomBytes(32, 77), zero(8, 0);
    orvo_gcrypt_ctx* ctx = orvo_gcrypt_init();
    orvo_gcrypt_setkey(ctx, key.data());
    // Lengths run from just over one block up to exactly 1024 bytes, including both aligned and
    // unaligned sizes.
    for (const std::size_t n : { 9, 16, 17, 100, 255, 512, 1000, 1024 }) {
        const Bytes data = randomBytes(n, std::uint32_t(n));
        const auto file = dir.write("m", data);
        const Bytes theirs = run({ kOpenSsl, "dgst", "-engine", "gost", "-mac", "gost-mac", "-macopt",
            "hexkey:" + toHex(key), "-binary", file.string() });
        Bytes ours(4);
        // Compared with a zero IV and 32 MAC bits, so four bytes, which is the length the other
        // side writes for gost-mac.
        orvo_gcrypt_get_mac_iv(ctx, zero.data(), data.data(), data.size(), ours.data(), 32);
        EXPECT_EQ(toHex(ours), toHex(theirs)) << n;
    }
    orvo_gcrypt_destroy(ctx);
}

TEST_F(GostEngineCross, SignaturesVerifyBothWaysOnCryptoProA)
{
    const auto keyFile = dir.path() / "key.pem";
    const auto pubFile = dir.path() / "pub.pem";
    run({ kOpenSsl, "genpkey", "-engine", "gost", "-algorithm", "gost2001", "-pkeyopt", "paramset:A", "-out",
        keyFile.string() });
    run({ kOpenSsl, "pkey", "-engine", "gost", "-in", keyFile.string(), "-pubout", "-out", pubFile.string() });
    const Bytes textBytes = run({ kOpenSsl, "pkey", "-engine", "gost", "-in", keyFile.string(), "-text", "-noout" });
    const std::string text(textBytes.begin(), textBytes.end());
    std::smatch priv, x, y;
    // The private scalar and the public X and Y are read as hex from openssl's text dump. A
    // missing field stops the test and prints the whole dump.
    ASSERT_TRUE(std::regex_search(text, priv, std::regex("Private key: ([0-9A-Fa-f]+)"))) << text;
    ASSERT_TRUE(std::regex_search(text, x, std::regex("X:([0-9A-Fa-f]+)"))) << text;
    ASSERT_TRUE(std::regex_search(text, y, std::regex("Y:([0-9A-Fa-f]+)"))) << text;
    // Odd-length hex gets a leading 0 so that it parses, then the value is left-padded to a
    // 32-byte big-endian number.
    auto number = [](const std::string& hex) { return padLeft(fromHex(hex.size() % 2 ? "0" + hex : hex), 32); };

    orvo_gsign_ctx* ours = orvo_gsign_init();
    const Bytes d = number(priv[1]);
    // Deriving the public point from the parsed scalar and matching openssl's X and Y confirms
    // that both sides use the same curve and byte order before any signing.
    ASSERT_EQ(orvo_gsign_setprivkey_be(ours, d.data(), d.size()), ORVO_OK);
    Bytes qx(32), qy(32);
    ASSERT_EQ(orvo_gsign_getpubkey_be(ours, qx.data(), 32, qy.data(), 32), ORVO_OK);
    EXPECT_EQ(qx, number(x[1]));
    EXPECT_EQ(qy, number(y[1]));

    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const Bytes digest = randomBytes(32, std::uint32_t(500 + i));
        const auto digestFile = dir.write("digest", digest);

        // Theirs verified here.
        const auto theirSig = dir.path() / "their.sig";
        run({ kOpenSsl, "pkeyutl", "-engine", "gost", "-sign", "-inkey", keyFile.string(), "-in", digestFile.string(),
            "-out", theirSig.string() });
        const Bytes theirs = dir.read("their.sig");
        // The signature must be exactly 64 bytes, two 32-byte halves, before it is passed to
        // vfysign.
        ASSERT_EQ(theirs.size(), 64u);
        EXPECT_EQ(orvo_gsign_vfysign(ours, digest.data(), 32, theirs.data(), 64), ORVO_OK);

        // Ours verified there.
        Bytes signature(64);
        std::size_t written = 0;
        ASSERT_EQ(orvo_gsign_signhash(ours, digest.data(), 32, signature.data(), 64, &written), ORVO_OK);
        const auto ourSig = dir.write("our.sig", signature);
        const ProcessResult verified = runProcess({ kOpenSsl, "pkeyutl", "-engine", "gost", "-verify", "-pubin",
            "-inkey", pubFile.string(), "-in", digestFile.string(), "-sigfile", ourSig.string() });
        EXPECT_EQ(verified.exitCode, 0) << verified.err;
        // Both the exit code and the success text are checked.
        EXPECT_NE(verified.out.find("Signature Verified Successfully"), std::string::npos) << verified.out;

        // A changed digest fails there too: the check is real.
        Bytes otherDigest = digest;
        otherDigest[0] ^= 1;
        const auto otherFile = dir.write("other", otherDigest);
        const ProcessResult refused = runProcess({ kOpenSsl, "pkeyutl", "-engine", "gost", "-verify", "-pubin",
            "-inkey", pubFile.string(), "-in", otherFile.string(), "-sigfile", ourSig.string() });
        // A one-bit change to the digest must fail verification, which shows the success above is
        // a real check.
        EXPECT_NE(refused.exitCode, 0);
    }
    orvo_gsign_destroy(ours);
}
