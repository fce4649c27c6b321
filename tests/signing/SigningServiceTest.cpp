// Signing with kept PKCS#12 files in-process: CMS that openssl verifies, which file signs, raw
// signatures with the requested hash, thumbprint checks and the errors callers see.
#include "signing/SigningService.h"

#include "SigningTestSupport.h"
#include "core/Conversions.h"
#include "support/ErrorOf.h"
#include "token/PKCS11Error.h"

#include <gtest/gtest.h>

namespace orvo::test
{
namespace
{

// Puts a colon between each pair of hex characters, so "ABCD12" becomes "AB:CD:12": i=0 adds "AB",
// i=2 adds ":CD", i=4 adds ":12". An odd length leaves the last character alone in its own group.
std::string withColons(const std::string& hex)
{
    std::string text;
    for (std::size_t i = 0; i < hex.size(); i += 2)
        text += (i ? ":" : "") + hex.substr(i, 2);
    return text;
}

// Each byte is passed to std::tolower as unsigned char, because a negative char value there is
// undefined behaviour.
std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// Every test gets a fresh store and scratch folder, while the identities are shared. The service
// reads `active` through a lambda on each call, so a test changes the active certificate just by
// assigning `active` between calls.
class SigningServiceTest : public ::testing::Test
{
protected:
    // Built once by SharedIdentities::get, so the openssl key generation is paid for only once per
    // process.
    const SharedIdentities& ids = SharedIdentities::get();
    StoreFixture store;
    TempDir scratch { "orvo-signing" };
    std::optional<std::string> active;
    // Declared after store and active because members are initialized in declaration order, and
    // the service needs both to exist when it is built.
    SigningService service { *store.storage,
        SigningService::Options { .activeThumbprint = [this] { return active; } } };

