/*
 * Exercises the encrypted per-channel log writer and its crypto helpers by reading the files back
 * with the owner's private key through the test reader. ChannelWriter creates a file holding only
 * a header, appends length-prefixed sealed records, and rotates to numbered files once the size
 * limit is reached. Each file derives its keys from its own ephemeral key and salt, and steps a
 * key chain once per stored record. The tests pin down several behaviours: the byte layout, the
 * rotation boundary, the refusal to overwrite existing files, recovery from a write cut short, and
 * completeLength's truncation point.
 */
#include "platform/EndpointLogFile.h"

#include "EndpointLogReader.h"
#include "support/TempDir.h"

#include <csignal>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/resource.h>

namespace orvo
{
namespace
{

using test::OwnerKeys;
using test::readBytes;
using test::readLogFile;

// Eight mebibytes (8 × 1024 × 1024), used as the rotation limit wherever a test does not need
// rotation to happen quickly.
constexpr std::int64_t eightMiB = 8'388'608;

// Each test gets a fresh owner key pair, so files written in one test cannot be opened with
// another test's key.
class EndpointLogFileTest : public ::testing::Test
{
protected:
    OwnerKeys owner = OwnerKeys::generate();
    test::TempDir dir;
};

TEST_F(EndpointLogFileTest, FreshFileHoldsOnlyTheHeader)
{
    auto writer = ChannelWriter::create("http", dir.path(), eightMiB, owner.publicKey);
    ASSERT_TRUE(writer);
    const auto bytes = readBytes(dir / "http.enc");
    // The 58-byte header is laid out as an 8-byte magic, two one-byte fields, a 32-byte ephemeral
    // public key at offset 10 and a 16-byte salt at offset 42, as the slices in later tests read
    // it.
    ASSERT_EQ(bytes.size(), 58u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "ORVOLOG2");
    EXPECT_EQ(bytes[8], 1);
    EXPECT_EQ(bytes[9], 1);
    EXPECT_EQ(writer->bytes(), 58);
    // Only the owner's read and write bits may be set; any group or other bit would make the
    // comparison fail.
    EXPECT_EQ(std::filesystem::status(dir / "http.enc").permissions() & std::filesystem::perms::all,
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(EndpointLogFileTest, RecordSizeFollowsTheEntrySize)
{
    auto writer = ChannelWriter::create("sign", dir.path(), eightMiB, owner.publicKey);
    ASSERT_TRUE(writer);
    // The entries cover an empty entry, a single byte, and multibyte UTF-8 whose size counts bytes
    // rather than characters. The 70'000-byte entry needs more than 16 bits of the length field.
    const std::string entries[] = { "", "x", "entry with ünïcödé\n", std::string(70'000, 'q') };
    std::size_t expectedSize = 58;
    for (const auto& entry : entries) {
        ASSERT_TRUE(writer->append(entry));
        const auto bytes = readBytes(dir / "sign.enc");
        // Each record grows the file by the entry size plus 32. For "x" the record is 33 bytes: a
        // 4-byte length field followed by a 29-byte payload.
        ASSERT_EQ(bytes.size(), expectedSize + entry.size() + 32) << entry.size();
        const std::uint8_t* field = bytes.data() + expectedSize;
        // The length field is big-endian and counts only the payload, which is the entry plus 28
        // bytes.
        const std::uint32_t length = (std::uint32_t(field[0]) << 24) | (std::uint32_t(field[1]) << 16)
            | (std::uint32_t(field[2]) << 8) | field[3];
        EXPECT_EQ(length, entry.size() + 28);
        expectedSize = bytes.size();
    }
    const auto contents = readLogFile(dir / "sign.enc", owner.privateKey);
    ASSERT_TRUE(contents.headerValid);
    ASSERT_EQ(contents.records.size(), std::size(entries));
    for (std::size_t i = 0; i < std::size(entries); ++i)
        EXPECT_EQ(contents.records[i], entries[i]);
    EXPECT_EQ(contents.trailingBytes, 0u);
}

TEST_F(EndpointLogFileTest, RecordOpensOnlyWithItsOwnChainStep)
{
    // The cipher is driven directly here. Seal produces a record, and commit then advances the
    // chain, so record i is sealed under chain step i.
    auto cipher = LogCrypto::ChannelCipher::create(owner.publicKey);
    ASSERT_TRUE(cipher);
    std::vector<std::uint8_t> file(cipher->header().begin(), cipher->header().end());
    for (int i = 0; i < 4; ++i) {
        const std::string entry = "entry " + std::to_string(i);
        auto record = cipher->seal(std::span(reinterpret_cast<const std::uint8_t*>(entry.data()), entry.size()));
        ASSERT_TRUE(record);
        cipher->commit();
        file.insert(file.end(), record->begin(), record->end());
    }
    const auto payloads = test::recordPayloads(file);
    ASSERT_EQ(payloads.size(), 4u);
    for (std::size_t record = 0; record < payloads.size(); ++record) {
        // Steps run from 0 to 4, one more than the number of records, so the last step must open
        // none of them.
        for (std::size_t step = 0; step < 5; ++step) {
            auto chain = test::chainKeyAt(file, owner.privateKey, step);
            ASSERT_TRUE(chain);
            auto key = LogCrypto::hkdf32(*chain, {}, LogCrypto::msgInfo);
            ASSERT_TRUE(key);
            const auto opened = LogCrypto::openRecordPayload(*key, payloads[record]);
            // A record opens only when the step number equals its own index; every other pairing
            // must fail.
            EXPECT_EQ(opened.has_value(), record == step) << "record " << record << " step " << step;
        }
    }
    // Someone else's private key opens nothing.
    const auto stranger = OwnerKeys::generate();
    // A stranger's key still yields a chain, because the key agreement succeeds, but the chain is
    // a different one.
    auto chain = test::chainKeyAt(file, stranger.privateKey, 0);
    ASSERT_TRUE(chain);
    EXPECT_FALSE(LogCrypto::openRecordPayload(*LogCrypto::hkdf32(*chain, {}, LogCrypto::msgInfo), payloads[0]));
}

TEST_F(EndpointLogFileTest, EveryFileHasItsOwnKeyAndSalt)
{
    auto writer = ChannelWriter::create("ws", dir.path(), 100, owner.publicKey);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->append(std::string(60, 'a'))); // 58 + 92 bytes: the next entry rotates
    ASSERT_TRUE(writer->append("second"));
    // A third, independent cipher for the same owner gets headers that are compared with both
    // files the writer produced.
    auto other = LogCrypto::ChannelCipher::create(owner.publicKey);
    ASSERT_TRUE(other);
    const auto first = readBytes(dir / "ws.enc");
    // The second append found the first file already past its 100-byte limit, so it went to
    // ws.1.enc.
    const auto second = readBytes(dir / "ws.1.enc");
    const std::vector<std::uint8_t> third(other->header().begin(), other->header().end());
    // These lambdas slice the ephemeral key (bytes 10 to 41) and the salt (bytes 42 to 57) out of
    // a header.
    const auto ephemeral
        = [](const std::vector<std::uint8_t>& h) { return std::vector(h.begin() + 10, h.begin() + 42); };
    const auto salt = [](const std::vector<std::uint8_t>& h) { return std::vector(h.begin() + 42, h.begin() + 58); };
    EXPECT_NE(ephemeral(first), ephemeral(second));
    EXPECT_NE(ephemeral(first), ephemeral(third));
    EXPECT_NE(ephemeral(second), ephemeral(third));
    EXPECT_NE(salt(first), salt(second));
    EXPECT_NE(salt(first), salt(third));
    // Because the salt and the ephemeral key differ, the root chain keys of the two files differ
    // as well.
    EXPECT_NE(*test::chainKeyAt(first, owner.privateKey, 0), *test::chainKeyAt(second, owner.privateKey, 0));
}

// The size test comes before each append: a record that crosses the limit stays in the old file.
TEST_F(EndpointLogFileTest, RotatesOnlyOnceTheFileHasReachedEightMiB)
{
    struct Case {
        std::int64_t sizeBeforeSmallEntry;
        const char* fileOfSmallEntry;
    };
    const Case cases[] = {
        { eightMiB - 1, "http.enc" },
        { eightMiB, "http.1.enc" },
    };
    for (const auto& c : cases) {
        test::TempDir caseDir;
        auto writer = ChannelWriter::create("http", caseDir.path(), eightMiB, owner.publicKey);
        ASSERT_TRUE(writer);
        // The big entry is sized so that the file ends exactly at the case's size. For example,
        // eightMiB - 1 - 58 - 32 bytes of entry plus a 32-byte overhead and the 58-byte header
        // gives eightMiB - 1.
        const std::string big(std::size_t(c.sizeBeforeSmallEntry - 58 - 32), 'b');
        ASSERT_TRUE(writer->append(big));
        ASSERT_EQ(writer->bytes(), c.sizeBeforeSmallEntry);
        ASSERT_TRUE(writer->append("small"));
        const auto entries = test::readChannel(caseDir.path(), "http", owner.privateKey);
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(entries[1], "small");
        const auto contents = readLogFile(caseDir / c.fileOfSmallEntry, owner.privateKey);
        ASSERT_FALSE(contents.records.empty()) << c.fileOfSmallEntry;
        // When the small entry stays in http.enc it follows the big record there; after rotation
        // it is the only record in http.1.enc.
        EXPECT_EQ(contents.records.front(), std::string(c.fileOfSmallEntry) == "http.enc" ? big : "small");
        EXPECT_EQ(contents.records.back(), "small");
    }
}

TEST_F(EndpointLogFileTest, RotationNumbersFilesAndKeepsEarlierOnes)
{
    auto writer = ChannelWriter::create("ws", dir.path(), 100, owner.publicKey);
    ASSERT_TRUE(writer);
    // Each entry is 66 bytes, so each record is 98 bytes and a file reaches 156 ≥ 100 after one
    // record. Every append after the first therefore rotates.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(writer->append("entry " + std::to_string(i) + std::string(60, '.')));
    // seq is the number of the file currently being written: 2 after two rotations.
    EXPECT_EQ(writer->seq(), 2);
    for (const auto& [file, index] : { std::pair { "ws.enc", 0 }, { "ws.1.enc", 1 }, { "ws.2.enc", 2 } }) {
        const auto contents = readLogFile(dir / file, owner.privateKey);
        ASSERT_EQ(contents.records.size(), 1u) << file;
        EXPECT_EQ(contents.records[0], "entry " + std::to_string(index) + std::string(60, '.'));
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "ws.3.enc"));
}

TEST_F(EndpointLogFileTest, RejectedOwnerKeyGivesNoCipherAndNoWriter)
{
    const LogCrypto::Key32 zero {}; // small-order point: the agreement yields the zero secret
    EXPECT_FALSE(LogCrypto::ChannelCipher::create(zero));
    // The writer fails as well, and leaves no file behind for the rejected key.
    EXPECT_FALSE(ChannelWriter::create("http", dir.path(), eightMiB, zero));
    EXPECT_FALSE(std::filesystem::exists(dir / "http.enc"));
}

// Files of another run (or an earlier failed attempt) are never emptied.
TEST_F(EndpointLogFileTest, ExistingFilesAreNeverOverwritten)
{
    {
        // The temporary stream is closed at the end of the scope, so the bytes are on disk before
        // create runs.
        std::ofstream(dir / "http.enc") << "precious";
    }
    // http.enc already exists, so create fails instead of truncating it.
    EXPECT_FALSE(ChannelWriter::create("http", dir.path(), eightMiB, owner.publicKey));
    EXPECT_EQ(readBytes(dir / "http.enc"), std::vector<std::uint8_t>({ 'p', 'r', 'e', 'c', 'i', 'o', 'u', 's' }));

    {
        std::ofstream(dir / "ws.1.enc") << "precious";
    }
    auto writer = ChannelWriter::create("ws", dir.path(), 100, owner.publicKey);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->append(std::string(60, 'a')));
    // The rotation target ws.1.enc is taken, so this append fails and the pre-existing file keeps
    // its 8 bytes.
    EXPECT_FALSE(writer->append("lost: ws.1.enc is taken"));
    // The next append moves on to ws.2.enc, so a taken number is skipped rather than retried.
    EXPECT_TRUE(writer->append("kept"));
    EXPECT_EQ(readBytes(dir / "ws.1.enc").size(), 8u);
    const auto contents = readLogFile(dir / "ws.2.enc", owner.privateKey);
    ASSERT_EQ(contents.records.size(), 1u);
    EXPECT_EQ(contents.records[0], "kept");
}

// A write cut short by the file-size limit leaves no torn record and no gap in the key chain.
TEST_F(EndpointLogFileTest, TornWriteIsCutBackAndTheChainStaysInStep)
{
    auto writer = ChannelWriter::create("auth", dir.path(), eightMiB, owner.publicKey);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->append("first"));
    const std::int64_t goodSize = writer->bytes();

    // The file-size limit is lowered for the failing append and restored straight after it, before
    // any assertion can return early.
    rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // With SIGXFSZ ignored, a write past the limit fails with an error instead of killing the test
    // process.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    // This leaves 50 bytes of room, while the 500-byte entry needs a 532-byte record, so the write
    // is cut short partway.
    limited.rlim_cur = rlim_t(goodSize + 50);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    const bool tornStored = writer->append(std::string(500, 't'));
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);

