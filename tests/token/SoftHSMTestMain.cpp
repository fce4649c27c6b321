// One SoftHSM2 token per process, with a key pair, its certificate and two data objects.
#include "SoftHSMFixture.h"
#include "support/TestMain.h"

namespace orvo::test
{

SoftHSMKeyPair& softHSMKeyPair()
{
    static SoftHSMKeyPair pair;
    return pair;
}

const TestMain testMain({
    .softHSM = TestMainOptions::Token {
        .populate =
            [](SoftHSMToken& token) {
                softHSMKeyPair() = token.addRSAKeyPair("01", "Signer", "Orvo Signer");
                token.addDataObject(publicDataLabel, publicDataValue());
                token.addDataObject(privateDataLabel, { 0x50, 0x52, 0x56 }, true);
            },
    },
});

} // namespace orvo::test
