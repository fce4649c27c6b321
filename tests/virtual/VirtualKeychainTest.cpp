// Virtual tokens across starts with and without a keyring (the session's Secret Service, which
// the test runner starts): each start loads the installation key, opens the stores and signs
// with tokens issued through the stub bank. Without a keyring a start is given no keychain, as
// the agent finds none on a session without a bus.
#include "Await.h"
#include "StubBank.h"
#include "TestCA.h"
#include "VirtualCMSCheck.h"
#include "core/Constants.h"
#include "core/Conversions.h"
#include "platform/SecretService.h"
#include "platform/SettingsStore.h"
#include "signing/SigningService.h"
#include "store/ActiveSignCertStore.h"
#include "store/InstallationKey.h"
#include "store/LocalPFXStorage.h"
#include "store/VirtualBlockStore.h"
#include "store/VirtualPinExpiryService.h"
#include "support/PrivateSettings.h"
#include "support/TempDir.h"
#include "support/TestMain.h"
#include "virtual/KMSClient.h"
#include "virtual/VirtualTokenService.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <chrono>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <thread>

namespace orvo
{
namespace
{

using test::StubAnswer;
using test::StubRequest;
using Kind = VirtualTokenService::SignOutcome::Kind;

constexpr const char* pin = "Secret-1A";

// Everything a start of the agent opens for its virtual tokens.
struct Start {
    Start(SecretService* keychain, const std::filesystem::path& support)
        : keys(loadInstallationKeysBlocking(keychain, support))
        , store(support / "request.db", keys.sealer())
        , blocks(support / "virtual_block.db", nullptr)
        , pfx(support / LocalPFXStorage::fileName, keys.sealer(), "Lq7vR2pXe")
        , signer(pfx)
        , service({ store, blocks, pinAge, active, pfx, signer, kms })
    {
    }

    InstallationKeys keys;
    KMSClient kms;
    VirtualTokenStore store;
    VirtualBlockStore blocks;
    VirtualPinExpiryService pinAge { SettingsStore::shared() };
    ActiveSignCertStore active { SettingsStore::shared() };
    LocalPFXStorage pfx;
    SigningService signer;
    VirtualTokenService service;
};

class VirtualKeychainTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!keychain().available())
            GTEST_SKIP() << "no Secret Service on the session bus";
        forgetKeychainKey();
        SettingsStore::shared().setValue(Settings::kmsBankURL.key, QString::fromStdString(bank.url("/")));
        SettingsStore::shared().setValue(Settings::kmsToken.key, "T-1");
        bank.on("/api/check_user", [this](const StubRequest&) {
            const nlohmann::json subject { { "commonName", "Holder " + inn }, { "country", "UZ" }, { "uzINN", inn } };
            return StubAnswer { 200,
                nlohmann::json { { "status", "success" }, { "user", { { "user_id", 7 }, { "subject", subject } } } }
                    .dump() };
        });
        bank.on("/api/get_certificate_ibank", [this](const StubRequest& request) {
            const Bytes csr = *base64Data(request.formFields().at("csr"));
            return StubAnswer { 200,
                nlohmann::json { { "status", "success" }, { "mode", "auto" },
                    { "certificate_base64", base64String(ca.issue(csr, serial)) } }
                    .dump() };
        });
    }
    void TearDown() override
    {
        if (keychain().available())
            forgetKeychainKey();
        SettingsStore::shared().remove(Settings::kmsBankURL.key);
    }

    static SecretService& keychain() { return SecretService::shared(); }
    // Removes the key, once the keyring daemon owns its bus name and keeps what it is given: one
    // just started may still be setting up, and items written meanwhile go astray.
    static void forgetKeychainKey()
    {
        const auto service = Constants::Keychain::serviceName;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            if (!QDBusConnection::sessionBus().interface()->isServiceRegistered("org.freedesktop.secrets").value()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            keychain().removeBlocking(service, installationKeyAccount);
            keychain().writeBlocking(service, installationKeyAccount, "probe");
            const bool kept = keychain().readBlocking(service, installationKeyAccount).data == "probe";
            keychain().removeBlocking(service, installationKeyAccount);
            if (kept && keychain().readBlocking(service, installationKeyAccount).status == SecretService::entryNotFound)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        FAIL() << "the keyring does not keep what it is given";
    }

    // A token issued through the bank in this start; answers its serial.
    std::string issue(Start& start, const std::string& tokenINN, const std::string& tokenSerial)
    {
        inn = tokenINN;
        serial = tokenSerial;
        auto task
            = start.service.issueViaKMS(VirtualTokenService::KMSConfig::current(), "+998901234567", inn, "p", pin);
        const auto outcome = test::await(std::move(task));
        EXPECT_TRUE(outcome.value) << test::describe(outcome.error);
        return outcome.value ? outcome.value->serial : std::string {};
    }

    // Signs with the token in this start and checks the signature with the certificate's key.
    ::testing::AssertionResult signs(Start& start, const std::string& tokenSerial)
    {
        const Bytes data = asData("order " + tokenSerial);
        auto task = start.service.sign("", tokenSerial, std::string(pin), true, data, false);
        const auto outcome = *test::await(std::move(task)).value;
        if (outcome.kind != Kind::success)
            return ::testing::AssertionFailure() << "kind " << int(outcome.kind) << ": " << outcome.message;
        const auto row = start.store.findByCertSN(tokenSerial);
        return test::verifiesWith(outcome.signedData, data, false, *base64Data(row->certB64.value_or("")));
    }

    test::TempDir support { "orvo-vkeychain" };
    test::StubBank bank;
    test::TestCA ca;
    std::string inn;
    std::string serial;
};

TEST_F(VirtualKeychainTest, AStartWithoutAKeyringThenWithOne)
{
    std::string first;
    {
        Start start(nullptr, support.path());
        first = issue(start, "111111111", "0A01");
        EXPECT_TRUE(signs(start, first));
    }
    InstallationKey adopted {};
    {
        Start start(&keychain(), support.path());
        EXPECT_TRUE(signs(start, first));
        // The file's key became the keychain's: nothing needed sealing again.
        adopted = start.keys.current;
        EXPECT_TRUE(start.keys.older.empty());
    }
    Start again(&keychain(), support.path());
    EXPECT_EQ(again.keys.current, adopted);
    EXPECT_TRUE(signs(again, first));
}

TEST_F(VirtualKeychainTest, AStartWithAKeyringThenWithoutOneThenWithOneAgain)
{
    std::string first;
    InstallationKey keychainKey {};
    {
        Start start(&keychain(), support.path());
        keychainKey = start.keys.current;
        EXPECT_FALSE(std::filesystem::exists(support.path() / installationKeyFileName));
        first = issue(start, "222222222", "0B01");
        EXPECT_TRUE(signs(start, first));
    }
    // An installation whose key the keychain held makes no key of its own while the keychain
    // cannot be reached: nothing new is sealed under a second key, and the start says why.
    EXPECT_ANY_THROW({ Start start(nullptr, support.path()); });
    EXPECT_FALSE(std::filesystem::exists(support.path() / installationKeyFileName));
    // With the keychain back, its key opens what it sealed, as before.
    Start last(&keychain(), support.path());
    EXPECT_EQ(last.keys.current, keychainKey);
    EXPECT_TRUE(last.keys.older.empty());
    EXPECT_TRUE(signs(last, first));
}

} // namespace
} // namespace orvo

namespace orvo::test
{

const TestMain testMain({
    .application = TestMainOptions::Application::core,
    .environments = { newEnvironment<PrivateSettings> },
});

} // namespace orvo::test
