// Real browsers with the extension: headless Chromium with it unpacked from the command line,
// Firefox ESR with it installed over WebDriver BiDi, each with the host's manifest in a private home.
// A page served over https from an address the browser takes for a public one, with no loopback
// permission granted, reaches the agent through the extension alone: it gets the version, the
// certificate list once the consent dialog is answered, and a signature after the PIN dialog, both
// answered by a person on a private X display; openssl verifies the signature; then a batch of
// 8,300 orders, whose answer of tens of megabytes comes back whole. The page writes a
// trusted origin into its messages: the agent names it by its own origin all the same. A browser
// started with the page as its first tab (Firefox with an extension it already has) answers the
// request the page sends the moment it sees the extension's mark. A page on the client module gives
// a signature up on each transport, each way it can: its dialog closes and the next PIN signs the
// next document; one given up as the person presses OK is never told as "nothing was signed" when
// the token signed it.
#include "EndpointLogReader.h"
#include "core/Conversions.h"
#include "support/AgentProcess.h"
#include "support/BuildLocations.h"
#include "support/DialogPerson.h"
#include "support/FreePort.h"
#include "support/ModuleFaults.h"
#include "support/PKCS11SpyRecord.h"
#include "support/Process.h"
#include "support/SoftHSMToken.h"
#include "support/TempDir.h"
#include "support/TestMain.h"
#include "support/TestPKI.h"
#include "support/TestTime.h"
#include "support/XvfbDisplay.h"

#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <thread>
#include <tuple>

namespace orvo::test
{
namespace
{

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* userPIN = "Extension-pin-2718";
constexpr const char* signedText = "signed through the extension";
const std::string bank = "https://bank.example"; // trusted; the page claims to be it

struct Browser {
    const char* name;
    const char* program;
};

void PrintTo(const Browser& browser, std::ostream* out)
{
    *out << browser.name;
}

// What the browser, and the host it starts, need to find the agent: the agent's own folders.
Environment driverEnvironment(const AgentProcess& agent, const fs::path& work)
{
    const auto& base = agent.home();
    return { { "ORVO_WORK", work.string() }, { "ORVO_EXTENSION_DIR", ORVO_EXTENSION_DIR },
        { "ORVO_FIREFOX_EXTENSION_DIR", ORVO_FIREFOX_EXTENSION_DIR }, { "ORVO_HOST_PATH", ORVO_HOST_PATH },
        { "ORVO_BIDI_DIR", ORVO_BIDI_DIR }, { "XDG_CONFIG_HOME", (base / "config").string() },
        { "XDG_DATA_HOME", (base / "data").string() }, { "XDG_STATE_HOME", (base / "state").string() },
        { "XDG_RUNTIME_DIR", (base / "runtime").string() },
        { "ORVO_SETTINGS_FILE", (base / "settings.conf").string() } };
}

class ExtensionBrowserTest : public ::testing::TestWithParam<Browser>
{
protected:
    // The page's driver (browser/extension_check.py) for this browser, its browser and the host it
    // starts finding the agent in the agent's own folders.
    std::unique_ptr<BackgroundProcess> startDriver(
        const AgentProcess& agent, const TempDir& work, const std::string& query, const Environment& extra = {}) const
    {
        Environment env = driverEnvironment(agent, work.path());
        env.insert(env.end(), extra.begin(), extra.end());
        return std::make_unique<BackgroundProcess>(
            std::vector<std::string> { "/usr/bin/python3", "-u", ORVO_BROWSER_CHECK, GetParam().name, query },
            BackgroundOptions { .env = env, .logFile = work / "driver.log", .unset = { "DISPLAY" } });
    }

    // Every record of the agent's endpoint log, opened.
    std::string endpointLog(const AgentProcess& agent) const
    {
        std::string all;
        for (const auto& entry : fs::recursive_directory_iterator(agent.home() / "state")) {
            if (entry.path().extension() != ".enc")
                continue;
            for (const auto& record : readLogFile(entry.path(), owner.privateKey).records)
                all += record.value_or("") + "\n";
        }
        return all;
    }

