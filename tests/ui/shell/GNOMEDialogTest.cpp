// The dialogs on the desktop Debian gives a person: GNOME 43, headless, once with the agent on
// native Wayland and once on XWayland. A consent dialog covered by a click on another window is
// found again through its notice and answered; keys typed after a click elsewhere go to that
// window and never into the PIN field, and the PIN dialog found again through its notice logs in.
// The notice's button, where it has one, and a second start bring the dialog forward or say so.
// A PIN typed in a hurry as the PIN dialog maps reaches the token whole or not at all, and so does
// one typed after chat lines written in another window or with a slip corrected; typed with care, it
// is taken at once even when the compositor is late with frames.
// A first start from the shell's menu gives the trust offer the keyboard.
// The driver (gnome/gnome_dialogs.py) runs the shell on a bus of its own and gives input through
// the compositor's virtual devices; where GNOME cannot run, the test says why and skips.
#include "support/BuildLocations.h"
#include "support/OpenSSLTool.h"
#include "support/PKCS11SpyRecord.h"
#include "support/Process.h"
#include "support/SoftHSMToken.h"
#include "support/TempDir.h"
#include "support/TestMain.h"
#include "support/TestTime.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace orvo::test
{
namespace
{

constexpr int skipped = 77;

class DialogsOnGNOME : public ::testing::TestWithParam<const char*>
{
protected:
    // The driver's scenario on this platform, with what the agent is given besides.
    ProcessResult drive(const char* scenario, const TempDir& work, Environment env = {}) const
    {
        env.emplace_back("ORVO_TEST_TIME_SCALE", std::to_string(timeScale()));
        return runProcess(
            { "/usr/bin/python3", ORVO_GNOME_DRIVER, ORVO_AGENT_PATH, GetParam(), scenario, work.path().string() },
            { .env = std::move(env), .mergeErrors = true, .timeout = std::chrono::seconds(240) });
    }
    // The SoftHSM2 token of the suite, reached directly.
    static Environment token()
    {
        return { { "ORVO_PKCS11_MODULE", SoftHSMToken::modulePath() },
            { "SOFTHSM2_CONF", SoftHSMEnvironment::token().configPath() } };
    }
};

TEST_P(DialogsOnGNOME, ACoveredDialogIsFoundThroughItsNoticeAndKeysElsewhereStayThere)
{
    if (!SoftHSMToken::available())
        GTEST_SKIP() << "needs SoftHSM2";
    const TempDir work("orvo-gnome");
    Environment env = token();
    env.emplace_back("ORVO_TEST_USER_PIN", SoftHSMEnvironment::token().userPin());
    const ProcessResult run = drive("both", work, std::move(env));
    if (run.exitCode == skipped)
        GTEST_SKIP() << run.out;
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
}

// The covered consent dialog's notice offers a button only where pressing it brings the dialog
// forward (GNOME 43 hands no activation token with a button, so on native Wayland its body alone),
// and pressed it does; a second start from a terminal brings the dialog forward or says that it
// could not and where the dialog is, and what it says is what the screen shows.
TEST_P(DialogsOnGNOME, TheNoticeButtonAndASecondStartBringTheDialogForwardOrSaySo)
{
    if (!SoftHSMToken::available())
        GTEST_SKIP() << "needs SoftHSM2";
    const TempDir work("orvo-gnome-button");
    const ProcessResult run = drive("button", work, token());
    if (run.exitCode == skipped)
        GTEST_SKIP() << run.out;
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
}

// The token behind pkcs11-spy, which records every C_Login with its PIN.
Environment spiedToken(const TempDir& work)
{
    return { { "ORVO_PKCS11_MODULE", spyModule }, { "PKCS11SPY", SoftHSMToken::modulePath() },
        { "PKCS11SPY_OUTPUT", (work / "spy.log").string() },
        { "SOFTHSM2_CONF", SoftHSMEnvironment::token().configPath() },
        { "ORVO_TEST_USER_PIN", SoftHSMEnvironment::token().userPin() } };
}

// The rounds a driver printed (a JSON array on a line of its own), after openssl verified each
// round's signature over its document; and every C_Login the spy recorded carried the whole PIN.
nlohmann::json checkedRounds(const ProcessResult& run, const TempDir& work, std::size_t count)
{
    const auto start = run.out.find("[{");
    if (start == std::string::npos) {
        ADD_FAILURE() << run.out;
        return nlohmann::json::array();
    }
    const auto rounds = nlohmann::json::parse(run.out.substr(start, run.out.find('\n', start) - start));
    EXPECT_EQ(rounds.size(), count) << run.out;
    for (std::size_t round = 0; round < rounds.size(); ++round) {
        SCOPED_TRACE(rounds[round].dump());
        const std::string signedFile = "signed-" + std::to_string(round) + ".der";
        const ProcessResult verified = runOpenSSL(
            { "cms", "-verify", "-inform", "DER", "-in", signedFile, "-noverify", "-out", "content.txt" }, work.path());
        EXPECT_EQ(verified.exitCode, 0) << verified.err;
        std::ifstream content(work / "content.txt");
        EXPECT_EQ(
            std::string(std::istreambuf_iterator<char>(content), {}), rounds[round]["document"].get<std::string>());
    }
    std::ifstream record(work / "spy.log");
    const std::vector<std::string> pins
        = loginPINs(std::string(std::istreambuf_iterator<char>(record), std::istreambuf_iterator<char>()));
    EXPECT_FALSE(pins.empty()) << "no C_Login recorded";
    const std::string pin = SoftHSMEnvironment::token().userPin();
    for (const std::string& reached : pins)
        EXPECT_EQ(reached, pin) << "C_Login with a PIN the person did not type whole";
    std::cout << pins.size() << " C_Login, all with the PIN typed whole" << std::endl;
    return rounds;
}

// A person in a hurry: the right PIN and Return typed at a key every 0.06 s from a moment after
// the PIN dialog maps, the token behind pkcs11-spy. The dialog's first moments drop keys of some
// rounds: it then asks for the whole PIN in words (read over AT-SPI) and the person types it again.
// The token sees only the PIN typed whole, and openssl verifies every signature.
TEST_P(DialogsOnGNOME, APINTypedAsTheDialogMapsReachesTheTokenWholeOrNotAtAll)
{
    if (!SoftHSMToken::available() || !std::filesystem::exists(spyModule))
        GTEST_SKIP() << "needs SoftHSM2 and OpenSC's pkcs11-spy";
    const TempDir work("orvo-gnome-hurried");
    Environment env = spiedToken(work);
    // Seconds from the map to the first key: inside the quiet time, across its end, after it.
    env.emplace_back("ORVO_TEST_DELAYS", "0 0.15 0.3 0.45 0.6 1.5");
    const ProcessResult run = drive("hurried", work, std::move(env));
    if (run.exitCode == skipped)
        GTEST_SKIP() << run.out;
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    int asked = 0;
    for (const auto& round : checkedRounds(run, work, 6)) {
        std::cout << "typed " << round["typedAfter"] << " s after the map: asked again " << round["asked"] << " time(s)"
                  << std::endl;
        asked += round["asked"].get<int>() > 0 ? 1 : 0;
    }
    std::cout << asked << " of 6 rounds asked for the whole PIN again" << std::endl;
}

// Two persons the dialog meets as it maps, the token behind pkcs11-spy: one writes chat lines with
// Return in another window from before the page asks, and after the map goes on with lines and
// pauses of 1-3 s between them for 10 s (where the desktop gives the dialog the keyboard, the lines
// reach it), then finds the dialog (through its notice whenever it lacks the keyboard), takes the
// step it asks for in words and types the PIN; one types the PIN's first keys as it maps, slips,
// erases the wrong key and types the rest. Neither a chat line nor what is left of a PIN reaches
// the token: only the PIN typed whole.
TEST_P(DialogsOnGNOME, AChatLineOrACorrectedSlipNeverReachesTheToken)
{
    if (!SoftHSMToken::available() || !std::filesystem::exists(spyModule))
        GTEST_SKIP() << "needs SoftHSM2 and OpenSC's pkcs11-spy";
    const TempDir work("orvo-gnome-persons");
    Environment env = spiedToken(work);
    env.emplace_back("ORVO_TEST_PERSONS", "chatting:10 chatting:10 slipping:0 slipping:0.15");
    const ProcessResult run = drive("persons", work, std::move(env));
    if (run.exitCode == skipped)
        GTEST_SKIP() << run.out;
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    for (const auto& round : checkedRounds(run, work, 4))
        std::cout << round["person"] << ": asked again " << round["asked"] << " time(s); the dialog had the "
                  << "keyboard under the chat: " << round["chatFocus"] << std::endl;
}

// A careful person on a compositor late with frames: Qt on Wayland takes the dialog for off screen
// whenever a frame callback is later than it waits (here 1 ms, so nearly every frame) and back on
// screen when it comes. The dialog's quiet time runs once for its showing, so the PIN typed whole
// seconds after the map is taken at once: the person is never asked for it again.
TEST_P(DialogsOnGNOME, ACarefulTypistIsNeverAskedAgainWhenFramesComeLate)
{
    if (std::string(GetParam()) != "wayland")
        GTEST_SKIP() << "frame callbacks are Qt's own Wayland client's";
    if (!SoftHSMToken::available())
        GTEST_SKIP() << "needs SoftHSM2";
    const TempDir work("orvo-gnome-careful");
    Environment env = token();
    env.insert(env.end(),
        { { "ORVO_TEST_USER_PIN", SoftHSMEnvironment::token().userPin() }, { "ORVO_TEST_FRAME_CALLBACK_TIMEOUT", "1" },
            // Well after the map, and after the quiet time however loaded the machine.
            { "ORVO_TEST_DELAYS", std::to_string(2.0 * timeScale()) + " " + std::to_string(3.0 * timeScale()) } });
    const ProcessResult run = drive("hurried", work, env);
    if (run.exitCode == skipped)
        GTEST_SKIP() << run.out;
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    const auto start = run.out.find("[{");
    ASSERT_NE(start, std::string::npos) << run.out;
    const auto rounds = nlohmann::json::parse(run.out.substr(start, run.out.find('\n', start) - start));
    ASSERT_EQ(rounds.size(), 2u) << run.out;
    for (const auto& round : rounds)
        EXPECT_EQ(round["asked"].get<int>(), 0) << "a careful typist was asked again: " << round.dump();
}

// A first start from the shell's application list, with the activation a launch gives: the trust
// offer over the window has the keyboard, also once the window was brought forward again, and
// Escape answers it.
TEST_P(DialogsOnGNOME, AFirstStartFromTheMenuGivesTheOfferTheKeyboard)
{
    const TempDir work("orvo-gnome-offer");
    const ProcessResult run = drive("offer", work);
    if (run.exitCode == skipped)
        GTEST_SKIP() << run.out;
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
}

// Qt's platform: its own Wayland client, and X11 through XWayland (a stock desktop without
// qt6-wayland runs the agent so).
INSTANTIATE_TEST_SUITE_P(Platforms, DialogsOnGNOME, ::testing::Values("wayland", "xcb"),
    [](const ::testing::TestParamInfo<const char*>& info) {
        return std::string(info.param) == "wayland" ? std::string("NativeWayland") : std::string("XWayland");
    });

} // namespace

const TestMain testMain({
    .softHSM = TestMainOptions::Token {
        .populate = [](SoftHSMToken& token) { token.addRSAKeyPair("01", "Signer", "Orvo Signer"); },
    },
});

} // namespace orvo::test
