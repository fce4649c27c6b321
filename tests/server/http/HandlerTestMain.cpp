// One SoftHSM2 token per process for the handler tests.
#include "HandlerFixture.h"
#include "support/PrivateSettings.h"

#include <QCoreApplication>

int main(int argc, char** argv)
{
    using namespace orvo::test;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new PrivateSettings);
    SoftHSMToken::Options options;
    options.userPin = userPIN;
    ::testing::AddGlobalTestEnvironment(new SoftHSMEnvironment(options, populateHandlerToken));
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