    EXPECT_FALSE(tornStored);
    EXPECT_EQ(writer->bytes(), goodSize);
    EXPECT_EQ(std::int64_t(std::filesystem::file_size(dir / "auth.enc")), goodSize);
    // "third" becomes record 1 and readLogFile opens it with chain step 1. That only works if the
    // failed append neither left bytes behind nor advanced the chain.
    ASSERT_TRUE(writer->append("third"));

    const auto contents = readLogFile(dir / "auth.enc", owner.privateKey);
    ASSERT_EQ(contents.records.size(), 2u);
    EXPECT_EQ(contents.records[0], "first");
    EXPECT_EQ(contents.records[1], "third");
    EXPECT_EQ(contents.trailingBytes, 0u);
}

TEST_F(EndpointLogFileTest, CompleteLengthStopsAtTheLastWholeRecord)
{
    auto writer = ChannelWriter::create("http", dir.path(), eightMiB, owner.publicKey);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->append("one"));
    ASSERT_TRUE(writer->append("two"));
    // whole is 128: the 58-byte header plus two 35-byte records for "one" and "two".
    const auto whole = std::uint64_t(writer->bytes());
    {
        std::ofstream out(dir / "http.enc", std::ios::app | std::ios::binary);
        // A length field claiming a 256-byte payload is followed by only 7 bytes, leaving an
        // incomplete record at the end.
        out.write("\x00\x00\x01\x00partial", 11);
    }
    const auto size = std::filesystem::file_size(dir / "http.enc");
    struct Case {
        std::uint64_t size;
        std::uint64_t expected;
    };
    // The cases trace completeLength: the full size and whole both give 128. whole - 1 cuts into
    // "two", so the result falls back to 93, the end of "one". 58 is the header alone. 57, an
    // incomplete header, and 0 both give 0.
    const Case cases[] = { { size, whole }, { whole, whole }, { whole - 1, 58 + 35 }, { 58, 58 }, { 57, 0 }, { 0, 0 } };
    for (const auto& c : cases)
        EXPECT_EQ(LogCrypto::completeLength(dir / "http.enc", c.size), c.expected) << c.size;
}

