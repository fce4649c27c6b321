// The installation key in a real Secret Service (scripts/test starts one); skipped where none answers.
#include "core/Constants.h"
#include "platform/SecretService.h"
#include "support/QtTestMain.h"
#include "support/TempDir.h"
#include "virtual/store/InstallationKey.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

namespace orvo
{
namespace
{

using test::TempDir;

TEST(InstallationKeychainTest, TheKeychainKeepsTheKeyAndAnOlderFileWins)
{
    SecretService& keychain = SecretService::shared();
    if (!keychain.available())
        GTEST_SKIP() << "no Secret Service on the session bus";
    keychain.remove(Constants::Keychain::serviceName, installationKeyAccount);

    TempDir home("orvo-key");
    const InstallationKey created = loadInstallationKeyBlocking(&keychain, home.path());
    EXPECT_FALSE(std::filesystem::exists(home / "installation.key"));
    EXPECT_EQ(loadInstallationKeyBlocking(&keychain, home.path()), created);

    // Secrets sealed before the keychain appeared stay readable: the file's key is used.
    TempDir older("orvo-key");
    const InstallationKey fileKey = loadInstallationKeyBlocking(nullptr, older.path());
    EXPECT_EQ(loadInstallationKeyBlocking(&keychain, older.path()), fileKey);

    keychain.remove(Constants::Keychain::serviceName, installationKeyAccount);
}

} // namespace
} // namespace orvo

ORVO_QT_TEST_MAIN(QCoreApplication)