    OwnerKeys owner = OwnerKeys::generate();
};

// What the native host said on standard error (the driver keeps it beside the page's reports).
std::string hostLog(const TempDir& work)
{
    std::ifstream in(work / "host.log");
    return "native host:\n" + std::string(std::istreambuf_iterator<char>(in), {});
}

// The last report the page posted (the driver prints each as "REPORT <json>").
json lastReport(const std::string& output)
{
    json report;
    for (std::size_t at = output.find("REPORT "); at != std::string::npos; at = output.find("REPORT ", at + 1)) {
        const auto end = output.find('\n', at);
        report = json::parse(output.substr(at + 7, end == std::string::npos ? end : end - at - 7), nullptr, false);
    }
    return report;
}

TEST_P(ExtensionBrowserTest, APublicPageSignsThroughTheExtensionAndIsNamedByItsOwnOrigin)
{
    const Browser browser = GetParam();
    if (!fs::exists(browser.program))
        GTEST_SKIP() << browser.program << " is not installed";
    if (!XvfbDisplay::available())
        GTEST_SKIP() << "needs Xvfb, xdotool, trayer and ImageMagick";
    if (const auto missing = DialogPerson::missing())
        GTEST_SKIP() << "needs " << *missing;
    XvfbDisplay display;
    display.startWindowManager();
    // The person reads the dialogs as a screen reader does.
    TempDir desktop("orvo-extension-desktop");
    const AccessibilityBus bus(desktop);
    const DialogPerson person(display, bus);

    AgentProcess agent({ .program = ORVO_AGENT_PATH,
        .settings = { { "trustedOrigins", bank },
            { "endpointLogOwnerPublicKey", base64String(owner.publicKey.data(), owner.publicKey.size()) } },
        .env = { { "ORVO_PKCS11_MODULE", SoftHSMToken::modulePath() }, { "DISPLAY", display.name() },
            { "QT_QPA_PLATFORM", "xcb" }, { "LANG", "C.UTF-8" }, { "LC_ALL", "C.UTF-8" },
            { "DBUS_SESSION_BUS_ADDRESS", bus.address() } } });
    ASSERT_TRUE(agent.waitForLog("Extension channel listening", 30s)) << agent.log();
    const auto httpPort = agent.waitForNumberAfter("HTTP Server started on port ");
    ASSERT_TRUE(httpPort) << agent.log();
    const std::string loopback = "http://127.0.0.1:" + std::to_string(*httpPort);

    // The user logged in to the token from a local program before the page asks for certificates.
    const auto curl = [&](const std::string& path, const std::optional<std::string>& body) {
        std::vector<std::string> argv = { "/usr/bin/curl", "-sS", "--max-time", scaledSeconds(60) };
        if (body)
            argv.insert(argv.end(), { "-X", "POST", "-H", "Content-Type: application/json", "--data-binary", *body });
        argv.push_back(loopback + path);
        return json::parse(runProcess(argv).out, nullptr, false);
    };
    std::optional<std::uint64_t> slot;
    const json tokens = curl("/api/v1/tokens", std::nullopt);
    for (const auto& entry : tokens["tokens"]) {
        if (entry["label"] == SoftHSMEnvironment::token().label())
            slot = entry["slotID"].get<std::uint64_t>();
    }
    ASSERT_TRUE(slot) << tokens.dump() << agent.log();
    const json login = curl("/api/v1/login", json({ { "slotID", *slot }, { "pin", userPIN } }).dump());
    ASSERT_EQ(login["success"], true) << login.dump();

    TempDir work("orvo-extension-browser");
    const auto started = startDriver(agent, work,
        "steps=version,certificates,signature,batch&claim=" + bank + "&loopback=" + loopback + "/crypto/getVersion");
    const BackgroundProcess& driver = *started;
    const auto page = driver.waitForLog("page https://", 60s) ? driver.log() : std::string();
    ASSERT_FALSE(page.empty()) << driver.log();
    const auto originStart = page.find("https://");
    const std::string origin = page.substr(originStart, page.find("/page.html", originStart) - originStart);

    // Waits for the agent's window and answers it as a person does, once it looks ready.
    const auto answer = [&](const std::string& title) {
        // A browser's first start on a loaded machine takes a while before the page asks.
        const auto window = display.waitForWindow(title, 90s);
        ASSERT_TRUE(window) << "no \"" << title << "\" window\n" << driver.log() << agent.log();
        const DialogPerson::Outcome answered
            = title == "PIN Verification" ? person.typePIN(userPIN) : person.pressButton(title, "Allow");
        ASSERT_TRUE(answered.gone) << answered.end << "\n" << answered.output << driver.log() << agent.log();
    };
    answer("Allow this page");
    ASSERT_FALSE(HasFatalFailure());
    answer("PIN Verification");
    ASSERT_FALSE(HasFatalFailure());
    answer("PIN Verification"); // the batch's
    ASSERT_FALSE(HasFatalFailure());

    EXPECT_EQ(driver.waitForExit(300s), 0) << driver.log() << agent.log();
    const json report = lastReport(driver.log());
    ASSERT_EQ(report["progress"], "done") << driver.log();
    EXPECT_EQ(report["origin"], origin);
    // The page is public to the browser: the agent's loopback address stays closed to it.
    EXPECT_NE(report["loopback"], "reached") << report.dump();
    EXPECT_TRUE(report["extension"].is_string()) << report.dump();
    EXPECT_EQ(report["version"]["status"], "success") << report.dump();
    EXPECT_TRUE(report["version"]["version"].is_string()) << report.dump();
    ASSERT_EQ(report["certificates"]["status"], "success") << report.dump();
    bool listed = false;
    for (const auto& certificate : report["certificates"]["certInfos"])
        listed = listed || certificate["subject"].get<std::string>().find("Extension Signer") != std::string::npos;
    EXPECT_TRUE(listed) << report.dump();
    ASSERT_EQ(report["signature"]["status"], "success") << report.dump();
    const auto cms = base64Data(report["signature"]["signedMsg"].get<std::string>());
    ASSERT_TRUE(cms);
    const auto verified = opensslVerifyCMS(*cms);
    ASSERT_TRUE(verified) << "openssl refused the signature";
    EXPECT_EQ(std::string(verified->content.begin(), verified->content.end()), signedText);
    // Every order signed, its answer over the 22.4 MiB the host once refused, whole at the page (orders
    // of 1 KiB: of 800 bytes, with this test's small certificate, the answer is 21.5 MiB; a bank's
    // certificates of 2 KB take it over).
    ASSERT_EQ(report["batch"]["status"], "success") << report["batch"].dump().substr(0, 2000);
    EXPECT_EQ(report["batch"]["signatures"], 8300);
    EXPECT_GT(report["batch"]["replyCharacters"].get<std::size_t>(), std::size_t(22.4 * 1024 * 1024));
    for (const char* end : { "first", "last" }) {
        SCOPED_TRACE(end);
        const auto order = base64Data(report["batch"][end].get<std::string>());
        ASSERT_TRUE(order);
        const auto content = opensslVerifyCMS(*order);
        ASSERT_TRUE(content) << "openssl refused the order's signature";
        EXPECT_EQ(std::string(content->content.begin(), content->content.end()).substr(0, 14), "payment order ");
    }

    // The dialogs and the log named the page by its own origin, never by the one it wrote.
    const std::string log = agent.log();
    EXPECT_NE(log.find("User allowed getCertInfo from " + origin), std::string::npos) << log;
    EXPECT_EQ(log.find("from " + bank), std::string::npos) << log;
    const std::string records = endpointLog(agent);
    EXPECT_NE(records.find("origin=" + origin), std::string::npos) << records;
    EXPECT_EQ(records.find("origin=" + bank), std::string::npos) << records;
}

// A link or a restored tab that starts the browser: the page asks the moment the extension marks
// it, while the browser may still be starting the extension's background. The request waits for the
// background, the host is started for it and the agent answers: not a lost request, not an error.
TEST_P(ExtensionBrowserTest, APageThatStartsTheBrowserIsAnsweredAtTheMark)
{
    const Browser browser = GetParam();
    if (!fs::exists(browser.program))
        GTEST_SKIP() << browser.program << " is not installed";
    AgentProcess agent({ .program = ORVO_AGENT_PATH });
    ASSERT_TRUE(agent.waitForLog("Extension channel listening", 30s)) << agent.log();

    TempDir work("orvo-extension-first-tab");
    const auto wait = std::to_string(scaled(20s).count());
    const auto driver = startDriver(agent, work, "steps=version&at=mark&wait=" + wait, { { "ORVO_FIRST_TAB", "1" } });
    EXPECT_EQ(driver->waitForExit(180s), 0) << driver->log() << agent.log();
    const json report = lastReport(driver->log());
    ASSERT_EQ(report["progress"], "done") << driver->log();
    EXPECT_TRUE(report["extension"].is_string()) << report.dump();
    EXPECT_EQ(report["version"]["status"], "success") << report.dump();
    EXPECT_TRUE(report["version"]["version"].is_string()) << report.dump();
    // How long the first request waited for the browser's extension (for the record).
    std::cout << browser.name << " first tab: " << report["timing"].dump() << "\n";
}

// How a page on the client module gives a signature up while its PIN dialog is open, and the
// transport it asked on.
struct GivingUp {
    const char* transport; // extension, websocket, http
    const char* how; // timeout (the module's own), signal (the call's AbortSignal), close (its client's close())
    bool large; // the page then signs 8 MiB detached: a PIN dialog, and no consent dialog it never asked for
};

void PrintTo(const GivingUp& c, std::ostream* out)
{
    *out << c.transport << " " << c.how;
}

const GivingUp givingUp[] = {
    { "extension", "timeout", false },
    { "extension", "signal", true },
    { "extension", "close", false },
    { "websocket", "signal", true },
    { "websocket", "close", false },
    { "http", "signal", true },
    { "http", "close", false },
};

class WithdrawnInABrowser : public ::testing::TestWithParam<std::tuple<Browser, GivingUp>>
{
};

// The page gives up on "Payment order A" while its PIN dialog is open: the module withdraws it (the
// extension tells its host and the agent; a WebSocket or an HTTP request ends its connection), the
// dialog closes within 2 s and the promise rejects. The page's next signature has a dialog of its
// own at once, and the PIN the person types there signs "Payment order B", nothing else. A large
// detached signature asks for the PIN and nothing more. A page left while its dialog is open takes
// the dialog with it.
TEST_P(WithdrawnInABrowser, ARequestThePageGaveUpClosesItsDialogAndTheNextPINSignsTheNext)
{
    const auto& [browser, c] = GetParam();
    const std::string how = c.how;
    const bool loopback = std::string(c.transport) != "extension";
    if (!fs::exists(browser.program))
        GTEST_SKIP() << browser.program << " is not installed";
    if (!XvfbDisplay::available())
        GTEST_SKIP() << "needs Xvfb, xdotool, trayer and ImageMagick";
    if (const auto missing = DialogPerson::missing())
        GTEST_SKIP() << "needs " << *missing;
    XvfbDisplay display;
    display.startWindowManager();
    TempDir desktop("orvo-extension-desktop");
    const AccessibilityBus bus(desktop);
    const DialogPerson person(display, bus);
    const std::string httpPort = std::to_string(freePort());
    const std::string wsPort = std::to_string(freePort());
    AgentProcess agent({ .program = ORVO_AGENT_PATH,
        .settings = { { "trustedOrigins", bank }, { "httpPort", httpPort }, { "wsPort", wsPort } },
        .env = { { "ORVO_PKCS11_MODULE", SoftHSMToken::modulePath() }, { "DISPLAY", display.name() },
            { "QT_QPA_PLATFORM", "xcb" }, { "LANG", "C.UTF-8" }, { "LC_ALL", "C.UTF-8" },
            { "DBUS_SESSION_BUS_ADDRESS", bus.address() } } });
    ASSERT_TRUE(agent.waitForLog("Extension channel listening", 30s)) << agent.log();
    if (loopback) {
        ASSERT_TRUE(agent.waitForLog("WebSocket Server started on ports", 60s)) << agent.log();
    }

    // The page and the module served from one folder.
    TempDir work("orvo-extension-withdraw");
    fs::create_directories(work / "site");
    fs::copy_file(ORVO_WITHDRAW_PAGE, work / "site" / "withdraw.html");
    fs::copy_file(ORVO_CLIENT_MODULE, work / "site" / "orvo-client.js");
    std::ofstream(work / "site" / "left.html") << "<!doctype html><title>Another page</title><p>Another page</p>";
    Environment env = driverEnvironment(agent, work.path());
    env.emplace_back("ORVO_PAGE", (work / "site" / "withdraw.html").string());
    std::string query = "how=" + how + "&transport=" + c.transport + "&scale=" + scaledSeconds(1);
    // Long enough for the dialog to come up on a loaded machine before the page gives up.
    if (how == "timeout")
        query += "&giveUpMs=" + std::to_string(scaledMs(15000));
    if (loopback) {
        query += "&ws=ws://127.0.0.1:" + wsPort + "&http=http://127.0.0.1:" + httpPort;
        // A page on the loopback, which the browser lets reach the agent there.
        env.emplace_back("ORVO_PAGE_PUBLIC", "0");
    }
    if (c.large)
        query += "&large=1";
    BackgroundProcess driver({ "/usr/bin/python3", "-u", ORVO_BROWSER_CHECK, browser.name, query },
        { .env = env, .logFile = work / "driver.log", .unset = { "DISPLAY" } });

    // What every failure below prints: the page's reports, the host's lines and the agent's log.
    const auto logs = [&] { return driver.log() + hostLog(work) + agent.log(); };
    const auto given = display.waitForWindow("PIN Verification", 90s);
    ASSERT_TRUE(given) << "no PIN window\n" << logs();
    if (how != "timeout")
        std::ofstream(work / "command") << "give up";
    ASSERT_TRUE(driver.waitForLog(R"("progress":"gave up")", 60s)) << logs();
    EXPECT_TRUE(display.waitForWindowGone("PIN Verification", *given, 2s))
        << "the dialog of the request the page gave up on stayed\n"
        << logs();
    const std::string first = lastReport(driver.log()).value("first", "");
    EXPECT_NE(first.find(how == "timeout" ? "TimeoutError" : "AbortedError: "), std::string::npos) << first;

    ASSERT_TRUE(display.waitForWindow("PIN Verification", 60s)) << "the next request showed no dialog\n" << logs();
    const DialogPerson::Outcome answered = person.typePIN(userPIN);
    ASSERT_TRUE(answered.gone) << answered.end << "\n" << answered.output << logs();
    ASSERT_TRUE(driver.waitForLog(R"("progress":"signed")", 60s)) << logs();
    const auto cms = base64Data(lastReport(driver.log()).value("second", ""));
    ASSERT_TRUE(cms) << logs();
    const auto verified = opensslVerifyCMS(*cms);
    ASSERT_TRUE(verified) << "openssl refused the signature";
    EXPECT_EQ(std::string(verified->content.begin(), verified->content.end()), "Payment order B");

    if (c.large) {
        // Either dialog, whichever comes: the page asked for a signature, not for the certificates.
        const auto asked = display.waitForWindow("PIN Verification|Allow this page", 120s);
        ASSERT_TRUE(asked) << "no dialog for the large signature\n" << logs();
        const std::string title = display.xdotool({ "getwindowname", *asked }).out;
        ASSERT_EQ(title.find("Allow this page"), std::string::npos) << "a consent the page never asked for\n" << logs();
        const DialogPerson::Outcome typed = person.typePIN(userPIN);
        ASSERT_TRUE(typed.gone) << typed.end << "\n" << typed.output << logs();
        ASSERT_TRUE(driver.waitForLog(R"("progress":"large signed")", 120s)) << logs();
        const auto detached = base64Data(lastReport(driver.log()).value("large", ""));
        ASSERT_TRUE(detached) << logs();
        EXPECT_TRUE(opensslVerifyCMS(*detached, Bytes(8 << 20, 'x'))) << "openssl refused the large signature";
    }

    const auto left = display.waitForWindow("PIN Verification", 60s);
    // The person who answered the last dialog says what it did, should it have been at this one too.
    ASSERT_TRUE(left) << "no dialog for the last request\n" << answered.output << logs();
    std::ofstream(work / "command") << "leave";
    const auto leaving = std::chrono::steady_clock::now();
    EXPECT_TRUE(display.waitForWindowGone("PIN Verification", *left, 2s)) << "the dialog of a page that left stayed\n"
                                                                          << logs();
    // For the record: how soon the dialog went (the page reads /command every 0.2 s).
    std::cout << browser.name << " " << c.transport << ": the dialog went "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - leaving).count()
              << " s after the page was told to leave\n";
}

class GivenUpAtOK : public ::testing::TestWithParam<std::tuple<Browser, const char*>>
{
};

// The SHA-256 of a text, as a CMS's messageDigest holds it.
std::string sha256(const std::string& text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<const char*>(digest), length);
}

