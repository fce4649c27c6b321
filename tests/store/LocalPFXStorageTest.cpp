// The PFX store and its file: thumbprint keys, persistence, sealed and legacy passwords, and files
// or entries it cannot read, which are kept rather than overwritten.
#include "store/LocalPFXStorage.h"

#include "core/Conversions.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

namespace orvo
{
namespace
{

using json = nlohmann::json;
using test::TempDir;

// Key for the legacy scrambled passwords; it is handed to every storage and to the scramble
// helpers below.
const std::string scrambleKey = "Lq7vR2pXe";

// Makes a 32-byte key with every byte set to the fill value. Two different fills make keys that
// cannot open each other's seals.
SecretSealer sealer(unsigned char fill = 0x5A)
{
    std::array<unsigned char, 32> key;
    key.fill(fill);
    return SecretSealer(key);
}

// Each test gets its own temporary folder. open() builds a new storage over the same file, so a
// second open reads only what the first one persisted.
class LocalPFXStorageTest : public ::testing::Test
{
protected:
    TempDir folder { "orvo-pfx-store" };
    std::filesystem::path file() const { return folder / "pfx_storage.dat"; }
    std::unique_ptr<LocalPFXStorage> open(unsigned char keyFill = 0x5A) const
    {
        return std::make_unique<LocalPFXStorage>(file(), sealer(keyFill), scrambleKey);
    }
    json fileJSON() const
    {
        std::ifstream in(file());
        return json::parse(in);
    }
    void writeFile(const std::string& text) const { folder.write("pfx_storage.dat", asData(text)); }
    // Lists the copies that the storage moved aside under the "pfx_storage.dat.unreadable-"
    // prefix.
    std::vector<std::filesystem::path> asideFiles() const
    {
        std::vector<std::filesystem::path> found;
        for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
            if (entry.path().filename().string().starts_with("pfx_storage.dat.unreadable-"))
                found.push_back(entry.path());
        }
        return found;
    }
    // Entries made by pfx differ only in their last byte, the tag.
    static Bytes pfx(char tag) { return Bytes { 0x30, 0x03, 0x02, 0x01, std::uint8_t(tag) }; }
};

TEST_F(LocalPFXStorageTest, KeepsEntriesUnderTheNormalisedThumbprint)
{
    auto store = open();
    test::LogCapture log;
    // The thumbprint is normalised before use: "ab:cd ef" is stored and logged as "ABCDEF".
    store->storePFX(pfx('a'), "pw", "ab:cd ef", "Label");
    EXPECT_TRUE(log.contains("💾 Stored PFX for certificate: ABCDEF (persist: true)"));
    // Lookups in any notation, even with blanks around the value, reach the same normalised entry.
    for (const char* lookUp : { "ABCDEF", "abcdef", "AB:CD:EF", " ab cd ef " }) {
        SCOPED_TRACE(lookUp);
        const auto info = store->getPFX(lookUp);
        ASSERT_TRUE(info);
        EXPECT_EQ(*info, (PFXInfo { pfx('a'), "pw", "ABCDEF", "Label", true }));
    }
    EXPECT_EQ(store->getAllStoredPFX().begin()->first, "ABCDEF");
    EXPECT_EQ(store->thumbprints(), std::vector<std::string> { "ABCDEF" });

    // A lower-case key edited into the file by hand is still found.
    writeFile(R"([{"thumbprint":"aa:bb","data":"MAMCAQE=","password":"","label":"hand"}])");
    EXPECT_TRUE(open()->getPFX("AABB"));
}

TEST_F(LocalPFXStorageTest, WritesTheFileFormatWithSealedPasswords)
{
    // Non-ASCII letters, quote, dollar, backslash, backtick and spaces have to survive JSON
    // escaping and sealing.
    const std::string password = "pässwörd \"$\\` with spaces";
    {
        auto store = open();
        store->storePFX(pfx('a'), password, "AAAA", "First");
        store->storePFX(pfx('b'), "", "BBBB", "Second");
    }
    struct stat info {
    };
    ASSERT_EQ(::stat(file().c_str(), &info), 0);
    // The file is readable and writable by its owner only.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    const json entries = fileJSON();
    ASSERT_TRUE(entries.is_array());
    ASSERT_EQ(entries.size(), 2u);
    for (const json& entry : entries) {
        // Exactly four string members are written; the persist flag is not among them.
        EXPECT_EQ(entry.size(), 4u);
        for (const char* member : { "thumbprint", "data", "password", "label" })
            EXPECT_TRUE(entry.at(member).is_string()) << member;
    }
    // The order of entries in the file is not fixed, so each entry is found by its thumbprint.
    const json& first = entries[0]["thumbprint"] == "AAAA" ? entries[0] : entries[1];
    const json& second = entries[0]["thumbprint"] == "AAAA" ? entries[1] : entries[0];
    EXPECT_EQ(first["data"], base64String(pfx('a')));
    EXPECT_EQ(first["label"], "First");
    const std::string stored = first["password"];
    EXPECT_TRUE(SecretSealer::isSealed(stored));
    EXPECT_EQ(sealer().open(stored), password);
    std::ifstream in(file());
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    // Neither the plain password nor its legacy scramble may appear in the file; only the sealed
    // form may.
    EXPECT_EQ(text.find("pässwörd"), std::string::npos);
    EXPECT_EQ(text.find(LocalPFXStorage::scramblePassword(password, scrambleKey)), std::string::npos);
    // An empty password is written empty rather than sealed.
    EXPECT_EQ(second["password"], "");

    auto reopened = open();
    EXPECT_EQ(reopened->getPFX("AAAA")->password, password);
    EXPECT_EQ(reopened->getPFX("BBBB")->password, "");
    EXPECT_TRUE(reopened->getPFX("BBBB")->persist);
}

TEST_F(LocalPFXStorageTest, PersistAndReplaceAll)
{
    auto store = open();
    store->storePFX(pfx('a'), "a", "AAAA", "A");
    // The fifth argument clears the other entries first and the sixth chooses whether the entry is
    // written. This temporary entry lives in memory only, so the file holds one entry.
    store->storePFX(pfx('t'), "t", "TTTT", "temporary", false, false);
    EXPECT_EQ(store->getAllStoredPFX().size(), 2u);
    EXPECT_EQ(fileJSON().size(), 1u);
    EXPECT_EQ(fileJSON()[0]["thumbprint"], "AAAA");
    EXPECT_EQ(open()->thumbprints(), std::vector<std::string> { "AAAA" });

    test::LogCapture log;
    // Clearing first also drops the temporary entry that was held only in memory.
    store->storePFX(pfx('c'), "c", "CCCC", "C", true);
    EXPECT_TRUE(log.contains("🧹 Cleared existing PFX entries before storing new one"));
    EXPECT_EQ(store->thumbprints(), std::vector<std::string> { "CCCC" });
    EXPECT_EQ(fileJSON().size(), 1u);
    // An entry that is cleared first and not persisted leaves memory with only DDDD and writes an
    // empty list.
    store->storePFX(pfx('d'), "d", "DDDD", "D", true, false);
    EXPECT_EQ(store->thumbprints(), std::vector<std::string> { "DDDD" });
    EXPECT_EQ(fileJSON(), json::array());
}

TEST_F(LocalPFXStorageTest, RemovingAndClearingRewriteTheFile)
{
    auto store = open();
    const std::uint64_t start = store->revision();
    store->storePFX(pfx('a'), "a", "AAAA", "A");
    store->storePFX(pfx('b'), "b", "BBBB", "B");
    test::LogCapture log;
    // Removing a thumbprint that is not stored still logs its normalised form, and the file keeps
    // both entries.
    store->removePFX("ffff");
    EXPECT_TRUE(log.contains("🗑️ Removed PFX for certificate: FFFF"));
    EXPECT_EQ(fileJSON().size(), 2u);
    store->removePFX("aa:aa");
    EXPECT_EQ(store->thumbprints(), std::vector<std::string> { "BBBB" });
    EXPECT_EQ(fileJSON().size(), 1u);
    store->clearAll();
    EXPECT_TRUE(log.contains("🗑️ Cleared all stored PFX data"));
    EXPECT_TRUE(store->getAllStoredPFX().empty());
    EXPECT_EQ(fileJSON(), json::array());
    // Five calls changed the revision: two stores, both removals (including the one with nothing
    // to remove) and the clear.
    EXPECT_EQ(store->revision(), start + 5);
}

TEST_F(LocalPFXStorageTest, ReadsLegacyScrambledPasswordsAndSealsThemOnTheNextSave)
{
    // The scramble: UTF-8 bytes XORed with the key repeated, then Base64.
    EXPECT_EQ(LocalPFXStorage::scramblePassword("a", "ABCDEFGHI"), "IA==");
    EXPECT_EQ(LocalPFXStorage::unscramblePassword("IA==", "ABCDEFGHI"), "a");
    // Text that is not Base64 unscrambles to an empty password.
    EXPECT_EQ(LocalPFXStorage::unscramblePassword("not base64!", scrambleKey), "");
    // XOR with the key's first character gives back the single byte 0xFF, which is not valid
    // UTF-8; the expected result is empty.
    EXPECT_EQ(LocalPFXStorage::unscramblePassword(base64String(Bytes { 0xFF ^ 'L' }), scrambleKey), "");

    // Longer than the key, so the key has to repeat, and Cyrillic makes multi-byte UTF-8.
    const std::string legacyPassword = "старый пароль, longer than the key";
    writeFile(json::array(
        { { { "thumbprint", "AAAA" }, { "data", base64String(pfx('a')) },
            { "password", LocalPFXStorage::scramblePassword(legacyPassword, scrambleKey) }, { "label", "old" } } })
                  .dump());
    test::LogCapture log;
    auto store = open();
    EXPECT_TRUE(log.contains("📂 Loaded 1 PFX file(s) from local storage"));
    EXPECT_EQ(store->getPFX("AAAA")->password, legacyPassword);

    // Saving rewrites every entry, so the legacy password is now stored sealed under the current
    // key.
    store->storePFX(pfx('b'), "b", "BBBB", "B");
    for (const json& entry : fileJSON()) {
        EXPECT_TRUE(SecretSealer::isSealed(entry["password"].get<std::string>()));
        if (entry["thumbprint"] == "AAAA") {
            EXPECT_EQ(sealer().open(entry["password"].get<std::string>()), legacyPassword);
        }
    }
}

TEST_F(LocalPFXStorageTest, UnreadableFilesAreMovedAsideNotOverwritten)
{
    struct Case {
        const char* description;
        std::string text;
        const char* logged;
    };
    const Case cases[] = {
        { "not JSON", "{oops", "⚠️ Failed to load PFX storage: " },
        { "an object, not a list", R"({"thumbprint":"AAAA"})", "⚠️ PFX storage could not be read" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        // Copies left by the previous case are removed, so exactly one copy is expected per case.
        for (const auto& aside : asideFiles())
            std::filesystem::remove(aside);
        writeFile(c.text);
        test::LogCapture log;
        auto store = open();
        // An unreadable file loads as an empty store and is logged.
        EXPECT_TRUE(store->getAllStoredPFX().empty());
        EXPECT_TRUE(log.mentions(c.logged));
        // The first save moves the original aside with its text unchanged, then writes a new file.
        store->storePFX(pfx('n'), "n", "NNNN", "new");
        const auto aside = asideFiles();
        ASSERT_EQ(aside.size(), 1u);
        std::ifstream in(aside[0]);
        EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), c.text);
        EXPECT_EQ(fileJSON().size(), 1u);
    }
}

