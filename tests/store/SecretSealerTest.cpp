// Sealing secrets at rest: round trips, legacy plain values, and every kind of tampering refused.
#include "store/SecretSealer.h"

#include "core/Conversions.h"

#include <gtest/gtest.h>

namespace orvo
{
namespace
{

SecretSealer sealerOf(unsigned char fill)
{
    std::array<unsigned char, 32> key;
    key.fill(fill);
    return SecretSealer(key);
}

TEST(SecretSealerTest, RoundTripsAndLeavesLegacyValuesAlone)
{
    const SecretSealer s = sealerOf(1);
    const std::string values[] = { "", "p", "пароль \"$\\`", std::string("\0bin\xff", 5), std::string(5000, 'x') };
    for (const std::string& value : values) {
        SCOPED_TRACE(value.size());
        const std::string sealed = s.seal(value);
        EXPECT_TRUE(SecretSealer::isSealed(sealed));
        EXPECT_TRUE(sealed.starts_with("sealed:v1:"));
        if (value.size() >= 8) {
            EXPECT_EQ(sealed.find(value), std::string::npos);
        }
        EXPECT_EQ(s.open(sealed), value);
        // Another installation's key opens nothing.
        EXPECT_EQ(sealerOf(2).open(sealed), std::nullopt);
    }
    // A fresh nonce each time: the same secret never seals to the same text.
    EXPECT_NE(s.seal("same"), s.seal("same"));
    // Values kept before sealing existed come back unchanged.
    EXPECT_FALSE(SecretSealer::isSealed("legacy"));
    EXPECT_EQ(s.open("legacy"), "legacy");
    EXPECT_EQ(s.open(""), "");
}

TEST(SecretSealerTest, RefusesTamperedValues)
{
    const SecretSealer s = sealerOf(9);
    const std::string sealed = s.seal("secret password");
    const Bytes raw = *base64Data(sealed.substr(10));
    const auto withRaw = [](Bytes bytes) { return "sealed:v1:" + base64String(bytes); };
    const auto flipped = [&](std::size_t index) {
        Bytes bytes = raw;
        bytes[index] ^= 0x01;
        return withRaw(bytes);
    };
    const std::pair<const char*, std::string> cases[] = {
        { "nonce changed", flipped(0) },
        { "ciphertext changed", flipped(12) },
        { "tag changed", flipped(raw.size() - 1) },
        { "tag cut off", withRaw(Bytes(raw.begin(), raw.end() - 16)) },
        { "shorter than nonce and tag", withRaw(Bytes(raw.begin(), raw.begin() + 27)) },
        { "nothing after the prefix", "sealed:v1:" },
        { "not Base64", "sealed:v1:***" },
    };
    for (const auto& [description, value] : cases) {
        SCOPED_TRACE(description);
        EXPECT_EQ(s.open(value), std::nullopt);
    }
}

} // namespace
} // namespace orvo
