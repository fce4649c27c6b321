// Popover and sheet tests: an offscreen QApplication with a fixed font and locale, private
// settings and the SoftHSM2 tokens of the sheet tests.
#include "SheetsTestSupport.h"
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
    ::testing::AddGlobalTestEnvironment(new SoftHSMEnvironment({}, addSheetTokens));
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // Screenshots and text widths must not depend on the machine's fonts or locale.
    QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 10));
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    return RUN_ALL_TESTS();
}