TEST_F(LocalPFXStorageTest, EntriesThatCannotBeReadAreSkippedAndKept)
{
    const json good
        = { { "thumbprint", "AAAA" }, { "data", base64String(pfx('a')) }, { "password", "" }, { "label", "good" } };
    // One entry each with data that is not Base64, no label, a password that is not a string, and
    // no object at all.
    const json badEntries = json::array({
        { { "thumbprint", "BBBB" }, { "data", "***" }, { "password", "" }, { "label", "bad data" } },
        { { "thumbprint", "CCCC" }, { "data", base64String(pfx('c')) }, { "password", "" } },
        { { "thumbprint", "DDDD" }, { "data", base64String(pfx('d')) }, { "password", 5 }, { "label", "x" } },
        "not an object",
    });
    json document = badEntries;
    document.push_back(good);
    writeFile(document.dump());

    auto store = open();
    EXPECT_EQ(store->thumbprints(), std::vector<std::string> { "AAAA" });
    store->storePFX(pfx('e'), "e", "EEEE", "E");
    const json saved = fileJSON();
    // Six entries: the four unreadable ones kept as they were, AAAA, and the new EEEE.
    EXPECT_EQ(saved.size(), 6u);
    for (const json& bad : badEntries)
        EXPECT_NE(std::find(saved.begin(), saved.end(), bad), saved.end()) << bad.dump();
    // Storing under the thumbprint of a kept unreadable entry replaces it.
    store->storePFX(pfx('b'), "b", "BBBB", "fixed");
    // Still six, because the new BBBB takes the place of the unreadable BBBB.
    EXPECT_EQ(fileJSON().size(), 6u);
}

