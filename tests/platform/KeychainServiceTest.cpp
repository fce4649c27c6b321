#include "platform/KeychainService.h"

#include "core/Constants.h"
#include "platform/SecretService.h"
#include "support/TestMain.h"

#include <QCoreApplication>
#include <QCoro/QCoroFuture>
#include <QEventLoop>
#include <QTimer>
#include <QtConcurrent/QtConcurrent>
#include <exception>
#include <gtest/gtest.h>
#include <optional>
#include <type_traits>

using namespace orvo;

namespace
{

// The outcome of an awaited call, waited for by the test (QCoro::waitFor hangs when the task throws).
template <typename T> struct Outcome {
    std::optional<T> value;
    std::exception_ptr error;

    std::optional<KeychainError::Kind> errorKind() const
    {
        if (!error)
            return std::nullopt;
        try {
            std::rethrow_exception(error);
        } catch (const KeychainError& keychainError) {
            return keychainError.kind();
        } catch (...) {
            ADD_FAILURE() << "not a KeychainError";
            return std::nullopt;
        }
    }
};

// Void calls report true when they succeed.
template <typename T> using ValueOf = std::conditional_t<std::is_void_v<T>, bool, T>;

template <typename T> QCoro::Task<Outcome<ValueOf<T>>> caught(QCoro::Task<T> task)
{
    Outcome<ValueOf<T>> outcome;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            outcome.value = true;
        } else {
            outcome.value = co_await std::move(task);
        }
    } catch (...) {
        outcome.error = std::current_exception();
    }
    co_return outcome;
}

// Awaited, so that the main thread never runs the work itself (QFuture::result() would take it over).
QCoro::Task<SecretService::Result> awaited(QFuture<SecretService::Result> future)
{
    co_return co_await future;
}

template <typename Task> auto outcomeOf(Task task)
{
    return QCoro::waitFor(caught(std::move(task)));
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
        tokenID_ = "token_test_" + std::to_string(::getpid()) + "_"
            + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }
    void TearDown() override
    {
        if (!tokenID_.empty())
            QCoro::waitFor(SecretService::shared().remove(
                std::string(Constants::Keychain::serviceName), KeychainService::account(tokenID_)));
    }
    std::string tokenID_;
};

TEST_F(KeychainServiceTest, SaveReplacesAndReadsBackForTheSameToken)
{
    auto& keychain = KeychainService::shared();
    EXPECT_FALSE(outcomeOf(keychain.savePIN("111111", tokenID_, "SN-1")).error);
    EXPECT_FALSE(outcomeOf(keychain.savePIN("Pa$$-2", tokenID_, "SN-1")).error);
    EXPECT_EQ(outcomeOf(keychain.getPIN(tokenID_, "SN-1")).value, "Pa$$-2");
    EXPECT_EQ(outcomeOf(keychain.hasPIN(tokenID_)).value, true);
}

TEST_F(KeychainServiceTest, AnotherTokenInTheSameSlotGetsNoPIN)
{
    auto& keychain = KeychainService::shared();
    outcomeOf(keychain.savePIN("123456", tokenID_, "SN-1"));
    EXPECT_EQ(outcomeOf(keychain.getPIN(tokenID_, "SN-2")).errorKind(), KeychainError::Kind::notFound);
}

TEST_F(KeychainServiceTest, MissingItems)
{
    auto& keychain = KeychainService::shared();
    const auto missing = outcomeOf(keychain.getPIN(tokenID_, "SN"));
    EXPECT_EQ(missing.errorKind(), KeychainError::Kind::notFound);
    try {
        std::rethrow_exception(missing.error);
    } catch (const KeychainError& error) {
        EXPECT_STREQ(error.what(), "Item not found in keychain");
    }
    EXPECT_FALSE(outcomeOf(keychain.deletePIN(tokenID_)).error);
    EXPECT_EQ(outcomeOf(keychain.hasPIN(tokenID_)).value, false);
}

TEST_F(KeychainServiceTest, DeleteRemovesAndInvalidDataIsRefused)
{
    auto& keychain = KeychainService::shared();
    outcomeOf(keychain.savePIN("123456", tokenID_, "SN"));
    outcomeOf(keychain.deletePIN(tokenID_));
    EXPECT_EQ(outcomeOf(keychain.hasPIN(tokenID_)).value, false);

    QCoro::waitFor(SecretService::shared().write(
        std::string(Constants::Keychain::serviceName), KeychainService::account(tokenID_), "\xFF\xFE"));
    const auto invalid = outcomeOf(keychain.getPIN(tokenID_, "SN"));
    EXPECT_EQ(invalid.errorKind(), KeychainError::Kind::invalidData);
    try {
        std::rethrow_exception(invalid.error);
    } catch (const KeychainError& error) {
        EXPECT_STREQ(error.what(), "Invalid data in keychain");
    }
}

// A keyring that takes its time (locked, asking the user) must not stop the main thread: calls are
// awaited there, and only worker threads may wait.
TEST_F(KeychainServiceTest, TheMainThreadNeverWaitsForTheKeyring)
{
    auto pending = KeychainService::shared().hasPIN(tokenID_);
    EXPECT_FALSE(pending.isReady()) << "the call returned to the main thread before the keyring answered";
    EXPECT_EQ(outcomeOf(std::move(pending)).value, false);

    // While the event loop runs, the main thread may not wait; before it starts (the composition
    // root opening its stores) it may.
    const std::string service(Constants::Keychain::serviceName);
    const std::string account = KeychainService::account(tokenID_);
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

TEST(KeychainError, Texts)
{
    EXPECT_STREQ(KeychainError::saveFailed(-25299).what(), "Failed to save to keychain: -25299");
    EXPECT_STREQ(KeychainError::deleteFailed(5).what(), "Failed to delete from keychain: 5");
}

TEST(KeychainAccounts, PKCS11AndPKCS15PathsAreSeparate)
{
    EXPECT_EQ(KeychainService::account("token_1"), "pin_token_1");
    EXPECT_NE(KeychainService::account("token_1"), KeychainService::account("token_pkcs15_1"));
}

namespace orvo::test
{

const TestMain testMain({
    .application = TestMainOptions::Application::core,
    .platform = TestMainOptions::Platform::offscreenUnlessGiven,
});

} // namespace orvo::test
