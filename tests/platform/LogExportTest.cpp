/*
 * Checks how the log folder is packed into a zip archive and handed to the user. It covers the
 * archive's name, folder and contents, a record cut off mid-write, and the notices shown when
 * there is nothing to export. Each test runs a real `EndpointFileLogger` that writes into a
 * temporary `Logs` folder. `ScriptedChooser` plays the desktop's save dialog by recording every
 * request, notice, reveal and report. `readZip` opens the result with libzip so the archive can be
 * compared byte for byte with the files on disk.
 */
#include "platform/LogExport.h"

#include "EndpointLogReader.h"
#include "platform/EndpointFileLogger.h"
#include "platform/SettingsStore.h"
#include "support/TempDir.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <zip.h>

namespace orvo
{
namespace
{

using test::OwnerKeys;
using test::readBytes;

// Stands in for the desktop's save dialog: answers with a preset location (or cancels).
class ScriptedChooser : public FileSaveChooser
{
public:
    // The location handed back for every save request; left empty, it acts as a cancel.
    std::optional<std::filesystem::path> answer;
    std::vector<Request> requests;
    std::vector<std::pair<std::string, std::string>> notices;
    std::vector<std::filesystem::path> revealed;
    std::optional<std::filesystem::path> archiveSeen;

    void chooseSaveLocation(const Request& request, Chosen done) override
    {
        requests.push_back(request);
        // Calls the completion before returning, so the export finishes inside `saveWithPanel` and
        // the tests can check `saved` right after the call.
        done(answer);
    }
    void showNotice(const std::string& message, const std::string& informativeText) override
    {
        notices.emplace_back(message, informativeText);
    }
    void revealFolder(const std::filesystem::path& folder) override { revealed.push_back(folder); }
    // Records where the export says the file went; the tests expect an entry only after a
    // successful save.
    void reportSaved(const std::filesystem::path& file) override { reported.push_back(file); }
    std::vector<std::filesystem::path> reported;
};

// Name → content of every entry of a zip archive (folders end in "/" and have no content).
std::map<std::string, std::vector<std::uint8_t>> readZip(const std::filesystem::path& file)
{
    std::map<std::string, std::vector<std::uint8_t>> entries;
    int error = 0;
    // Opened read-only, so checking an archive cannot change it.
    zip_t* archive = zip_open(file.c_str(), ZIP_RDONLY, &error);
    if (!archive) {
        ADD_FAILURE() << "cannot open " << file;
        return entries;
    }
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
        zip_stat_t stat;
        zip_stat_index(archive, zip_uint64_t(i), 0, &stat);
        // Entries of size zero, such as the folder entries, keep an empty vector and are never
        // opened.
        std::vector<std::uint8_t> content(stat.size);
        if (stat.size) {
            zip_file_t* entry = zip_fopen_index(archive, zip_uint64_t(i), 0);
            zip_fread(entry, content.data(), stat.size);
            zip_fclose(entry);
        }
        // The map keeps names in sorted order, not archive order. The expected name list in the
        // first test relies on this.
        entries[stat.name] = std::move(content);
    }
    zip_close(archive);
    return entries;
}

class LogExportTest : public ::testing::Test
{
protected:
    std::unique_ptr<EndpointFileLogger> makeLogger()
    {
        EndpointFileLogger::Options options;
        options.baseDir = logsRoot;
        // The logger gets the owner's public key through this callback, and here it always returns
        // one.
        options.ownerPublicKey = [key = owner.publicKey] { return std::optional(key); };
        return std::make_unique<EndpointFileLogger>(std::move(options));
    }

