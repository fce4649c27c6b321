// Signing and verification with token keys, the kept-PFX fallbacks, CMS from token signatures,
// mechanism fallbacks and requests sharing one login session, against SoftHSM2.
#include "TokenSigningFixture.h"
#include "core/Conversions.h"
#include "signing/TokenCSRService.h"
#include "support/BuildLocations.h"
#include "support/ErrorOf.h"

#include <dlfcn.h>
#include <functional>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <thread>

using namespace orvo;
using namespace orvo::test;

namespace
{

// CKM_RSA_PKCS as a verifier sees it: the PKCS#1 v1.5 block holds exactly `input`.
bool verifiesRawRSA(const Bytes& certificateDER, const Bytes& input, const Bytes& signature)
{
    // d2i_X509 moves the pointer it is given past what it parsed, so it is given a copy of the
    // data pointer.
    const unsigned char* cursor = certificateDER.data();
    std::unique_ptr<X509, decltype(&X509_free)> certificate(
        d2i_X509(nullptr, &cursor, long(certificateDER.size())), &X509_free);
    // The context holds the certificate's public key. With PKCS#1 v1.5 padding and no digest set,
    // EVP_PKEY_verify compares the recovered block with the input bytes exactly as given.
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
        EVP_PKEY_CTX_new(X509_get0_pubkey(certificate.get()), nullptr), &EVP_PKEY_CTX_free);
    // The first step that does not return 1 makes the whole check false.
    return EVP_PKEY_verify_init(context.get()) == 1
        && EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) == 1
        && EVP_PKEY_verify(context.get(), signature.data(), signature.size(), input.data(), input.size()) == 1;
}

// Forty characters, the length of a hex SHA-1 thumbprint, chosen so that no certificate in the
// fixtures has it; lookups by it are expected to fail.
const std::string unknownThumbprint(40, '0');

} // namespace

TEST_F(TokenSigningTest, ThumbprintPicksTheKeyOfThatCertificateOnly)
{
    struct Case {
        const char* name;
        std::string thumbprint;
        std::vector<Bytes> signers; // certificates one of which must verify the signature
        std::string error; // part of the error text when the call must fail
    };
    // A case with an empty error must sign, and its signature must verify under one of the listed
    // certificates. A thumbprint may be given in lower case with colons. With no thumbprint,
    // either token key is accepted.
    const Case cases[] = {
        { "first key, thumbprint in lower case with colons", withColons(thumbprintOf(tokens().one)),
            { tokens().one.certificateDER }, {} },
        { "second key", thumbprintOf(tokens().two), { tokens().two.certificateDER }, {} },
        { "no thumbprint: a certificate that has its key", "",
            { tokens().one.certificateDER, tokens().two.certificateDER }, {} },
        { "PFX kept in a token data object", tokens().keptOnToken.thumbprint, { tokens().keptOnToken.certificateDER },
            {} },
        { "PFX kept locally", tokens().keptLocally.thumbprint, { tokens().keptLocally.certificateDER }, {} },
        { "certificate whose CKA_ID no key carries", tokens().orphan.thumbprint, {}, "Private key not found on token" },
        { "thumbprint of no certificate", unknownThumbprint, {},
            "Certificate with thumbprint " + unknownThumbprint + " not found on token" },
    };
    const Bytes data = asData("payment order 42");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes signature;
        // The tests treat an empty errorOf result as a call that returned normally, and otherwise
        // look for the expected text inside the error.
        const std::string error
            = errorOf([&] { signature = signer.sign(handle(), data, "SHA256withRSA", c.thumbprint); });
        if (!c.error.empty()) {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            // A failing case leaves no signature to check.
            continue;
        }
        ASSERT_EQ(error, "");
        EXPECT_TRUE(std::any_of(c.signers.begin(), c.signers.end(),
            [&](const Bytes& certificate) { return verifiesRSA(certificate, data, signature, "SHA256"); }));
    }
}

