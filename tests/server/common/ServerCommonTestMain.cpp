// The listener and identity tests need a Qt application object for sockets and their events.
#include "support/TestMain.h"

#include <QCoreApplication>

namespace orvo::test
{

const TestMain testMain({
    .application = TestMainOptions::Application::core,
    .platform = TestMainOptions::Platform::offscreenUnlessGiven,
});

} // namespace orvo::test
