// Shell tests run under an offscreen QApplication, with settings in a private file.
#include "core/AppConfig.h"
#include "support/TempDir.h"

#include <QApplication>
#include <gtest/gtest.h>

namespace
{

class PrivateSettings : public ::testing::Environment
{
public:
    void SetUp() override { orvo::SettingsStore::shared().useFile((folder_ / "settings.ini").string()); }

private:
    orvo::test::TempDir folder_;
};

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new PrivateSettings);
    // Test discovery runs this binary without the test environment: never look for a display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
