// Where the installation key lives: the keychain when a Secret Service answers, else a private file.
#include "store/InstallationKey.h"

#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace orvo
{
namespace
{

using test::TempDir;

TEST(InstallationKeyTest, WithoutAKeychainAPrivateFileHoldsTheKey)
{
    TempDir home("orvo-key");
    const auto support = home / "support";
    test::LogCapture log;
    const InstallationKey first = loadInstallationKeyBlocking(nullptr, support);
    const InstallationKey again = loadInstallationKeyBlocking(nullptr, support);
    EXPECT_EQ(first, again);
    EXPECT_NE(first, InstallationKey {});
    const std::vector<std::string> lines = log.lines();
    const auto notices = std::count_if(lines.begin(), lines.end(),
        [](const std::string& line) { return line.find("No Secret Service") != std::string::npos; });
    EXPECT_LE(notices, 1) << "the fallback is noted once per process";

    struct stat info {
    };
    ASSERT_EQ(::stat((support / "installation.key").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_size, 32);
    ASSERT_EQ(::stat(support.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // Another installation gets another key.
    TempDir other("orvo-key");
    EXPECT_NE(loadInstallationKeyBlocking(nullptr, other.path()), first);
}

// Once a keychain has held the installation's key, a start that finds no Secret Service refuses:
// a file key made then would seal new secrets under a key the keychain's does not replace. An
// earlier key file does not change that, nor does a note that cannot be read.
TEST(InstallationKeyTest, AnInstallationOfAKeychainMakesNoFileKeyWithoutOne)
{
    struct Case {
        const char* name;
        std::function<void(TempDir&)> prepare;
    };
    const Case cases[] = {
        { "noted",
            [](TempDir& home) {
                home.write("installation.keychain", { 'k', 'e', 'p', 't' });
            } },
        { "noted, and a key file of an earlier start",
            [](TempDir& home) {
                home.write("installation.keychain", {});
                home.write("installation.key", std::vector<std::uint8_t>(32, 7));
            } },
        { "a note that is a folder",
            [](TempDir& home) { std::filesystem::create_directories(home / "installation.keychain"); } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home("orvo-key");
        c.prepare(home);
        const bool hadFile = std::filesystem::exists(home / "installation.key");
        try {
            loadInstallationKeysBlocking(nullptr, home.path());
            ADD_FAILURE() << "a key without the keychain";
        } catch (const KeychainUnavailable& error) {
            EXPECT_EQ(error.kind(), KeychainUnavailable::Kind::unreachable);
            EXPECT_NE(error.detail().find("kept in a keychain"), std::string::npos) << error.detail();
        }
        EXPECT_EQ(std::filesystem::exists(home / "installation.key"), hadFile);
    }
}

TEST(InstallationKeyTest, ADamagedKeyFileIsAnErrorNotANewKey)
{
    TempDir home("orvo-key");
    for (const std::size_t size : { std::size_t(0), std::size_t(31), std::size_t(33) }) {
        SCOPED_TRACE(size);
        home.write("installation.key", std::vector<std::uint8_t>(size, 7));
        EXPECT_THROW(loadInstallationKeyBlocking(nullptr, home.path()), std::runtime_error);
        // The damaged file is left for someone to look at.
        EXPECT_EQ(home.read("installation.key").size(), size);
    }
}

} // namespace
} // namespace orvo
