// The dialogs on the desktop Debian gives a person: GNOME 43, headless, once with the agent on
// native Wayland and once on XWayland. A consent dialog covered by a click on another window is
// found again through its notice and answered; keys typed after a click elsewhere go to that
// window and never into the PIN field, and the PIN dialog found again through its notice logs in.
// The notice's button, where it has one, and a second start bring the dialog forward or say so.
// A first start from the shell's menu gives the trust offer the keyboard.
// The driver (gnome/gnome_dialogs.py) runs the shell on a bus of its own and gives input through
// the compositor's virtual devices; where GNOME cannot run, the test says why and skips.
#include "support/BuildLocations.h"
#include "support/Process.h"
#include "support/SoftHSMToken.h"
#include "support/TempDir.h"
#include "support/TestMain.h"
#include "support/TestTime.h"

#include <gtest/gtest.h>
#include <string>

namespace orvo::test
{
namespace
{

constexpr int skipped = 77;

class DialogsOnGNOME : public ::testing::TestWithParam<const char*>
{
};

TEST_P(DialogsOnGNOME, ACoveredDialogIsFoundThroughItsNoticeAndKeysElsewhereStayThere)
{
    if (!SoftHSMToken::available())
        GTEST_SKIP() << "needs SoftHSM2";
    const TempDir work("orvo-gnome");
    const ProcessResult run = runProcess(
        { "/usr/bin/python3", ORVO_GNOME_DRIVER, ORVO_AGENT_PATH, GetParam(), "both", work.path().string() },
        { .env = { { "ORVO_PKCS11_MODULE", SoftHSMToken::modulePath() },
              { "SOFTHSM2_CONF", SoftHSMEnvironment::token().configPath() },
              { "ORVO_TEST_USER_PIN", SoftHSMEnvironment::token().userPin() },
              { "ORVO_TEST_TIME_SCALE", std::to_string(timeScale()) } },
            .mergeErrors = true,
            .timeout = std::chrono::seconds(240) });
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
    const ProcessResult run = runProcess(
        { "/usr/bin/python3", ORVO_GNOME_DRIVER, ORVO_AGENT_PATH, GetParam(), "button", work.path().string() },
        { .env = { { "ORVO_PKCS11_MODULE", SoftHSMToken::modulePath() },
              { "SOFTHSM2_CONF", SoftHSMEnvironment::token().configPath() },
              { "ORVO_TEST_TIME_SCALE", std::to_string(timeScale()) } },
            .mergeErrors = true,
            .timeout = std::chrono::seconds(240) });
    if (run.exitCode == skipped)
        GTEST_SKIP() << run.out;
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
}

// A first start from the shell's application list, with the activation a launch gives: the trust
// offer over the window has the keyboard, also once the window was brought forward again, and
// Escape answers it.
TEST_P(DialogsOnGNOME, AFirstStartFromTheMenuGivesTheOfferTheKeyboard)
{
    const TempDir work("orvo-gnome-offer");
    const ProcessResult run = runProcess(
        { "/usr/bin/python3", ORVO_GNOME_DRIVER, ORVO_AGENT_PATH, GetParam(), "offer", work.path().string() },
        { .env = { { "ORVO_TEST_TIME_SCALE", std::to_string(timeScale()) } },
            .mergeErrors = true,
            .timeout = std::chrono::seconds(240) });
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
