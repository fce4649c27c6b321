// A person in a hurry at the PIN dialog: the agent on a 1366x768 Xvfb with openbox, its token a
// SoftHSM2 one behind OpenSC's pkcs11-spy, which records every PIN that reaches it. A page asks for
// a signature; the person types the right PIN and Return from a moment after the dialog maps, at a
// key every 0.06 s (xdotool), and reads the dialog as a screen reader does (AT-SPI,
// tests/support/dialog_person.py), typing the PIN again only when the dialog asks for it in words. The
// quiet time of a new dialog drops the first keys of some rounds: the token must never see the
// rest of such a PIN, only the PIN typed whole, and openssl must verify every signature. Others
// meet the dialog too: one who slips and erases the wrong key in the same hurry, and one who writes
// chat lines with Return in another window as the dialog maps and takes the keyboard, and goes on
// with lines and pauses of 1-3 s between them for 10 s: the dialog, held since the first dropped
// line, takes none of them. A person who meets a held dialog clicks the button it names in words
// ("Type the PIN now") and types the whole PIN.
#include "AgentTestSupport.h"
#include "core/Conversions.h"
#include "support/AccessibilityBus.h"
#include "support/BuildLocations.h"
#include "support/DialogPerson.h"
#include "support/OpenSSLTool.h"
#include "support/PKCS11SpyRecord.h"
#include "support/SoftHSMToken.h"
#include "support/TempDir.h"
#include "support/TestTime.h"
#include "support/XvfbDisplay.h"

#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>