// Raw RSA is the same signature whichever holds the key: the token (CKM_RSA_PKCS), a PFX kept in one
// of its data objects and one kept locally all sign the DigestInfo as it is; a kept file signs no
// bytes that are not a DigestInfo.
TEST_F(TokenSigningTest, RawRSAIsTheSameOnTheTokenAndWithKeptFiles)
{
    const Bytes data = asData("payment order 43");
    // The DigestInfo is what gets signed. Verifying the result as SHA-256 over the plain data
    // shows that raw RSA produced the same signature SHA256withRSA would.
    const Bytes info = sha256DigestInfo(data);
    const struct {
        const char* name;
        std::string thumbprint;
        Bytes certificate;
        bool kept;
    } signers[] = {
        { "the token's key", thumbprintOf(tokens().one), tokens().one.certificateDER, false },
        { "a PFX kept in a token data object", tokens().keptOnToken.thumbprint, tokens().keptOnToken.certificateDER,
            true },
        { "a PFX kept locally", tokens().keptLocally.thumbprint, tokens().keptLocally.certificateDER, true },
    };
    for (const auto& s : signers) {
        SCOPED_TRACE(s.name);
        Bytes signature;
        ASSERT_EQ(errorOf([&] { signature = signer.sign(handle(), info, "RSA_PKCS", s.thumbprint); }), "");
        EXPECT_TRUE(verifiesRSA(s.certificate, data, signature, "SHA256"));
        // A kept PFX must refuse the plain data, since those bytes are not a DigestInfo.
        if (s.kept) {
            EXPECT_NE(errorOf([&] { signer.sign(handle(), data, "RSA_PKCS", s.thumbprint); }), "");
        }
    }
}

TEST_F(TokenSigningTest, OnlyKeyOfTheTokenSignsWhenNoCertificateClaimsIt)
{
    // A second logged-in session on the token the fixture labels "Lone".
    LoggedInSession lone(manager(), "Lone");
    const Bytes data = asData("lone");
    // A thumbprint that matches no certificate still signs here, and the signature verifies under
    // the lone key's certificate.
    const Bytes signature = signer.sign(lone.handle(), data, "SHA256withRSA", unknownThumbprint);
    EXPECT_TRUE(verifiesRSA(tokens().lone.certificateDER, data, signature, "SHA256"));
    // A certificate kept with its key elsewhere is that key's, not the lone key's.
    const Bytes byKeptFile = signer.sign(lone.handle(), data, "SHA256withRSA", tokens().keptLocally.thumbprint);
    EXPECT_TRUE(verifiesRSA(tokens().keptLocally.certificateDER, data, byKeptFile, "SHA256"));

    // The certificate on the token is another key's: the lone key is not its key.
    EXPECT_NE(errorOf([&] {
        signer.sign(lone.handle(), data, "SHA256withRSA", tokens().stranger.thumbprint);
    }).find("Private key not found on token"),
        std::string::npos);
    // No certificate for the lone key anywhere: no CMS, and never a bare signature in its place.
    // The certificate asked for is not on the token, which is what the request hears.
    EXPECT_EQ(errorOf([&] { signer.signWithCMS(lone.handle(), data, unknownThumbprint, false); }),
        PKCS11Error::objectNotFound().what());
}

