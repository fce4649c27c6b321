// The main window's view models over one SoftHSM2 token per process, with private settings.
#include "support/PrivateSettings.h"
#include "support/TestMain.h"
#include "token/AuthenticationTestSupport.h"

#include <QCoreApplication>

namespace orvo::test
{

const TestMain testMain({
    .application = TestMainOptions::Application::core,
    .environments = { newEnvironment<PrivateSettings> },
    .softHSM = TestMainOptions::Token {},
});

} // namespace orvo::test
