// Fills the SoftHSM2 tokens of signing_token_tests once per process, before the module loads.
#include "TokenSigningFixture.h"
#include "support/PrivateSettings.h"
#include "support/TestMain.h"

namespace orvo::test
{

// A function-local static, so the populate callback and every fixture reach the same
// SigningTokens, whatever order the process builds its globals in.
SigningTokens& signingTokens()
{
    static SigningTokens tokens;
    return tokens;
}

// Runs its populate callback on the first token, "Signing", and records each key pair and identity
// it makes in signingTokens(), where TokenSigningTest reads them.
const TestMain testMain({
    .environments = { newEnvironment<PrivateSettings> },
    .softHSM = TestMainOptions::Token {
        .options = { .label = "Signing" },
        .populate =
            [](SoftHSMToken& token) {
                // Static, so this folder lives for the whole process rather than ending when the
                // callback returns.
                static TempDir identities("orvo-token-identities");
                SigningTokens& tokens = signingTokens();
                tokens.one = token.addRSAKeyPair("01", "Signer One", "Orvo Signer One", fixtureBits);
                tokens.two = token.addRSAKeyPair("02", "Signer Two", "Orvo Signer Two", fixtureBits);
                tokens.orphan = makeIdentity(identities, "Orphan", "orphan-password", fixtureKey);
                token.addCertificate("03", "Orphan", tokens.orphan.certificateDER);
                tokens.keptOnToken = makeIdentity(identities, "Kept On Token", "qzvt4mnd8063ruk2751", fixtureKey);
                token.addDataObject("Kept On Token", tokens.keptOnToken.pfx, true);
                tokens.keptLocally = makeIdentity(identities, "Kept Locally", "local-password", fixtureKey);

                // The adds that follow go to "Lone". addRSAKey stores only a key, and the
                // certificate placed next belongs to the stranger identity, so the lone key has no
                // certificate on the token.
                token.addToken("Lone");
                tokens.lone = token.addRSAKey("0A", "Lone Key", "Orvo Lone", fixtureBits);
                tokens.stranger = makeIdentity(identities, "Stranger", "stranger-password", fixtureKey);
                token.addCertificate("0B", "Stranger", tokens.stranger.certificateDER);
            },
    },
});

} // namespace orvo::test
