// Every signature algorithm through the one CMS signer: the SignedData names the algorithm's
// identifiers and verifies with openssl (RSA) or the GOST engine (O'z DSt), attached and detached.
// The key table is the seam: an algorithm added as one row and one class signs through the
// services, and what the table does not know is not signed with.
#include "signing/SignatureAlgorithm.h"

#include "SigningTestSupport.h"
#include "TokenSigningFixture.h"
#include "core/Conversions.h"
#include "core/OpenSSLHandles.h"
#include "crypto/engine/OrvoHash.h"
#include "crypto/engine/OrvoLibrary.h"
#include "crypto/engine/OrvoSign.h"
#include "signing/TokenObjects.h"
#include "support/ErrorOf.h"

#include <functional>
#include <memory>
#include <openssl/evp.h>
#include <openssl/x509.h>

using namespace orvo;
using namespace orvo::test;

namespace
{

class SignatureAlgorithmTest : public TokenSigningTest
{
protected:
    static const KeyAlgorithm& row(std::string_view keyOID)
    {
        const KeyAlgorithm* found = keyAlgorithmOf(keyAlgorithms(), keyOID);
        EXPECT_TRUE(found) << keyOID;
        return *found;
    }
    const KeyAlgorithm& rsa = row("1.2.840.113549.1.1.1");
    const KeyAlgorithm& ozdst = row("1.2.860.3.15.1.1.2.1");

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
            [&] { return std::make_unique<SoftwareRSAKey>(rsa, opened.identity->privateKey, software.certificateDER); },
            CMSBuilder::oidSHA256WithRSA, byOpenSSL },
        { "token RSA key",
            [&] {
                return std::make_unique<TokenRSAKey>(
                    rsa, manager(), handle(), tokenKey(tokens().one.idHex), tokenCertificate);
            },
            CMSBuilder::oidRSAEncryption, byOpenSSL },
        { "O'z DSt key", [&] { return std::make_unique<OzDStKey>(ozdst, gost.privateKey, point, gost.certificateDER); },
            OzDStCMS::oidAlgorithm,
            [&](const Bytes& cms, const Bytes& data, bool) { return engineVerifies(gost, cms, data); } },
    };
    const Bytes data = asData("Seam of every signature algorithm");
    for (const Case& c : cases) {
        for (const auto& [detached, givenUp] : { std::pair { false, false }, std::pair { true, false },
                 std::pair { false, true }, std::pair { true, true } }) {
            SCOPED_TRACE(std::string(c.name) + (detached ? ", detached" : ", attached")
                + (givenUp ? ", the data's buffer given up" : ""));
            const std::unique_ptr<SignatureAlgorithm> algorithm = c.make();
            Bytes given = data;
            given.reserve(data.size() + CMSBuilder::roomAroundContent);
            const std::uint8_t* buffer = given.data();
            const Bytes cms
                = givenUp ? signCMS(*algorithm, std::move(given), detached) : signCMS(*algorithm, data, detached);
            EXPECT_TRUE(c.verifies(cms, data, detached));
            // An attached CMS given the data's buffer is built in it; any other is a buffer of its own.
            EXPECT_EQ(cms.data() == buffer, givenUp && !detached);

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

// A digest the requester computed is signed into the detached CMS of the document it stands for,
// which openssl (RSA, with the document as content) or the engine accepts; a digest of another
// length than the key's own is never signed, and of digests named by their hash only the key's own.
TEST_F(SignatureAlgorithmTest, ADigestSignsTheDetachedCMSOfItsDocument)
{
    OrvoLibrary::initialize();
    const TestIdentity& software = SharedIdentities::get().signerA;
    const PFXImport::Contents opened = PFXImport::load(software.pfx, software.password);
    ASSERT_TRUE(opened.identity);
    const GOSTIdentity gost = makeGOSTIdentity("Digest", "pw");
    const Bytes document = asData(std::string(100'000, 'd') + "end of a long document");
    Bytes sha256(32);
    unsigned int size = 0;
    ASSERT_EQ(EVP_Digest(document.data(), document.size(), sha256.data(), &size, EVP_sha256(), nullptr), 1);
    const Bytes gostDigest = OrvoHash::hash(document);

    const struct {
        const char* name;
        std::function<std::unique_ptr<SignatureAlgorithm>()> make;
        Bytes digest;
        std::function<bool(const Bytes& cms)> verifies;
    } cases[] = {
        { "software RSA key",
            [&] { return std::make_unique<SoftwareRSAKey>(rsa, opened.identity->privateKey, software.certificateDER); },
            sha256, [&](const Bytes& cms) { return opensslVerifiesCMS(folder, cms, document); } },
        { "token RSA key",
            [&] {
                return std::make_unique<TokenRSAKey>(
                    rsa, manager(), handle(), tokenKey(tokens().one.idHex), tokens().one.certificateDER);
            },
            sha256, [&](const Bytes& cms) { return opensslVerifiesCMS(folder, cms, document); } },
        { "O'z DSt key",
            [&] {
                return std::make_unique<OzDStKey>(
                    ozdst, gost.privateKey, OzDStCMS::PublicKey { gost.x, gost.y }, gost.certificateDER);
            },
            OrvoHash::hash(document), [&](const Bytes& cms) { return engineVerifies(gost, cms, document); } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::unique_ptr<SignatureAlgorithm> algorithm = c.make();
        Bytes given = c.digest;
        const Bytes cms = signCMS(*algorithm, std::move(given), CMSContent::digest());
        EXPECT_TRUE(c.verifies(cms));
        const auto parts = readSignedData(cms);
        ASSERT_TRUE(parts);
        EXPECT_EQ(parts->content, std::nullopt);
        EXPECT_EQ(parts->messageDigest, c.digest);
        for (const std::size_t length : { std::size_t(0), std::size_t(20), std::size_t(31), std::size_t(48) }) {
            SCOPED_TRACE(length);
            EXPECT_THROW(signCMS(*algorithm, Bytes(length, 0x11), CMSContent::digest()), PKCS11Error);
        }
        // Digests named by their hash: the key takes its own, and refuses a request without it
        // rather than sign another hash's digest under its own hash's name, in words that say
        // which hash it signs (the request's fault, not the token's).
        const bool ownIsSHA256 = c.digest == sha256;
        const std::string refusal = "This " + std::string(algorithm->algorithm().name) + " key signs a digest of "
            + (ownIsSHA256 ? "SHA-256" : "GOST R 34.11-94") + ", which the request does not give";
        Bytes both = sha256;
        both.insert(both.end(), gostDigest.begin(), gostDigest.end());
        enum class Answer { signs, refusesTheHash, refusesTheBytes };
        const struct {
            std::uint8_t named;
            Bytes data;
            Answer answer;
        } namedCases[] = {
            { CMSContent::digestSHA256 | CMSContent::digestGOST, both, Answer::signs },
            { CMSContent::digestSHA256, sha256, ownIsSHA256 ? Answer::signs : Answer::refusesTheHash },
            { CMSContent::digestGOST, gostDigest, ownIsSHA256 ? Answer::refusesTheHash : Answer::signs },
            { CMSContent::digestSHA256 | CMSContent::digestGOST, sha256, Answer::refusesTheBytes },
        };
        for (const auto& n : namedCases) {
            SCOPED_TRACE(testing::Message() << "named " << int(n.named) << ", " << n.data.size() << " bytes");
            CMSContent content = CMSContent::digest();
            content.namedDigests = n.named;
            EXPECT_EQ(namedDigestRefusal(algorithm->algorithm(), n.named),
                n.answer == Answer::refusesTheHash ? std::optional(refusal) : std::nullopt);
            if (n.answer == Answer::refusesTheBytes) {
                EXPECT_THROW(signCMS(*algorithm, n.data, content), PKCS11Error);
                continue;
            }
            if (n.answer == Answer::refusesTheHash) {
                try {
                    signCMS(*algorithm, n.data, content);
                    ADD_FAILURE() << "signed without its hash's digest";
                } catch (const NamedDigestMissing& error) {
                    EXPECT_EQ(error.what(), refusal);
                }
                continue;
            }
            const Bytes named = signCMS(*algorithm, n.data, content);
            EXPECT_TRUE(c.verifies(named));
            const auto read = readSignedData(named);
            ASSERT_TRUE(read);
            EXPECT_EQ(read->messageDigest, c.digest);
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
            [&] {
                return std::make_unique<OzDStKey>(ozdst, mismatched.privateKey, point, mismatched.certificateDER);
            } },
        { "token RSA key",
            [&] {
                return std::make_unique<TokenRSAKey>(
                    rsa, manager(), handle(), tokenKey(tokens().one.idHex), otherCertificate);
            } },
    };
    for (const auto& [name, make] : cases) {
        SCOPED_TRACE(name);
        EXPECT_THROW(signCMS(*make(), asData("data"), false), PKCS11Error);
    }
}

// An algorithm the agent does not ship, added the way the recipe says: ECDSA over P-256 with
// SHA-256, for keys OpenSSL opens from a PFX.
class TestECDSAKey final : public SignatureAlgorithm
{
public:
    TestECDSAKey(const KeyAlgorithm& algorithm, PFXImport::PrivateKeyPtr key, const Bytes& certificate)
        : SignatureAlgorithm(algorithm, certificate)
        , key_(std::move(key))
    {
    }
    Bytes digest(std::span<const std::uint8_t> content) const override
    {
        Bytes digest(32);
        unsigned int size = 0;
        EVP_Digest(content.data(), content.size(), digest.data(), &size, EVP_sha256(), nullptr);
        return digest;
    }
    Bytes sign(const Bytes& signedAttributes) const override
    {
        MDContextHandle context(EVP_MD_CTX_new());
        std::size_t size = 0;
        if (EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1
            || EVP_DigestSign(context.get(), nullptr, &size, signedAttributes.data(), signedAttributes.size()) != 1)
            throw PKCS11Error::unknown("ECDSA is not available");
        Bytes signature(size);
        if (EVP_DigestSign(context.get(), signature.data(), &size, signedAttributes.data(), signedAttributes.size())
            != 1)
            throw PKCS11Error::unknown("ECDSA failed");
        signature.resize(size);
        return signature;
    }
    bool verify(const Bytes& signedAttributes, const Bytes& signature) const override
    {
        const unsigned char* cursor = certificate().data();
        X509Handle x509(d2i_X509(nullptr, &cursor, long(certificate().size())));
        MDContextHandle context(EVP_MD_CTX_new());
        return x509
            && EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, X509_get0_pubkey(x509.get())) == 1
            && EVP_DigestVerify(
                   context.get(), signature.data(), signature.size(), signedAttributes.data(), signedAttributes.size())
            == 1;
    }

private:
    PFXImport::PrivateKeyPtr key_;
};

const Bytes oidECDSAWithSHA256 { 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02 };

// The agent's table with `first` in front: its rows win over the agent's of the same key.
std::vector<KeyAlgorithm> tableWith(std::vector<KeyAlgorithm> first)
{
    first.insert(first.end(), keyAlgorithms().begin(), keyAlgorithms().end());
    return first;
}

TEST_F(SignatureAlgorithmTest, AnAlgorithmAddedToTheTableSignsThroughTheServices)
{
    const TestIdentity& ec = SharedIdentities::get().ec;
    const std::vector<KeyAlgorithm> table = tableWith({ {
        .keyOID = "1.2.840.10045.2.1",
        .name = "ECDSA (test)",
        .digestOID = CMSBuilder::oidSHA256,
        .signatureOID = oidECDSAWithSHA256,
        .fromPFX = [](const PFXKey& key) -> std::unique_ptr<SignatureAlgorithm> {
            return std::make_unique<TestECDSAKey>(key.algorithm, key.key, key.certificate);
        },
    } });
    SigningService withECDSA(*store.storage, { .keys = table });
    store.storage->storePFX(ec.pfx, ec.password, ec.thumbprint, "EC");
    const Bytes data = asData("signed by a row the test added");

    for (const bool detached : { false, true }) {
        SCOPED_TRACE(detached ? "detached" : "attached");
        const Bytes cms = withECDSA.signCMS(data, detached, ec.thumbprint);
        const std::optional<Bytes> content = detached ? std::optional<Bytes>(data) : std::nullopt;
        EXPECT_TRUE(opensslVerifiesCMS(folder, cms, content));
        EXPECT_EQ(opensslSignerCertificate(folder, cms, content), ec.certificateDER);
        const auto parts = readSignedData(cms);
        ASSERT_TRUE(parts);
        EXPECT_EQ(parts->signatureAlgorithm, CMSBuilder::algorithmIdentifier(oidECDSAWithSHA256));
    }
    // A file kept in a token data object goes the same way.
    const SigningService::OpenedPFX opened = withECDSA.openPFX(ec.pfx, ec.password);
    EXPECT_TRUE(opensslVerifiesCMS(folder, withECDSA.signCMSWith(ec.pfx, opened, data, false), std::nullopt));

    // Without the row the same file is refused, as before.
    EXPECT_EQ(errorOf([&] { software.signCMS(data, false, ec.thumbprint); }),
        "Unknown error: Failed to sign data: the key is not an RSA key");
}

// The openssl program signs only for keys the table knows: with the row of the file's key taken
// out, a file only the program reads is refused instead of signed.
TEST_F(SignatureAlgorithmTest, TheProgramSignsOnlyKeysTheTableKnows)
{
    const TestIdentity& ec = SharedIdentities::get().ec;
    std::vector<KeyAlgorithm> withoutEC;
    for (const KeyAlgorithm& row : keyAlgorithms()) {
        if (row.keyOID != "1.2.840.10045.2.1")
            withoutEC.push_back(row);
    }
    const auto programOnly = [](KeyTable keys) {
        return SigningService::Options { .importPFX = [](const Bytes&, std::string_view) -> PFXImport::Contents {
                                            throw PFXImportError::importFailed(PFXImportError::statusInvalidData);
                                        },
            .keys = keys };
    };
    SigningService knowing(*store.storage, programOnly(keyAlgorithms()));
    SigningService unknowing(*store.storage, programOnly(withoutEC));
    store.storage->storePFX(ec.pfx, ec.password, ec.thumbprint, "EC");
    const Bytes data = asData("through the program");

    EXPECT_TRUE(opensslVerifiesCMS(folder, knowing.signCMS(data, false, ec.thumbprint), std::nullopt));
    EXPECT_EQ(errorOf([&] { unknowing.signCMS(data, false, ec.thumbprint); }), KeptKeyError::unreadable);
    const SigningService::OpenedPFX opened = unknowing.openPFX(ec.pfx, ec.password);
    EXPECT_EQ(opened.algorithm, nullptr);
    EXPECT_EQ(errorOf([&] { unknowing.signCMSWith(ec.pfx, opened, data, false); }),
        "Unknown error: The key of this PFX is of no algorithm the agent signs with");
    EXPECT_EQ(
        errorOf([&] { unknowing.signWithPFXData(ec.pfx, ec.password, data, "SHA256"); }), KeptKeyError::unreadable);
}

// A token key signs a CMS as the row of its CKA_KEY_TYPE says: the row's mechanism and
// identifiers, or a refusal when no row signs keys of that type on a token.
TEST_F(SignatureAlgorithmTest, TheTokenSignsAsTheRowOfItsKeyTypeSays)
{
    const KeyAlgorithm rsaNamingItsHash {
        .keyOID = "1.2.840.113549.1.1.1",
        .name = "RSA naming SHA-256",
        .digestOID = CMSBuilder::oidSHA256,
        .signatureOID = CMSBuilder::oidSHA256WithRSA,
        .tokenKeyType = CKK_RSA,
        .tokenMechanism = CKM_SHA256_RSA_PKCS,
        .onToken = [](const TokenKey& key) -> std::unique_ptr<SignatureAlgorithm> {
            return std::make_unique<TokenRSAKey>(key.algorithm, key.manager, key.session, key.key, key.certificate);
        },
    };
    std::vector<KeyAlgorithm> noTokenRows;
    for (KeyAlgorithm row : keyAlgorithms()) {
        row.onToken = nullptr;
        noTokenRows.push_back(std::move(row));
    }
    struct Case {
        const char* name;
        std::vector<KeyAlgorithm> table;
        std::optional<Bytes> signatureOID; // none: refused
    };
    const Case cases[] = {
        { "the agent's table", tableWith({}), CMSBuilder::oidRSAEncryption },
        { "a row of its own first", tableWith({ rsaNamingItsHash }), CMSBuilder::oidSHA256WithRSA },
        { "no row for tokens", noTokenRows, std::nullopt },
    };
    const Bytes data = asData("signed on the token");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TokenSigner tokenSigner(manager(), software, *store.storage, { .keys = c.table });
        if (!c.signatureOID) {
            EXPECT_EQ(errorOf([&] { tokenSigner.signWithCMS(handle(), data, thumbprintOf(tokens().one), false); }),
                "Unknown error: The token's key is of a type the agent does not sign with (CKA_KEY_TYPE 0x0)");
            continue;
        }
        const Bytes cms = tokenSigner.signWithCMS(handle(), data, thumbprintOf(tokens().one), false);
        EXPECT_TRUE(opensslVerifiesCMS(folder, cms, std::nullopt));
        const auto parts = readSignedData(cms);
        ASSERT_TRUE(parts);
        EXPECT_EQ(parts->signatureAlgorithm, CMSBuilder::algorithmIdentifier(*c.signatureOID));
        EXPECT_EQ(parts->certificate, tokens().one.certificateDER);
    }
}

} // namespace
