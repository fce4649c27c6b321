// The installation key in a real Secret Service (scripts/test starts one); skipped where none answers.
#include "core/Constants.h"
#include "platform/SecretService.h"
#include "store/InstallationKey.h"
#include "store/LocalPFXStorage.h"
#include "support/TempDir.h"
#include "support/TestMain.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <fstream>
#include <gtest/gtest.h>

namespace orvo
{
namespace
{

using test::TempDir;

TEST(InstallationKeychainTest, TheKeychainsKeyWinsAndAFileKeyStillOpens)
{
    SecretService& keychain = SecretService::shared();
    if (!keychain.available())
        GTEST_SKIP() << "no Secret Service on the session bus";
    keychain.removeBlocking(Constants::Keychain::serviceName, installationKeyAccount);

    // A key file from a start without a keychain becomes the keychain's key when it holds none.
    TempDir first("orvo-key");
    const InstallationKey fileKey = loadInstallationKeyBlocking(nullptr, first.path());
    const InstallationKeys adopted = loadInstallationKeysBlocking(&keychain, first.path());
    EXPECT_EQ(adopted.current, fileKey);
    EXPECT_TRUE(adopted.older.empty());

    // Once the keychain holds a key it seals; another file's key only opens what it sealed.
    TempDir home("orvo-key");
    const InstallationKey otherFileKey = loadInstallationKeyBlocking(nullptr, home.path());
    const InstallationKeys both = loadInstallationKeysBlocking(&keychain, home.path());
    EXPECT_EQ(both.current, fileKey);
    EXPECT_EQ(both.older, std::vector<InstallationKey> { otherFileKey });
    const std::string sealedByFile = SecretSealer(otherFileKey).seal("sealed without a keychain");
    bool stale = false;
    EXPECT_EQ(both.sealer().open(sealedByFile, &stale), "sealed without a keychain");
    EXPECT_TRUE(stale);
    EXPECT_EQ(both.sealer().open(both.sealer().seal("new"), &stale), "new");
    EXPECT_FALSE(stale);

    // With no file, the keychain's key is made there and kept.
    keychain.removeBlocking(Constants::Keychain::serviceName, installationKeyAccount);
    TempDir fresh("orvo-key");
    const InstallationKey created = loadInstallationKeyBlocking(&keychain, fresh.path());
    EXPECT_FALSE(std::filesystem::exists(fresh / "installation.key"));
    EXPECT_EQ(loadInstallationKeysBlocking(&keychain, fresh.path()).current, created);
    EXPECT_NE(created, fileKey);
    // From then on a start without a keychain refuses, and makes no key of its own.
    for (const auto& [name, folder] : { std::pair { "made there", &fresh }, std::pair { "adopted", &first } }) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(std::filesystem::exists(*folder / "installation.keychain"));
        EXPECT_THROW(loadInstallationKeysBlocking(nullptr, folder->path()), KeychainUnavailable);
    }
    EXPECT_FALSE(std::filesystem::exists(fresh / "installation.key"));

    keychain.removeBlocking(Constants::Keychain::serviceName, installationKeyAccount);
}

TEST(InstallationKeychainTest, TheInstallationStoreSealsUnderTheInstallationKey)
{
    TempDir home("orvo-key");
    const auto open = [&] { return QCoro::waitFor(openInstallationPFXStorage(nullptr, home.path())); };
    open()->storePFX({ 0x30, 0x00 }, "kept password", "AB", "label");
    EXPECT_EQ(open()->getPFX("AB")->password, "kept password");
    const SecretSealer sealer(loadInstallationKeyBlocking(nullptr, home.path()));
    const std::string file = [&] {
        std::ifstream in(home / "pfx_storage.dat");
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }();
    const std::size_t start = file.find("sealed:v1:");
    ASSERT_NE(start, std::string::npos);
    EXPECT_EQ(sealer.open(file.substr(start, file.find('"', start) - start)), "kept password");
}

} // namespace
} // namespace orvo

namespace orvo::test
{

const TestMain testMain({
    .application = TestMainOptions::Application::core,
    .platform = TestMainOptions::Platform::offscreenUnlessGiven,
});

} // namespace orvo::test
