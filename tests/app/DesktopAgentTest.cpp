// A person at a desktop: the agent runs under Xvfb with a tray host and a SoftHSM2 token; pages
// from an origin the user never trusted ask it to log in and to sign, xdotool types the PIN into
// the dialog, openssl checks the CMS, and the tray menu quits it. Screenshots of the tray menu in
// both login states and of the PIN dialog are kept in the build folder's test-artifacts. Under
// openbox, a first start's trust offer keeps the keyboard, and a start at login stays in the tray.
#include "AgentTestSupport.h"
#include "core/Conversions.h"
#include "support/AccessibilityBus.h"
#include "support/BuildLocations.h"
#include "support/DialogPerson.h"
#include "support/OpenSSLTool.h"
#include "support/SoftHSMToken.h"
#include "support/TempDir.h"
#include "support/TestTime.h"
#include "support/XvfbDisplay.h"

#include <QImage>
#include <QRect>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <sstream>
#include <thread>

namespace orvo::test
{
namespace
{

constexpr const char* untrustedOrigin = "https://shop.example";

// Only DejaVu, so that every run draws the same glyphs.
std::filesystem::path writeFontConfig(const TempDir& folder)
{
    const auto file = folder / "fonts.conf";
    std::ofstream(file) << R"(<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "fonts.dtd">
<fontconfig>
  <dir>/usr/share/fonts/truetype/dejavu</dir>
  <cachedir>)" << (folder / "font-cache").string()
                        << R"(</cachedir>
  <alias><family>sans-serif</family><prefer><family>DejaVu Sans</family></prefer></alias>
  <alias><family>Sans Serif</family><prefer><family>DejaVu Sans</family></prefer></alias>
  <alias><family>Sans</family><prefer><family>DejaVu Sans</family></prefer></alias>
  <match target="pattern"><edit name="family" mode="append"><string>DejaVu Sans</string></edit></match>
  <alias><family>monospace</family><prefer><family>DejaVu Sans Mono</family></prefer></alias>
</fontconfig>
)";
    return file;
}

class DesktopAgentTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!XvfbDisplay::available() || !SoftHSMToken::available())
            GTEST_SKIP() << "needs Xvfb, trayer, xdotool, ImageMagick and SoftHSM2";
        if (const auto missing = AccessibilityBus::missing())
            GTEST_SKIP() << "needs " << *missing;
        display = std::make_unique<XvfbDisplay>();
        display->startTrayHost();
        // The person reads the PIN dialog as a screen reader does.
        bus = std::make_unique<AccessibilityBus>(folder);
        Environment env = display->environment();
        env.insert(env.end(),
            { { "QT_QPA_PLATFORM", "xcb" }, { "LANG", "C.UTF-8" }, { "LC_ALL", "C.UTF-8" },
                { "DBUS_SESSION_BUS_ADDRESS", bus->address() }, { "FONTCONFIG_FILE", writeFontConfig(folder).string() },
                { "ORVO_PKCS11_MODULE", SoftHSMToken::modulePath() },
                { "SOFTHSM2_CONF", SoftHSMEnvironment::token().configPath() } });
        agent = std::make_unique<AgentProcess>(AgentProcess::Options { ORVO_AGENT_PATH, ports.settings(), env });
        ASSERT_TRUE(agent->waitForLog("✅ API servers started")) << agent->log();
    }

    void TearDown() override
    {
        agent.reset();
        bus.reset();
        display.reset();
    }

    // The centre of the agent's icon in the tray: its window sits in the top bar.
    std::optional<std::pair<int, int>> trayIcon()
    {
        const auto deadline = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(15));
        const std::regex geometry(R"(Window (\d+)\s+Position: (\d+),(\d+).*\s+Geometry: (\d+)x(\d+))");
        while (std::chrono::steady_clock::now() < deadline) {
            const ProcessResult found
                = display->xdotool({ "search", "--classname", "OrvoTokenManager", "getwindowgeometry", "%@" });
            const std::string text = found.out;
            for (std::sregex_iterator at(text.begin(), text.end(), geometry), end; at != end; ++at) {
                const int x = std::stoi((*at)[2]), y = std::stoi((*at)[3]);
                const int width = std::stoi((*at)[4]), height = std::stoi((*at)[5]);
                if (y <= 4 && width <= 32 && height <= 32 && width > 1)
                    return std::make_pair(x + width / 2, y + height / 2);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return std::nullopt;
    }

    void clickTrayIcon()
    {
        const auto icon = trayIcon();
        ASSERT_TRUE(icon) << "the agent's icon never showed in the tray";
        display->xdotool({ "mousemove", std::to_string(icon->first), std::to_string(icon->second), "click", "1" });
        std::this_thread::sleep_for(scaled(std::chrono::milliseconds(700)));
    }

    // Saves the screen; the picture must show more than a blank frame, and the region given
    // (x, y, width, height) must hold something drawn.
    void keepScreenshot(const std::string& name, QRect region)
    {
        const auto file = testArtifactFolder() / name;
        ASSERT_TRUE(display->screenshot(file));
        const PictureFacts whole = pictureFacts(file);
        EXPECT_EQ(whole.width, 1280);
        EXPECT_EQ(whole.height, 800);
        const QImage part = QImage(QString::fromStdString(file.string())).copy(region);
        const auto crop = testArtifactFolder() / ("part-" + name);
        ASSERT_TRUE(part.save(QString::fromStdString(crop.string())));
        const PictureFacts facts = pictureFacts(crop);
        EXPECT_GT(facts.distinctColours, 20u) << name << ": text and icons, not a flat area";
        EXPECT_GT(facts.foregroundShare, 0.05) << name;
    }

    // Waits for the PIN dialog, keeps its picture when asked, and types the PIN with Return as a
    // person does: once the dialog looks ready, and again whenever it asks for the whole PIN.
    void answerPINDialog(const std::string& screenshot = {})
    {
        const auto window = display->waitForWindow("PIN Verification");
        ASSERT_TRUE(window) << "the PIN dialog did not show\n" << agent->log();
        if (!screenshot.empty()) {
            // The picture of the dialog as it stays, past the note of its first moments.
            std::this_thread::sleep_for(dialogQuietTime);
            keepScreenshot(screenshot, QRect(470, 260, 340, 280));
        }
        // No window manager gives it the keyboard: the person clicks into it.
        const DialogPerson::Outcome person
            = DialogPerson(*display, *bus).typePIN(SoftHSMEnvironment::token().userPin());
        EXPECT_TRUE(person.gone) << person.end << "\n" << person.output << agent->log();
    }

    std::unique_ptr<BackgroundProcess> background(const std::vector<std::string>& argv, const std::string& name)
    {
        return std::make_unique<BackgroundProcess>(argv, Environment {}, folder / name);
    }

    static bool waitFor(const BackgroundProcess& process, std::string_view text)
    {
        return process.waitForLog(text, std::chrono::seconds(30));
    }

    TempDir folder { "orvo-desktop" };
    AgentPorts ports;
    std::unique_ptr<XvfbDisplay> display;
    std::unique_ptr<AccessibilityBus> bus;
    std::unique_ptr<AgentProcess> agent;
};