    OwnerKeys owner = OwnerKeys::generate();
    test::TempDir root;
    std::filesystem::path logsRoot = root.path() / "Logs";
};

TEST_F(LogExportTest, ArchiveHoldsTheLogFolderItself)
{
    auto logger = makeLogger();
    logger->log("HTTP", "GET", "/crypto/getVersion", std::nullopt, std::nullopt, std::nullopt, "{}");
    // Waits for the logger to finish writing, so the files on disk are complete before they are
    // packed.
    logger->waitUntilIdle();
    // The session folder's name appears inside the archive under the top folder, so the expected
    // entry names are built from it.
    const auto session = logger->currentSessionDirectory().filename().string();

    const auto archive = LogExporter::makeArchive(logsRoot);
    ASSERT_TRUE(archive);
    EXPECT_TRUE(archive->filename().string().starts_with("OrvoTokenManager-logs-"));
    EXPECT_EQ(archive->extension(), ".zip");
    // Built in a folder of its own, closed to other users, outside the log folder.
    const auto folder = archive->parent_path();
    // Only the owner's read, write and execute bits are set on the folder that holds the archive.
    EXPECT_EQ(
        std::filesystem::status(folder).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
    // The archive is the only item in its folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);
    EXPECT_FALSE(folder.string().starts_with(logsRoot.string()));

    const auto entries = readZip(*archive);
    std::vector<std::string> names;
    for (const auto& [name, content] : entries)
        names.push_back(name);
    const std::string top = "OrvoTokenManager/";
    EXPECT_EQ(names,
        (std::vector<std::string> {
            top, top + session + "/", top + session + "/http.enc", top + session + "/system.enc" }));
    for (const char* file : { "http.enc", "system.enc" })
        EXPECT_EQ(entries.at(top + session + "/" + file), readBytes(logger->currentSessionDirectory() / file)) << file;
    // The archive's folder lies outside the temporary root, so the test removes it itself.
    std::filesystem::remove_all(folder);
}

TEST_F(LogExportTest, ArchiveLeavesOutARecordStillBeingWritten)
{
    auto logger = makeLogger();
    // No entry is logged, yet `system.enc` already exists; its bytes at this moment are what the
    // archive must hold.
    logger->waitUntilIdle();
    const auto system = logger->currentSessionDirectory() / "system.enc";
    const auto whole = readBytes(system);
    {
        std::ofstream out(system, std::ios::app | std::ios::binary);
        // Appends 14 bytes standing for a record still being written. The archived copy must stop
        // at the bytes that were there before.
        out.write("\x00\x00\x10\x00half a rec", 14);
    }
    const auto archive = LogExporter::makeArchive(logsRoot);
    ASSERT_TRUE(archive);
    const auto entries = readZip(*archive);
    const auto& archived
        = entries.at("OrvoTokenManager/" + logger->currentSessionDirectory().filename().string() + "/system.enc");
    EXPECT_EQ(archived, whole);
    std::filesystem::remove_all(archive->parent_path());
}

TEST_F(LogExportTest, NothingToArchiveWithoutALogFolder)
{
    // Both a folder that does not exist and an empty path yield no archive.
    EXPECT_FALSE(LogExporter::makeArchive(root.path() / "missing"));
    EXPECT_FALSE(LogExporter::makeArchive(""));

    ScriptedChooser chooser;
    std::optional<bool> saved;
    // With no log folder the chooser is never asked. The completion gets false, and one notice
    // explains why.
    LogExporter::saveWithPanel(chooser, root.path() / "missing", [&](bool ok) { saved = ok; });
    EXPECT_EQ(saved, false);
    EXPECT_TRUE(chooser.requests.empty());
    ASSERT_EQ(chooser.notices.size(), 1u);
    EXPECT_EQ(chooser.notices[0].first, "No logs have been written yet");
    EXPECT_EQ(chooser.notices[0].second, "There is no entry to export.");
}

TEST_F(LogExportTest, SavingCopiesTheArchiveWhereTheUserChose)
{
    auto logger = makeLogger();
    logger->waitUntilIdle();
    const auto existing = root.path() / "chosen.zip";
    std::ofstream(existing) << "older file";
    struct Case {
        const char* name;
        std::optional<std::filesystem::path> answer;
        bool saved;
        std::size_t notices;
    };
    // The first two cases must produce a file, including by overwriting one that exists. A cancel
    // fails without a notice, and a folder that does not exist fails with one notice.
    const Case cases[] = {
        { "over an existing file", existing, true, 0 },
        { "to a new file", root.path() / "new.zip", true, 0 },
        { "cancelled", std::nullopt, false, 0 },
        { "into a missing folder", root.path() / "no" / "such.zip", false, 1 },
    };
    for (const auto& c : cases) {
        ScriptedChooser chooser;
        chooser.answer = c.answer;
        std::optional<bool> saved;
        LogExporter::saveWithPanel(chooser, logsRoot, [&](bool ok) { saved = ok; });
        EXPECT_EQ(saved, c.saved) << c.name;
        ASSERT_EQ(chooser.requests.size(), 1u) << c.name;
        const auto& request = chooser.requests[0];
        EXPECT_EQ(request.title, "Save the encrypted log");
        EXPECT_EQ(request.message, "The file is encrypted. Only the holder of the private key can decrypt it.");
        // The suggested name follows the same pattern as the archive built by `makeArchive`.
        EXPECT_TRUE(request.suggestedName.starts_with("OrvoTokenManager-logs-")) << request.suggestedName;
        EXPECT_TRUE(request.suggestedName.ends_with(".zip"));
        ASSERT_EQ(chooser.notices.size(), c.notices) << c.name;
        // The user is told where the file went, and only when it went there.
        EXPECT_EQ(chooser.reported,
            c.saved ? std::vector<std::filesystem::path> { *c.answer } : std::vector<std::filesystem::path> {})
            << c.name;
        if (c.notices) {
            EXPECT_EQ(chooser.notices[0].first, "The log could not be saved");
        }
        if (c.saved) {
            const auto entries = readZip(*c.answer);
            EXPECT_TRUE(entries.contains("OrvoTokenManager/")) << c.name;
            // A saved archive can be read and written only by its owner.
            EXPECT_EQ(std::filesystem::status(*c.answer).permissions() & std::filesystem::perms::all,
                std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        }
    }
    // Nothing is left next to the chosen files.
    std::vector<std::string> left;
    for (const auto& item : std::filesystem::directory_iterator(root.path()))
        left.push_back(item.path().filename().string());
    std::sort(left.begin(), left.end());
    // Only the log folder and the two saved archives remain. The failed save created no `no`
    // folder, and nothing else was left in the root.
    EXPECT_EQ(left, (std::vector<std::string> { "Logs", "chosen.zip", "new.zip" }));
}

// The process's logger: its folder comes from XDG_STATE_HOME; sharing falls back to saving.
TEST_F(LogExportTest, SharingSavesAndRevealShowsTheLogFolder)
{
    ::setenv("XDG_STATE_HOME", root.path().c_str(), 1);
    // Settings go to a file inside the temporary root.
    SettingsStore::shared().useFile((root.path() / "settings.ini").string());
    ScriptedChooser chooser;
    chooser.answer = root.path() / "shared.zip";
    // Sharing ends up as one save request; the file written at the chosen path is a full archive.
    LogExporter::shareWithPicker(chooser);
    ASSERT_EQ(chooser.requests.size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(root.path() / "shared.zip"));
    const auto entries = readZip(root.path() / "shared.zip");
    EXPECT_TRUE(entries.contains("OrvoTokenManager/"));

    LogExporter::revealInFileManager(chooser);
    // The shared logger's folder is `OrvoTokenManager/Logs` under `XDG_STATE_HOME`, and revealing
    // opens that folder.
    const auto expectedRoot = root.path() / "OrvoTokenManager" / "Logs";
    EXPECT_EQ(chooser.revealed, std::vector { expectedRoot });
    EXPECT_EQ(EndpointFileLogger::shared().logsRootDirectory(), expectedRoot);
}

} // namespace
} // namespace orvo
