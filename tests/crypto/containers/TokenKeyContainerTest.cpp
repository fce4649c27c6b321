/*
 * Tests OzDStPKCS12Parser::decryptECKContainer against containers enciphered by the openssl
 * command's GOST engine. The TokenKeyContainer fixture's encipher derives the key and IV from
 * chosen AFRL ranges, and the parser must reverse it. Each test has its own TempDir, which
 * encipher uses for its files. The cases cover key-meshing lengths, which AFRL octets affect the
 * key, a minimum AFRL size, and the plaintext shapes the parser refuses.
 */
#include "ContainerTestSupport.h"
#include "crypto/containers/OzDStPKCS12Parser.h"
#include "crypto/containers/PKCS12Builder.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

namespace orvo
{
namespace
{

using test::fromHex;
using test::randomBytes;
using test::toHex;

// A DER SEQUENCE of exactly `size` bytes whose length takes the given form (0x81, 0x82 or 0x83).
Bytes sequenceOfSize(std::size_t size, std::uint8_t lengthForm = 0x82)
{
    // Header length is 2 plus the number of length octets. For size 1024 with 0x82, the header is
    // 4, the content 1020 and the length octets 03 FC. A size smaller than the header would
    // underflow content.
    const std::size_t header = 2 + (lengthForm & 0x7F);
    const std::size_t content = size - header;
    Bytes out { 0x30, lengthForm };
    for (int i = (lengthForm & 0x7F) - 1; i >= 0; --i)
        out.push_back(static_cast<std::uint8_t>(content >> (8 * i)));
    // Seeding from the size keeps each body reproducible while making bodies of different sizes
    // differ.
    const Bytes body = randomBytes(content, static_cast<std::uint32_t>(size));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Enciphers the container with the openssl command's GOST engine: the key is its GOST R 34.11-94
// digest of AFRL [32,36) || [40,56) || [120,184), the IV AFRL [40,48), CFB with CryptoPro key meshing.
class TokenKeyContainer : public ::testing::Test
{
protected:
    Bytes encipher(const Bytes& afrl, const Bytes& plain)
    {
        // The key input is 4 + 16 + 64 = 84 octets, so afrl must hold at least 184 octets.
        Bytes keyInput(afrl.begin() + 32, afrl.begin() + 36);
        keyInput.insert(keyInput.end(), afrl.begin() + 40, afrl.begin() + 56);
        keyInput.insert(keyInput.end(), afrl.begin() + 120, afrl.begin() + 184);
        dir.write("key-input.bin", keyInput);
        const auto digest = test::runOpenSSL({ "dgst", "-engine", "gost", "-md_gost94", "key-input.bin" }, dir.path());
        const auto marker = digest.out.find("= ");
        EXPECT_NE(marker, std::string::npos) << digest.out;
        // Takes the 64 hex characters that follow "= " in the dgst output line.
        const std::string keyHex = digest.out.substr(marker + 2, 64);

        dir.write("plain.bin", plain);
        // CRYPT_PARAMS selects the cipher parameter set used by the engine.
        test::runOpenSSL(
            { "enc", "-engine", "gost", "-gost89", "-K", keyHex, "-iv",
                toHex(Bytes(afrl.begin() + 40, afrl.begin() + 48)), "-in", "plain.bin", "-out", "eck.bin" },
            dir.path(), { { "CRYPT_PARAMS", "id-Gost28147-89-CryptoPro-A-ParamSet" } });
        Bytes eck = dir.read("eck.bin");
        // CFB adds no padding, so the ciphertext keeps the plaintext length.
        EXPECT_EQ(eck.size(), plain.size());
        return eck;
    }

    test::TempDir dir;
};

TEST_F(TokenKeyContainer, DecryptsContainersEncipheredIndependently)
{
    const Bytes pfx = PKCS12Builder::build(test::makeCertificateDER("Token key"), randomBytes(32, 7), "KelvoRN");
    struct Case {
        const char* name;
        Bytes plain;
        std::size_t afrlSize;
    };
    const Case cases[] = {
        { "PFX of the writer", pfx, 184 },
        { "exactly 1024 bytes: no meshing", sequenceOfSize(1024), 200 },
        { "1025 bytes: padded to 1032, meshed once", sequenceOfSize(1025), 184 },
        { "3001 bytes: meshed twice", sequenceOfSize(3001), 300 },
    };
    std::uint32_t seed = 100;
    for (const auto& c : cases) {
        // The seed is bumped before each case, so every case gets a different AFRL.
        const Bytes afrl = randomBytes(c.afrlSize, ++seed);
        const Bytes eck = encipher(afrl, c.plain);
        const auto opened = OzDStPKCS12Parser::decryptECKContainer(afrl, eck);
        ASSERT_TRUE(opened.has_value()) << c.name;
        EXPECT_EQ(*opened, c.plain) << c.name;
        // A second call on the same inputs must give the same result.
        EXPECT_EQ(OzDStPKCS12Parser::decryptECKContainer(afrl, eck), opened) << c.name << ": not deterministic";
    }
}

TEST_F(TokenKeyContainer, OnlyTheKeyRangesOfAFRLMatter)
{
    const Bytes plain = sequenceOfSize(600);
    const Bytes afrl = randomBytes(190, 42);
    const Bytes eck = encipher(afrl, plain);

    struct Case {
        std::size_t offset;
        bool changesResult;
    };
    // The offsets sit on both sides of each range boundary. Octets 32..35, 40..55 and 120..183
    // must change the result, and the rest, including those past 184, must not.
    const Case cases[] = { { 0, false }, { 31, false }, { 32, true }, { 35, true }, { 36, false }, { 39, false },
        { 40, true }, { 47, true }, { 55, true }, { 56, false }, { 119, false }, { 120, true }, { 183, true },
        { 184, false }, { 189, false } };
    for (const auto& c : cases) {
        Bytes changed = afrl;
        changed[c.offset] ^= 0x5A;
        const auto opened = OzDStPKCS12Parser::decryptECKContainer(changed, eck);
        EXPECT_EQ(opened == std::optional<Bytes>(plain), !c.changesResult) << c.offset;
    }

    // 184 octets are enough, and 183 are refused with nullopt instead of a read past the end.
    const Bytes exact(afrl.begin(), afrl.begin() + 184);
    EXPECT_EQ(OzDStPKCS12Parser::decryptECKContainer(exact, eck), std::optional<Bytes>(plain));
    const Bytes shortAFRL(afrl.begin(), afrl.begin() + 183);
    EXPECT_EQ(OzDStPKCS12Parser::decryptECKContainer(shortAFRL, eck), std::nullopt);
}

TEST_F(TokenKeyContainer, RefusesPlaintextsThatAreNotLongFormSequences)
{
    const Bytes afrl = randomBytes(184, 9);
    struct Case {
        const char* name;
        Bytes plain;
    };
    // Only the 0x82 length form is accepted. The 0x81 and 0x83 forms, a lone tag and a
    // non-SEQUENCE tag all yield nullopt, as does an empty ciphertext.
    const Case cases[] = {
        { "30 81 length form", sequenceOfSize(200, 0x81) },
        { "30 83 length form", sequenceOfSize(70000, 0x83) },
        { "one byte", Bytes { 0x30 } },
        { "not a SEQUENCE", Bytes { 0x04, 0x82, 0x00, 0x02, 0xAA, 0xBB } },
    };
    for (const auto& c : cases)
        EXPECT_EQ(OzDStPKCS12Parser::decryptECKContainer(afrl, encipher(afrl, c.plain)), std::nullopt) << c.name;
    EXPECT_EQ(OzDStPKCS12Parser::decryptECKContainer(afrl, Bytes {}), std::nullopt);
}

} // namespace
} // namespace orvo