// RFC 5869 test case 3 (SHA-256, empty salt and info) and RFC 7748 section 6.1.
TEST(LogCryptoPrimitives, MatchPublishedVectors)
{
    const std::vector<std::uint8_t> ikm(22, 0x0b);
    const auto okm = LogCrypto::hkdf32(ikm, {}, "");
    ASSERT_TRUE(okm);
    const std::uint8_t expectedOkm[]
        = { 0x8d, 0xa4, 0xe7, 0x75, 0xa5, 0x63, 0xc1, 0x8f, 0x71, 0x5f, 0x80, 0x2a, 0x06, 0x3c, 0x5a, 0x31, 0xb8, 0xa1,
              0x1f, 0x5c, 0x5e, 0xe1, 0x87, 0x9e, 0xc3, 0x45, 0x4e, 0x5f, 0x3c, 0x73, 0x8d, 0x2d };
    EXPECT_EQ(std::memcmp(okm->data(), expectedOkm, 32), 0);

    // Parses 64 hex digits, two per byte, into a 32-byte key.
    const auto hex = [](const char* text) {
        LogCrypto::Key32 key {};
        for (std::size_t i = 0; i < 32; ++i)
            key[i] = std::uint8_t(std::stoi(std::string(text + 2 * i, 2), nullptr, 16));
        return key;
    };
    const auto alicePrivate = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const auto alicePublic = hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    const auto bobPublic = hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    const auto shared = hex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    EXPECT_EQ(LogCrypto::x25519PublicKey(alicePrivate), alicePublic);
    EXPECT_EQ(LogCrypto::x25519(alicePrivate, bobPublic), shared);
}

} // namespace
} // namespace orvo