TEST_F(TokenSigningTest, CMSCarriesTheSignersOwnCertificateAndVerifies)
{
    struct Case {
        const char* name;
        std::string thumbprint;
        Bytes signer;
        bool detached;
    };
    // The cases mix token keys and kept PFX files, attached and detached output, and thumbprints
    // in both spellings.
    const Case cases[] = {
        { "token key one", thumbprintOf(tokens().one), tokens().one.certificateDER, false },
        { "token key two, detached", withColons(thumbprintOf(tokens().two)), tokens().two.certificateDER, true },
        { "PFX in a token data object", tokens().keptOnToken.thumbprint, tokens().keptOnToken.certificateDER, false },
        { "PFX kept locally, detached", tokens().keptLocally.thumbprint, tokens().keptLocally.certificateDER, true },
    };
    const Bytes data = asData("contract text");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes cms = signer.signWithCMS(handle(), data, c.thumbprint, c.detached);
        const std::optional<Bytes> content = c.detached ? std::optional<Bytes>(data) : std::nullopt;
        // A detached CMS is verified with the data supplied separately, and openssl must report
        // the expected certificate as the signer.
        EXPECT_TRUE(opensslVerifiesCMS(folder, cms, content));
        EXPECT_EQ(opensslSignerCertificate(folder, cms, content), c.signer);
        const auto parts = readSignedData(cms);
        ASSERT_TRUE(parts);
        // The eContent value is present exactly when the CMS is attached.
        EXPECT_EQ(parts->content.has_value(), !c.detached);
    }

    // A certificate without a key and an unknown thumbprint must each make CMS signing fail.
    for (const std::string& thumbprint : { tokens().orphan.thumbprint, unknownThumbprint }) {
        SCOPED_TRACE(thumbprint);
        EXPECT_NE(errorOf([&] { signer.signWithCMS(handle(), data, thumbprint, false); }), "");
    }
}

TEST_F(TokenSigningTest, VerifyUsesTheNamedCertificatesKey)
{
    const Bytes data = asData("to be checked");
    // One signature comes from token key one and one from the local PFX store; these are then
    // checked against different certificates.
    const Bytes byOne = signer.sign(handle(), data, "SHA256withRSA", thumbprintOf(tokens().one));
    const Bytes byLocal = software.signUsingLocalPFXStorage(data, "SHA256withRSA", tokens().keptLocally.thumbprint);
    struct Case {
        const char* name;
        std::string thumbprint;
        Bytes data;
        Bytes signature;
        bool valid;
    };
    // verify returns false for the wrong certificate or changed data. Only a thumbprint that names
    // no certificate makes it throw, as checked after the loop.
    const Case cases[] = {
        { "signer's certificate", thumbprintOf(tokens().one), data, byOne, true },
        { "another certificate on the token", thumbprintOf(tokens().two), data, byOne, false },
        { "changed data", thumbprintOf(tokens().one), asData("to be checkeD"), byOne, false },
        { "certificate kept locally, no key object for it", tokens().keptLocally.thumbprint, data, byLocal, true },
        { "certificate kept locally, another signer", tokens().keptLocally.thumbprint, data, byOne, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(signer.verify(handle(), c.data, c.signature, "SHA256withRSA", c.thumbprint), c.valid);
    }
    EXPECT_EQ(errorOf([&] { signer.verify(handle(), data, byOne, "SHA256withRSA", unknownThumbprint); }),
        "Object not found on token");
}

TEST_F(TokenSigningTest, EightThreadsSignThroughOneLoginSession)
{
    // 48 signatures in all: 8 threads making 6 requests each, all on the one session handle.
    constexpr int threads = 8;
    constexpr int perThread = 6;
    struct Result {
        Bytes data;
        Bytes signature;
        const Bytes* certificate;
        std::string error;
    };
    std::vector<std::vector<Result>> results(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                // (t + i) % 2 alternates the key from request to request and from thread to
                // thread, so both keys are in use at once. For example, thread 3 uses key two for
                // request 0 and key one for request 1.
                const bool first = (t + i) % 2 == 0;
                Result result { asData("thread " + std::to_string(t) + " request " + std::to_string(i)), {},
                    first ? &tokens().one.certificateDER : &tokens().two.certificateDER, {} };
                // Errors are collected and not asserted inside the thread; everything is checked
                // once the threads have joined.
                result.error = errorOf([&] {
                    result.signature = signer.sign(handle(), result.data, "SHA256withRSA",
                        first ? thumbprintOf(tokens().one) : thumbprintOf(tokens().two));
                });
                // Each thread appends only to its own vector, results[t]. The outer vector was
                // sized before any thread started, so no two threads share a vector.
                results[t].push_back(std::move(result));
            }
        });
    }
    for (std::thread& worker : workers)
        worker.join();
    for (const auto& perWorker : results) {
        for (const Result& result : perWorker) {
            EXPECT_EQ(result.error, "");
            EXPECT_TRUE(verifiesRSA(*result.certificate, result.data, result.signature, "SHA256"));
        }
    }
}