    // Keeps the file under the identity's own thumbprint. This works in a const method because
    // constness does not reach through the storage pointer.
    void keep(const TestIdentity& identity) const
    {
        store.storage->storePFX(identity.pfx, identity.password, identity.thumbprint, "label");
    }
    // Returns empty bytes when the layout does not parse, and readSignedData has then already
    // recorded a failure. The comparison that follows therefore fails instead of dereferencing an
    // empty optional.
    Bytes signerOf(const Bytes& cms) const
    {
        const auto parts = readSignedData(cms);
        return parts ? parts->certificate : Bytes {};
    }
};

// Signs both attached and detached, naming the signer in lower case with colons so that the
// selector has to be normalized.
TEST_F(SigningServiceTest, SignCMSGivesCMSThatOpenSSLVerifies)
{
    keep(ids.signerA);
    // The newline, the 0x01 byte and the 0xFF byte would all change the digest under any text-mode
    // handling, which is why openssl is run with -binary.
    const Bytes data = asData("Pay 100 UZS to account 2020 8000 0000 0000 0001\n\x01\xFF binary tail");
    for (const bool detached : { false, true }) {
        SCOPED_TRACE(detached ? "detached" : "attached");
        const Bytes cms = service.signCMS(data, detached, lower(withColons(ids.signerA.thumbprint)));
        const auto parts = readSignedData(cms);
        ASSERT_TRUE(parts);
        // Only an attached CMS carries eContent. A detached one has none, and readSignedData then
        // leaves content empty.
        EXPECT_EQ(parts->content, detached ? std::nullopt : std::optional<Bytes>(data));
        EXPECT_EQ(parts->messageDigest, SigningService::sha256Hash(data));
        // The size and first bytes of the signed attributes are pinned, so any change in which
        // attributes are signed, or in how they are encoded, makes this fail.
        EXPECT_EQ(parts->signedAttributes.size(), 107u);
        EXPECT_EQ(Bytes(parts->signedAttributes.begin(), parts->signedAttributes.begin() + 4), fromHex("A0 69 30 18"));
        EXPECT_EQ(parts->certificate, ids.signerA.certificateDER);
        // The detached content has to be handed to openssl separately. Verification checks the
        // signature over the content but not the certificate chain.
        EXPECT_TRUE(opensslVerifiesCMS(scratch, cms, detached ? std::optional<Bytes>(data) : std::nullopt));
        EXPECT_EQ(opensslSignerCertificate(scratch, cms, detached ? std::optional<Bytes>(data) : std::nullopt),
            ids.signerA.certificateDER);
    }
}

TEST_F(SigningServiceTest, ChoosesTheKeptFileDeterministically)
{
    // "First" here means the smaller thumbprint in string order, because that is the order in
    // which the service falls back.
    const TestIdentity& first = ids.signerA.thumbprint < ids.signerB.thumbprint ? ids.signerA : ids.signerB;
    const TestIdentity& second = &first == &ids.signerA ? ids.signerB : ids.signerA;
    const Bytes data = asData("choose");

    // With an empty store, having no selector asks for an import. A selector is shown normalized,
    // with colons stripped and upper case, so "ab:cd" appears as 'ABCD' next to an empty list.
    EXPECT_EQ(errorOf<PKCS11Error>([&] { service.signCMS(data, false, std::nullopt); }),
        "Unknown error: No PFX available for CMS signing. Please import a PFX file first.");
    EXPECT_EQ(errorOf<PKCS11Error>([&] { service.signCMS(data, false, "ab:cd"); }),
        "Unknown error: No PFX found with thumbprint 'ABCD'. Available thumbprints: []");

    // The files are kept in reverse thumbprint order, so a choice that followed insertion order
    // would pick `second` and fail the cases that expect `first`.
    keep(second);
    keep(first);
    struct Case {
        const char* description;
        std::optional<std::string> thumbprint;
        std::optional<std::string> active;
        const TestIdentity* signer;
    };
    const Case cases[] = {
        { "named in lower case with colons", lower(withColons(second.thumbprint)), std::nullopt, &second },
        { "named, whatever is active", first.thumbprint, second.thumbprint, &first },
        { "no selector and nothing active: the first in thumbprint order", std::nullopt, std::nullopt, &first },
        { "an empty selector counts as none", std::string(), std::nullopt, &first },
        { "no selector: the active certificate", std::nullopt, lower(second.thumbprint), &second },
        { "an active certificate that is not kept: the first", std::nullopt, std::string(40, 'F'), &first },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        active = c.active;
        // Three signatures per case show that the choice stays the same on repeated calls.
        for (int repeat = 0; repeat < 3; ++repeat)
            EXPECT_EQ(signerOf(service.signCMS(data, true, c.thumbprint)), c.signer->certificateDER);
    }
    // The available thumbprints are listed in thumbprint order, not in the order the files were
    // kept.
    EXPECT_EQ(errorOf<PKCS11Error>([&] { service.signCMS(data, false, "ff"); }),
        "Unknown error: No PFX found with thumbprint 'FF'. Available thumbprints: [" + first.thumbprint + ", "
            + second.thumbprint + "]");
}

TEST_F(SigningServiceTest, ACachedKeyFollowsChangesOfTheStore)
{
    keep(ids.signerA);
    const Bytes data = asData("cache");
    // The first signature loads signerA's key. The calls that follow show that a key loaded
    // earlier does not outlive a change to the stored file.
    EXPECT_EQ(signerOf(service.signCMS(data, false, ids.signerA.thumbprint)), ids.signerA.certificateDER);
    // Another file under the same key: the next signature uses it, not the key loaded before.
    store.storage->storePFX(ids.signerB.pfx, ids.signerB.password, ids.signerA.thumbprint, "replaced");
    EXPECT_EQ(signerOf(service.signCMS(data, false, ids.signerA.thumbprint)), ids.signerB.certificateDER);
    // A wrong password now fails, though the key was loaded before: with what to do, no status number.
    store.storage->storePFX(ids.signerB.pfx, "wrong", ids.signerA.thumbprint, "broken");
    EXPECT_EQ(errorOf<KeptKeyError>([&] { service.signCMS(data, false, ids.signerA.thumbprint); }),
        KeptKeyError::passwordRefused);
    store.storage->removePFX(ids.signerA.thumbprint);
    // Only checks that removal gives some PKCS11Error message, whatever its wording.
    EXPECT_NE(errorOf<PKCS11Error>([&] { service.signCMS(data, false, ids.signerA.thumbprint); }), "");
}

TEST_F(SigningServiceTest, SignCMSErrors)
{
    const Bytes data = asData("errors");
    // The EC identity holds a P-256 key, which CMS signing refuses because it is not RSA.
    keep(ids.ec);
    EXPECT_EQ(errorOf<PKCS11Error>([&] { service.signCMS(data, false, ids.ec.thumbprint); }),
        "Unknown error: Failed to sign data: the key is not an RSA key");

    // A file whose key is not its certificate's.
    SigningService mismatched(
        *store.storage, SigningService::Options { .importPFX = [&](const Bytes&, std::string_view) {
            // The import hook ignores the bytes and password it is given. It always returns
            // signerA's certificate paired with signerB's private key.
            PFXImport::Contents a = PFXImport::load(ids.signerA.pfx, ids.signerA.password);
            const PFXImport::Contents b = PFXImport::load(ids.signerB.pfx, ids.signerB.password);
            a.identity->privateKey = b.identity->privateKey;
            return a;
        } });
    // Keeping signerA makes the lookup by its thumbprint succeed, so the hook runs and the
    // mismatch must be caught before any signature is returned.
    keep(ids.signerA);
    EXPECT_EQ(errorOf<PKCS11Error>([&] { mismatched.signCMS(data, false, ids.signerA.thumbprint); }),
        "Unknown error: The private key in the PFX does not match its certificate");
}

TEST_F(SigningServiceTest, RawSignaturesUseTheRequestedHash)
{
    const Bytes data = asData("raw signature");
    struct Case {
        const char* mechanism;
        const char* digest;
    };
    // Mechanism names are accepted in several spellings and cases, and each row names the digest
    // that verifiesRSA must use.
    const Case cases[] = {
        { "SHA1withRSA", "SHA1" },
        { "sha1_rsa_pkcs", "SHA1" },
        { "SHA256withRSA", "SHA256" },
        { "SHA224_RSA_PKCS", "SHA224" },
        { "CKM_SHA384_RSA_PKCS", "SHA384" },
        { "sha-512", "SHA512" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mechanism);
        const Bytes signature = service.signWithPFXData(ids.signerA.pfx, ids.signerA.password, data, c.mechanism);
        EXPECT_TRUE(verifiesRSA(ids.signerA.certificateDER, data, signature, c.digest));
        // An RSA PKCS#1 signature is as long as the modulus, so 256 bytes is the length of
        // signerA's modulus.
        EXPECT_EQ(signature.size(), 256u);
    }
    EXPECT_EQ(
        errorOf<PKCS11Error>([&] { service.signWithPFXData(ids.signerA.pfx, ids.signerA.password, data, "SHA3-256"); }),
        "Unknown error: Unsupported hash in mechanism SHA3-256");
    // The wording for an EC key used with an RSA mechanism is passed on from the signing library.
    EXPECT_EQ(
        errorOf<PKCS11Error>([&] { service.signWithPFXData(ids.ec.pfx, ids.ec.password, data, "SHA256withRSA"); }),
        "Unknown error: Key does not support algid:sign:RSA:message-PKCS1v15:SHA256");
    // A wrong password surfaces as KeptKeyError rather than as PKCS11Error.
    EXPECT_EQ(errorOf<KeptKeyError>([&] { service.signWithPFXData(ids.signerA.pfx, "wrong", data, "SHA256withRSA"); }),
        KeptKeyError::passwordRefused);
}

// Raw RSA with a kept file signs as a token's CKM_RSA_PKCS does: the DigestInfo padded and signed as
// it is (so the signature is the SHA-256 one over the message the digest is of), and nothing else.
TEST_F(SigningServiceTest, RawRSASignsOnlyADigestInfo)
{
    const Bytes message = asData("payment order 42");
    // A DER DigestInfo of SHA-256 over the message. Signing it raw must give the same signature as
    // SHA256withRSA over the message, so the cases below verify against `message` with "SHA256".
    const Bytes digestInfo = sha256DigestInfo(message);
    Bytes cut = digestInfo;
    // Dropping the last digest byte makes the length disagree with what the DigestInfo declares.
    cut.pop_back();
    Bytes otherHash = digestInfo;
    otherHash[14] = 0x05; // an OID of no hash the signers know
    // A bare 32-byte digest without the DigestInfo wrapper must be refused.
    const Bytes digestAlone = SigningService::sha256Hash(message);
    const std::string refusal
        = "Unknown error: RSA_PKCS signs only a DER DigestInfo of SHA-1, SHA-256, SHA-384 or SHA-512";
    struct Case {
        const char* name;
        const char* mechanism;
        Bytes input;
        bool signs;
    };
    const Case cases[] = {
        { "a DigestInfo", "RSA_PKCS", digestInfo, true },
        { "a DigestInfo, the short name", "rsa", digestInfo, true },
        { "the page's bytes", "RSA_PKCS", message, false },
        { "a bare digest", "RSA_PKCS", digestAlone, false },
        { "a DigestInfo cut short", "RSA_PKCS", cut, false },
        { "a DigestInfo of another algorithm", "RSA_PKCS", otherHash, false },
    };
    // Kept so that signUsingLocalPFXStorage finds signerA by its thumbprint.
    keep(ids.signerA);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The file path and the store path must accept and refuse exactly the same inputs, with
        // the same message.
        const auto withFile
            = [&] { return service.signWithPFXData(ids.signerA.pfx, ids.signerA.password, c.input, c.mechanism); };
        const auto withStore
            = [&] { return service.signUsingLocalPFXStorage(c.input, c.mechanism, ids.signerA.thumbprint); };
        if (c.signs) {
            EXPECT_TRUE(verifiesRSA(ids.signerA.certificateDER, message, withFile(), "SHA256"));
            EXPECT_TRUE(verifiesRSA(ids.signerA.certificateDER, message, withStore(), "SHA256"));
        } else {
            EXPECT_EQ(errorOf<PKCS11Error>(withFile), refusal);
            EXPECT_EQ(errorOf<PKCS11Error>(withStore), refusal);
        }
    }
    // Even a well-formed DigestInfo is refused when the key is not RSA.
    EXPECT_EQ(
        errorOf<PKCS11Error>([&] { service.signWithPFXData(ids.ec.pfx, ids.ec.password, digestInfo, "RSA_PKCS"); }),
        "Unknown error: RSA_PKCS needs an RSA key");
}

TEST_F(SigningServiceTest, ThumbprintsAreComparedInNormalForm)
{
    const Bytes data = asData("verify thumbprint");
    const std::string& right = ids.signerA.thumbprint;
    // No value and an empty string both mean that nothing is checked. Lower case, colons and
    // surrounding spaces must all normalize to the same thumbprint, and only signerB's thumbprint
    // is refused.
    const std::pair<std::optional<std::string>, bool> cases[] = {
        { std::nullopt, true },
        { std::string(), true },
        { right, true },
        { lower(right), true },
        { withColons(lower(right)), true },
        { " " + withColons(right) + " ", true },
        { ids.signerB.thumbprint, false },
    };
    for (const auto& [expected, accepted] : cases) {
        // value_or labels the case with no thumbprint in the trace output.
        SCOPED_TRACE(expected.value_or("none"));
        const auto sign = [&] {
            return service.signWithPFXDataVerifyingThumbprint(
                ids.signerA.pfx, ids.signerA.password, data, "SHA256", expected);
        };
        if (accepted)
            EXPECT_TRUE(verifiesRSA(ids.signerA.certificateDER, data, sign(), "SHA256"));
        else
            EXPECT_EQ(errorOf<PKCS11Error>(sign), "Unknown error: Certificate thumbprint mismatch");
    }
}

TEST_F(SigningServiceTest, SigningWithTheStoreRawly)
{
    const Bytes data = asData("store raw");
    const Bytes digestInfo = sha256DigestInfo(data);
    // With an empty store and no selector, the raw path gives a generic failure, unlike signCMS,
    // which asks for an import.
    EXPECT_EQ(errorOf<PKCS11Error>([&] { service.signUsingLocalPFXStorage(digestInfo, "RSA_PKCS", std::nullopt); }),
        "Unknown error: Could not sign with any locally stored PFX");
    keep(ids.signerA);
    keep(ids.signerB);
    // The list is sorted by thumbprint. Its prefix reads "Available:", not the "Available
    // thumbprints:" that signCMS uses.
    EXPECT_EQ(errorOf<PKCS11Error>([&] { service.signUsingLocalPFXStorage(digestInfo, "RSA_PKCS", "ff"); }),
        "Unknown error: No PFX found with thumbprint 'FF'. Available: ["
            + std::min(ids.signerA.thumbprint, ids.signerB.thumbprint) + ", "
            + std::max(ids.signerA.thumbprint, ids.signerB.thumbprint) + "]");

    // With no selector the active certificate signs, here with SHA-384.
    active = ids.signerB.thumbprint;
    EXPECT_TRUE(verifiesRSA(ids.signerB.certificateDER, data,
        service.signUsingLocalPFXStorage(data, "SHA384withRSA", std::nullopt), "SHA384"));
    // A selector wins over the active certificate and is accepted in lower case.
    EXPECT_TRUE(verifiesRSA(ids.signerA.certificateDER, data,
        service.signUsingLocalPFXStorage(data, "SHA1withRSA", lower(ids.signerA.thumbprint)), "SHA1"));

    // With a selector, a kept file that cannot be opened is reported as found but failing, instead
    // of falling back to another file.
    store.storage->storePFX(ids.signerA.pfx, "wrong", ids.signerA.thumbprint, "broken");
    EXPECT_EQ(
        errorOf<PKCS11Error>([&] { service.signUsingLocalPFXStorage(digestInfo, "RSA_PKCS", ids.signerA.thumbprint); }),
        "Unknown error: Found PFX for thumbprint " + ids.signerA.thumbprint + " but signing failed");
    // Without a selector the next kept file that signs is used.
    active = ids.signerA.thumbprint;
    EXPECT_TRUE(verifiesRSA(ids.signerB.certificateDER, data,
        service.signUsingLocalPFXStorage(digestInfo, "RSA_PKCS", std::nullopt), "SHA256"));
}

} // namespace
} // namespace orvo::test
