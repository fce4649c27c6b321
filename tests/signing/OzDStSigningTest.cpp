// O'z DSt CMS from a PKCS#12 file our writer made: the signature verifies with the GOST engine
// over the SET form of the attributes, and keys or certificates that do not fit are errors.
#include "SigningTestSupport.h"
#include "core/Conversions.h"
#include "crypto/engine/OrvoHash.h"
#include "crypto/engine/OrvoSign.h"
#include "signing/SigningService.h"
#include "support/LogCapture.h"
#include "token/PKCS11Error.h"

#include <gtest/gtest.h>

namespace orvo::test
{
namespace
{

std::string errorOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no error";
}

void expectVerifiesWithEngine(const Bytes& cms, const GOSTIdentity& identity, const Bytes& data, bool detached)
{
    const auto parts = readSignedData(cms);
    ASSERT_TRUE(parts);
    Bytes setForm = parts->signedAttributes;
    setForm[0] = 0x31;
    OrvoSign verifier;
    verifier.setPublicKey(identity.x, identity.y);
    EXPECT_TRUE(verifier.verifySignature(OrvoHash::hash(setForm), parts->signature));
    EXPECT_EQ(parts->signature.size(), 64u);
    EXPECT_EQ(parts->messageDigest, OrvoHash::hash(data));
    EXPECT_EQ(parts->certificate, identity.certificateDER);
    EXPECT_EQ(parts->content, detached ? std::nullopt : std::optional<Bytes>(data));
    EXPECT_EQ(parts->signerDigestAlgorithm, parts->signatureAlgorithm);
}

class OzDStSigningTest : public ::testing::Test
{
protected:
    StoreFixture store;
    SigningService service { *store.storage };
    const Bytes data = asData("To'lov: 1 000 000 so'm");
};

TEST_F(OzDStSigningTest, SignCMSWithAKeptOzDStFile)
{
    const GOSTIdentity identity = makeGOSTIdentity("Vali Aliyev", "qwerty 12");
    store.storage->storePFX(identity.pfx, identity.password, identity.thumbprint, "O'z DSt");
    for (const bool detached : { false, true }) {
        SCOPED_TRACE(detached ? "detached" : "attached");
        LogCapture log;
        const Bytes cms = service.signCMS(data, detached, identity.thumbprint);
        expectVerifiesWithEngine(cms, identity, data, detached);
        // openssl cannot read the key; the engine signs after it says so.
        EXPECT_TRUE(log.mentions("O'zDSt algorithm detected"));
        EXPECT_TRUE(log.contains("  ✅ SELF-VERIFICATION PASSED: signature is valid"));
    }
}

TEST_F(OzDStSigningTest, RawSignersGiveAnAttachedCMS)
{
    const GOSTIdentity identity = makeGOSTIdentity("Raw", "pw");
    expectVerifiesWithEngine(
        service.signWithPFXData(identity.pfx, identity.password, data, "RSA_PKCS"), identity, data, false);
    std::string lowerThumbprint = identity.thumbprint;
    std::transform(lowerThumbprint.begin(), lowerThumbprint.end(), lowerThumbprint.begin(), ::tolower);
    expectVerifiesWithEngine(
        service.signWithPFXDataVerifyingThumbprint(identity.pfx, identity.password, data, "SHA256", lowerThumbprint),
        identity, data, false);
    // The certificate is checked for O'z DSt files too.
    EXPECT_EQ(errorOf([&] {
        service.signWithPFXDataVerifyingThumbprint(
            identity.pfx, identity.password, data, "SHA256", std::string(40, 'A'));
    }),
        "Unknown error: Certificate thumbprint mismatch");
}

TEST_F(OzDStSigningTest, KeysThatDoNotFitAreErrors)
{
    const GOSTIdentity mismatched = makeGOSTIdentity("Mismatch", "pw", true);
    EXPECT_EQ(errorOf([&] { service.signWithPFXData(mismatched.pfx, mismatched.password, data, "SHA256"); }),
        "Unknown error: The private key in the PFX does not match its certificate");
    store.storage->storePFX(mismatched.pfx, mismatched.password, mismatched.thumbprint, "mismatch");
    EXPECT_EQ(errorOf([&] { service.signCMS(data, false, mismatched.thumbprint); }),
        "Unknown error: Failed to import PFX for CMS signing (status: 0)");

    const GOSTIdentity identity = makeGOSTIdentity("Wrong password", "right");
    EXPECT_NE(errorOf([&] { service.signWithPFXData(identity.pfx, "wrong", data, "SHA256"); }), "no error");
    EXPECT_NE(errorOf([&] { service.signCMSUsingOrvoLib(identity.pfx, "wrong", data, false); }), "no error");
}

} // namespace
} // namespace orvo::test
