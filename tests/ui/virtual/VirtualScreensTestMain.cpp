// Virtual-token screen tests: an offscreen QApplication with a fixed font and locale, private
// settings and data, and one SoftHSM2 token per process for the main window's certificates.
#include "support/PrivateSettings.h"
#include "support/SoftHSMToken.h"

#include <QApplication>
#include <QFont>
#include <QLocale>
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    using namespace orvo::test;
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new PrivateSettings);
    ::testing::AddGlobalTestEnvironment(new SoftHSMEnvironment);
    // Never look for a display, also when ctest discovers the tests.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // Screenshots and text widths must not depend on the machine's fonts or locale.
    QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 10));
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    return RUN_ALL_TESTS();
}
