// Popover and sheet tests: an offscreen QApplication with a fixed font and locale, private
// settings and the SoftHSM2 tokens of the sheet tests.
#include "SheetsTestSupport.h"
#include "support/PrivateSettings.h"
#include "support/SoftHSMToken.h"
#include "support/TestMain.h"

#include <QApplication>
#include <QFont>
#include <QLocale>
#include <gtest/gtest.h>

namespace orvo::test
{

const TestMain testMain({
    .application = TestMainOptions::Application::widgets,
    .platform = TestMainOptions::Platform::offscreenUnlessGiven,
    .environments = { newEnvironment<PrivateSettings> },
    .softHSM = TestMainOptions::Token {
        .populate = addSheetTokens,
    },
    .fixedFont = true,
    .englishLocale = true,
});

} // namespace orvo::test
