// The screen set on a laptop-sized X display: Xvfb at 1366x768 with a tray host and a window
// manager (openbox, when installed), started before the application, and the SoftHSM2 tokens of
// the sheet tests. Without Xvfb the tests are skipped.
#include "SheetsDesktopSupport.h"
#include "SheetsTestSupport.h"
#include "support/PrivateSettings.h"
#include "support/SoftHSMToken.h"

#include <QApplication>
#include <QFont>
#include <QLocale>
#include <cstdlib>
#include <gtest/gtest.h>

namespace orvo::test
{

XvfbDisplay* SheetsDesktop::display = nullptr;

} // namespace orvo::test

int main(int argc, char** argv)
{
    using namespace orvo::test;
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new PrivateSettings);
    ::testing::AddGlobalTestEnvironment(new SoftHSMEnvironment({}, addSheetTokens));

    std::unique_ptr<XvfbDisplay> display;
    if (!GTEST_FLAG_GET(list_tests) && XvfbDisplay::available()) {
        try {
            display = std::make_unique<XvfbDisplay>("1366x768");
            display->startTrayHost();
            display->startWindowManager();
            setenv("DISPLAY", display->name().c_str(), 1);
            setenv("QT_QPA_PLATFORM", "xcb", 1);
            SheetsDesktop::display = display.get();
        } catch (const std::exception& error) {
            std::fprintf(stderr, "no X display for the screen set: %s\n", error.what());
            display.reset();
        }
    }
    if (!display)
        setenv("QT_QPA_PLATFORM", "offscreen", 1);

    QApplication app(argc, argv);
    // Pictures must not depend on the machine's fonts or locale.
    QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 10));
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    const int status = RUN_ALL_TESTS();
    SheetsDesktop::display = nullptr;
    return status;
}
