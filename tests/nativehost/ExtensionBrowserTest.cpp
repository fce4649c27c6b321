// Headless Chromium with the unpacked extension and the host's manifest in a private profile: a
// public https page, with no loopback permission granted, reaches the agent through the extension
// only. It gets the version, the certificate list once the consent dialog for its own origin is
// answered (the trusted origin its message names counts for nothing), and a signature after the
// PIN dialog, which openssl verifies. The dialogs are answered on a private X display with xdotool.
#include "core/Conversions.h"
#include "support/AgentProcess.h"
#include "support/FreePort.h"
#include "support/Process.h"
#include "support/SoftHSMToken.h"
#include "support/TempDir.h"
#include "support/TestMain.h"
#include "support/TestTime.h"
#include "support/XvfbDisplay.h"

#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <thread>

namespace orvo::test
{
namespace
{

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* userPIN = "Extension-pin-2718";
const std::string bank = "https://bank.example"; // in trustedOrigins
const std::string extensionID = "mjokpholglkkkfgoabekapbblahjkihm"; // fixed by the manifest's key

std::string readFile(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

TEST(ExtensionBrowserTest, APublicPageSignsThroughTheExtensionWithNoLoopbackPermission)
{
    if (!fs::exists("/usr/bin/chromium") || !XvfbDisplay::available())
        GTEST_SKIP() << "needs chromium, Xvfb and xdotool";
    XvfbDisplay display;
    display.startWindowManager();
    TempDir site("orvo-extension-site");

    // The page's certificate; chromium is told to accept it.
    const auto made = runProcess({ "/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
        "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", (site / "key.pem").string(),
        "-out", (site / "cert.pem").string() });
    ASSERT_EQ(made.exitCode, 0) << made.err;
    fs::create_directories(site / "www");
    const fs::path resultsFile = site / "results.json";
    BackgroundProcess server({ "/usr/bin/python3", "-u", ORVO_PAGES_DIR "/https_server.py", (site / "www").string(),
                                 (site / "cert.pem").string(), (site / "key.pem").string(), resultsFile.string() },
        Environment {}, site / "server.log");
    const auto pagePort = server.waitForNumberAfter("port ", scaled(10s));
    ASSERT_TRUE(pagePort) << server.log();

    const int httpPort = freePort();
    auto agent = std::make_unique<AgentProcess>(AgentProcess::Options { .program = ORVO_AGENT_PATH,
        .settings = { { "trustedOrigins", bank }, { "httpPort", std::to_string(httpPort) } },
        .env = { { "ORVO_PKCS11_MODULE", SoftHSMToken::modulePath() }, { "DISPLAY", display.name() },
            { "QT_QPA_PLATFORM", "xcb" }, { "LANG", "C.UTF-8" }, { "LC_ALL", "C.UTF-8" } } });
    ASSERT_TRUE(agent->waitForLog("Extension channel listening", scaled(30s))) << agent->log();
    ASSERT_TRUE(agent->waitForLog("HTTP Server started on port", scaled(30s))) << agent->log();

    // The user logs in from a local program first, as in the other end-to-end tests.
    const auto curl = [&](const std::string& path, const std::optional<std::string>& body) {
        std::vector<std::string> argv = { "/usr/bin/curl", "-sS", "--max-time", scaledSeconds(60) };
        if (body)
            argv.insert(argv.end(), { "-X", "POST", "-H", "Content-Type: application/json", "--data-binary", *body });
        argv.push_back("http://127.0.0.1:" + std::to_string(httpPort) + path);
        return json::parse(runProcess(argv).out, nullptr, false);
    };
    std::optional<std::uint64_t> slot;
    const json tokens = curl("/api/v1/tokens", std::nullopt);
    for (const auto& entry : tokens["tokens"]) {
        if (entry["label"] == SoftHSMEnvironment::token().label())
            slot = entry["slotID"].get<std::uint64_t>();
    }
    ASSERT_TRUE(slot) << tokens.dump() << agent->log();
    const json login = curl("/api/v1/login", json({ { "slotID", *slot }, { "pin", userPIN } }).dump());
    ASSERT_EQ(login["success"], true) << login.dump();

    {
        std::string page = readFile(ORVO_PAGES_DIR "/extension_page.html");
        const std::string marker = "LOOPBACK_URL";
        page.replace(page.find(marker), marker.size(), "http://127.0.0.1:" + std::to_string(httpPort) + "/api/v1/tokens");
        const std::string steps = "STEPS";
        page.replace(page.find(steps), steps.size(), R"(["certificates", "signature"])");
        std::ofstream(site / "www" / "page.html") << page;
    }
    // The host's manifest in the private profile, naming the extension's fixed id only.
    TempDir profile("orvo-extension-profile");
    fs::create_directories(profile / "NativeMessagingHosts");
    std::ofstream(profile / "NativeMessagingHosts" / "org.orvotokenmanager.native_host.json")
        << json { { "name", "org.orvotokenmanager.native_host" }, { "description", "test" },
               { "path", ORVO_HOST_PATH }, { "type", "stdio" },
               { "allowed_origins", { "chrome-extension://" + extensionID + "/" } } }
               .dump();

    // The host reaches the agent through the agent's own folders.
    const auto base = agent->home();
    const std::string origin = "https://127.0.0.1:" + std::to_string(*pagePort);
    BackgroundProcess browser({ "/usr/bin/chromium", "--headless=new", "--no-sandbox", "--disable-gpu",
                                  "--user-data-dir=" + profile.path().string(),
                                  "--load-extension=" ORVO_EXTENSION_DIR,
                                  "--disable-features=DisableLoadExtensionCommandLineSwitch",
                                  "--ignore-certificate-errors",
                                  "--ip-address-space-overrides=127.0.0.1:" + std::to_string(*pagePort) + "=public",
                                  origin + "/page.html" },
        { .env = { { "HOME", profile.path().string() }, { "XDG_CONFIG_HOME", (base / "config").string() },
              { "XDG_DATA_HOME", (base / "data").string() }, { "XDG_STATE_HOME", (base / "state").string() },
              { "XDG_RUNTIME_DIR", (base / "runtime").string() },
              { "ORVO_SETTINGS_FILE", (base / "settings.conf").string() } },
            .logFile = profile / "chromium.out",
            .errorFile = profile / "chromium.log" });

    // The consent dialog for the page's own origin: "Allow"; then the PIN dialog of the signature.
    const auto consent = display.waitForWindow("Allow this page", scaled(90s));
    ASSERT_TRUE(consent) << "no consent dialog\n" << agent->log() << readFile(profile / "chromium.log");
    std::this_thread::sleep_for(scaled(500ms));
    display.xdotool({ "windowfocus", "--sync", *consent });
    display.xdotool({ "key", "Tab", "space" });
    const auto pin = display.waitForWindow("PIN Verification", scaled(60s));
    ASSERT_TRUE(pin) << "no PIN dialog\n" << agent->log();
    std::this_thread::sleep_for(scaled(500ms));
    display.xdotool({ "windowfocus", "--sync", *pin });
    display.xdotool({ "type", "--delay", "40", userPIN });
    display.xdotool({ "key", "Return" });

    // The page posts its answers to its own server once the last one came.
    const auto deadline = std::chrono::steady_clock::now() + scaled(120s);
    while (!fs::exists(resultsFile) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(fs::exists(resultsFile)) << "the page had no answer\n" << agent->log() << browser.errors();
    const json results = json::parse(readFile(resultsFile), nullptr, false);

    EXPECT_EQ(results["loopback"], "blocked") << results.dump();
    EXPECT_EQ(results["extension"], true);
    EXPECT_EQ(results["version"]["status"], "success") << results.dump();
    ASSERT_EQ(results["certificates"]["status"], "success") << results.dump();
    EXPECT_FALSE(results["certificates"]["certInfos"].empty()) << results.dump();
    ASSERT_EQ(results["signature"]["status"], "success") << results.dump();

    const auto der = base64Data(results["signature"]["signedMsg"].get<std::string>());
    ASSERT_TRUE(der);
    std::ofstream(site / "cms.der", std::ios::binary).write(reinterpret_cast<const char*>(der->data()), std::streamsize(der->size()));
    const auto verified = runProcess({ "/usr/bin/openssl", "cms", "-verify", "-inform", "DER", "-in",
        (site / "cms.der").string(), "-noverify", "-out", (site / "content.bin").string() });
    EXPECT_EQ(verified.exitCode, 0) << verified.err;
    EXPECT_EQ(readFile(site / "content.bin"), "from the extension");
    // The consent dialog was shown once, for the page, not skipped for the origin it wrote.
    EXPECT_NE(agent->log().find(origin), std::string::npos);
}

} // namespace

const TestMain testMain({
    .softHSM = TestMainOptions::Token {
        .options = { .userPin = userPIN },
        .populate = [](SoftHSMToken& token) { token.addRSAKeyPair("01", "Extension Signer", "Extension Signer"); },
    },
});

} // namespace orvo::test
