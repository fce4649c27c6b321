// The bank pages' client module (clients/js/orvo-client.js) as a bank's page uses it: served over
// https from an address the browser treats as public, in headless Chromium and Firefox ESR, against
// the running agent over a SoftHSM2 token. With the browser's loopback permission it finds the
// agent, lists the certificates and signs (openssl judges the signature); an untrusted page meets
// the agent's consent and PIN dialogs on a private X display, answered by a person, who first closes
// a consent dialog with Escape: the page is told it was not answered (nothing kept), not a kept Deny,
// and the next call asks again. Without the
// permission the module says so with its typed error, at once, not "the agent is not running".
// With the extension too, a trusted page goes through the same failures on the extension, the
// WebSocket and HTTP and gets the same error class on each (a hash the key does not sign is
// HASH_MISMATCH on each); it logs in, signs and has the agent
// check the signature on each, signs 17 MiB attached over its digest (the document put into the
// CMS in the page), and signs 20 MiB detached while nobody is logged in. Through the
// extension, the first call waits for an agent the host starts in 5 s.
#include "core/Conversions.h"
#include "support/AgentProcess.h"
#include "support/BuildLocations.h"
#include "support/DialogPerson.h"
#include "support/FreePort.h"
#include "support/OzDStPKI.h"
#include "support/Process.h"
#include "support/SoftHSMToken.h"
#include "support/TempDir.h"
#include "support/TestMain.h"
#include "support/TestPKI.h"
#include "support/TestTime.h"
#include "support/XvfbDisplay.h"

#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <openssl/sha.h>
#include <thread>

