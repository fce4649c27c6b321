// The API reference checked against the running agent over a SoftHSM2 token: every example of
// docs/API.md is sent and its answer compared with the documented one, every answer is validated
// against the generated OpenAPI document and WebSocket schemas, and the sample bank page runs in
// headless Chromium from an address the browser treats as public.
#include "core/Conversions.h"
#include "support/AgentProcess.h"
#include "support/BuildLocations.h"
#include "support/FreePort.h"
#include "support/Process.h"
#include "support/SoftHSMToken.h"
#include "support/TestMain.h"
#include "support/TestTime.h"

#include <fstream>
#include <gtest/gtest.h>
#include <iostream>

using namespace orvo;
using namespace orvo::test;
namespace fs = std::filesystem;

namespace
{

constexpr const char* userPIN = "Bank-pin-2718";

SoftHSMKeyPair& signer()
{
    static SoftHSMKeyPair pair;
    return pair;
}

class ApiReference : public ::testing::Test
{
protected:
    // The agent on its own ports, trusting the given page origins; the token's certificate is the
    // root its CMS verdicts trust.
    void startAgent(const std::vector<std::string>& trusted = {})
    {
        agent.reset();
        // PEM wants lines of at most 64 characters.
        std::string wrapped;
        const std::string body = base64String(signer().certificateDER);
        for (std::size_t i = 0; i < body.size(); i += 64)
            wrapped += body.substr(i, 64) + "\n";
        const std::string pem = "-----BEGIN CERTIFICATE-----\n" + wrapped + "-----END CERTIFICATE-----\n";
        rootFile = folder.path() / "root.pem";
        std::ofstream(rootFile) << pem;
        http = freePort();
        https = freePort();
        ws = freePort();
        std::string origins;
        for (const auto& origin : trusted)
            origins += (origins.empty() ? "" : ",") + origin;
        std::vector<std::pair<std::string, std::string>> settings
            = { { "httpPort", std::to_string(http) }, { "httpsPort", std::to_string(https) },
                  { "wsPort", std::to_string(ws) }, { "wsAdditionalPort", std::to_string(freePort()) } };
        if (!origins.empty())
            settings.emplace_back("trustedOrigins", origins);
        agent = std::make_unique<AgentProcess>(AgentProcess::Options { ORVO_AGENT_PATH, settings,
            { { "ORVO_PKCS11_MODULE", SoftHSMToken::modulePath() }, { "SSL_CERT_FILE", rootFile.string() },
                { "TZ", "UTC" } } });
        ASSERT_TRUE(agent->waitForLog("WebSocket Server started on ports")) << agent->log();
        ASSERT_TRUE(agent->waitForLog("HTTP Server started on port")) << agent->log();
    }

    // Runs a Python program of this folder with the agent's ports and the token's facts.
    ProcessResult runScript(const std::string& script, std::vector<std::string> arguments = {})
    {
        std::vector<std::string> argv = { "/usr/bin/python3", std::string(ORVO_API_TEST_DIR) + "/" + script };
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return runProcess(argv,
            { .env = { { "ORVO_HTTP", "http://127.0.0.1:" + std::to_string(http) },
                  { "ORVO_WS", "ws://127.0.0.1:" + std::to_string(ws) }, { "ORVO_PIN", userPIN },
                  { "ORVO_TOKEN_LABEL", SoftHSMEnvironment::token().label() }, { "ORVO_SCHEMAS", ORVO_SCHEMA_DIR },
                  { "ORVO_DOCS", ORVO_DOCS_DIR }, { "ORVO_PAGE_DIR", ORVO_PAGE_DIR },
                  { "ORVO_WORK", folder.path().string() }, { "ORVO_TIME_SCALE", scaledSeconds(1) } },
                .timeout = std::chrono::seconds(240) });
    }

    TempDir folder { "orvo-api-reference" };
    fs::path rootFile;
    int http = 0;
    int https = 0;
    int ws = 0;
    std::unique_ptr<AgentProcess> agent;
};

// Every example of the reference, in its order, against one agent: the documented answer's keys
// and types (and its values where they are fixed), each answer valid under the schemas.
TEST_F(ApiReference, EveryExampleAnswersAsDocumented)
{
    startAgent();
    const ProcessResult result = runScript("api_examples.py");
    std::cout << result.out;
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err << agent->log();
    EXPECT_NE(result.out.find(" passed, 0 failed"), std::string::npos) << result.out;
}

// The sample page from a public https address, in each browser: with the browser's loopback
// permission it finds the agent on both transports, lists, signs attached and detached (openssl
// judges) and verifies; without it, it says what the user must allow.
TEST_F(ApiReference, SamplePageFromAPublicAddress)
{
    for (const std::string browser : { "chromium", "firefox" }) {
        SCOPED_TRACE(browser);
        if (!fs::exists(browser == "chromium" ? "/usr/bin/chromium" : "/usr/bin/firefox-esr")) {
            std::cout << browser << " is not installed\n";
            continue;
        }
        const int pagePort = freePort();
        startAgent({ "https://127.0.0.1:" + std::to_string(pagePort) });
        const ProcessResult result = runScript("bank_page_check.py", { browser, std::to_string(pagePort) });
        std::cout << result.out;
        if (result.exitCode == 77) {
            std::cout << browser << " cannot run here\n";
            continue;
        }
        EXPECT_EQ(result.exitCode, 0) << result.out << result.err << agent->log();
    }
}

} // namespace

namespace orvo::test
{

const TestMain testMain({
    .softHSM = TestMainOptions::Token {
        .options = { .userPin = userPIN },
        .populate = [](SoftHSMToken& token) { signer() = token.addRSAKeyPair("01", "Bank Signer", "Bank Signer"); },
    },
});

} // namespace orvo::test
