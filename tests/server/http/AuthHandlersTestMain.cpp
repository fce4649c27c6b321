// One SoftHSM2 token per process for the /auth handler tests.
#include "token/AuthenticationTestSupport.h"

#include <QCoreApplication>

int main(int argc, char** argv)
{
    using namespace orvo::test;
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new SoftHSMEnvironment({}, [](SoftHSMToken& token) {
        token.addDataObject(privateObjectLabel, { 0x01, 0x02 }, true);
    }));
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