// The page gives "Payment order A<n>" up by its signal as the person presses OK in its PIN dialog,
// from at once to 0.8 s later: the agent may be checking the PIN, logging in, or signing when the
// withdrawal comes; and once while the token holds C_SignInit (the failing module), which the
// withdrawal comes too late for. Whatever the token was given to sign (pkcs11-spy records it), the
// page is never told that nothing was signed when the token signed: it holds the signature, or its
// AbortedError says the token may have signed.
TEST_P(GivenUpAtOK, APageThatGaveUpAsOKWasPressedIsNeverToldNothingWasSignedWhenTheTokenSigned)
{
    const auto& [browser, transport] = GetParam();
    const bool loopback = std::string(transport) != "extension";
    if (!fs::exists(browser.program))
        GTEST_SKIP() << browser.program << " is not installed";
    if (!XvfbDisplay::available())
        GTEST_SKIP() << "needs Xvfb, xdotool, trayer and ImageMagick";
    if (const auto missing = DialogPerson::missing())
        GTEST_SKIP() << "needs " << *missing;
    if (!fs::exists(spyModule))
        GTEST_SKIP() << spyModule << " is not installed";
    XvfbDisplay display;
    display.startWindowManager();
    TempDir desktop("orvo-extension-desktop");
    const AccessibilityBus bus(desktop);
    const DialogPerson person(display, bus);
    TempDir work("orvo-extension-at-ok");
    const fs::path record = work / "spy.log";
    const ModuleFaults faults(work / "faults");
    const std::string httpPort = std::to_string(freePort());
    const std::string wsPort = std::to_string(freePort());
    AgentProcess agent({ .program = ORVO_AGENT_PATH,
        .settings = { { "trustedOrigins", bank }, { "httpPort", httpPort }, { "wsPort", wsPort } },
        .env = { { "ORVO_PKCS11_MODULE", spyModule }, { "PKCS11SPY", ORVO_FAILING_MODULE_PATH },
            { "PKCS11SPY_OUTPUT", record.string() }, faults.environment(), { "DISPLAY", display.name() },
            { "QT_QPA_PLATFORM", "xcb" }, { "LANG", "C.UTF-8" }, { "LC_ALL", "C.UTF-8" },
            { "DBUS_SESSION_BUS_ADDRESS", bus.address() } } });
    ASSERT_TRUE(agent.waitForLog("Extension channel listening", 30s)) << agent.log();
    if (loopback) {
        ASSERT_TRUE(agent.waitForLog("WebSocket Server started on ports", 60s)) << agent.log();
    }

    fs::create_directories(work / "site");
    fs::copy_file(ORVO_WITHDRAW_PAGE, work / "site" / "withdraw.html");
    fs::copy_file(ORVO_CLIENT_MODULE, work / "site" / "orvo-client.js");
    Environment env = driverEnvironment(agent, work.path());
    env.emplace_back("ORVO_PAGE", (work / "site" / "withdraw.html").string());
    // The page gives up this long after it hears that OK was pressed; -1: while C_SignInit is held.
    const std::vector<int> offsets = { -1, 0, 100, 200, 300, 450, 600, 800 };
    std::string listed;
    for (const int offset : offsets)
        listed += (listed.empty() ? "" : ",") + std::to_string(offset);
    std::string query
        = std::string("how=atOK&transport=") + transport + "&scale=" + scaledSeconds(1) + "&offsets=" + listed;
    if (loopback) {
        query += "&ws=ws://127.0.0.1:" + wsPort + "&http=http://127.0.0.1:" + httpPort;
        env.emplace_back("ORVO_PAGE_PUBLIC", "0");
    }
    BackgroundProcess driver({ "/usr/bin/python3", "-u", ORVO_BROWSER_CHECK, browser.name, query },
        { .env = env, .logFile = work / "driver.log", .unset = { "DISPLAY" } });
    const auto logs = [&] { return driver.log() + hostLog(work) + agent.log(); };

    for (std::size_t n = 0; n < offsets.size(); ++n) {
        SCOPED_TRACE("round " + std::to_string(n));
        std::ofstream(work / "command") << "round " << n;
        const bool held = offsets[n] < 0;
        if (held)
            faults.set(ModuleFaults::holding("C_SignInit"));
        const auto asked = display.waitForWindow("PIN Verification", 90s);
        ASSERT_TRUE(asked) << "no PIN window\n" << logs();
        const DialogPerson::Outcome answered = person.typePINSaying(userPIN, work / "command");
        ASSERT_TRUE(answered.gone) << answered.end << "\n" << answered.output << logs();
        const std::string reported = "\"progress\":\"round " + std::to_string(n) + "\"";
        if (held) {
            ASSERT_TRUE(faults.waitForHold(30s)) << "the token was never asked to sign\n" << logs();
            std::ofstream(work / "command") << "abort";
            ASSERT_TRUE(driver.waitForLog(reported, 60s)) << logs();
            // Let go once the agent has the withdrawal (an HTTP peer's end is seen within a few seconds).
            EXPECT_TRUE(agent.waitForLog("the token was already asked to sign", 30s)) << agent.log();
            faults.set("");
            EXPECT_TRUE(agent.waitForLog("signature(s) dropped, never answered", 30s)) << agent.log();
        }
        ASSERT_TRUE(driver.waitForLog(reported, 60s)) << logs();
    }
    EXPECT_EQ(driver.waitForExit(60s), 0) << logs();
    // A signature the agent started after the page's answer is in the record a moment later.
    std::this_thread::sleep_for(scaled(1s));
    std::ifstream in(record);
    const std::vector<std::string> signedInputs
        = callInputs(std::string(std::istreambuf_iterator<char>(in), {}), "C_Sign", "pData");
    const json report = lastReport(driver.log());
    int madeAndWithdrawn = 0;
    for (std::size_t n = 0; n < offsets.size(); ++n) {
        SCOPED_TRACE("round " + std::to_string(n));
        const std::string content = "Payment order A" + std::to_string(n);
        // Its signed attributes hold the document's digest.
        const std::string digest = sha256(content);
        const bool made = std::any_of(signedInputs.begin(), signedInputs.end(),
            [&](const std::string& input) { return input.find(digest) != std::string::npos; });
        const json& round = report["round " + std::to_string(n)];
        std::cout << browser.name << " " << transport << " "
                  << (offsets[n] < 0 ? std::string("while held") : "+" + std::to_string(offsets[n]) + " ms")
                  << ": token " << (made ? "signed" : "did not sign") << ", page "
                  << round.value("code", "got the signature") << "\n";
        // Asked to sign before the withdrawal came, the token signed.
        EXPECT_TRUE(made || offsets[n] >= 0) << "the held signature was not made";
        if (round.contains("signed")) {
            EXPECT_TRUE(made) << "the page holds a signature the token never made";
            const auto cms = base64Data(round["signed"].get<std::string>());
            ASSERT_TRUE(cms);
            const auto verified = opensslVerifyCMS(*cms);
            ASSERT_TRUE(verified) << "openssl refused the signature";
            EXPECT_EQ(std::string(verified->content.begin(), verified->content.end()), content);
            continue;
        }
        ASSERT_EQ(round.value("name", ""), "AbortedError") << round.dump();
        // Its request had gone: the module never says that nothing was signed.
        EXPECT_EQ(round.value("code", ""), "ABORTED_AFTER_SENDING") << round.dump();
        EXPECT_EQ(round.value("mayHaveSigned", false), true) << round.dump();
        EXPECT_EQ(round.value("words", "").find("nothing was signed for it"), std::string::npos) << round.dump();
        madeAndWithdrawn += made ? 1 : 0;
    }
    std::cout << browser.name << " " << transport << ": " << madeAndWithdrawn
              << " signature(s) made for a page that had given up\n";
}

