// One SoftHSM2 token per process, with a key pair, its certificate and two data objects.
#include "SoftHSMFixture.h"

namespace orvo::test
{

SoftHSMKeyPair& softHSMKeyPair()
{
    static SoftHSMKeyPair pair;
    return pair;
}

} // namespace orvo::test

int main(int argc, char** argv)
{
    using namespace orvo::test;
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new SoftHSMEnvironment({}, [](SoftHSMToken& token) {
        softHSMKeyPair() = token.addRSAKeyPair("01", "Signer", "Orvo Signer");
        token.addDataObject(publicDataLabel, publicDataValue());
        token.addDataObject(privateDataLabel, { 0x50, 0x52, 0x56 }, true);
    }));
    return RUN_ALL_TESTS();
}
