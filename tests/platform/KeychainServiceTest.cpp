#include "platform/KeychainService.h"

#include "core/Constants.h"
#include "platform/SecretService.h"
#include "support/TestMain.h"

#include <QCoreApplication>
#include <QCoro/QCoroFuture>
#include <QEventLoop>
#include <QTimer>
#include <QtConcurrent/QtConcurrent>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace orvo;

namespace
{

// Awaited, so that the main thread never runs the work itself (QFuture::result() would take it over).
QCoro::Task<SecretService::Result> awaited(QFuture<SecretService::Result> future)
{
    co_return co_await future;
}

} // namespace

// Runs against the session's real Secret Service (scripts/test starts one).
class KeychainServiceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!SecretService::shared().available())
            GTEST_SKIP() << "no Secret Service on the session bus";
        tag_ = std::to_string(::getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }
    void TearDown() override
    {
        for (const auto& [service, account] : planted_)
            QCoro::waitFor(SecretService::shared().remove(service, account));
    }
    // An item as earlier versions wrote it (QtKeychain's form, which SecretService writes).
    void plant(const std::string& service, const std::string& account, const std::string& data)
    {
        planted_.emplace_back(service, account);
        ASSERT_TRUE(QCoro::waitFor(SecretService::shared().write(service, account, data)).ok());
    }
    static bool kept(const std::string& service, const std::string& account)
    {
        return QCoro::waitFor(SecretService::shared().read(service, account)).ok();
    }

    std::string tag_;
    std::vector<std::pair<std::string, std::string>> planted_;
};

// The token PINs earlier versions kept go, every one of them; what else the agent keeps there (the
// installation key) and another program's items of the same account names stay.
TEST_F(KeychainServiceTest, EarlierVersionsPINsAreRemovedAndNothingElse)
{
    const std::string ours(Constants::Keychain::serviceName);
    const std::string pinA = std::string(Constants::Keychain::pinAccountPrefix) + "token_" + tag_;
    const std::string pinB = std::string(Constants::Keychain::pinAccountPrefix) + "token_pkcs15_" + tag_;
    const std::string key = "installation_key_" + tag_;
    const std::string other = "com.example.other-" + tag_;
    plant(ours, pinA, R"({"pin":"48151623","serialNumber":"SN-1"})");
    plant(ours, pinB, R"({"pin":"27182818","serialNumber":"SN-2"})");
    plant(ours, key, "the installation's key");
    plant(other, pinA, "another program's");

    EXPECT_GE(QCoro::waitFor(KeychainService::shared().removeEarlierPINs()), 2u);
    EXPECT_FALSE(kept(ours, pinA));
    EXPECT_FALSE(kept(ours, pinB));
    EXPECT_TRUE(kept(ours, key)) << "the installation key stays";
    EXPECT_TRUE(kept(other, pinA)) << "another service's item stays";
    EXPECT_EQ(QCoro::waitFor(KeychainService::shared().removeEarlierPINs()), 0u) << "none left to remove";
}

// A keyring that takes its time (locked, asking the user) must not stop the main thread: calls are
// awaited there, and only worker threads may wait.
TEST_F(KeychainServiceTest, TheMainThreadNeverWaitsForTheKeyring)
{
    auto pending = KeychainService::shared().removeEarlierPINs();
    EXPECT_FALSE(pending.isReady()) << "the call returned to the main thread before the keyring answered";
    QCoro::waitFor(std::move(pending));

    // While the event loop runs, the main thread may not wait; before it starts (the composition
    // root opening its stores) it may.
    const std::string service(Constants::Keychain::serviceName);
    const std::string account = "main_thread_" + tag_;
    planted_.emplace_back(service, account);
    QEventLoop loop;
    QTimer::singleShot(0, &loop, [&] {
        EXPECT_THROW(SecretService::shared().readBlocking(service, account), std::logic_error);
        EXPECT_THROW(SecretService::shared().writeBlocking(service, account, "x"), std::logic_error);
        EXPECT_THROW(SecretService::shared().removeBlocking(service, account), std::logic_error);
        loop.quit();
    });
    loop.exec();
    EXPECT_EQ(SecretService::shared().readBlocking(service, account).status, SecretService::entryNotFound);

    // A worker thread may wait.
    QFuture<SecretService::Result> written = QtConcurrent::run(
        [service, account] { return SecretService::shared().writeBlocking(service, account, "blocking"); });
    EXPECT_TRUE(QCoro::waitFor(awaited(written)).ok());
    QFuture<SecretService::Result> read
        = QtConcurrent::run([service, account] { return SecretService::shared().readBlocking(service, account); });
    EXPECT_EQ(QCoro::waitFor(awaited(read)).data, "blocking");
}

namespace orvo::test
{

const TestMain testMain({
    .application = TestMainOptions::Application::core,
    .platform = TestMainOptions::Platform::offscreenUnlessGiven,
});

} // namespace orvo::test
