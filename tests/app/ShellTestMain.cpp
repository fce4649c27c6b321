// The shell over one SoftHSM2 token per process, an offscreen QApplication, and settings and
// application folders of its own.
#include "support/PrivateSettings.h"
#include "support/SoftHSMToken.h"
#include "support/TempDir.h"

#include <QApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    using namespace orvo::test;
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new PrivateSettings);
    ::testing::AddGlobalTestEnvironment(
        new SoftHSMEnvironment({}, [](SoftHSMToken& token) { token.addRSAKeyPair("01", "Signer", "Orvo Signer"); }));
    // The kept PFX files and the HTTPS identity go to a folder of this process.
    TempDir home("orvo-shell");
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
    // Test discovery runs this binary without the test environment: never look for a display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
