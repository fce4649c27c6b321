// Shared setting for the extension's tests.
#include "ExtensionFixture.h"

#include <cstdlib>
#include <stdexcept>

namespace tarvik::test
{

TempFolder::TempFolder()
{
    // mkdtemp replaces the XXXXXX in place in the string's buffer and creates the folder with mode
    // 0700. The constructor throws rather than let a test run without a folder.
    std::string pattern = (std::filesystem::temp_directory_path() / "tarvik-test.XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempFolder::~TempFolder()
{
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing if the folder is already gone.
    std::filesystem::remove_all(path_, ignored);
}

ExtensionTest::ExtensionTest() = default;

ServiceEndpoint ExtensionTest::endpoint() const
{
    // The service folder lies under this fixture's own temporary folder, so each test gets a
    // separate service endpoint.
    return { runtime.path() / vendorServiceFolder, vendorServiceName };
}

std::shared_ptr<XPCHelp> ExtensionTest::client(std::chrono::milliseconds timeout) const
{
    return std::make_shared<XPCHelp>(endpoint(), timeout);
}

ExtensionContext ExtensionTest::context(std::chrono::milliseconds timeout)
{
    // Log messages can arrive from any thread the extension uses, so appends and logRecords share
    // logMutex_.
    return { client(timeout), bundle, [this](const std::string& message) {
                std::lock_guard lock(logMutex_);
                logRecords_.push_back(message);
            } };
}

void ExtensionTest::serveTwoCertificates()
{
    const auto& rsa = sharedIdentity(KeySpec::rsa2048);
    const auto& ec = sharedIdentity(KeySpec::p256);
    service.setCertificates(joinWithSeparator({ rsa.certificate, ec.certificate }));
    service.setKey(16, rsa.key);
    service.setKey(17, ec.key);
    service.setPIN(pin);
}

std::shared_ptr<Token> ExtensionTest::createToken(tk::TKError* error, std::chrono::milliseconds timeout, bool validCard)
{
    // Each driver is kept in drivers_ so it outlives the tokens it creates. dynamic_pointer_cast
    // yields null when creation fails or the result is not a Token.
    drivers_.push_back(std::make_unique<TarvikSmartTokenDriver>(context(timeout)));
    auto card = std::make_shared<tk::TKSmartCard>("Reader 0", validCard);
    return std::dynamic_pointer_cast<Token>(drivers_.back()->createTokenForSmartCard(card, std::nullopt, error));
}

std::shared_ptr<TokenSession> ExtensionTest::openSession(const std::shared_ptr<Token>& token)
{
    return std::dynamic_pointer_cast<TokenSession>(token->createSession(nullptr));
}

void ExtensionTest::authenticate(TokenSession& session)
{
    // An ASSERT failure here returns only from this helper; the calling test continues unless it
    // checks for failure itself.
    auto operation = session.beginAuthForOperation(tk::TKTokenOperationSignData, "PIN", nullptr);
    ASSERT_TRUE(operation);
    operation->setPIN(pin);
    tk::TKError error;
    ASSERT_TRUE(operation->finishWithError(&error)) << error.code;
    ASSERT_EQ(session.authState(), TokenSession::authenticated);
}

std::vector<std::string> ExtensionTest::logRecords() const
{
    std::lock_guard lock(logMutex_);
    return logRecords_;
}

} // namespace tarvik::test
