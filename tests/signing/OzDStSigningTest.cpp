// O'z DSt CMS from a PKCS#12 file our writer made: the signature verifies with the GOST engine
// over the SET form of the attributes, and keys or certificates that do not fit are errors.
#include "SigningTestSupport.h"
#include "core/Conversions.h"
#include "crypto/containers/PFXImport.h"
#include "crypto/engine/OrvoHash.h"
#include "crypto/engine/OrvoSign.h"
#include "signing/SigningService.h"
#include "support/ErrorOf.h"
#include "support/LogCapture.h"
#include "token/PKCS11Error.h"

#include <gtest/gtest.h>

namespace orvo::test
{
namespace
{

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
    TempDir scratch { "orvo-ozdst-signing" };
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
        // Our reader opens the file: the openssl program is not asked (once read, the key is kept).
        EXPECT_FALSE(log.mentions("O'zDSt algorithm detected"));
        EXPECT_EQ(log.mentions("read in-process"), !detached);
        EXPECT_TRUE(log.contains("  ✅ SELF-VERIFICATION PASSED: signature is valid"));
    }
}

// A key read from a kept file serves the next signatures, never past a change of the store or a
// logout. Each case keeps one file and signs (keeping the key), changes something, and signs again;
// the service has no openssl program, so every signature is made in-process.
TEST_F(OzDStSigningTest, AKeptKeyFollowsItsFile)
{
    SigningService::Options options;
    options.openssl.program = (store.folder / "no-openssl").string();
    SigningService inProcess(*store.storage, options);
    const GOSTIdentity first = makeGOSTIdentity("Birinchi", "pw 1");
    const GOSTIdentity reissued = makeGOSTIdentity("Ikkinchi", "pw 2");
    struct Case {
        const char* what;
        std::function<void()> change;
        const GOSTIdentity* signer; // none: the signature is refused
        bool readsTheFile;
    };
    // clang-format off
    const Case cases[] = {
        { "nothing changed", [] {}, &first, false },
        { "a new file under the same thumbprint",
            [&] { store.storage->storePFX(reissued.pfx, reissued.password, first.thumbprint, "O'z DSt"); },
            &reissued, true },
        { "another file kept beside it",
            [&] { store.storage->storePFX(reissued.pfx, reissued.password, reissued.thumbprint, "O'z DSt"); },
            &first, true },
        { "the file removed", [&] { store.storage->removePFX(first.thumbprint); }, nullptr, false },
        { "the keys forgotten at logout", [&] { inProcess.forgetLoadedKeys(); }, &first, true },
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        store.storage->clearAll();
        store.storage->storePFX(first.pfx, first.password, first.thumbprint, "O'z DSt");
        expectVerifiesWithEngine(inProcess.signCMS(data, false, first.thumbprint), first, data, false);
        c.change();
        LogCapture log;
        if (!c.signer) {
            EXPECT_EQ(errorOf([&] { inProcess.signCMS(data, false, first.thumbprint); }),
                "Unknown error: No PFX found with thumbprint '" + first.thumbprint + "'. Available thumbprints: []");
            continue;
        }
        const Bytes cms = inProcess.signCMS(data, true, first.thumbprint);
        expectVerifiesWithEngine(cms, *c.signer, data, true);
        EXPECT_EQ(log.mentions("read in-process"), c.readsTheFile);
        // openssl knows no O'z DSt algorithm and cannot check the signature (the engine did); it
        // must read the CMS and write it back unchanged.
        scratch.write("signed.cms", cms);
        runOpenSSL({ "cms", "-cmsout", "-inform", "DER", "-in", "signed.cms", "-outform", "DER", "-out", "again.cms" },
            scratch.path());
        EXPECT_EQ(scratch.read("again.cms"), cms);
    }
}

TEST_F(OzDStSigningTest, RawSignersGiveAnAttachedCMS)
{
    const GOSTIdentity identity = makeGOSTIdentity("Raw", "pw");
    expectVerifiesWithEngine(
        service.signWithPFXData(identity.pfx, identity.password, data, "SHA256withRSA"), identity, data, false);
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
    EXPECT_EQ(errorOf([&] { service.signCMS(data, false, mismatched.thumbprint); }), KeptKeyError::unreadable);

    const GOSTIdentity identity = makeGOSTIdentity("Wrong password", "right");
    EXPECT_NE(errorOf([&] { service.signWithPFXData(identity.pfx, "wrong", data, "SHA256"); }), "");
    EXPECT_NE(errorOf([&] { service.signCMSUsingOrvoLib(identity.pfx, "wrong", data, false); }), "");
}

