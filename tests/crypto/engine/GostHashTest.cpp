// GOST R 34.11-94: RFC 5831 vectors under both S-boxes, streaming, S-box ids and finish semantics.
#include "EngineTestSupport.h"
#include "crypto/engine/ghash.h"

#include <gtest/gtest.h>
#include <string>

using namespace orvo::test;

namespace
{

// pieces is cycled with i % pieces.size(): {3, 29, 32, 1} repeats until the data runs out. An
// empty list gives one call, and empty data gives no data call at all before finish.
Bytes digest(int id, const Bytes& data, const std::vector<std::size_t>& pieces = {})
{
    orvo_ghash_ctx* ctx = orvo_ghash_init();
    orvo_ghash_set(ctx, id);
    std::size_t off = 0;
    for (std::size_t i = 0; off < data.size(); ++i) {
        const std::size_t n
            = pieces.empty() ? data.size() - off : std::min(pieces[i % pieces.size()], data.size() - off);
        orvo_ghash_data(ctx, data.data() + off, std::uint32_t(n));
        off += n;
    }
    Bytes out(32);
    orvo_ghash_finish(ctx, out.data());
    orvo_ghash_destroy(ctx);
    return out;
}

Bytes text(const std::string& s)
{
    // Uses the characters of the string without a terminator, so text("") is an empty message.
    return Bytes(s.begin(), s.end());
}

} // namespace

TEST(GostHash, Rfc5831Vectors)
{
    // RFC 5831 section 7.3: digests as byte strings, under the test and the CryptoPro parameters.
    // clang-format off
    const struct {
        Bytes message;
        const char* test;
        const char* cryptoPro;
    } cases[] = {
        { text(""), "ce85b99cc46752fffee35cab9a7b0278abb4c2d2055cff685af4912c49490f8d",
            "981e5f3ca30c841487830f84fb433e13ac1101569b9c13584ac483234cd656c0" },
        { text("a"), "d42c539e367c66e9c88a801f6649349c21871b4344c6a573f849fdce62f314dd",
            "e74c52dd282183bf37af0079c9f78055715a103f17e3133ceff1aacf2f403011" },
        { text("abc"), "f3134348c44fb1b2a277729e2285ebb5cb5e0f29c975bc753b70497c06a4d51d",
            "b285056dbf18d7392d7677369524dd14747459ed8143997e163b2986f92fd42c" },
        { text("message digest"), "ad4434ecb18f2c99b60cbe59ec3d2469582b65273f48de72db2fde16a4889a4d",
            "bc6041dd2aa401ebfa6e9886734174febdb4729aa972d60f549ac39b29721ba0" },
        { text("The quick brown fox jumps over the lazy dog"),
            "77b7fa410c9ac58a25f49bca7d0468c9296529315eaca76bd1a10f376d1f4294",
            "9004294a361a508c586fe53d1f1b02746765e71b765472786e4770d565830a76" },
        { text("This is message, length=32 bytes"), "b1c466d37519b82e8319819ff32595e047a28cb6f83eff1c6916a815a637fffa",
            "2cefc2f7b7bdc514e18ea57fa74ff357e7fa17d652c75f69cb1be7893ede48eb" },
        { text("Suppose the original message has length = 50 bytes"),
            "471aba57a60a770d3a76130635c1fbea4ef14de51f78b4ae57dd893b62f55208",
            "c3730c5cbccacf915ac292676f21e8bd4ef75331d9405e5f1a61dc3130a65011" },
        { text(std::string(128, 'U')), "53a3a3ed25180cef0c1d85a074273e551c25660a87062a52d926a9e8fe5733a4",
            "1c4ac7614691bbf427fa2316216be8f10d92edfd37cd1027514c1008f649c4e8" },
        { text(std::string(1000000, 'a')), "5c00ccc2734cdd3332d3d4749576e3c1a7dbaf0e7ea74e9fa602413c90a129fa",
            "8693287aa62f9478f7cb312ec0866b6c4e4a0f11160441e8f4ffcd2715dd554f" },
    };
    // clang-format on
    for (const auto& tc : cases) {
        // Each message is hashed once under the test S-box and once under the CryptoPro S-box.
        SCOPED_TRACE(tc.message.size());
        EXPECT_EQ(toHex(digest(ORVO_SBOX_3411_TEST, tc.message)), tc.test);
        EXPECT_EQ(toHex(digest(ORVO_SBOX_3411_CP, tc.message)), tc.cryptoPro);
    }
}

TEST(GostHash, Rfc5831WorkedExamplesPrintedBigEndian)
{
    // RFC 5831 sections 7.1 and 7.2 print message and digest as big-endian numbers.
    // clang-format off
    const struct {
        const char* messageNumber;
        const char* digestNumber;
    } cases[] = {
        { "73657479622032333d6874676e656c202c6567617373656d2073692073696854",
            "faff37a615a816691cff3ef8b68ca247e09525f39f8119832eb81975d366c4b1" },
        { "7365747962203035203d206874676e656c20736168206567617373656d206c616e696769726f206568742065736f70707553",
            "0852f5623b89dd57aeb4781fe54df14eeafbc1350613763a0d770aa657ba1a47" },
    };
    // clang-format on
    for (const auto& tc : cases)
        EXPECT_EQ(toHex(reversed(digest(ORVO_SBOX_3411_TEST, reversed(fromHex(tc.messageNumber))))), tc.digestNumber);
}

