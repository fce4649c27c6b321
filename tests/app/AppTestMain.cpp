// Shell tests run under an offscreen QApplication, with settings in a private file.
#include "support/PrivateSettings.h"
#include "support/TempDir.h"

#include <QApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new orvo::test::PrivateSettings);
    // The composition root keeps files (PFX store, HTTPS identity) in folders of this process.
    orvo::test::TempDir home("orvo-app");
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
    // Test discovery runs this binary without the test environment: never look for a display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
