// The agent as a child process. Desktop runs get one SoftHSM2 token per process with a signing key
// pair; the listeners that find free ports want a Qt application object.
#include "support/SoftHSMToken.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    using namespace orvo::test;
    ::testing::InitGoogleTest(&argc, argv);
#ifdef ORVO_WITH_SOFTHSM_TOKEN
    ::testing::AddGlobalTestEnvironment(
        new SoftHSMEnvironment({}, [](SoftHSMToken& token) { token.addRSAKeyPair("01", "Signer", "Orvo Signer"); }));
#endif
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