using namespace orvo;
using namespace orvo::test;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace
{

constexpr const char* userPIN = "Client-pin-4096";

SoftHSMKeyPair& signer()
{
    static SoftHSMKeyPair pair;
    return pair;
}

// SHA-1 of the DER in upper-case hexadecimal, as the agent names a certificate.
std::string thumbprint(const Bytes& der)
{
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(der.data(), der.size(), digest);
    std::string text;
    for (const unsigned char byte : digest) {
        static constexpr char digits[] = "0123456789ABCDEF";
        text += digits[byte >> 4];
        text += digits[byte & 0xF];
    }
    return text;
}

struct Case {
    const char* name;
    const char* browser; // chromium, firefox
    const char* permission; // the loopback permission: granted, none (never asked), denied (the user blocked)
    const char* transport; // the one the module may use: websocket, http
    bool trusted; // the page's origin is in the agent's trustedOrigins
    bool detached;
};

std::ostream& operator<<(std::ostream& out, const Case& c)
{
    return out << c.name;
}

const Case cases[] = {
    { "ChromiumTrustedWebSocket", "chromium", "granted", "websocket", true, false },
    { "ChromiumTrustedHTTP", "chromium", "granted", "http", true, true },
    { "ChromiumUntrustedWebSocket", "chromium", "granted", "websocket", false, true },
    { "ChromiumUntrustedHTTP", "chromium", "granted", "http", false, false },
    // Chromium refuses a public page's loopback requests at once until the permission is granted.
    { "ChromiumWithoutPermissionHTTP", "chromium", "none", "http", true, false },
    { "ChromiumWithoutPermissionWebSocket", "chromium", "none", "websocket", false, false },
    { "FirefoxTrustedHTTP", "firefox", "granted", "http", true, false },
    { "FirefoxTrustedWebSocket", "firefox", "granted", "websocket", true, true },
    { "FirefoxUntrustedHTTP", "firefox", "granted", "http", false, true },
    { "FirefoxUntrustedWebSocket", "firefox", "granted", "websocket", false, false },
    // Firefox holds a public page's requests until the user answers its prompt (none here), and
    // refuses them once the user blocked the site.
    { "FirefoxNotYetAskedHTTP", "firefox", "none", "http", true, false },
    { "FirefoxBlockedHTTP", "firefox", "denied", "http", false, false },
    { "FirefoxBlockedWebSocket", "firefox", "denied", "websocket", true, false },
};

class ClientModuleInABrowser : public ::testing::TestWithParam<Case>
{
protected:
    void startAgent(const std::string& trustedOrigin, Environment env)
    {
        http = freePort();
        ws = freePort();
        std::vector<std::pair<std::string, std::string>> settings
            = { { "httpPort", std::to_string(http) }, { "wsPort", std::to_string(ws) } };
        if (!trustedOrigin.empty())
            settings.emplace_back("trustedOrigins", trustedOrigin);
        env.emplace_back("ORVO_PKCS11_MODULE", SoftHSMToken::modulePath());
        agent = std::make_unique<AgentProcess>(AgentProcess::Options { ORVO_AGENT_PATH, settings, env });
        ASSERT_TRUE(agent->waitForLog("WebSocket Server started on ports")) << agent->log();
        ASSERT_TRUE(agent->waitForLog("HTTP Server started on port")) << agent->log();
    }

    json curl(const std::string& method, const std::string& path, const std::string& body = "")
    {
        std::vector<std::string> argv = { "/usr/bin/curl", "-sS", "--max-time", scaledSeconds(30), "-X", method };
        if (!body.empty())
            argv.insert(argv.end(), { "-H", "Content-Type: application/json", "--data-binary", body });
        argv.push_back("http://127.0.0.1:" + std::to_string(http) + path);
        return json::parse(runProcess(argv).out, nullptr, false);
    }

    // The token logged in by a local program, as the bank's own software or the user would.
    void logIn()
    {
        std::optional<std::uint64_t> slot;
        const json tokens = curl("GET", "/api/v1/tokens");
        for (const auto& entry : tokens.value("tokens", json::array())) {
            if (entry["label"] == SoftHSMEnvironment::token().label())
                slot = entry["slotID"].get<std::uint64_t>();
        }
        ASSERT_TRUE(slot) << tokens.dump();
        const json login = curl("POST", "/api/v1/login", json({ { "slotID", *slot }, { "pin", userPIN } }).dump());
        ASSERT_FALSE(login.contains("code")) << login.dump();
    }

    TempDir folder { "orvo-client-module" };
    TempDir desktop { "orvo-client-desktop" };
    int http = 0;
    int ws = 0;
    std::unique_ptr<AgentProcess> agent;
};

TEST_P(ClientModuleInABrowser, FromAPublicPage)
{
    const Case& c = GetParam();
    const std::string browser = c.browser;
    if (!fs::exists(browser == "chromium" ? "/usr/bin/chromium" : "/usr/bin/firefox-esr"))
        GTEST_SKIP() << browser << " is not installed";
    const bool granted = std::string(c.permission) == "granted";
    const bool dialogs = granted && !c.trusted;
    std::optional<XvfbDisplay> display;
    std::optional<AccessibilityBus> bus;
    Environment agentEnvironment;
    if (dialogs) {
        if (!XvfbDisplay::available())
            GTEST_SKIP() << "needs Xvfb, xdotool, trayer and ImageMagick";
        if (const auto missing = DialogPerson::missing())
            GTEST_SKIP() << "needs " << *missing;
        display.emplace();
        // A window manager, as on a person's desktop: windows get frames and focus.
        display->startWindowManager();
        // The person reads the dialogs as a screen reader does.
        bus.emplace(desktop);
        agentEnvironment = { { "DISPLAY", display->name() }, { "QT_QPA_PLATFORM", "xcb" }, { "LANG", "C.UTF-8" },
            { "LC_ALL", "C.UTF-8" }, { "DBUS_SESSION_BUS_ADDRESS", bus->address() } };
    }
    const int pagePort = freePort();
    const std::string origin = "https://127.0.0.1:" + std::to_string(pagePort);
    startAgent(c.trusted ? origin : "", agentEnvironment);
    if (HasFatalFailure())
        return;
    logIn();
    if (HasFatalFailure())
        return;

    const std::string text = "Payment order No 31\nto: Tashkent Trade LLC\nsum: 1 250 000.00 UZS\n";
    json signOptions = { { "detached", c.detached } };
    if (c.trusted)
        signOptions.update({ { "silent", true }, { "pin", userPIN } });
    BackgroundProcess script({ "/usr/bin/python3", std::string(ORVO_API_TEST_DIR) + "/client_module_check.py", browser,
                                 std::to_string(pagePort), c.permission, c.transport },
        { .env = { { "ORVO_HTTP", "http://127.0.0.1:" + std::to_string(http) },
              { "ORVO_WS", "ws://127.0.0.1:" + std::to_string(ws) },
              { "ORVO_CLIENT_MODULE", std::string(ORVO_CLIENT_MODULE) }, { "ORVO_WORK", folder.path().string() },
              { "ORVO_SIGN", json({ { "text", text }, { "options", signOptions } }).dump() },
              { "ORVO_ESCAPE_CONSENT", dialogs ? "1" : "" } },
            .logFile = folder / "script.log",
            .errorFile = folder / "script.err" });

    if (dialogs) {
        const DialogPerson person(*display, *bus);
        // The first consent closed with Escape, which keeps nothing: the next call asks again.
        const std::pair<const char*, const char*> answers[]
            = { { "Allow this page", "Escape" }, { "Allow this page", "Allow" }, { "PIN Verification", "" } };
        for (const auto& [title, answer] : answers) {
            // A browser's first start on a loaded machine takes a while before the page asks.
            const auto window = display->waitForWindow(title, 120s);
            ASSERT_TRUE(window) << "no \"" << title << "\" dialog\n" << script.log() << script.errors() << agent->log();
            const std::string key = answer;
            const DialogPerson::Outcome answered = key == "Escape" ? person.pressKey(title, key)
                : key == "Allow"                                   ? person.pressButton(title, key)
                                                                   : person.typePIN(userPIN);
            ASSERT_TRUE(answered.gone) << answered.end << "\n" << answered.output << script.log() << agent->log();
        }
    }
    const auto exitCode = script.waitForExit(300s);
    ASSERT_TRUE(exitCode) << "the page did not end\n" << script.log() << script.errors();
    if (*exitCode == 77)
        GTEST_SKIP() << browser << " cannot run here: " << script.log();
    ASSERT_EQ(*exitCode, 0) << script.log() << script.errors() << agent->log();
    const std::string out = script.log();
    const auto at = out.rfind("RESULT ");
    ASSERT_NE(at, std::string::npos) << out;
    const json result = json::parse(out.substr(at + 7, out.find('\n', at) - at - 7), nullptr, false);
    ASSERT_TRUE(result.is_object()) << out;
    const json& version = result["getVersion"];

    if (!granted) {
        // The permission's own typed error, not "the agent is not running", and without waiting for
        // a prompt nobody answers.
        EXPECT_NE(result["permission"], "granted") << result.dump();
        EXPECT_EQ(version["ok"], false) << result.dump();
        EXPECT_EQ(version["error"], "PermissionDeniedError") << result.dump();
        EXPECT_EQ(version["isOrvoError"], true) << result.dump();
        EXPECT_NE(version["userMessage"].get<std::string>().find("Local network access"), std::string::npos)
            << result.dump();
        EXPECT_LT(version["ms"].get<double>(), double(scaled(60s).count())) << result.dump();
        return;
    }
    EXPECT_EQ(result["permission"], "granted") << result.dump();
    ASSERT_EQ(version["ok"], true) << result.dump() << agent->log();
    EXPECT_TRUE(version["value"].is_string() && !version["value"].get<std::string>().empty()) << result.dump();

    if (dialogs) {
        // Told as a question closed without an answer, not as a Deny kept until the agent closes.
        const json& escaped = result["consentEscaped"];
        EXPECT_EQ(escaped["ok"], false) << result.dump();
        EXPECT_EQ(escaped["error"], "ConsentNotAnsweredError") << result.dump();
        EXPECT_EQ(escaped["code"], "CONSENT_NOT_ANSWERED") << result.dump();
        const std::string words = escaped.value("userMessage", "");
        EXPECT_NE(words.find("nothing was kept"), std::string::npos) << words;
        EXPECT_EQ(words.find("Forget"), std::string::npos) << words;
    }
    const json& certificates = result["getCertificates"];
    ASSERT_EQ(certificates["ok"], true) << result.dump() << agent->log();
    // One shape on every transport; the certificate itself where the transport carries it.
    const std::string certificate = base64String(signer().certificateDER);
    bool listed = false;
    for (const auto& entry : certificates["value"]) {
        if (!entry.is_object() || entry.value("thumbprint", json()) != thumbprint(signer().certificateDER))
            continue;
        listed = true;
        for (const char* key : { "subject", "issuer", "serialNumber", "validFrom", "validTo" })
            EXPECT_TRUE(entry.value(key, json()).is_string()) << key << " " << entry.dump();
        EXPECT_EQ(entry["certificate"], std::string(c.transport) == "http" ? json() : json(certificate))
            << entry.dump();
    }
    EXPECT_TRUE(listed) << result.dump();

    const json& signature = result["sign"];
    ASSERT_EQ(signature["ok"], true) << result.dump() << agent->log();
    const auto cms = base64Data(signature["value"].get<std::string>());
    ASSERT_TRUE(cms) << result.dump();
    const Bytes content(text.begin(), text.end());
    const auto verified = opensslVerifyCMS(*cms, c.detached ? std::optional(content) : std::nullopt);
    ASSERT_TRUE(verified) << "openssl refused the signature " << signature.dump();
    EXPECT_EQ(verified->content, content);
    EXPECT_EQ(verified->signerCertificateDER, signer().certificateDER);
}

INSTANTIATE_TEST_SUITE_P(Cases, ClientModuleInABrowser, ::testing::ValuesIn(cases),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The same page, trusted (no dialogs), in a browser that also has the extension and its host: each
// transport in turn meets the same failures, logs in, signs and has the agent check the signature.
class ClientModuleOnEveryTransport : public ::testing::TestWithParam<std::string>
{
protected:
    // The page's results, {"<transport> <step>": result}, or null when the test skipped or failed.
    json run(const std::string& steps)
    {
        const std::string browser = GetParam();
        if (!fs::exists(browser == "chromium" ? "/usr/bin/chromium" : "/usr/bin/firefox-esr")) {
            skipped = browser + " is not installed";
            return json();
        }
        const int pagePort = freePort();
        const int http = freePort();
        const int ws = freePort();
        // Without the host there is no agent either: nothing answers on the loopback.
        const bool agentRuns = steps != "nohost";
        // Slowly: the agent is not running, and the host starts one that takes 5 s to come up.
        const bool slowStart = steps == "slowstart";
        // The token's certificate is the root the agent's CMS verdicts trust.
        std::string pem = "-----BEGIN CERTIFICATE-----\n";
        const std::string body = base64String(signer().certificateDER);
        for (std::size_t i = 0; i < body.size(); i += 64)
            pem += body.substr(i, 64) + "\n";
        std::ofstream(folder.path() / "root.pem") << pem << "-----END CERTIFICATE-----\n";
        TempDir home("orvo-client-no-agent");
        if (agentRuns) {
            agent = std::make_unique<AgentProcess>(AgentProcess::Options { ORVO_AGENT_PATH,
                { { "httpPort", std::to_string(http) }, { "wsPort", std::to_string(ws) },
                    { "trustedOrigins", "https://127.0.0.1:" + std::to_string(pagePort) } },
                { { "ORVO_PKCS11_MODULE", SoftHSMToken::modulePath() },
                    { "SSL_CERT_FILE", (folder.path() / "root.pem").string() } } });
            EXPECT_TRUE(agent->waitForLog("Extension channel listening", 30s)) << agent->log();
            EXPECT_TRUE(agent->waitForLog("HTTP Server started on port")) << agent->log();
            // The WebSocket server starts once the HTTPS identity is made, seconds after the HTTP
            // server of a first start on a loaded machine: a page that asked before that would be
            // refused there at once ("no answer on ws://").
            EXPECT_TRUE(agent->waitForLog("WebSocket Server started on ports", 60s)) << agent->log();
        }
        if (HasFailure())
            return json();
        if (agentRuns && beforePage)
            beforePage(agent->home());
        std::string hostPath = ORVO_HOST_PATH;
        if (slowStart) {
            // Its settings, token and folders made, the agent ends: the host starts the next one.
            EXPECT_TRUE(agent->terminate(SIGTERM, 30s)) << agent->log();
            hostPath = slowlyStartingHost(agent->home());
        }
        // The browser, and the host it starts, find the agent in the agent's own folders.
        const auto base = agentRuns ? agent->home() : home.path();
        Environment env { { "ORVO_SCENARIO", "errors" }, { "ORVO_STEPS", steps },
            { "ORVO_HTTP", "http://127.0.0.1:" + std::to_string(http) },
            { "ORVO_WS", "ws://127.0.0.1:" + std::to_string(ws) },
            { "ORVO_CLIENT_MODULE", std::string(ORVO_CLIENT_MODULE) }, { "ORVO_WORK", folder.path().string() },
            { "ORVO_EXTENSION_DIR", ORVO_EXTENSION_DIR }, { "ORVO_FIREFOX_EXTENSION_DIR", ORVO_FIREFOX_EXTENSION_DIR },
            { "ORVO_HOST_PATH", hostPath }, { "ORVO_PIN", userPIN },
            { "ORVO_THUMBPRINT", thumbprint(signer().certificateDER) },
            { "XDG_CONFIG_HOME", (base / "config").string() }, { "XDG_DATA_HOME", (base / "data").string() },
            { "XDG_STATE_HOME", (base / "state").string() }, { "XDG_RUNTIME_DIR", (base / "runtime").string() },
            { "ORVO_SETTINGS_FILE", (base / "settings.conf").string() } };
        env.insert(env.end(), pageEnv.begin(), pageEnv.end());
        BackgroundProcess script({ "/usr/bin/python3", std::string(ORVO_API_TEST_DIR) + "/client_module_check.py",
                                     browser, std::to_string(pagePort), "granted", "all" },
            { .env = env, .logFile = folder / "script.log", .errorFile = folder / "script.err" });
        const auto exitCode = script.waitForExit(600s);
        EXPECT_TRUE(exitCode) << "the page did not end\n" << script.log() << script.errors();
        if (!exitCode)
            return json();
        if (*exitCode == 77) {
            skipped = browser + " cannot run here: " + script.log();
            return json();
        }
        EXPECT_EQ(*exitCode, 0) << script.log() << script.errors() << (agent ? agent->log() : "");
        const std::string out = script.log();
        const auto at = out.rfind("RESULT ");
        EXPECT_NE(at, std::string::npos) << out << script.errors();
        if (HasFailure())
            return json();
        json result = json::parse(out.substr(at + 7, out.find('\n', at) - at - 7), nullptr, false);
        EXPECT_TRUE(result.is_object()) << out;
        return result.is_object() ? result : json();
    }

    // A copy of the host beside an "OrvoTokenManager" of its own (the host starts the agent found
    // beside it), which waits 5 s, then runs the agent on the given home as AgentProcess does.
    std::string slowlyStartingHost(const fs::path& base)
    {
        const fs::path folder = this->folder.path() / "host";
        fs::create_directories(folder);
        fs::copy_file(ORVO_HOST_PATH, folder / "orvo-native-host", fs::copy_options::overwrite_existing);
        const char* softHSM = std::getenv("SOFTHSM2_CONF");
        const std::pair<std::string, std::string> env[] = { { "ORVO_SETTINGS_FILE", (base / "settings.conf").string() },
            { "XDG_CONFIG_HOME", (base / "config").string() }, { "XDG_DATA_HOME", (base / "data").string() },
            { "XDG_STATE_HOME", (base / "state").string() }, { "XDG_RUNTIME_DIR", (base / "runtime").string() },
            { "TMPDIR", (base / "tmp").string() }, { "ORVO_DEBUG", "stderr" }, { "QT_QPA_PLATFORM", "offscreen" },
            { "ORVO_PKCS11_MODULE", SoftHSMToken::modulePath() }, { "SOFTHSM2_CONF", softHSM ? softHSM : "" },
            { "SSL_CERT_FILE", (this->folder.path() / "root.pem").string() } };
        std::ofstream script(folder / "OrvoTokenManager");
        script << "#!/bin/sh\necho $$ >'" << (folder / "agent.pid").string() << "'\nsleep 5\nexec env";
        for (const auto& [name, value] : env)
            script << " " << name << "='" << value << "'";
        script << " '" << ORVO_AGENT_PATH << "' >'" << (folder / "agent.log").string() << "' 2>&1\n";
        script.close();
        fs::permissions(folder / "OrvoTokenManager", fs::perms::owner_all);
        slowAgentPID = folder / "agent.pid";
        return (folder / "orvo-native-host").string();
    }

    void TearDown() override
    {
        // The agent the host started lives on its own: it ends with the test.
        std::ifstream pidFile(slowAgentPID);
        if (pid_t pid = 0; !slowAgentPID.empty() && pidFile >> pid && pid > 0) {
            ::kill(pid, SIGTERM);
            for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i)
                std::this_thread::sleep_for(100ms);
            if (::kill(pid, 0) == 0)
                ::kill(pid, SIGKILL);
        }
    }

    // Run on the agent's home once it started, before the page; and what the page is given besides.
    std::function<void(const fs::path& home)> beforePage;
    Environment pageEnv;
    TempDir folder { "orvo-client-transports" };
    std::unique_ptr<AgentProcess> agent;
    std::string skipped;
    fs::path slowAgentPID;
};

constexpr const char* allTransports[] = { "extension", "websocket", "http" };

TEST_P(ClientModuleOnEveryTransport, OneFailureOneErrorAndLoginAndVerify)
{
    const json results = run("all");
    if (!skipped.empty())
        GTEST_SKIP() << skipped;
    ASSERT_TRUE(results.is_object()) << (agent ? agent->log() : "");
    // [step, the error class on every transport ("" for a success), the transports where it differs]
    struct Expected {
        const char* step;
        const char* error;
        std::map<std::string, std::string> otherwise;
    };
    const Expected table[] = {
        { "connect", "", {} },
        // Through the extension and the WebSocket the native login action, over HTTP /api/v1/login.
        { "login", "", {} },
        { "certificates", "", {} },
        { "unknownCertificate", "CertificateNotFoundError", {} },
        { "wrongType", "InvalidRequestError", {} },
        { "sign", "", {} },
        { "verify", "", {} },
        { "verifyMalformed", "", {} },
        // 17 MiB signed detached over its digest: the document itself is never sent.
        { "signDigest", "", {} },
        // And attached, its key's hash known: the document is put into the agent's CMS in the page.
        { "signAttachedLarge", "", {} },
        // A hash the key does not sign: the page's request, not the token, at fault.
        { "hashMismatch", "InvalidRequestError", {} },
        // The module's own cap, before anything is sent.
        { "tooLarge", "TooLargeError", {} },
        { "logout", "", {} },
        { "certificatesLoggedOut", "NotLoggedInError", {} },
        { "silentWithoutPIN", "NotLoggedInError", {} },
        // 20 MiB detached while nobody is logged in: over its digest all the same.
        { "signDigestLoggedOut", "", {} },
        { "wrongPIN", "WrongPINError", {} },
        { "paused", "PINPausedError", {} },
    };
    for (const Expected& expected : table) {
        for (const std::string transport : allTransports) {
            SCOPED_TRACE(transport + " " + expected.step);
            const json& result = results.value(transport + " " + expected.step, json());
            ASSERT_TRUE(result.is_object()) << results.dump();
            const auto other = expected.otherwise.find(transport);
            const std::string error = other != expected.otherwise.end() ? other->second : expected.error;
            if (error.empty()) {
                EXPECT_EQ(result["ok"], true) << result.dump();
                continue;
            }
            EXPECT_EQ(result["ok"], false) << result.dump();
            EXPECT_EQ(result["error"], error) << result.dump();
            EXPECT_EQ(result["isOrvoError"], true) << result.dump();
            EXPECT_TRUE(result["userMessage"].is_string() && !result["userMessage"].get<std::string>().empty())
                << result.dump();
        }
    }
    for (const std::string transport : allTransports) {
        SCOPED_TRACE(transport);
        EXPECT_EQ(results[transport + " connect"]["value"], transport);
        // The pause says where it ends: the agent's own window, not "wait".
        EXPECT_NE(
            results[transport + " paused"].value("userMessage", "").find("OrvoTokenManager window"), std::string::npos);
        bool listed = false;
        for (const auto& entry : results[transport + " certificates"].value("value", json::array()))
            listed = listed || entry.value("thumbprint", "") == thumbprint(signer().certificateDER);
        EXPECT_TRUE(listed) << results[transport + " certificates"].dump();
        EXPECT_EQ(results[transport + " hashMismatch"]["code"], "HASH_MISMATCH") << results.dump();
        EXPECT_NE(results[transport + " hashMismatch"].value("userMessage", "").find("does not sign with"),
            std::string::npos);
        // The signature openssl accepts is the one the agent calls trusted; a CMS that is none is malformed.
        const auto cms = base64Data(results[transport + " sign"].value("value", ""));
        ASSERT_TRUE(cms) << results[transport + " sign"].dump();
        const auto verified = opensslVerifyCMS(*cms);
        ASSERT_TRUE(verified) << "openssl refused the signature";
        EXPECT_EQ(verified->signerCertificateDER, signer().certificateDER);
        EXPECT_EQ(results[transport + " verify"]["value"], json({ { "valid", true }, { "verdict", "trusted" } }));
        EXPECT_EQ(
            results[transport + " verifyMalformed"]["value"], json({ { "valid", false }, { "verdict", "malformed" } }));
        const auto overDigest = base64Data(results[transport + " signDigest"].value("value", ""));
        ASSERT_TRUE(overDigest) << results[transport + " signDigest"].dump();
        EXPECT_TRUE(opensslVerifyCMS(*overDigest, Bytes(17 * 1024 * 1024, 'x'))) << "openssl refused the digest's CMS";
        const auto attached = base64Data(results[transport + " signAttachedLarge"].value("value", ""));
        ASSERT_TRUE(attached) << results[transport + " signAttachedLarge"].dump();
        const auto carried = opensslVerifyCMS(*attached);
        ASSERT_TRUE(carried) << "openssl refused the attached CMS made over the digest";
        EXPECT_EQ(carried->content, Bytes(17 * 1024 * 1024, 'x'));
        const auto loggedOut = base64Data(results[transport + " signDigestLoggedOut"].value("value", ""));
        ASSERT_TRUE(loggedOut) << results[transport + " signDigestLoggedOut"].dump();
        EXPECT_TRUE(opensslVerifyCMS(*loggedOut, Bytes(20 * 1024 * 1024, 'x'))) << "openssl refused the logged-out CMS";
    }
}

// An O'z DSt file imported onto the token through the module (the command protocol's importCert),
// its root in the agent's roots folder: on every transport the module's signatures with it, small
// and large (checked over its digest), are trusted by verify(), and one with a changed byte invalid.
TEST_P(ClientModuleOnEveryTransport, OzDStSignaturesAreTrustedThroughTheModule)
{
    OzDStPKI pki;
    const OzDStIdentity identity = pki.issue("Orvo O'z DSt Page");
    beforePage = [&](const fs::path& home) {
        const fs::path roots = home / "data" / "OrvoTokenManager" / "roots";
        fs::create_directories(roots);
        std::ofstream(roots / "ozdst-root.pem") << pemOf(pki.root().certificateDER);
    };
    pageEnv = { { "ORVO_OZDST_PFX", base64String(identity.pfx) }, { "ORVO_OZDST_PASSWORD", identity.password },
        { "ORVO_OZDST_THUMBPRINT", identity.thumbprint } };
    const json results = run("ozdst");
    if (!skipped.empty())
        GTEST_SKIP() << skipped;
    ASSERT_TRUE(results.is_object()) << (agent ? agent->log() : "");
    EXPECT_EQ(results["websocket import"].value("ok", false), true) << results["websocket import"].dump();
    const json trusted { { "valid", true }, { "verdict", "trusted" } };
    for (const std::string transport : allTransports) {
        SCOPED_TRACE(transport);
        for (const char* step : { "connect", "login", "certificates", "sign", "signLarge" })
            EXPECT_EQ(results[transport + " " + step].value("ok", false), true)
                << results[transport + " " + step].dump();
        int listed = 0;
        for (const auto& entry : results[transport + " certificates"].value("value", json::array()))
            listed += entry.value("thumbprint", "") == identity.thumbprint;
        EXPECT_EQ(listed, 1) << results[transport + " certificates"].dump();
        EXPECT_EQ(results[transport + " verify"]["value"], trusted) << results[transport + " verify"].dump();
        EXPECT_EQ(
            results[transport + " verifyChanged"]["value"], json({ { "valid", false }, { "verdict", "invalid" } }))
            << results[transport + " verifyChanged"].dump();
        EXPECT_EQ(results[transport + " verifyLarge"]["value"], trusted) << results[transport + " verifyLarge"].dump();
    }
}

// No agent runs, and the one the host starts takes 5 s to come up (a first start after login): the
// module's first call through the extension waits for it with its own default time-outs, says
// "starting" meanwhile, and succeeds.
TEST_P(ClientModuleOnEveryTransport, TheFirstCallWaitsForTheAgentTheHostStarts)
{
    const json results = run("slowstart");
    if (!skipped.empty())
        GTEST_SKIP() << skipped;
    ASSERT_TRUE(results.is_object()) << (agent ? agent->log() : "");
    const json& found = results.value("extension slowstart", json());
    ASSERT_EQ(found.value("ok", false), true) << results.dump();
    EXPECT_TRUE(found["value"].is_string() && !found["value"].get<std::string>().empty()) << found.dump();
    EXPECT_GE(found.value("ms", 0), 5000) << "the agent was already running: " << found.dump();
    EXPECT_EQ(results["extension statuses"], json({ "starting", "ready" })) << results.dump();
}

// A message over the agent's cap, said as too large on every transport: over the WebSocket the
// agent's busy reply and close 1009, over HTTP a 413 the browser lets the page read, through the
// extension its host's MESSAGE_TOO_LARGE. The agent reads and drops the rest of the message while
// its refusal goes out: a browser still sending when the connection ends loses the refusal.
TEST_P(ClientModuleOnEveryTransport, AMessageOverTheAgentsCapIsTooLarge)
{
    const json results = run("capless");
    if (!skipped.empty())
        GTEST_SKIP() << skipped;
    ASSERT_TRUE(results.is_object()) << (agent ? agent->log() : "");
    for (const std::string transport : allTransports) {
        SCOPED_TRACE(transport);
        const json& result = results.value(transport + " tooLargeForTheAgent", json());
        EXPECT_EQ(result.value("error", ""), "TooLargeError") << result.dump();
    }
}

// The extension answers but its host is not installed, and the browser has not opened the loopback
// to the page: the page hears that the program is missing, not "install the extension".
TEST_P(ClientModuleOnEveryTransport, AnExtensionWithoutItsProgramSaysTheProgramIsMissing)
{
    const json results = run("nohost");
    if (!skipped.empty())
        GTEST_SKIP() << skipped;
    ASSERT_TRUE(results.is_object());
    const json& found = results["all connect"];
    EXPECT_EQ(found["error"], "AgentNotInstalledError") << found.dump();
    const std::string words = found.value("userMessage", "");
    EXPECT_NE(words.find("program is not installed"), std::string::npos) << words;
    EXPECT_EQ(words.find("install the OrvoTokenManager browser extension"), std::string::npos) << words;
}

INSTANTIATE_TEST_SUITE_P(Browsers, ClientModuleOnEveryTransport, ::testing::Values("chromium", "firefox"),
    [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

} // namespace

namespace orvo::test
{

const TestMain testMain({
    .softHSM = TestMainOptions::Token {
        .options = { .userPin = userPIN },
        .populate = [](SoftHSMToken& token) { signer() = token.addRSAKeyPair("01", "Client Signer", "Client Signer"); },
    },
});

} // namespace orvo::test
