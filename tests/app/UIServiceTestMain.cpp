// The login screens' facade over one SoftHSM2 token per process.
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
