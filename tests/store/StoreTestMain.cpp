// Store tests run under a Qt core application (queued changes of the active certificate), with
// settings in a private file.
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
