// A person at a desktop: the agent runs under Xvfb with a tray host and a SoftHSM2 token; pages
// from an origin the user never trusted ask it to log in and to sign, xdotool types the PIN into
// the dialog, openssl checks the CMS, and the tray menu quits it. Screenshots of the tray menu in
// both login states and of the PIN dialog are kept in the build folder's test-artifacts.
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
#include <fstream>
#include <regex>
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

} // namespace
} // namespace orvo::test