// The token behind a module that refuses chosen mechanisms (MechanismFilterModule).
class MechanismFallbackTest : public TokenSigningTest
{
protected:
    void SetUp() override
    {
        // The base fixture prepares the token first. The filtered manager then opens its own
        // logged-in session on the token labelled "Signing".
        TokenSigningTest::SetUp();
        filtered.initialize();
        filteredSession = std::make_unique<LoggedInSession>(filtered, "Signing");
        // With RTLD_NOLOAD, dlopen returns the filter module only if it is already loaded, here by
        // the filtered manager, so the control functions looked up are that instance's.
        void* module = dlopen(ORVO_FILTER_MODULE_PATH, RTLD_NOW | RTLD_NOLOAD);
        ASSERT_NE(module, nullptr);
        // As used here, refuse takes a list of mechanisms with its count, and asked fills a buffer
        // and returns how many mechanisms were requested.
        refuse = reinterpret_cast<decltype(refuse)>(dlsym(module, "orvo_filter_refuse"));
        asked = reinterpret_cast<decltype(asked)>(dlsym(module, "orvo_filter_asked"));
        ASSERT_TRUE(refuse && asked);
    }
    void TearDown() override
    {
        // Clearing the refusal list stops it carrying into the next test, and the filtered session
        // is closed before the base fixture tears down.
        refuse(nullptr, 0);
        filteredSession.reset();
    }

    std::vector<CK_MECHANISM_TYPE> askedSoFar() const
    {
        // Up to 16 entries are read. A larger count is cut to the buffer size, so 20 requests
        // would yield 16.
        std::vector<CK_MECHANISM_TYPE> list(16);
        list.resize(std::min<std::size_t>(asked(list.data(), list.size()), list.size()));
        return list;
    }

    PKCS11Manager filtered { PKCS11Manager::ModuleSearch { ORVO_FILTER_MODULE_PATH, {}, {} } };
    TokenSigner filteredSigner { filtered, software, *store.storage };
    std::unique_ptr<LoggedInSession> filteredSession;
    void (*refuse)(const CK_MECHANISM_TYPE*, std::size_t) = nullptr;
    std::size_t (*asked)(CK_MECHANISM_TYPE*, std::size_t) = nullptr;
};

