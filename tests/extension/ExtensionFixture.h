// Shared setting for the extension's tests: a private runtime folder, a fake vendor service on it,
// and drivers, tokens and sessions wired to that service with a chosen reply time-out.
#pragma once

#include "FakeVendorService.h"
#include "TestIdentities.h"
#include "extension/SmartPINAuth.h"
#include "extension/SmartToken.h"
#include "extension/TarvikSmartTokenDriver.h"
#include "extension/Token.h"
#include "extension/TokenSession.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>

namespace tarvik::test
{

// A 0700 folder removed with everything in it.
class TempFolder
{
public:
    TempFolder();
    ~TempFolder();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

class ExtensionTest : public ::testing::Test
{
protected:
    static constexpr std::chrono::milliseconds answered { 10'000 };
    // For services that never answer: long enough for nothing, short enough to keep tests quick.
    static constexpr std::chrono::milliseconds silent { 1000 };
    static constexpr const char* pin = "12345678";

    ExtensionTest();

    ServiceEndpoint endpoint() const;
    std::shared_ptr<XPCHelp> client(std::chrono::milliseconds timeout = answered) const;
    ExtensionContext context(std::chrono::milliseconds timeout = answered);
    // RSA-2048 as key 16 and EC P-256 as key 17, joined by the separator.
    void serveTwoCertificates();

    std::shared_ptr<Token> createToken(
        tk::TKError* error = nullptr, std::chrono::milliseconds timeout = answered, bool validCard = true);
    std::shared_ptr<TokenSession> openSession(const std::shared_ptr<Token>& token);
    // Runs a PIN operation with the service's PIN; the session is authenticated afterwards.
    void authenticate(TokenSession& session);

    std::vector<std::string> logRecords() const;

    TempFolder runtime;
    FakeVendorService service { endpoint() };
    std::shared_ptr<const Bundle> bundle = std::make_shared<const Bundle>(Bundle::main("en"));

private:
    mutable std::mutex logMutex_;
    std::vector<std::string> logRecords_;
    std::vector<std::unique_ptr<TarvikSmartTokenDriver>> drivers_;
};

} // namespace tarvik::test
