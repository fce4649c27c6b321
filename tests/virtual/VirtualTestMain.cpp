// Virtual-token tests run under a Qt core application with settings and data in private folders.
#include "core/AppConfig.h"
#include "support/TempDir.h"

#include <QCoreApplication>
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
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