TEST(GostHash, SplitInputGivesTheSameDigest)
{
    for (const std::size_t length : { 1, 31, 32, 33, 257 }) {
        const Bytes data = randomBytes(length, std::uint32_t(length));
        const Bytes whole = digest(ORVO_SBOX_3411_CP, data);
        // Piece sizes of 1, 5 and 30 land on both sides of the 32-byte block boundary for every
        // length.
        for (const std::size_t piece : { 1, 5, 30 })
            EXPECT_EQ(digest(ORVO_SBOX_3411_CP, data, { piece }), whole) << length << " in " << piece;
        EXPECT_EQ(digest(ORVO_SBOX_3411_CP, data, { 3, 29, 32, 1 }), whole) << length;
    }
}

TEST(GostHash, OnlyPartialBlocksArePadded)
{
    // The length block and the checksum always follow; a zero-padded block only for a partial tail.
    for (const std::size_t length : { 0, 1, 32, 33, 64 }) {
        // The expected digest is rebuilt by hand from the lower-level block calls.
        const Bytes data = randomBytes(length, 5);
        orvo_ghash_ctx ctx;
        orvo_ghash_start(&ctx, ORVO_SBOX_3411_TEST);
        std::size_t blocks = 0;
        // Each 32-byte chunk, zero-padded when partial, goes through ghash_calc_sum_and_hash,
        // which updates both the running hash and the checksum.
        for (std::size_t off = 0; off < length; off += 32, ++blocks) {
            Bytes block(32, 0);
            std::copy(data.begin() + off, data.begin() + std::min(length, off + 32), block.begin());
            ghash_calc_sum_and_hash(&ctx, block.data());
        }
        // (length + 31) / 32 blocks: 0 gives 0, 32 gives 1, and both 33 and 64 give 2. A
        // zero-padded block appears only when a tail is partial.
        EXPECT_EQ(blocks, (length + 31) / 32);
        // The length block holds the message length in bits, little-endian, in its first 8 bytes.
        // The remaining bytes are zero.
        std::uint8_t lengthBlock[32] = {};
        const std::uint64_t bits = length * 8;
        for (int i = 0; i < 8; ++i)
            lengthBlock[i] = std::uint8_t(bits >> (8 * i));
        ghash_block_compress(&ctx, lengthBlock);
        // The checksum words are written out little-endian and compressed as the final block.
        std::uint8_t sum[32];
        for (int i = 0; i < 8; ++i)
            for (int b = 0; b < 4; ++b)
                sum[4 * i + b] = std::uint8_t(ctx.sum[i] >> (8 * b));
        ghash_block_compress(&ctx, sum);
        Bytes manual(32);
        for (int i = 0; i < 8; ++i)
            for (int b = 0; b < 4; ++b)
                manual[4 * i + b] = std::uint8_t(ctx.h[i] >> (8 * b));
        // The hand-built chain of blocks, length block and checksum must equal what finish
        // produces.
        EXPECT_EQ(manual, digest(ORVO_SBOX_3411_TEST, data)) << length;
    }
}

TEST(GostHash, SboxIdsMapOntoTheTwoHashTables)
{
    const Bytes data = text("abc");
    const Bytes cp = digest(ORVO_SBOX_3411_CP, data), test = digest(ORVO_SBOX_3411_TEST, data);
    const struct {
        int id;
        const Bytes& expected;
    } cases[] = { { 0, cp }, { 14, cp }, { -3, cp }, { 11, cp }, { 13, cp }, { 12, test } };
    for (const auto& tc : cases)
        EXPECT_EQ(digest(tc.id, data), tc.expected) << tc.id;

    orvo_ghash_ctx* fresh = orvo_ghash_init();
    EXPECT_EQ(fresh->sbox_id, ORVO_SBOX_3411_CP);
    orvo_ghash_set(fresh, 0);
    // Setting the unknown id 0 leaves the stored id at the CryptoPro value.
    EXPECT_EQ(fresh->sbox_id, ORVO_SBOX_3411_CP);
    orvo_ghash_destroy(fresh);
}

TEST(GostHash, FinishDoesNotReset)
{
    const Bytes data = text("message digest");
    orvo_ghash_ctx* ctx = orvo_ghash_init();
    orvo_ghash_data(ctx, data.data(), std::uint32_t(data.size()));
    Bytes first(32), second(32), again(32);
    orvo_ghash_finish(ctx, first.data());
    orvo_ghash_finish(ctx, second.data());
    // A second finish on the same context gives a different digest, because finish leaves its
    // state in place rather than resetting it.
    EXPECT_NE(first, second);
    orvo_ghash_reset(ctx);
    orvo_ghash_data(ctx, data.data(), std::uint32_t(data.size()));
    orvo_ghash_finish(ctx, again.data());
    // After reset, hashing the same data again reproduces the first digest.
    EXPECT_EQ(again, first);
    // duplicate returns the same pointer, not a copy.
    EXPECT_EQ(orvo_ghash_duplicate(ctx), ctx);
    orvo_ghash_destroy(ctx);

    // Null contexts and buffers are ignored.
    orvo_ghash_data(nullptr, data.data(), 3);
    orvo_ghash_finish(nullptr, first.data());
    orvo_ghash_reset(nullptr);
    orvo_ghash_destroy(nullptr);
    std::uint8_t sbox[128] = {};
    std::uint32_t table[ORVO_ESB_WORDS];
    // A null context makes both user S-box setters return ORVO_E_INVALID_PARAMETER.
    EXPECT_EQ(orvo_ghash_set_usersbox(nullptr, sbox, table), ORVO_E_INVALID_PARAMETER);
    EXPECT_EQ(orvo_ghash_set_usersbox_cp(nullptr, sbox, table), ORVO_E_INVALID_PARAMETER);
}