TEST_F(DesktopAgentTest, APersonLogsInSignsAndQuitsFromTheTray)
{
    EXPECT_TRUE(portAnswers(ports.http));
    EXPECT_TRUE(portAnswers(ports.webSocket));

    // Nobody logged in: "Log in", a separator and "Quit".
    clickTrayIcon();
    keepScreenshot("tray-menu-logged-out.png", QRect(1080, 0, 200, 120));
    display->xdotool({ "key", "Escape" });

    // An untrusted page asks for a login: the dialog shows, the typed PIN logs in.
    const std::string authURL = "http://127.0.0.1:" + std::to_string(ports.http) + "/auth/request";
    auto login = background({ "/usr/bin/curl", "-s", "-X", "POST", "-H", std::string("Origin: ") + untrustedOrigin,
                                "-H", "Content-Type: application/json", "-d", "{}", authURL },
        "auth.json");
    answerPINDialog("pin-dialog.png");
    ASSERT_TRUE(waitFor(*login, "Authenticated")) << login->log() << agent->log();
    EXPECT_TRUE(agent->waitForLog("Authentication successful"));

    // Logged in: the token with its certificate, then the screens, logout and quit.
    std::this_thread::sleep_for(scaled(std::chrono::milliseconds(2500))); // a refresh has read the certificates
    clickTrayIcon();
    display->xdotool({ "key", "Down" }); // the token item
    display->xdotool({ "key", "Right" }); // its certificates
    std::this_thread::sleep_for(scaled(std::chrono::milliseconds(500)));
    keepScreenshot("tray-menu-logged-in.png", QRect(760, 0, 520, 220));
    display->xdotool({ "key", "Escape" });
    display->xdotool({ "key", "Escape" });

    // The same page asks for a signature over the WebSocket: the dialog again, then a CMS.
    const std::string data = "Payment order 42: 1 000 000 UZS";
    const std::string message = R"({"action":"sign","requestID":"r1","params":{"data":")"
        + base64String(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()) + R"("}})";
    auto sign = background({ "/usr/bin/python3", std::string(ORVO_APP_CLIENTS_DIR) + "/ws_sign.py",
                               "ws://127.0.0.1:" + std::to_string(ports.webSocket), untrustedOrigin, message },
        "sign.json");
    answerPINDialog();
    ASSERT_TRUE(waitFor(*sign, "\"signature\"")) << sign->log() << agent->log();
    const std::string reply = sign->log();
    std::smatch signature;
    ASSERT_TRUE(std::regex_search(reply, signature, std::regex(R"re("signature"\s*:\s*"([A-Za-z0-9+/=]+)")re")))
        << reply;
    const auto cms = base64Data(signature[1].str());
    ASSERT_TRUE(cms);
    std::ofstream(folder / "signed.der", std::ios::binary)
        .write(reinterpret_cast<const char*>(cms->data()), std::streamsize(cms->size()));
    const ProcessResult verified = runOpenSSL(
        { "cms", "-verify", "-inform", "DER", "-in", "signed.der", "-noverify", "-out", "content.txt" }, folder.path());
    EXPECT_EQ(verified.exitCode, 0) << verified.err;
    std::ifstream content(folder / "content.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(content), {}), data);

    // "Quit" is the last item: the agent stops HTTP, then the WebSocket server, and ends.
    clickTrayIcon();
    display->xdotool({ "key", "Up" });
    display->xdotool({ "key", "Return" });
    EXPECT_EQ(agent->waitForExit(std::chrono::seconds(15)), 0);
    const std::string log = agent->log();
    const auto chosen = log.find("Quit chosen from the status menu");
    const auto http = log.find("HTTP Server stopped");
    const auto webSocket = log.find("WebSocket Server stopped");
    ASSERT_NE(chosen, std::string::npos) << log;
    EXPECT_LT(chosen, http);
    EXPECT_LT(http, webSocket);
}

// Whether `done` holds within the (scaled) time, asked every 100 ms.
bool waitUntilTrue(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

// Where xdotool says a window stands: its centre, from "Position: x,y" and "Geometry: wxh".
std::optional<std::pair<int, int>> windowCentre(const XvfbDisplay& display, const std::string& id)
{
    const ProcessResult read = display.xdotool({ "getwindowgeometry", id });
    static const std::regex geometry(R"(Position: (-?\d+),(-?\d+)[\s\S]*Geometry: (\d+)x(\d+))");
    std::smatch found;
    if (!std::regex_search(read.out, found, geometry))
        return std::nullopt;
    return std::make_pair(std::stoi(found[1]) + std::stoi(found[3]) / 2, std::stoi(found[2]) + std::stoi(found[4]) / 2);
}

// The visible windows of that name, by id.
std::vector<std::string> windowsNamed(const XvfbDisplay& display, const std::string& name)
{
    std::vector<std::string> ids;
    std::istringstream lines(display.xdotool({ "search", "--onlyvisible", "--name", name }).out);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty())
            ids.push_back(line);
    return ids;
}

