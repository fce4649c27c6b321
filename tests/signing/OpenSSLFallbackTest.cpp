// The openssl command-line fallbacks, reached by making the in-process reader fail: what they sign
// verifies, passwords reach openssl unchanged, and no temporary file outlives a call.
#include "SigningTestSupport.h"
#include "core/Conversions.h"
#include "signing/OzDStCMS.h"
#include "signing/SigningService.h"
#include "support/ErrorOf.h"
#include "token/PKCS11Error.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <sys/stat.h>

namespace orvo::test
{
namespace
{

// Reads a PEM private key and returns its private scalar, left-padded to 32 bytes by BN_bn2binpad,
// to compare with extractPrivateKeyViaOpenSSL.
Bytes ecPrivateScalar(const std::filesystem::path& keyPEM)
{
    std::unique_ptr<FILE, decltype(&fclose)> file(fopen(keyPEM.c_str(), "r"), &fclose);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
    BIGNUM* scalar = nullptr;
    EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &scalar);
    Bytes bytes(32);
    BN_bn2binpad(scalar, bytes.data(), int(bytes.size()));
    BN_clear_free(scalar);
    return bytes;
}

// Re-encodes a PEM PKCS#8 key as DER and gives empty Bytes when reading fails. The DER buffer is
// wiped before it is freed.
Bytes pkcs8DER(const std::filesystem::path& keyPEM)
{
    std::unique_ptr<FILE, decltype(&fclose)> file(fopen(keyPEM.c_str(), "r"), &fclose);
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(
        PEM_read_PKCS8_PRIV_KEY_INFO(file.get(), nullptr, nullptr, nullptr), &PKCS8_PRIV_KEY_INFO_free);
    unsigned char* der = nullptr;
    const int size = info ? i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der) : -1;
    Bytes bytes = size > 0 ? Bytes(der, der + size) : Bytes();
    OPENSSL_clear_free(der, std::size_t(std::max(size, 0)));
    return bytes;
}

// Every test gets its own store, scratch folder and TMPDIR root. service is built from options(),
// whose importer always throws, so every PFX read falls through to openssl.
class OpenSSLFallbackTest : public ::testing::Test
{
protected:
    // Members initialise in declaration order, so store exists before service takes
    // *store.storage.
    const SharedIdentities& ids = SharedIdentities::get();
    StoreFixture store;
    TempDir scratch { "orvo-fallback" };
    TempDir workRoot { "orvo-fallback-tmp" };
    std::string savedTMPDIR;
    SigningService service { *store.storage, options() };

    // importPFX throws importFailed with statusInvalidData on every call, so each PFX path has to
    // go through the openssl program given here.
    static SigningService::Options options(std::string program = "/usr/bin/openssl")
    {
        return { .openssl = { .program = std::move(program) },
            .importPFX = [](const Bytes&, std::string_view) -> PFXImport::Contents {
                throw PFXImportError::importFailed(PFXImportError::statusInvalidData);
            } };
    }

    // TMPDIR is pointed at workRoot so that the work folders from openssl calls land there and
    // TearDown can check that none remain.
    void SetUp() override
    {
        if (const char* value = std::getenv("TMPDIR"))
            savedTMPDIR = value;
        ::setenv("TMPDIR", workRoot.path().c_str(), 1);
    }
    void TearDown() override
    {
        // Every call removes its own folder, on success and on failure alike.
        EXPECT_EQ(entriesOf(workRoot.path()), std::vector<std::string> {});
        // An empty saved value is treated as "was unset" when restoring.
        if (savedTMPDIR.empty())
            ::unsetenv("TMPDIR");
        else
            ::setenv("TMPDIR", savedTMPDIR.c_str(), 1);
    }
    // Stores the identity under its own password and the label "label".
    void keep(const TestIdentity& identity) const
    {
        store.storage->storePFX(identity.pfx, identity.password, identity.thumbprint, "label");
    }
};

TEST_F(OpenSSLFallbackTest, SignCMSThroughOpenSSLVerifies)
{
    const Bytes data = asData("via openssl\nline two");
    // Each of three identities is signed both attached and detached, and every CMS must verify and
    // name that identity's certificate.
    for (const TestIdentity* identity : { &ids.signerA, &ids.quoted, &ids.legacy }) {
        keep(*identity);
        for (const bool detached : { false, true }) {
            SCOPED_TRACE(identity->password + (detached ? " detached" : " attached"));
            const Bytes cms = service.signCMS(data, detached, identity->thumbprint);
            // For a detached signature openssl needs the content passed separately; for an
            // attached one nothing is passed.
            const std::optional<Bytes> content = detached ? std::optional<Bytes>(data) : std::nullopt;
            EXPECT_TRUE(opensslVerifiesCMS(scratch, cms, content));
            EXPECT_EQ(opensslSignerCertificate(scratch, cms, content), identity->certificateDER);
        }
    }
}

