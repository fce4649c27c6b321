// Where the installation key lives: the keychain when a Secret Service answers, else a private file.
#include "store/InstallationKey.h"

#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <algorithm>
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
