// Fills the SoftHSM2 tokens of signing_certificate_tests once per process, before the module loads.
#include "CertificateFixture.h"
#include "core/Windows1251.h"
#include "crypto/containers/PKCS12Builder.h"
#include "signing/TokenLabel.h"
#include "support/PrivateSettings.h"
#include "support/TestMain.h"

#include <QCoreApplication>

namespace orvo::test
{

// A function-local static built on first use and shared by populate and the tests. The identities
// recorded here are what the tests compare against.
CertificateTokens& certificateTokens()
{
    static CertificateTokens tokens;
    return tokens;
}

// Also static, so the identity files last for the whole process.
const TempDir& identityFolder()
{
    static TempDir folder("orvo-certificate-identities");
    return folder;
}

namespace
{

// Fills the first token, labelled "Listing" in testMain, then adds DataOnly, Empty and Import. The
// expected listings show that the calls after each addToken fill that newly added token.
void populate(SoftHSMToken& token)
{
    CertificateTokens& tokens = certificateTokens();
    const TempDir& identities = identityFolder();

    tokens.listed = token.addRSAKeyPair("01", "Signer One", "Orvo Listing One", fixtureBits);
    tokens.cyrillicLabelled = makeIdentity(identities, "Cyrillic", "unused", fixtureKey);
    // The label is stored as Windows-1251 bytes, and the listing must turn it back into
    // "Подписант" as the first test expects.
    const Bytes label = *Windows1251::encode("Подписант");
    token.addCertificate("05", std::string(label.begin(), label.end()), tokens.cyrillicLabelled.certificateDER);
    tokens.virtualTwin = makeIdentity(identities, "Virtual Twin", "twin-password", fixtureKey);
    token.addCertificate("06", "Virtual Twin", tokens.virtualTwin.certificateDER);

    token.addToken("DataOnly");
    // These same bytes are handed to encipherKeyContainer, so the container is enciphered against
    // this token's AFRL object.
    const Bytes afrl = randomBytes(200, 13);
    token.addDataObject("AFRL", afrl, true);
    // Tests read this flag to decide whether to expect the container or skip.
    tokens.withContainer = gostEngineAvailable();
    if (tokens.withContainer) {
        tokens.container = makeGOSTIdentity("Orvo Container", "KelvoRN");
        token.addDataObject("ECK-container-1", encipherKeyContainer(identities, afrl, tokens.container.pfx), true);
    }
    tokens.keptOnToken = makeIdentity(identities, "Kept On Token", "qzvt4mnd8063ruk2751", fixtureKey);
    token.addDataObject("Kept On Token", tokens.keptOnToken.pfx, true);
    tokens.emptyPassword = makeIdentity(identities, "Empty Password", "", fixtureKey);
    // A PFX under an empty label and an empty password. It is listed as "Empty Password", so its
    // id does not come from the data object's label.
    token.addDataObject("", tokens.emptyPassword.pfx, true);
    // Not a PKCS#12 file, and DataOnly's expected ids have no entry for it.
    token.addDataObject("Notes", asData("not a PKCS#12 file"), true);

    token.addToken("Empty");

    token.addToken("Import");
    tokens.importKey = token.addRSAKeyPair("01", "Import Key", "Orvo Import Key", fixtureBits);
    token.addDataObject("AFRL", randomBytes(190, 17));
    token.addDataObject("Notes", asData("private notes"), true);

    // These two go onto no token; the tests put them into the local store themselves.
    tokens.keptLocally = makeIdentity(identities, "Kept Locally", "local-password", fixtureKey);
    tokens.unreadable = makeIdentity(identities, "Unreadable", "right-password", fixtureKey);
}

} // namespace

// Created once at namespace scope. It sets up a core application with a PrivateSettings
// environment and a first SoftHSM token labelled "Listing" filled by populate.
const TestMain testMain({
    .application = TestMainOptions::Application::core,
    .environments = { newEnvironment<PrivateSettings> },
    .softHSM = TestMainOptions::Token {
        .options = { .label = "Listing" },
        .populate = populate,
    },
});

} // namespace orvo::test
