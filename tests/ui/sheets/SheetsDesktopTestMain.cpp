// The popover and sheet screens on a real X display: Xvfb with a tray host, started before the
// application, and the SoftHSM2 tokens of the sheet tests. Without Xvfb the tests are skipped.
#include "SheetsDesktopSupport.h"
#include "SheetsTestSupport.h"
#include "support/PrivateSettings.h"
#include "support/SoftHSMToken.h"
#include "support/TestMain.h"

#include <QApplication>
#include <QFont>
#include <QLocale>
#include <cstdlib>
#include <gtest/gtest.h>

namespace orvo::test
{

XvfbDisplay* SheetsDesktop::display = nullptr;

const TestMain testMain({
    .application = TestMainOptions::Application::widgets,
    .desktop = TestMainOptions::Desktop { .publish = &SheetsDesktop::display },
    .environments = { newEnvironment<PrivateSettings> },
    .softHSM = TestMainOptions::Token {
        .populate = addSheetTokens,
    },
    .fixedFont = true,
    .englishLocale = true,
});

} // namespace orvo::test