INSTANTIATE_TEST_SUITE_P(Browsers, ExtensionBrowserTest,
    ::testing::Values(Browser { "chromium", "/usr/bin/chromium" }, Browser { "firefox", "/usr/bin/firefox-esr" }),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Cases, WithdrawnInABrowser,
    ::testing::Combine(
        ::testing::Values(Browser { "chromium", "/usr/bin/chromium" }, Browser { "firefox", "/usr/bin/firefox-esr" }),
        ::testing::ValuesIn(givingUp)),
    [](const auto& info) {
        const GivingUp& c = std::get<1>(info.param);
        return std::string(std::get<0>(info.param).name) + "_" + c.transport + "_" + c.how;
    });

INSTANTIATE_TEST_SUITE_P(Cases, GivenUpAtOK,
    ::testing::Combine(
        ::testing::Values(Browser { "chromium", "/usr/bin/chromium" }, Browser { "firefox", "/usr/bin/firefox-esr" }),
        ::testing::Values("extension", "websocket", "http")),
    [](const auto& info) { return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param); });

} // namespace

const TestMain testMain({
    .softHSM = TestMainOptions::Token {
        .options = { .userPin = userPIN },
        .populate = [](SoftHSMToken& token) { token.addRSAKeyPair("01", "Extension Signer", "Extension Signer"); },
    },
});

} // namespace orvo::test