TEST_F(MechanismFallbackTest, FallbacksMakeTheAnnouncedSignatureOrFail)
{
    enum class Check { sha256, sha512, raw, fails };
    struct Case {
        const char* name;
        std::vector<CK_MECHANISM_TYPE> refused;
        const char* mechanism;
        std::vector<CK_MECHANISM_TYPE> asked;
        Check check;
    };
    // Each case sets the refused mechanisms, signs with key one, and compares the mechanisms the
    // module was asked for, in order, with the expected list.
    const Case cases[] = {
        { "accepted as asked", {}, "SHA256withRSA", { CKM_SHA256_RSA_PKCS }, Check::sha256 },
        { "bare RSA over the DigestInfo", { CKM_SHA256_RSA_PKCS }, "SHA256withRSA",
            { CKM_SHA256_RSA_PKCS, CKM_RSA_PKCS }, Check::sha256 },
        { "SHA-512 keeps its hash", { CKM_SHA512_RSA_PKCS }, "SHA512withRSA", { CKM_SHA512_RSA_PKCS, CKM_RSA_PKCS },
            Check::sha512 },
        { "no SHA-1 and no bare digest after both refusals", { CKM_SHA256_RSA_PKCS, CKM_RSA_PKCS }, "SHA256withRSA",
            { CKM_SHA256_RSA_PKCS, CKM_RSA_PKCS }, Check::fails },
        { "raw RSA as asked", {}, "RSA_PKCS", { CKM_RSA_PKCS }, Check::raw },
        { "raw RSA has no fallback", { CKM_RSA_PKCS }, "RSA_PKCS", { CKM_RSA_PKCS }, Check::fails },
    };
    const Bytes data = asData("fallback");
    const Bytes& certificate = tokens().one.certificateDER;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        refuse(c.refused.data(), c.refused.size());
        // Raw RSA is given the DigestInfo it alone may sign.
        const Bytes input = std::string_view(c.mechanism) == "RSA_PKCS" ? sha256DigestInfo(data) : data;
        Bytes signature;
        const std::string error = errorOf([&] {
            signature = filteredSigner.sign(filteredSession->handle(), input, c.mechanism, thumbprintOf(tokens().one));
        });
        EXPECT_EQ(askedSoFar(), c.asked);
        switch (c.check) {
        // A fallback must still produce a signature under the announced hash; for SHA512withRSA,
        // the raw attempt must cover a SHA-512 DigestInfo.
        case Check::sha256:
            EXPECT_TRUE(verifiesRSA(certificate, data, signature, "SHA256")) << error;
            break;
        case Check::sha512:
            EXPECT_TRUE(verifiesRSA(certificate, data, signature, "SHA512")) << error;
            break;
        // The raw signature's block holds exactly the DigestInfo, and the same signature is also
        // valid as SHA-256 over the data.
        case Check::raw:
            EXPECT_TRUE(verifiesRawRSA(certificate, input, signature)) << error;
            EXPECT_TRUE(verifiesRSA(certificate, data, signature, "SHA256")) << error;
            break;
        case Check::fails:
            EXPECT_EQ(error, "Signature operation failed: " + PKCS11Error::describeError(CKR_MECHANISM_INVALID));
            break;
        }
    }

    // Verification takes the same fallback. With CKM_SHA256_RSA_PKCS refused, the filtered signer
    // still accepts a signature made through the plain manager, asking for raw RSA after the
    // refused mechanism.
    const CK_MECHANISM_TYPE sha256[] = { CKM_SHA256_RSA_PKCS };
    refuse(sha256, 1);
    const Bytes signature = signer.sign(handle(), data, "SHA256withRSA", thumbprintOf(tokens().one));
    EXPECT_TRUE(
        filteredSigner.verify(filteredSession->handle(), data, signature, "SHA256withRSA", thumbprintOf(tokens().one)));
    EXPECT_EQ(askedSoFar(), (std::vector<CK_MECHANISM_TYPE> { CKM_SHA256_RSA_PKCS, CKM_RSA_PKCS }));
}

TEST_F(MechanismFallbackTest, FailedRequestLeavesNoKeysBehind)
{
    // With both mechanisms refused, the new request cannot be signed.
    const CK_MECHANISM_TYPE both[] = { CKM_SHA256_RSA_PKCS, CKM_RSA_PKCS };
    refuse(both, 2);
    TokenCSRService requests(filtered, filteredSigner);
    const std::string error
        = errorOf([&] { requests.generateCSR(filteredSession->handle(), "CN=Refused", "container-2"); });
    EXPECT_NE(error.find("Signature operation failed"), std::string::npos) << error;
    // No key pair may remain under the request's label; the check looks through the plain manager
    // and session.
    for (const CK_OBJECT_CLASS objectClass : { CKO_PRIVATE_KEY, CKO_PUBLIC_KEY })
        EXPECT_TRUE(objectsLabelled(manager(), handle(), objectClass, asData("container-2")).empty());
}

