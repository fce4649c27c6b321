// The SoftHSM2 tokens of signing_token_tests and a fixture with the signing services over them.
//
// Token "Signing": key pairs 01 and 02 with their certificates; certificate 03 whose key is
// nowhere; a private data object holding a PFX under a kept-PFX password.
// Token "Lone": one private key whose certificate is not on the token; certificate 0B of
// another key.
#pragma once

#include "TokenTestSupport.h"
#include "signing/SigningService.h"
#include "signing/TokenSigner.h"
#include "support/SoftHSMToken.h"

#include <gtest/gtest.h>
#include <memory>

namespace orvo::test
{

struct SigningTokens {
    SoftHSMKeyPair one;
    SoftHSMKeyPair two;
    TestIdentity orphan;
    TestIdentity keptOnToken;
    SoftHSMKeyPair lone;
    TestIdentity stranger;
    TestIdentity keptLocally; // put in the local store by the fixture
};
SigningTokens& signingTokens();

class TokenSigningTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        manager().initialize();
        session = std::make_unique<LoggedInSession>(manager(), "Signing");
        store.storage->storePFX(
            tokens().keptLocally.pfx, tokens().keptLocally.password, tokens().keptLocally.thumbprint, "Kept Locally");
    }

    static PKCS11Manager& manager() { return PKCS11Manager::shared(); }
    static const SigningTokens& tokens() { return signingTokens(); }
    CK_SESSION_HANDLE handle() const { return session->handle(); }

    TempDir folder { "orvo-token-signing" };
    StoreFixture store;
    SigningService software { *store.storage };
    TokenSigner signer { manager(), software, *store.storage };
    std::unique_ptr<LoggedInSession> session;
};

} // namespace orvo::test
