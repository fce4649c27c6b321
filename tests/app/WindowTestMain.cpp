// The main window's view models over one SoftHSM2 token per process, with private settings.
#include "support/PrivateSettings.h"
#include "token/AuthenticationTestSupport.h"

#include <QCoreApplication>

int main(int argc, char** argv)
{
    using namespace orvo::test;
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new PrivateSettings);
    ::testing::AddGlobalTestEnvironment(new SoftHSMEnvironment);
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
