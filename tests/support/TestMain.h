// The one main() of the test binaries. What a binary needs before its tests run (a Qt application,
// private settings, a SoftHSM2 token, an X display, ...) is data: a binary that needs anything
// beyond GoogleTest says so once, at namespace scope of one of its sources:
//
//   namespace orvo::test
//   {
//   const TestMain testMain({
//       .application = TestMainOptions::Application::core,
//       .environments = { newEnvironment<PrivateSettings> },
//       .softHSM = TestMainOptions::Token {
//           .populate = [](SoftHSMToken& token) { token.addRSAKeyPair("01", "Signer", "Orvo Signer"); },
//       },
//   });
//   } // namespace orvo::test
#pragma once

#include "support/Process.h"
#include "support/SoftHSMToken.h"

#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace orvo::test
{

class XvfbDisplay;

struct TestMainOptions {
    // Set in this process's environment before anything else.
    Environment env {};

    enum class Application { none, core, widgets };
    Application application = Application::none;

    // QT_QPA_PLATFORM: as the caller gave it, offscreen when none is given, or always offscreen.
    enum class Platform { asGiven, offscreenUnlessGiven, offscreen };
    Platform platform = Platform::asGiven;

    // A private X display (Xvfb with a tray host) for the whole run; offscreen without one (Xvfb
    // missing or failing, or the tests only listed, as test discovery does).
    struct Desktop {
        std::string size = "1280x800";
        bool windowManager = false;
        XvfbDisplay** publish = nullptr; // set to the display while the tests run, when there is one
    };
    std::optional<Desktop> desktop {};

    // Environments of the whole run, set up in this order before the token (PrivateSettings:
    // settings in a file of a private folder).
    std::vector<std::function<::testing::Environment*()>> environments {};

    // One SoftHSM2 token for the binary (SoftHSMEnvironment).
    struct Token {
        SoftHSMToken::Options options {};
        SoftHSMEnvironment::Populate populate {};
    };
    std::optional<Token> softHSM {};

    // Not empty: XDG_DATA_HOME and XDG_STATE_HOME in a temporary folder whose name starts so.
    std::string home {};

    // Pictures and text widths that do not depend on the machine: DejaVu Sans 10, and English
    // (United States) as the default locale.
    bool fixedFont = false;
    bool englishLocale = false;
};

template <typename Environment>::testing::Environment* newEnvironment()
{
    return new Environment;
}

// Hands the options to main(); one per binary (a second one stops the run).
class TestMain
{
public:
    explicit TestMain(TestMainOptions options);
};

} // namespace orvo::test
