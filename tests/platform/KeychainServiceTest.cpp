#include "platform/KeychainService.h"

#include "core/Constants.h"
#include "platform/SecretService.h"
#include "support/QtTestMain.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

using namespace orvo;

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
            SecretService::shared().remove(Constants::Keychain::serviceName, KeychainService::account(tokenID_));
    }
    std::string tokenID_;
};

TEST_F(KeychainServiceTest, SaveReplacesAndReadsBackForTheSameToken)
{
    auto& keychain = KeychainService::shared();
    keychain.savePIN("111111", tokenID_, "SN-1");
    keychain.savePIN("Pa$$-2", tokenID_, "SN-1");
    EXPECT_EQ(keychain.getPIN(tokenID_, "SN-1"), "Pa$$-2");
    EXPECT_TRUE(keychain.hasPIN(tokenID_));
}

TEST_F(KeychainServiceTest, AnotherTokenInTheSameSlotGetsNoPIN)
{
    auto& keychain = KeychainService::shared();
    keychain.savePIN("123456", tokenID_, "SN-1");
    try {
        keychain.getPIN(tokenID_, "SN-2");
        FAIL() << "expected notFound";
    } catch (const KeychainError& error) {
        EXPECT_EQ(error.kind(), KeychainError::Kind::notFound);
    }
}

TEST_F(KeychainServiceTest, MissingItems)
{
    auto& keychain = KeychainService::shared();
    try {
        keychain.getPIN(tokenID_, "SN");
        FAIL() << "expected notFound";
    } catch (const KeychainError& error) {
        EXPECT_EQ(error.kind(), KeychainError::Kind::notFound);
        EXPECT_STREQ(error.what(), "Item not found in keychain");
    }
    EXPECT_NO_THROW(keychain.deletePIN(tokenID_));
    EXPECT_FALSE(keychain.hasPIN(tokenID_));
}

TEST_F(KeychainServiceTest, DeleteRemovesAndInvalidDataIsRefused)
{
    auto& keychain = KeychainService::shared();
    keychain.savePIN("123456", tokenID_, "SN");
    keychain.deletePIN(tokenID_);
    EXPECT_FALSE(keychain.hasPIN(tokenID_));

    SecretService::shared().write(Constants::Keychain::serviceName, KeychainService::account(tokenID_), "\xFF\xFE");
    try {
        keychain.getPIN(tokenID_, "SN");
        FAIL() << "expected invalidData";
    } catch (const KeychainError& error) {
        EXPECT_EQ(error.kind(), KeychainError::Kind::invalidData);
        EXPECT_STREQ(error.what(), "Invalid data in keychain");
    }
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

ORVO_QT_TEST_MAIN(QCoreApplication)