TEST_F(LocalPFXStorageTest, PasswordsSealedUnderAnotherKeyAreKeptAsTheyAre)
{
    open(0x11)->storePFX(pfx('a'), "secret", "AAAA", "A");
    const std::string sealedText = fileJSON()[0]["password"];

    test::LogCapture log;
    auto store = open(0x22);
    // Under another key the seal does not open: the password reads as empty and the failure is
    // logged.
    EXPECT_EQ(store->getPFX("AAAA")->password, "");
    EXPECT_TRUE(log.mentions("does not open"));
    store->storePFX(pfx('b'), "b", "BBBB", "B");
    for (const json& entry : fileJSON()) {
        if (entry["thumbprint"] == "AAAA") {
            // The sealed text is written back unchanged, so the key that sealed it still opens it
            // below.
            EXPECT_EQ(entry["password"], sealedText);
        }
    }
    EXPECT_EQ(open(0x11)->getPFX("AAAA")->password, "secret");
}

TEST_F(LocalPFXStorageTest, AMissingFileIsAnEmptyStoreAndNothingIsLogged)
{
    test::LogCapture log;
    auto store = open();
    EXPECT_TRUE(store->getAllStoredPFX().empty());
    // A missing file is not an error: nothing is logged, and opening does not create the file.
    EXPECT_TRUE(log.lines().empty());
    EXPECT_FALSE(std::filesystem::exists(file()));
}

} // namespace
} // namespace orvo