// Raw RSA called on the signer itself, past every check in front of it: only a DER DigestInfo of a
// hash the signers make is signed; any other bytes are refused before the token is asked at all.
TEST_F(MechanismFallbackTest, RawRSASignsOnlyADigestInfo)
{
    const Bytes data = asData("payment order 44");
    // Appends a digest to a DigestInfo prefix, producing a whole DigestInfo.
    const auto withPrefix = [](Bytes prefix, const Bytes& digest) {
        prefix.insert(prefix.end(), digest.begin(), digest.end());
        return prefix;
    };
    const Bytes sha256Info = sha256DigestInfo(data);
    // SHA-256's digest is the last 32 bytes of its DigestInfo; the prefix is everything before it.
    const Bytes sha256Digest(sha256Info.end() - 32, sha256Info.end());
    const Bytes sha256Prefix(sha256Info.begin(), sha256Info.end() - 32);
    const Bytes sha1Prefix { 0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14 };
    const Bytes md5Prefix { 0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05,
        0x00, 0x04, 0x10 };
    // Each malformed input differs from a good SHA-256 DigestInfo by one change: a trailing byte,
    // a missing last byte, or a changed OID arc.
    Bytes tooLong = sha256Info;
    tooLong.push_back(0x00);
    Bytes otherHashOID = sha256Info;
    otherHashOID[14] = 0x04; // the OID's last arc: SHA-224, with SHA-256's length
    struct Case {
        const char* name;
        const char* mechanism;
        Bytes input;
        bool signs;
    };
    // Every case runs once with key one's thumbprint and once with none. A refused input must fail
    // with the DigestInfo message, return no signature and leave the module unasked.
    const Case cases[] = {
        { "a SHA-256 DigestInfo", "RSA_PKCS", sha256Info, true },
        { "a SHA-1 DigestInfo (the use case decides who may)", "RSA_PKCS", withPrefix(sha1Prefix, Bytes(20, 0x11)),
            true },
        { "another spelling of the raw mechanism", "rsa", sha256Info, true },
        { "the page's own bytes", "RSA_PKCS", data, false },
        { "a bare digest without its DigestInfo", "RSA_PKCS", sha256Digest, false },
        { "a DigestInfo with a byte after it", "RSA_PKCS", tooLong, false },
        { "a DigestInfo one byte short", "RSAPKCS", Bytes(sha256Info.begin(), sha256Info.end() - 1), false },
        { "a DigestInfo of a hash not signed", "RSA_PKCS", withPrefix(md5Prefix, Bytes(16, 0x22)), false },
        { "a DigestInfo naming another hash", "RSA_PKCS", otherHashOID, false },
        { "the SHA-256 prefix alone", "RSA_PKCS", sha256Prefix, false },
        { "nothing", "RSA_PKCS", {}, false },
    };
    const Bytes& certificate = tokens().one.certificateDER;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Nothing is refused, so any rejection has to come from the signer's own check, not from
        // the module.
        refuse(nullptr, 0);
        for (const std::string& thumbprint : { thumbprintOf(tokens().one), std::string() }) {
            SCOPED_TRACE(thumbprint.empty() ? "any key" : "named key");
            Bytes signature;
            const std::string error = errorOf(
                [&] { signature = filteredSigner.sign(filteredSession->handle(), c.input, c.mechanism, thumbprint); });
            if (c.signs) {
                ASSERT_EQ(error, "");
                // With no thumbprint, the key used is not fixed, so only the named-key signature
                // is checked against key one's certificate.
                if (!thumbprint.empty()) {
                    EXPECT_TRUE(verifiesRawRSA(certificate, c.input, signature));
                }
                continue;
            }
            EXPECT_NE(error.find("RSA_PKCS signs only a DER DigestInfo"), std::string::npos) << error;
            EXPECT_TRUE(signature.empty());
            EXPECT_TRUE(askedSoFar().empty()) << "the token was asked to sign";
        }
        // A key in hand takes no other bytes either.
        if (!c.signs) {
            // signWithKey is given a private key found directly on the session, with no thumbprint
            // lookup, and must apply the same DigestInfo check before the module is asked.
            const auto key = filtered.findObjects(
                filteredSession->handle(), { PKCS11Attribute::ulong(CKA_CLASS, CKO_PRIVATE_KEY) }, 1);
            ASSERT_FALSE(key.empty());
            EXPECT_NE(errorOf([&] {
                filteredSigner.signWithKey(filteredSession->handle(), key.front(), CKM_RSA_PKCS, c.input);
            }).find("RSA_PKCS signs only a DER DigestInfo"),
                std::string::npos);
            EXPECT_TRUE(askedSoFar().empty());
        }
    }
}
