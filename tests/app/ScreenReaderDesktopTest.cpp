// The agent as a screen reader meets it: one agent on a 1366x768 Xvfb with the accessibility bus
// of a private session bus, read over AT-SPI by python3-pyatspi (tests/app/atspi_tree.py). Every
// control of the question, consent (with another request waiting behind it) and PIN dialogs and of
// the main window's screens has a role and a name to speak, and nothing said or spelled that does
// not show (the origins the settings list, wrapped for the eye); the PIN field is a password text;
// Allow, Deny and Cancel pressed through their accessible actions give the pages their answers; and
// a segment or switch toggled through its action applies the choice as a click does.
#include "AgentTestSupport.h"
#include "app/ClassicAppInfo.h"
#include "support/AccessibilityBus.h"
#include "support/BuildLocations.h"
#include "support/Process.h"
#include "support/SoftHSMToken.h"
#include "support/TempDir.h"
#include "support/TestTime.h"
#include "support/XvfbDisplay.h"

#include <QString>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <thread>

namespace orvo::test
{
namespace
{

constexpr const char* agentName = "OrvoTokenManager";
const std::filesystem::path python = "/usr/bin/python3";

std::string dialogTitle(const char* what)
{
    return ClassicAppInfo::dialogTitle(QString::fromUtf8(what)).toStdString();
}

// One node of a window as AT-SPI gives it.
struct Node {
    std::string role, name, description, text;
    std::vector<std::string> states, actions;

    bool has(std::string_view state) const { return std::ranges::find(states, state) != states.end(); }
};

struct Tree {
    Node window;
    std::vector<Node> nodes;

    // The first node of the role whose name holds the text; none when there is no such node.
    const Node* find(std::string_view role, std::string_view name) const
    {
        const auto at = std::ranges::find_if(
            nodes, [&](const Node& node) { return node.role == role && node.name.find(name) != std::string::npos; });
        return at == nodes.end() ? nullptr : &*at;
    }