TEST_F(OpenSSLFallbackTest, FailuresAreErrors)
{
    const Bytes data = asData("fails");
    // Stored with the wrong password, signCMS reports KeptKeyError::unreadable, while each direct
    // openssl entry point below reports its own step's message.
    store.storage->storePFX(ids.signerA.pfx, "wrong", ids.signerA.thumbprint, "label");
    EXPECT_EQ(errorOf([&] { service.signCMS(data, false, ids.signerA.thumbprint); }), KeptKeyError::unreadable);
    EXPECT_EQ(errorOf([&] { service.signCMSUsingOpenSSL(ids.signerA.pfx, "wrong", data, false); }),
        "Unknown error: Failed to extract certificate from PFX");
    EXPECT_EQ(errorOf([&] {
        service.signWithPFXUsingOpenSSLVerifyingThumbprint(ids.signerA.pfx, "wrong", data, "SHA256", std::nullopt);
    }),
        "Unknown error: Invalid PFX password");
    EXPECT_EQ(errorOf([&] { service.signWithPFXUsingOpenSSL(ids.signerA.pfx, "wrong", data, "SHA256"); }),
        "Unknown error: openssl key extraction failed");

    // The program path does not exist, and since the importer also fails, both paths end in
    // KeptKeyError::unreadable.
    SigningService noProgram(*store.storage, options((scratch / "no-openssl").string()));
    keep(ids.signerA);
    EXPECT_EQ(errorOf([&] { noProgram.signCMS(data, false, ids.signerA.thumbprint); }), KeptKeyError::unreadable);
    EXPECT_EQ(errorOf([&] { noProgram.signWithPFXData(ids.signerA.pfx, ids.signerA.password, data, "SHA256"); }),
        KeptKeyError::unreadable);
}

TEST_F(OpenSSLFallbackTest, ATimeOutIsReportedAsOne)
{
    // A wrapper in the program's place that never finishes, with the time-out short.
    const auto program = scratch.write("slow-openssl", asData("#!/bin/sh\nsleep 30 &\nwait\n"));
    ::chmod(program.c_str(), 0700);
    // A 300 ms time-out on a program that never finishes. Both entry points must report the
    // time-out text, including that number.
    SigningService::Options slowOptions = options(program.string());
    slowOptions.openssl.timeout = std::chrono::milliseconds(300);
    SigningService slow(*store.storage, slowOptions);
    const Bytes data = asData("slow");
    EXPECT_EQ(errorOf([&] {
        slow.signWithPFXUsingOpenSSLVerifyingThumbprint(
            ids.signerA.pfx, ids.signerA.password, data, "SHA256", std::nullopt);
    }),
        "Unknown error: openssl timed out after 300 ms");
    EXPECT_EQ(errorOf([&] { slow.signCMSUsingOpenSSL(ids.signerA.pfx, ids.signerA.password, data, false); }),
        "Unknown error: openssl timed out after 300 ms");
}

TEST_F(OpenSSLFallbackTest, RawSignaturesThroughOpenSSLUseTheRequestedHash)
{
    const Bytes data = asData("raw via openssl");
    struct Case {
        const char* mechanism;
        Bytes input;
        const char* digest; // of `data` the signature verifies under
    };
    // Each signature is verified over data itself with digest. For RSA_PKCS the input is already
    // the SHA-256 DigestInfo of data, so it verifies as SHA256 over data.
    const Case cases[] = {
        { "SHA1withRSA", data, "SHA1" },
        // Raw RSA signs the DigestInfo as it is (openssl pkeyutl), not a hash of it.
        { "RSA_PKCS", sha256DigestInfo(data), "SHA256" },
        { "CKM_SHA384_RSA_PKCS", data, "SHA384" },
        { "SHA512withRSA", data, "SHA512" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mechanism);
        // signWithPFXData passes every mechanism name through, and the hash chosen must match the
        // name.
        EXPECT_TRUE(verifiesRSA(ids.quoted.certificateDER, data,
            service.signWithPFXData(ids.quoted.pfx, ids.quoted.password, c.input, c.mechanism), c.digest));
    }
    EXPECT_TRUE(verifiesRSA(ids.signerA.certificateDER, data,
        service.signWithPFXUsingOpenSSL(ids.signerA.pfx, ids.signerA.password, sha256DigestInfo(data), "RSA_PKCS"),
        "SHA256"));
    // Plain bytes that are not a DER DigestInfo are refused under RSA_PKCS.
    EXPECT_EQ(errorOf([&] { service.signWithPFXUsingOpenSSL(ids.quoted.pfx, ids.quoted.password, data, "RSA_PKCS"); }),
        "Unknown error: RSA_PKCS signs only a DER DigestInfo of SHA-1, SHA-256, SHA-384 or SHA-512");
    // A bare "SHA256" mechanism name with the identity in ids.legacy must also verify.
    EXPECT_TRUE(verifiesRSA(ids.legacy.certificateDER, data,
        service.signWithPFXData(ids.legacy.pfx, ids.legacy.password, data, "SHA256"), "SHA256"));
}