// The kind of a file's key is decided once, when it is opened, from the certificate its readers
// give (not from algorithm numbers found anywhere in its bytes), and every signer follows it.
TEST_F(OzDStSigningTest, TheKeyKindComesFromTheFilesCertificate)
{
    using Kind = SigningService::KeyKind;
    const SharedIdentities& ids = SharedIdentities::get();
    const GOSTIdentity gost = makeGOSTIdentity("Kind", "pw");
    // An RSA certificate whose policy names an O'z DSt number: its key is still RSA.
    const TestIdentity policy = makeIdentity(scratch, "Policy", "policy pw",
        { "-newkey", "rsa:2048", "-addext", "certificatePolicies=1.2.860.3.15.1.1.2.1" });
    runOpenSSL({ "pkcs12", "-export", "-nokeys", "-in", ids.signerA.certificatePEM.string(), "-passout",
                   "pass:cert only", "-out", "certificate-only.p12" },
        scratch.path());
    const Bytes certificateOnly = scratch.read("certificate-only.p12");

    SigningService::Options programOnly;
    programOnly.importPFX = [](const Bytes&, std::string_view) -> PFXImport::Contents {
        throw PFXImportError::importFailed(PFXImportError::statusInvalidData);
    };
    SigningService withoutInProcess(*store.storage, programOnly);
    struct Case {
        const char* what;
        SigningService* reader;
        Bytes pfx;
        std::string password;
        Kind kind;
        Bytes certificate; // empty: none read
        const char* algorithm; // the key table's row of the certificate's key; null: none
    };
    const char* const rsa = "RSA";
    const char* const ozdst = "O'zDSt 1106:2009";
    const Case cases[] = {
        { "RSA", &service, ids.signerA.pfx, ids.signerA.password, Kind::openSSLKey, ids.signerA.certificateDER, rsa },
        { "EC", &service, ids.ec.pfx, ids.ec.password, Kind::openSSLKey, ids.ec.certificateDER, "ECC" },
        { "RSA naming an O'z DSt policy", &service, policy.pfx, policy.password, Kind::openSSLKey,
            policy.certificateDER, rsa },
        { "O'z DSt", &service, gost.pfx, gost.password, Kind::ownReader, gost.certificateDER, ozdst },
        { "O'z DSt read by the openssl program", &withoutInProcess, gost.pfx, gost.password, Kind::ownReader,
            gost.certificateDER, ozdst },
        { "RSA read by the openssl program", &withoutInProcess, ids.signerA.pfx, ids.signerA.password, Kind::program,
            ids.signerA.certificateDER, rsa },
        { "a certificate without its key", &service, certificateOnly, "cert only", Kind::none,
            ids.signerA.certificateDER, rsa },
        { "a wrong password", &service, ids.signerA.pfx, "wrong", Kind::program, {}, nullptr },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const SigningService::OpenedPFX opened = c.reader->openPFX(c.pfx, c.password);
        EXPECT_EQ(opened.kind, c.kind);
        EXPECT_EQ(opened.certificate, c.certificate);
        EXPECT_EQ(opened.identity.has_value(), c.kind == Kind::openSSLKey);
        EXPECT_EQ(opened.algorithm ? std::string(opened.algorithm->name) : "none", c.algorithm ? c.algorithm : "none");
    }

    // Each kind signs with its own signer: the policy number once sent an RSA file to the GOST engine.
    EXPECT_TRUE(verifiesRSA(policy.certificateDER, data,
        service.signWithPFXData(policy.pfx, policy.password, data, "SHA256withRSA"), "SHA256"));
    expectVerifiesWithEngine(
        withoutInProcess.signCMSWith(gost.pfx, withoutInProcess.openPFX(gost.pfx, gost.password), data, true), gost,
        data, true);
}

} // namespace
} // namespace orvo::test
