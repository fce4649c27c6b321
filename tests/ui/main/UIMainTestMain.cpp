// Main window tests: an offscreen QApplication with a fixed font and locale, private settings
// and one SoftHSM2 token per process.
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
    .platform = TestMainOptions::Platform::offscreen,
    .environments = { newEnvironment<PrivateSettings> },
    .softHSM = TestMainOptions::Token {},
    .fixedFont = true,
    .englishLocale = true,
});

} // namespace orvo::test