TEST_F(OpenSSLFallbackTest, ThumbprintsAreVerifiedThroughOpenSSL)
{
    const Bytes data = asData("thumbprint via openssl");
    std::string lowerWithColons;
    // Rewrites the thumbprint as lower-case pairs joined by colons, e.g. "AB12CD" becomes
    // "ab:12:cd". Signing still succeeds, so the comparison ignores case and colons.
    for (std::size_t i = 0; i < ids.quoted.thumbprint.size(); i += 2)
        lowerWithColons += (i ? ":" : "") + ids.quoted.thumbprint.substr(i, 2);
    std::transform(lowerWithColons.begin(), lowerWithColons.end(), lowerWithColons.begin(), ::tolower);
    // Both no expected thumbprint and the rewritten matching one must give a signature that
    // verifies.
    for (const std::optional<std::string>& expected :
        { std::optional<std::string>(), std::optional<std::string>(lowerWithColons) }) {
        SCOPED_TRACE(expected.value_or("none"));
        EXPECT_TRUE(verifiesRSA(ids.quoted.certificateDER, data,
            service.signWithPFXDataVerifyingThumbprint(ids.quoted.pfx, ids.quoted.password, data, "SHA384", expected),
            "SHA384"));
    }
    // Another identity's thumbprint must be reported as a mismatch.
    EXPECT_EQ(errorOf([&] {
        service.signWithPFXDataVerifyingThumbprint(
            ids.quoted.pfx, ids.quoted.password, data, "SHA256", ids.signerA.thumbprint);
    }),
        "Unknown error: Certificate thumbprint mismatch");
    // A wrong password gives KeptKeyError::unreadable even when the thumbprint is right.
    EXPECT_EQ(errorOf([&] {
        service.signWithPFXDataVerifyingThumbprint(ids.quoted.pfx, "wrong", data, "SHA256", ids.quoted.thumbprint);
    }),
        KeptKeyError::unreadable);
}

TEST_F(OpenSSLFallbackTest, ExtractsCertificatesAndKeys)
{
    // Built with default options, so it uses the in-process importer instead of the throwing one.
    SigningService inProcess(*store.storage);
    EXPECT_EQ(inProcess.extractCertificateFromPFX(ids.signerA.pfx, ids.signerA.password), ids.signerA.certificateDER);
    EXPECT_EQ(service.extractCertificateFromPFX(ids.quoted.pfx, ids.quoted.password), ids.quoted.certificateDER);
    EXPECT_EQ(service.extractCertificateFromPFX(ids.legacy.pfx, ids.legacy.password), ids.legacy.certificateDER);
    // A wrong password yields nullopt from extractCertificateFromPFX, whereas
    // extractCertificateDERFromPFX below throws.
    EXPECT_EQ(service.extractCertificateFromPFX(ids.signerA.pfx, "wrong"), std::nullopt);
    EXPECT_EQ(service.extractCertificateDERFromPFX(ids.ec.pfx, ids.ec.password), ids.ec.certificateDER);
    EXPECT_EQ(errorOf([&] { service.extractCertificateDERFromPFX(ids.ec.pfx, "wrong"); }),
        "Unknown error: Failed to extract certificate from O'zDSt PFX");

    // The EC key extracted through openssl must equal the scalar read from its PEM.
    EXPECT_EQ(service.extractPrivateKeyViaOpenSSL(ids.ec.pfx, ids.ec.password), ecPrivateScalar(ids.ec.keyPEM));
    // An RSA key goes through the same reading as any PKCS#8: usually nothing, but a random key
    // holds 04 20 now and then, and the caller's check against the certificate rejects that.
    const Bytes rsaKey = pkcs8DER(ids.signerA.keyPEM);
    // Guards against a failed PEM read; otherwise both sides of the comparison below could be
    // empty and match.
    ASSERT_FALSE(rsaKey.empty());
    EXPECT_EQ(service.extractPrivateKeyViaOpenSSL(ids.signerA.pfx, ids.signerA.password),
        OzDStCMS::extractRawKeyFromPKCS8(rsaKey));
    // A wrong password yields nullopt rather than an exception.
    EXPECT_EQ(service.extractPrivateKeyViaOpenSSL(ids.ec.pfx, "wrong"), std::nullopt);
}

} // namespace
} // namespace orvo::test