// A first start with its window, under a window manager that gives the keyboard as a desktop does:
// the trust offer stands over the window with the keyboard, also once the window has been brought
// forward again (a moment after the start) and with a token in. Escape answers "Not now", Enter
// trusts, and the box that says what was done stands over the window too.
TEST(FirstStartOffer, HasTheKeyboardOnAColdStart)
{
    if (!XvfbDisplay::available() || !SoftHSMToken::available())
        GTEST_SKIP() << "needs Xvfb, trayer, xdotool, ImageMagick and SoftHSM2";
    struct Case {
        const char* name;
        bool token;
        // A start from the desktop's menu brings its startup notification's id.
        const char* startupId;
        const char* key;
        bool trusts;
    };
    const Case cases[] = {
        { "no token, Escape", false, nullptr, "Escape", false },
        { "from the menu, Escape", false, "menu-launch_TIME1000", "Escape", false },
        { "a token in, Enter", true, nullptr, "Return", true },
    };
    const std::string offerName = "Trust in browsers";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir folder { "orvo-offer" };
        XvfbDisplay display("1366x768");
        ASSERT_TRUE(display.startWindowManager()) << "needs openbox";
        Environment env = display.environment();
        // What trusting writes (the browsers' certificate databases) stays in the test's folder.
        env.insert(env.end(),
            { { "QT_QPA_PLATFORM", "xcb" }, { "LANG", "C.UTF-8" }, { "LC_ALL", "C.UTF-8" },
                { "HOME", folder.path().string() } });
        if (c.token) {
            env.push_back({ "ORVO_PKCS11_MODULE", SoftHSMToken::modulePath() });
            env.push_back({ "SOFTHSM2_CONF", SoftHSMEnvironment::token().configPath() });
        }
        if (c.startupId)
            env.push_back({ "DESKTOP_STARTUP_ID", c.startupId });
        AgentPorts ports;
        std::vector<std::pair<std::string, std::string>> settings = ports.settings();
        settings.emplace_back("browserTrustOffered", "false");
        AgentProcess agent({ ORVO_AGENT_PATH, settings, env });
        const auto offer = display.waitForWindow(offerName);
        ASSERT_TRUE(offer) << agent.log();
        // The window is brought forward again half a second after the start: the offer keeps the
        // keyboard all the same.
        ASSERT_TRUE(agent.waitForLog("Bringing the main window forward")) << agent.log();
        const auto focused = [&] { return display.xdotool({ "getwindowfocus" }).out == *offer + "\n"; };
        ASSERT_TRUE(waitUntilTrue(focused, std::chrono::seconds(10)))
            << "the keyboard is with " << display.xdotool({ "getwindowfocus", "getwindowname" }).out << agent.log();
        display.xdotool({ "key", c.key });

        const auto answered = [&] {
            std::ifstream in(agent.home() / "settings.conf");
            const std::string kept { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
            return kept.find("browserTrustOffered=true") != std::string::npos;
        };
        EXPECT_TRUE(waitUntilTrue(answered, std::chrono::seconds(10))) << "the key did not answer the offer";
        EXPECT_TRUE(display.waitForWindowGone(offerName, *offer)) << "the offer stayed";
        if (!c.trusts)
            continue;
        // What was done, said over the window, not in the middle of the screen.
        std::string done;
        EXPECT_TRUE(waitUntilTrue(
            [&] {
                for (const std::string& id : windowsNamed(display, offerName))
                    if (id != *offer)
                        done = id;
                return !done.empty();
            },
            std::chrono::seconds(20)))
            << agent.log();
        const auto window = display.waitForWindow("^Orvo Token Manager$");
        ASSERT_TRUE(window && !done.empty());
        const auto over = windowCentre(display, done);
        const auto under = windowCentre(display, *window);
        ASSERT_TRUE(over && under);
        EXPECT_LE(std::abs(over->first - under->first) + std::abs(over->second - under->second), 12)
            << "the box at " << over->first << "," << over->second << ", its window at " << under->first << ","
            << under->second;
    }
}

// A start at login (--background) waits in the tray, also with a token in from the start: that token
// was not put in, and opens no window.
TEST(StartAtLogin, StaysInTheTrayWithATokenIn)
{
    if (!XvfbDisplay::available() || !SoftHSMToken::available())
        GTEST_SKIP() << "needs Xvfb, trayer, xdotool, ImageMagick and SoftHSM2";
    XvfbDisplay display;
    display.startTrayHost();
    ASSERT_TRUE(display.startWindowManager()) << "needs openbox";
    Environment env = display.environment();
    env.insert(env.end(),
        { { "QT_QPA_PLATFORM", "xcb" }, { "ORVO_PKCS11_MODULE", SoftHSMToken::modulePath() },
            { "SOFTHSM2_CONF", SoftHSMEnvironment::token().configPath() } });
    AgentPorts ports;
    AgentProcess installed({ ORVO_AGENT_PATH, ports.settings(), env });
    ASSERT_TRUE(installed.waitForLog("✅ API servers started")) << installed.log();
    ASSERT_EQ(installed.terminate(SIGTERM), 0);

    const auto atLogin = installed.startAgain({ "--background" });
    ASSERT_TRUE(atLogin->waitForLog("Token connected")) << atLogin->log();
    ASSERT_TRUE(atLogin->waitForLog("✅ API servers started")) << atLogin->log();
    // The window would be brought forward as the token is told, before the next line is written.
    EXPECT_EQ(atLogin->log().find("Bringing the main window forward"), std::string::npos) << atLogin->log();
    EXPECT_FALSE(display.waitForWindow("^Orvo Token Manager$", std::chrono::milliseconds(500))) << "a window opened";
    EXPECT_EQ(installed.runAgain({ "--quit" }).exitCode, 0);
}

} // namespace
} // namespace orvo::test