    // What a screen reader walks through, one node a line, for a failure's message.
    std::string spoken() const
    {
        std::string text = window.role + " \"" + window.name + "\"\n";
        for (const Node& node : nodes)
            text += "  " + node.role + " \"" + node.name + "\" (" + node.description + ")\n";
        return text;
    }
};

// The tree holds a node of the role whose name holds the text.
void expectNode(const Tree& tree, std::string_view role, std::string_view name, std::string_view what = {})
{
    EXPECT_TRUE(tree.find(role, name)) << what << ": no " << role << " \"" << name << "\" in\n" << tree.spoken();
}

Node nodeFrom(const nlohmann::json& value)
{
    return { value.value("role", ""), value.value("name", ""), value.value("description", ""), value.value("text", ""),
        value.value("states", std::vector<std::string> {}), value.value("actions", std::vector<std::string> {}) };
}

// Characters a screen reader says or spells, though nothing shows (breaks placed for wrapping).
bool holdsInvisibleCharacters(std::string_view said)
{
    for (const char* invisible : { "\u200B", "\u200C", "\u200D", "\u2060", "\uFEFF", "\u00AD" })
        if (said.find(invisible) != std::string_view::npos)
            return true;
    return false;
}

// Roles a person operates: each must carry a name a screen reader speaks.
bool operated(const Node& node)
{
    static const std::vector<std::string> roles { "push button", "toggle button", "check box", "radio button",
        "combo box", "text", "password text", "spin button", "slider", "page tab", "menu item", "entry" };
    return std::ranges::find(roles, node.role) != roles.end();
}

class ScreenReaderDesktopTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!XvfbDisplay::available() || !SoftHSMToken::available())
            GTEST_SKIP() << "needs Xvfb, trayer, xdotool, ImageMagick and SoftHSM2";
        if (const auto missing = AccessibilityBus::missing())
            GTEST_SKIP() << "needs " << *missing;
        display = std::make_unique<XvfbDisplay>("1366x768");
        bus = std::make_unique<AccessibilityBus>(folder);
        Environment env = display->environment();
        env.insert(env.end(),
            { { "QT_QPA_PLATFORM", "xcb" }, { "LANG", "C.UTF-8" }, { "LC_ALL", "C.UTF-8" },
                { "DBUS_SESSION_BUS_ADDRESS", bus->address() }, { "ORVO_PKCS11_MODULE", SoftHSMToken::modulePath() },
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

    nlohmann::json reader(const std::vector<std::string>& arguments)
    {
        std::vector<std::string> argv { python.string(), std::string(ORVO_ATSPI_TREE), arguments.front(), agentName };
        argv.insert(argv.end(), arguments.begin() + 1, arguments.end());
        const ProcessResult result = runProcess(argv, ProcessOptions { .env = bus->environment() });
        const auto parsed = nlohmann::json::parse(result.out, nullptr, false);
        EXPECT_FALSE(parsed.is_discarded()) << result.out << result.err;
        EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
        return parsed.is_discarded() ? nlohmann::json::object() : parsed;
    }

    // The window's tree, and the rules for every window: a role and a name for it, a name for every
    // control a person operates, and nothing said or spelled that does not show.
    // With a role and a part of a name: once a node of that role whose name holds it shows.
    Tree tree(const std::string& title, const std::string& role = {}, const std::string& name = {})
    {
        const nlohmann::json read = reader(role.empty() ? std::vector<std::string> { "tree", title }
                                                        : std::vector<std::string> { "tree", title, role, name });
        Tree found;
        if (!read.contains("window"))
            return found;
        found.window = nodeFrom(read["window"]);
        for (const auto& node : read["nodes"])
            found.nodes.push_back(nodeFrom(node));
        EXPECT_FALSE(found.window.role.empty()) << title;
        for (const Node& node : found.nodes) {
            EXPECT_FALSE(holdsInvisibleCharacters(node.name + node.description + node.text))
                << title << ": a " << node.role << " \"" << node.name << "\" says characters that do not show";
            if (operated(node)) {
                EXPECT_FALSE(node.name.empty())
                    << title << ": a " << node.role << " without a name (" << node.description << ") in\n"
                    << found.spoken();
            }
        }
        return found;
    }

    // Runs the action of the enabled node of that role and name.
    void act(
        const std::string& title, const std::string& role, const std::string& name, const std::string& action = "Press")
    {
        const nlohmann::json done = reader({ "act", title, role, name, action });
        EXPECT_TRUE(done.value("done", false)) << title << " / " << name << ": " << done.dump();
    }

    void waitGone(const std::string& title) { EXPECT_TRUE(reader({ "gone", title }).value("done", false)) << title; }

    std::unique_ptr<BackgroundProcess> page(
        const std::string& origin, const std::string& method, const std::string& path, const std::string& name)
    {
        return std::make_unique<BackgroundProcess>(
            std::vector<std::string> { "/usr/bin/curl", "-s", "-X", method, "-H", "Origin: " + origin, "-H",
                "Content-Type: application/json", "--data-raw", method == "GET" ? "" : "{}",
                "http://127.0.0.1:" + std::to_string(ports.http) + path },
            Environment {}, folder / name);
    }

    void consentDialogs();
    void pinDialog();
    void logIn();
    void mainWindowScreens();
    void stopServersQuestion();

    TempDir folder { "orvo-a11y" };
    AgentPorts ports;
    std::unique_ptr<XvfbDisplay> display;
    std::unique_ptr<AccessibilityBus> bus;
    std::unique_ptr<AgentProcess> agent;
};

// Two pages ask who the user is: the first window says one more waits; Allow answers the first
// page with the tokens, Deny the second with a refusal.
void ScreenReaderDesktopTest::consentDialogs()
{
    SCOPED_TRACE("consent");
    const std::string title = dialogTitle("Allow this page?");
    auto first = page("https://first.example", "GET", "/api/v1/tokens", "first.json");
    const Tree asking = tree(title);
    auto second = page("https://second.example", "GET", "/api/v1/tokens", "second.json");
    EXPECT_EQ(asking.window.role, "dialog");
    expectNode(asking, "label", "https://first.example", "the origin, spoken");
    expectNode(asking, "push button", "Allow");
    expectNode(asking, "push button", "Deny");
    const Tree waiting = tree(title, "label", "More requests are waiting");
    expectNode(waiting, "label", "More requests are waiting after this one: 1", "the waiting line, spoken");
    act(title, "push button", "Allow");
    ASSERT_TRUE(first->waitForExit(scaled(std::chrono::seconds(20)))) << agent->log();
    EXPECT_NE(first->log().find(SoftHSMEnvironment::token().label()), std::string::npos) << first->log();

    const Tree next = tree(title, "label", "https://second.example");
    expectNode(next, "label", "https://second.example");
    act(title, "push button", "Deny");
    ASSERT_TRUE(second->waitForExit(scaled(std::chrono::seconds(20)))) << agent->log();
    EXPECT_NE(second->log().find("Denied by the user"), std::string::npos) << second->log();
    waitGone(title);
}

// A page asks for a login: the PIN window is a dialog naming the origin, the certificate and the
// token, with a password field; Cancel through its action cancels the page's login.
void ScreenReaderDesktopTest::pinDialog()
{
    SCOPED_TRACE("PIN");
    const std::string title = dialogTitle("PIN Verification");
    auto login = page("https://shop.example", "POST", "/auth/request", "auth.json");
    const Tree pin = tree(title);
    EXPECT_EQ(pin.window.role, "dialog");
    expectNode(pin, "label", "https://shop.example");
    expectNode(pin, "label", "USB token SoftHSM v2", "the token");
    const Node* field = pin.find("password text", "");
    ASSERT_TRUE(field) << "the PIN field is a password text";
    EXPECT_NE(field->name.find("PIN"), std::string::npos) << field->name;
    expectNode(pin, "push button", "Cancel");
    expectNode(pin, "push button", "Confirm");
    act(title, "push button", "Cancel");
    ASSERT_TRUE(login->waitForExit(scaled(std::chrono::seconds(20)))) << agent->log();
    EXPECT_NE(login->log().find("Authentication cancelled"), std::string::npos) << login->log();
    waitGone(title);
}

// Logs in through the login screen: the PIN typed into the field a screen reader focused.
void ScreenReaderDesktopTest::logIn()
{
    const std::string title(ClassicAppInfo::name);
    const Tree login = tree(title, "password text", "");
    const Node* language = login.find("combo box", "English");
    ASSERT_TRUE(language) << login.spoken();
    EXPECT_EQ(language->description, "Language");
    expectNode(login, "push button", "Refresh Tokens");
    expectNode(login, "password text", "Enter PIN");
    expectNode(login, "push button", "Show or hide the PIN");
    expectNode(login, "push button", "Login");
    expectNode(login, "push button", "Login without password");
    act(title, "password text", "Enter PIN", "SetFocus");
    display->xdotool({ "search", "--name", "^" + title + "$", "windowfocus", "--sync" });
    display->xdotool({ "type", "--delay", "40", SoftHSMEnvironment::token().userPin() });
    act(title, "push button", "Login");
}

// Each screen of the panel, opened through its button's action and left with Escape: its controls
// named (the token, the certificate, every button and switch), then the question the settings ask
// before the servers stop, answered "Cancel" through its action.
void ScreenReaderDesktopTest::mainWindowScreens()
{
    SCOPED_TRACE("main window");
    logIn();
    const std::string title(ClassicAppInfo::name);
    const std::string token = "SoftHSM v2 token connected";
    const Tree home = tree(title, "push button", "Change PIN");
    ASSERT_FALSE(home.nodes.empty()) << agent->log();
    expectNode(home, "label", token, "the token");
    expectNode(home, "push button", "Settings");
    expectNode(home, "push button", "Logout");
    const struct {
        const char* button;
        std::vector<std::pair<const char*, const char*>> nodes; // role, part of the name
    } screens[] = {
        { "Change PIN", { { "password text", "Current PIN" }, { "password text", "New PIN" } } },
        { "Certificates", { { "push button", "Orvo Signer" }, { "push button", "Import Certificate" } } },
        { "Virtual token", { { "push button", "Create via bank" } } },
        // The pages answered above, each origin said as the page sent it.
        { "Settings",
            { { "check box", "Enable API Server" }, { "check box", "Start at login" },
                { "push button", "Stop Servers" }, { "push button", "Export logs" },
                { "label", "https://first.example" }, { "label", "https://second.example" } } },
    };
    for (const auto& screen : screens) {
        SCOPED_TRACE(screen.button);
        act(title, "push button", screen.button);
        const Tree shown = tree(title, screen.nodes.front().first, screen.nodes.front().second);
        for (const auto& [role, name] : screen.nodes)
            expectNode(shown, role, name);
        if (std::string_view(screen.button) == "Settings")
            stopServersQuestion();
        // Back through the screen header's button, the screen's title with "Back" said after it.
        EXPECT_TRUE(std::ranges::any_of(shown.nodes,
            [&](const Node& node) {
                return node.role == "push button" && node.name == screen.button && node.description == "Back";
            }))
            << "no way back spoken in\n"
            << shown.spoken();
        act(title, "push button", screen.button);
        tree(title, "push button", "Change PIN");
    }
}

void ScreenReaderDesktopTest::stopServersQuestion()
{
    const std::string question = dialogTitle("Stop the servers?");
    act(ClassicAppInfo::name.data(), "push button", "Stop Servers");
    const Tree asking = tree(question);
    EXPECT_TRUE(asking.window.role == "alert" || asking.window.role == "dialog") << asking.spoken();
    expectNode(asking, "label", "Stop the servers?");
    expectNode(asking, "push button", "Stop Servers");
    act(question, "push button", "Cancel");
    waitGone(question);
    EXPECT_TRUE(portAnswers(ports.http)) << "Cancel left the servers running";
}

// Whether `done` holds within `timeout`, asked every 100 ms.
bool within(std::chrono::milliseconds timeout, const std::function<bool()>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

std::string fileText(const std::filesystem::path& path)
{
    std::ifstream in(path);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

// A screen reader's Toggle checks a segment or a switch without a click: the choice must take
// effect as a click's does. The effect is read where it lands, not from the control's own state
// (which the action sets whether or not anything followed): the appearance in the settings file,
// the start at login in the desktop's autostart folder.
TEST_F(ScreenReaderDesktopTest, ControlsActThroughTheirAccessibleActionsAsThroughAClick)
{
    logIn();
    const std::string title(ClassicAppInfo::name);
    tree(title, "push button", "Change PIN");
    act(title, "push button", "Settings");
    const Tree settings = tree(title, "check box", "Start at login");
    // A segment is a checkable button: a check box or toggle button as Qt's bridge says it.
    const auto dark = std::ranges::find_if(settings.nodes, [](const Node& node) { return node.name == "Dark"; });
    ASSERT_NE(dark, settings.nodes.end()) << settings.spoken();
    ASSERT_NE(std::ranges::find(dark->actions, "Toggle"), dark->actions.end()) << dark->role;
    const std::string segment = dark->role;
    const auto appearance = [this](const char* chosen) {
        return [this, chosen] {
            return fileText(agent->home() / "settings.conf").find(std::string("classicAppearance=") + chosen)
                != std::string::npos;
        };
    };
    const auto autostart = agent->home() / "config" / "autostart";
    const auto startsAtLogin
        = [autostart] { return std::filesystem::exists(autostart) && !std::filesystem::is_empty(autostart); };
    const struct {
        std::string role;
        const char* name;
        std::function<bool()> applied;
    } cases[] = {
        { segment, "Dark", appearance("dark") },
        { segment, "Light", appearance("light") },
        { "check box", "Start at login", startsAtLogin },
        { "check box", "Start at login", [&] { return !startsAtLogin(); } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        act(title, c.role, c.name, "Toggle");
        EXPECT_TRUE(within(std::chrono::seconds(10), c.applied))
            << "Toggle on " << c.role << " \"" << c.name << "\" changed nothing\n"
            << fileText(agent->home() / "settings.conf");
    }
}

TEST_F(ScreenReaderDesktopTest, EveryDialogAndScreenIsSpokenAndButtonsPressThroughTheirActions)
{
    consentDialogs();
    pinDialog();
    mainWindowScreens();
}

} // namespace
} // namespace orvo::test
