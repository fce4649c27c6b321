// The shell over one SoftHSM2 token per process, an offscreen QApplication, and settings and
// application folders of its own.
#include "support/PrivateSettings.h"
#include "support/SoftHSMToken.h"
#include "support/TempDir.h"
#include "support/TestMain.h"

#include <QApplication>
#include <gtest/gtest.h>

namespace orvo::test
{

const TestMain testMain({
    .application = TestMainOptions::Application::widgets,
    .platform = TestMainOptions::Platform::offscreenUnlessGiven,
    .environments = { newEnvironment<PrivateSettings> },
    .softHSM = TestMainOptions::Token {
        .populate = [](SoftHSMToken& token) { token.addRSAKeyPair("01", "Signer", "Orvo Signer"); },
    },
    // The kept PFX files and the HTTPS identity go to a folder of this process.
    .home = "orvo-shell",
});

} // namespace orvo::test
