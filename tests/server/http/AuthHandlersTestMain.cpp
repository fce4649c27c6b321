// One SoftHSM2 token per process for the /auth handler tests.
#include "support/TestMain.h"
#include "token/AuthenticationTestSupport.h"

#include <QCoreApplication>

namespace orvo::test
{

const TestMain testMain({
    .application = TestMainOptions::Application::core,
    .softHSM = TestMainOptions::Token {
        .populate = [](SoftHSMToken& token) { token.addDataObject(privateObjectLabel, { 0x01, 0x02 }, true); },
    },
});

} // namespace orvo::test
