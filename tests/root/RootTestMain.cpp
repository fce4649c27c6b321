// The composition root's tests run under an offscreen QApplication, with settings in a private
// file and one SoftHSM2 token; its dialogs take keys at once.
#include "support/PrivateSettings.h"
#include "support/TempDir.h"
#include "support/TestMain.h"
#include "ui/shell/DialogInputGuard.h"

#include <QApplication>
#include <gtest/gtest.h>

namespace orvo::test
{

// These tests press keys the moment a dialog shows, with no earlier input in flight.
const bool dialogsListenAtOnce = (DialogInputGuard::setQuietTime(std::chrono::milliseconds(0)), true);

const TestMain testMain({
    .application = TestMainOptions::Application::widgets,
    .platform = TestMainOptions::Platform::offscreenUnlessGiven,
    .environments = { newEnvironment<PrivateSettings> },
    // A token a signing PIN can go to: without one no PIN dialog opens.
    .softHSM = TestMainOptions::Token {},
    // The composition root keeps files (PFX store, HTTPS identity) in folders of this process.
    .home = "orvo-root",
});

} // namespace orvo::test
