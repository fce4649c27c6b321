// The agent as a child process. Desktop runs get one SoftHSM2 token per process with a signing key
// pair; the listeners that find free ports want a Qt application object.
#include "support/SoftHSMToken.h"
#include "support/TestMain.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

namespace orvo::test
{

const TestMain testMain({
    .application = TestMainOptions::Application::core,
#ifdef ORVO_WITH_SOFTHSM_TOKEN
    .softHSM = TestMainOptions::Token {
        .populate = [](SoftHSMToken& token) { token.addRSAKeyPair("01", "Signer", "Orvo Signer"); },
    },
#endif
});

} // namespace orvo::test