namespace orvo::test
{
namespace
{

std::string fileText(const std::filesystem::path& path)
{
    std::ifstream in(path);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

class HurriedPINDesktopTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!XvfbDisplay::available() || !SoftHSMToken::available() || !std::filesystem::exists(spyModule))
            GTEST_SKIP() << "needs Xvfb, openbox, xdotool, SoftHSM2 and OpenSC's pkcs11-spy";
        if (const auto missing = AccessibilityBus::missing())
            GTEST_SKIP() << "needs " << *missing;
        display = std::make_unique<XvfbDisplay>("1366x768");
        if (!display->startWindowManager())
            GTEST_SKIP() << "needs openbox";
        bus = std::make_unique<AccessibilityBus>(folder);
        Environment env = display->environment();
        env.insert(env.end(),
            { { "QT_QPA_PLATFORM", "xcb" }, { "LANG", "C.UTF-8" }, { "LC_ALL", "C.UTF-8" },
                { "DBUS_SESSION_BUS_ADDRESS", bus->address() }, { "ORVO_PKCS11_MODULE", spyModule },
                { "PKCS11SPY", SoftHSMToken::modulePath() }, { "PKCS11SPY_OUTPUT", (folder / "spy.log").string() },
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

    TempDir folder { "orvo-hurried" };
    AgentPorts ports;
    std::unique_ptr<XvfbDisplay> display;
    std::unique_ptr<AccessibilityBus> bus;
    std::unique_ptr<AgentProcess> agent;
};

TEST_F(HurriedPINDesktopTest, APINTypedAsTheDialogMapsReachesTheTokenWholeOrNotAtAll)
{
    const std::string pin = SoftHSMEnvironment::token().userPin();
    enum class Person { hurried, slipping, chatting, pausing };
    struct Round {
        Person person;
        // Seconds from the map: to the first key (hurried, slipping), to the last chat line's end.
        double seconds;
    };
    // clang-format off
    const Round rounds[] = {
        // Inside the quiet time, across its end, and well after it (where no key is dropped on an
        // idle machine).
        { Person::hurried, 0.0 }, { Person::hurried, 0.15 }, { Person::hurried, 0.3 }, { Person::hurried, 0.45 },
        { Person::hurried, 0.6 }, { Person::hurried, 1.5 },
        // The first two keys dropped; the wrong one, its BackSpace and the rest once it looks ready.
        { Person::slipping, 0.0 }, { Person::slipping, 0.15 },
        // Chat lines from before the map, then lines with pauses of 1-3 s until 10 s after it.
        { Person::chatting, 10.0 }, { Person::chatting, 10.0 },
        // Chat lines with a pause of 1-3 s after each, the dialog mapping in one: nothing reaches it
        // to drop, and the next line would come in as a PIN.
        { Person::pausing, 10.0 }, { Person::pausing, 10.0 },
    };
    // clang-format on
    const char* const names[] = { "in a hurry", "slipping", "chatting", "chatting with pauses" };
    int askedRounds = 0;
    // The person's desktop: the display to type on, the bus to read the dialog through.
    const DialogPerson person(*display, *bus);
    for (std::size_t round = 0; round < std::size(rounds); ++round) {
        const Round& r = rounds[round];
        const std::string who = std::string(names[int(r.person)]) + ", " + std::to_string(r.seconds) + " s";
        SCOPED_TRACE(who);
        const std::string document = "Payment order " + std::to_string(round + 1) + ": 1 250 000 UZS";
        const std::vector<std::string> request { "/usr/bin/curl", "-s", "-X", "POST", "-H",
            "Origin: https://shop.example", "-H", "Content-Type: application/json", "-d",
            R"({"obj":")" + document + R"("})", "http://127.0.0.1:" + std::to_string(ports.http) + "/crypto/signMSG" };
        const auto pageLog = folder / ("page-" + std::to_string(round) + ".json");
        std::optional<BackgroundProcess> page;
        DialogPerson::Outcome typed;
        if (r.person == Person::chatting || r.person == Person::pausing) {
            // The page asks once the person is writing: the dialog maps under the typing.
            const auto started = folder / ("chatting-" + std::to_string(round));
            auto chatting = std::async(std::launch::async,
                [&] { return person.chatThenTypePIN(pin, r.seconds, started, r.person == Person::pausing); });
            const auto deadline = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(30));
            while (!std::filesystem::exists(started) && std::chrono::steady_clock::now() < deadline
                && chatting.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) { }
            page.emplace(request, Environment {}, pageLog);
            typed = chatting.get();
            EXPECT_TRUE(typed.chatFocus) << "the dialog never had the keyboard under the chat: " << typed.output;
        } else {
            page.emplace(request, Environment {}, pageLog);
            typed
                = r.person == Person::slipping ? person.slipAndTypePIN(pin, r.seconds) : person.typePIN(pin, r.seconds);
        }
        EXPECT_TRUE(typed.gone) << "the dialog did not end as it should: " << typed.end << "\n"
                                << typed.output << agent->log();
        askedRounds += typed.asked > 0 ? 1 : 0;
        std::cout << who << ": typed " << typed.typedAfter << " s after the map, asked again " << typed.asked
                  << " time(s)" << std::endl;

        ASSERT_TRUE(page->waitForExit(std::chrono::seconds(30))) << "the page got no answer";
        const auto answer = nlohmann::json::parse(page->log(), nullptr, false);
        ASSERT_TRUE(!answer.is_discarded() && answer.value("signedMsg", nlohmann::json()).is_string()) << page->log();
        const auto cms = base64Data(answer["signedMsg"].get<std::string>());
        ASSERT_TRUE(cms);
        std::ofstream(folder / "signed.der", std::ios::binary)
            .write(reinterpret_cast<const char*>(cms->data()), std::streamsize(cms->size()));
        const ProcessResult verified = runOpenSSL(
            { "cms", "-verify", "-inform", "DER", "-in", "signed.der", "-noverify", "-out", "content.txt" },
            folder.path());
        EXPECT_EQ(verified.exitCode, 0) << verified.err;
        EXPECT_EQ(fileText(folder / "content.txt"), document);
    }
    // What reached the token: the PIN as typed whole, never what was left of it, nor a chat line.
    const std::vector<std::string> pins = loginPINs(fileText(folder / "spy.log"));
    EXPECT_FALSE(pins.empty()) << "no C_Login recorded";
    for (const std::string& reached : pins)
        EXPECT_EQ(reached, pin) << "C_Login with a PIN the person did not type whole";
    std::cout << askedRounds << " of " << std::size(rounds) << " rounds asked for the whole PIN again; " << pins.size()
              << " C_Login, all with the PIN typed whole" << std::endl;
}

} // namespace
} // namespace orvo::test
