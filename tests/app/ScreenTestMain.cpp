// The panel screens' models: plain rules, the certificate list and the servers' switch, under a
// Qt core application with private settings.
#include "support/PrivateSettings.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new orvo::test::PrivateSettings);
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
