// Every signature algorithm through the one CMS signer: the SignedData names the algorithm's
// identifiers and verifies with openssl (RSA) or the GOST engine (O'z DSt), attached and detached.
#include "signing/SignatureAlgorithm.h"

#include "SigningTestSupport.h"
#include "TokenSigningFixture.h"
#include "core/Conversions.h"
#include "crypto/engine/OrvoHash.h"
#include "crypto/engine/OrvoLibrary.h"
#include "crypto/engine/OrvoSign.h"
#include "signing/TokenObjects.h"

#include <functional>
#include <memory>

using namespace orvo;
using namespace orvo::test;

namespace
{

class SignatureAlgorithmTest : public TokenSigningTest
{
protected:
    CK_OBJECT_HANDLE tokenKey(const std::string& idHex)
    {
        PKCS11Template search = TokenObjects::ofClass(CKO_PRIVATE_KEY);
        search.push_back({ CKA_ID, *hexData(idHex) });
        const auto keys = manager().findObjects(handle(), search, 2);
        EXPECT_EQ(keys.size(), 1u);
        return keys.empty() ? 0 : keys.front();
    }
};

// The O'z DSt signature over the signed attributes and the messageDigest over the data, checked
// with the engine alone.
bool engineVerifies(const GOSTIdentity& identity, const Bytes& cms, const Bytes& data)
{
    const auto parts = readSignedData(cms);
    if (!parts || parts->messageDigest != OrvoHash::hash(data))
        return false;
    OrvoSign verifier;
    verifier.setPublicKey(identity.x, identity.y);
    return verifier.verifySignature(
        OrvoHash::hash(CMSBuilder::signedAttributesSetForm(parts->signedAttributes)), parts->signature);
}

TEST_F(SignatureAlgorithmTest, EachAlgorithmSignsACMSThatVerifies)
{
    OrvoLibrary::initialize();
    const TestIdentity& software = SharedIdentities::get().signerA;
    const PFXImport::Contents opened = PFXImport::load(software.pfx, software.password);
    ASSERT_TRUE(opened.identity);
    const GOSTIdentity gost = makeGOSTIdentity("Seam", "pw");
    const OzDStCMS::PublicKey point { gost.x, gost.y };
    const Bytes& tokenCertificate = tokens().one.certificateDER;

    struct Case {
        const char* name;
        std::function<std::unique_ptr<SignatureAlgorithm>()> make;
        Bytes signatureOID; // OID content of the SignerInfo's signatureAlgorithm
        // Checks the CMS with a verifier of our own choosing: openssl or the engine.
        std::function<bool(const Bytes& cms, const Bytes& data, bool detached)> verifies;
    };
    const auto byOpenSSL = [this](const Bytes& cms, const Bytes& data, bool detached) {
        return opensslVerifiesCMS(folder, cms, detached ? std::optional<Bytes>(data) : std::nullopt);
    };
    const Case cases[] = {
        { "software RSA key",
            [&] {
                return std::make_unique<SoftwareRSAKey>(opened.identity->privateKey.get(), software.certificateDER);
            },
            CMSBuilder::oidSHA256WithRSA, byOpenSSL },
        { "token RSA key",
            [&] {
                return std::make_unique<TokenRSAKey>(
                    manager(), handle(), tokenKey(tokens().one.idHex), tokenCertificate);
            },
            CMSBuilder::oidRSAEncryption, byOpenSSL },
        { "O'z DSt key", [&] { return std::make_unique<OzDStKey>(gost.privateKey, point, gost.certificateDER); },
            OzDStCMS::oidAlgorithm,
            [&](const Bytes& cms, const Bytes& data, bool) { return engineVerifies(gost, cms, data); } },
    };
    const Bytes data = asData("Seam of every signature algorithm");
    for (const Case& c : cases) {
        for (const bool detached : { false, true }) {
            SCOPED_TRACE(std::string(c.name) + (detached ? ", detached" : ", attached"));
            const std::unique_ptr<SignatureAlgorithm> algorithm = c.make();
            const Bytes cms = signCMS(*algorithm, data, detached);
            EXPECT_TRUE(c.verifies(cms, data, detached));

            const auto parts = readSignedData(cms);
            ASSERT_TRUE(parts);
            EXPECT_EQ(parts->signatureAlgorithm, CMSBuilder::algorithmIdentifier(c.signatureOID));
            EXPECT_EQ(parts->signerDigestAlgorithm, algorithm->identifiers().digest);
            EXPECT_EQ(parts->certificate, algorithm->certificate());
            EXPECT_EQ(parts->content, detached ? std::nullopt : std::optional<Bytes>(data));

            // The algorithm's own check agrees, and refuses a changed signature.
            const Bytes signedBytes = CMSBuilder::signedAttributesSetForm(parts->signedAttributes);
            EXPECT_TRUE(algorithm->verify(signedBytes, parts->signature));
            Bytes changed = parts->signature;
            changed[changed.size() / 2] ^= 0x01;
            EXPECT_FALSE(algorithm->verify(signedBytes, changed));
        }
    }
}

// A key that is not its certificate's never hands out a signature under that certificate.
TEST_F(SignatureAlgorithmTest, AKeyOfAnotherCertificateIsRefused)
{
    OrvoLibrary::initialize();
    const GOSTIdentity mismatched = makeGOSTIdentity("Mismatch", "pw", true);
    const OzDStCMS::PublicKey point { mismatched.x, mismatched.y };
    const Bytes& otherCertificate = tokens().two.certificateDER;
    const std::pair<const char*, std::function<std::unique_ptr<SignatureAlgorithm>()>> cases[] = {
        { "O'z DSt key",
            [&] { return std::make_unique<OzDStKey>(mismatched.privateKey, point, mismatched.certificateDER); } },
        { "token RSA key",
            [&] {
                return std::make_unique<TokenRSAKey>(
                    manager(), handle(), tokenKey(tokens().one.idHex), otherCertificate);
            } },
    };
    for (const auto& [name, make] : cases) {
        SCOPED_TRACE(name);
        EXPECT_THROW(signCMS(*make(), asData("data"), false), PKCS11Error);
    }
}

} // namespace
