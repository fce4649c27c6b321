// One SoftHSM2 token per process, holding a private object that only a logged-in session sees.
#include "AuthenticationTestSupport.h"
#include "support/TestMain.h"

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
