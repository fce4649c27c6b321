// One SoftHSM2 token per process for the handler tests.
#include "HandlerFixture.h"
#include "support/PrivateSettings.h"
#include "support/TestMain.h"

#include <QCoreApplication>

namespace orvo::test
{

const TestMain testMain({
    .application = TestMainOptions::Application::core,
    .platform = TestMainOptions::Platform::offscreen,
    .environments = { newEnvironment<PrivateSettings> },
    .softHSM = TestMainOptions::Token {
        .options = { .userPin = userPIN },
        .populate = populateHandlerToken,
    },
});

} // namespace orvo::test
