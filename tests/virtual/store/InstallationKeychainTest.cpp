// The installation key in a real Secret Service (scripts/test starts one); skipped where none answers.
#include "core/Constants.h"
#include "platform/SecretService.h"
#include "support/QtTestMain.h"
#include "support/TempDir.h"
#include "virtual/store/InstallationKey.h"
#include "virtual/store/LocalPFXStorage.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <fstream>
#include <gtest/gtest.h>

namespace orvo
{
namespace
{

using test::TempDir;

// With a keychain answering, a fresh home gets its key without any installation.key file being
// written, and a second load returns the same key.
TEST(InstallationKeychainTest, TheKeychainKeepsTheKeyAndAnOlderFileWins)
{
    SecretService& keychain = SecretService::shared();
    if (!keychain.available())
        GTEST_SKIP() << "no Secret Service on the session bus";
    // Clearing the entry first makes the first load create a new key instead of reusing one left
    // by an earlier run.
    keychain.removeBlocking(Constants::Keychain::serviceName, installationKeyAccount);

    TempDir home("orvo-key");
    const InstallationKey created = loadInstallationKeyBlocking(&keychain, home.path());
    EXPECT_FALSE(std::filesystem::exists(home / "installation.key"));
    EXPECT_EQ(loadInstallationKeyBlocking(&keychain, home.path()), created);

    // Secrets sealed before the keychain appeared stay readable: the file's key is used.
    TempDir older("orvo-key");
    // Loading without a keychain keeps the key in that directory's file.
    const InstallationKey fileKey = loadInstallationKeyBlocking(nullptr, older.path());
    EXPECT_EQ(loadInstallationKeyBlocking(&keychain, older.path()), fileKey);

    // Removing the entry again leaves later runs the same empty start.
    keychain.removeBlocking(Constants::Keychain::serviceName, installationKeyAccount);
}

TEST(InstallationKeychainTest, TheInstallationStoreSealsUnderTheInstallationKey)
{
    TempDir home("orvo-key");
    // Each call opens the storage anew, so the read goes through a fresh instance that must reload
    // what was stored.
    const auto open = [&] { return QCoro::waitFor(openInstallationPFXStorage(nullptr, home.path())); };
    open()->storePFX({ 0x30, 0x00 }, "kept password", "AB", "label");
    EXPECT_EQ(open()->getPFX("AB")->password, "kept password");
    const SecretSealer sealer(loadInstallationKeyBlocking(nullptr, home.path()));
    const std::string file = [&] {
        std::ifstream in(home / "pfx_storage.dat");
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }();
    // The password is found by its sealed prefix, cut at the next double quote, and opened with
    // the installation key.
    const std::size_t start = file.find("sealed:v1:");
    ASSERT_NE(start, std::string::npos);
    EXPECT_EQ(sealer.open(file.substr(start, file.find('"', start) - start)), "kept password");
}

} // namespace
} // namespace orvo

ORVO_QT_TEST_MAIN(QCoreApplication)
