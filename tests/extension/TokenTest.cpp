// Tokens made from the vendor service's certificate list: their items, identifiers and failures.
#include "ExtensionFixture.h"

#include <algorithm>

namespace tarvik::test
{
namespace
{

using Answer = FakeVendorService::Answer;

// One certificate and key pair as read back from a token: the certificate item's one-byte object
// ID, the key's integer object ID and the certificate's bytes. The defaulted == lets whole vectors
// be compared with EXPECT_EQ.
struct Published {
    std::uint8_t certificateTag;
    std::int64_t keyID;
    Bytes certificate;
    bool operator==(const Published&) const = default;
};

// Reads the keychain as certificate, key pairs in turn. Any break in that layout returns an empty
// vector, so a broken token cannot match a non-empty expectation. The breaks are a wrong item
// type, a tag that is not exactly one byte, a key whose certificateID is not its certificate's
// object ID, or an odd item count.
std::vector<Published> publishedItems(const Token& token)
{
    std::vector<Published> out;
    auto items = token.keychainContents().items();
    // The condition i + 1 < size stops before a lone trailing item, which the odd-count check
    // after the loop rejects. For example, 3 items pair indices 0 and 1, then 3 % 2 == 1 returns
    // {}.
    for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
        auto certificate = std::dynamic_pointer_cast<tk::TKTokenKeychainCertificate>(items[i]);
        auto key = std::dynamic_pointer_cast<SmartToken>(items[i + 1]);
        if (!certificate || !key)
            return {};
        // std::get throws if the certificate's object ID holds another alternative, so such a
        // token fails the test instead of being read.
        const auto& tag = std::get<Bytes>(certificate->objectID());
        if (tag.size() != 1 || key->certificateID() != certificate->objectID())
            return {};
        out.push_back({ tag[0], std::get<std::int64_t>(key->objectID()), certificate->data() });
    }
    if (items.size() % 2)
        return {};
    return out;
}

// True when the two-byte run of '|' that this helper treats as the separator occurs anywhere in
// der.
bool holdsSeparator(const Bytes& der)
{
    return std::search_n(der.begin(), der.end(), 2, std::uint8_t('|')) != der.end();
}

class TokenTest : public ExtensionTest
{
};

TEST_F(TokenTest, ItemsFollowTheServicesListOfCertificates)
{
    const Bytes rsa = sharedIdentity(KeySpec::rsa2048).certificate;
    const Bytes ec = sharedIdentity(KeySpec::p256).certificate;
    const Bytes junk { 'n', 'o', 't', ' ', 'D', 'E', 'R' };
    const Bytes pipesInside = makeIdentity(KeySpec::p256, { .commonName = "Shop || Co" }).certificate;
    const Bytes pipeAtEnd = makeIdentity(KeySpec::p256, { .lastByte = '|' }).certificate;
    const Bytes large = makeIdentity(KeySpec::p256, { .commentLength = 2500 }).certificate;
    const Bytes edwards = sharedIdentity(KeySpec::ed25519).certificate;
    // Preconditions for two cases. Without "||" inside, the "separator bytes inside" case would
    // prove nothing, and without more than 2048 bytes the large case would not pass the size it is
    // named for.
    ASSERT_TRUE(holdsSeparator(pipesInside));
    ASSERT_GT(large.size(), 2048u);
    std::vector<Bytes> eleven;
    std::vector<Published> firstTen;
    // Eleven distinct P-256 certificates. Only the first ten are expected, with tag 0x20 + i and
    // key ID 16 + i, so i = 9 gives tag 0x29 and key 25, and the eleventh is not published.
    for (int i = 0; i < 11; ++i) {
        eleven.push_back(makeIdentity(KeySpec::p256, { .commonName = "Key " + std::to_string(i) }).certificate);
        if (i < 10)
            firstTen.push_back({ std::uint8_t(0x20 + i), 16 + i, eleven.back() });
    }

    // Each piece's position in the list fixes its tag and ID, even when the pieces before it are
    // skipped. Junk at position 1 leaves ec at tag 0x22, key 18. A leading empty piece puts ec at
    // 0x21, key 17. An Ed25519 certificate at position 0 is dropped while ec keeps 0x21.
    struct Case {
        const char* name;
        Bytes blob;
        std::vector<Published> expected;
    } cases[] = {
        { "one certificate", rsa, { { 0x20, 16, rsa } } },
        { "two certificates", joinWithSeparator({ rsa, ec }), { { 0x20, 16, rsa }, { 0x21, 17, ec } } },
        { "a piece that is no certificate keeps its place", joinWithSeparator({ rsa, junk, ec }),
            { { 0x20, 16, rsa }, { 0x22, 18, ec } } },
        { "a trailing separator", joinWithSeparator({ rsa, ec, {} }), { { 0x20, 16, rsa }, { 0x21, 17, ec } } },
        { "a leading separator", joinWithSeparator({ {}, ec }), { { 0x21, 17, ec } } },
        { "separator bytes inside a certificate", joinWithSeparator({ pipesInside, ec }),
            { { 0x20, 16, pipesInside }, { 0x21, 17, ec } } },
        { "a certificate ending in '|'", joinWithSeparator({ pipeAtEnd, ec }),
            { { 0x20, 16, pipeAtEnd }, { 0x21, 17, ec } } },
        { "a key type a token key cannot have", joinWithSeparator({ edwards, ec }), { { 0x21, 17, ec } } },
        { "a certificate over 2048 bytes", joinWithSeparator({ large, ec }),
            { { 0x20, 16, large }, { 0x21, 17, ec } } },
        { "more certificates than key identifiers", joinWithSeparator(eleven), firstTen },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same fake service serves every case, so the blob is replaced before each token is
        // created.
        service.setCertificates(c.blob);
        tk::TKError error;
        auto token = createToken(&error);
        ASSERT_TRUE(token) << error.code;
        // certData keeps the served blob byte for byte, including junk pieces, empty pieces and
        // trailing separators.
        EXPECT_EQ(token->certData(), c.blob);
        EXPECT_EQ(publishedItems(*token), c.expected);
    }
}

TEST_F(TokenTest, KeysAreSigningKeysBehindAPIN)
{
    serveTwoCertificates();
    auto token = createToken();
    ASSERT_TRUE(token);
    // Key 16 belongs to the first served certificate, tag 0x20, and key 17 to the second, tag
    // 0x21.
    struct Case {
        std::int64_t objectID;
        tk::KeyType type;
        int bits;
        Bytes certificateID;
    } cases[] = {
        { 16, tk::KeyType::RSA, 2048, { 0x20 } },
        { 17, tk::KeyType::ECSECPrimeRandom, 256, { 0x21 } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.objectID);
        auto key = std::dynamic_pointer_cast<SmartToken>(token->keychainContents().keyForObjectID(c.objectID));
        ASSERT_TRUE(key);
        EXPECT_EQ(key->keyID(), c.objectID);
        EXPECT_EQ(key->certificateID(), tk::ObjectID(c.certificateID));
        EXPECT_EQ(key->keyType(), c.type);
        EXPECT_EQ(key->keySizeInBits(), c.bits);
        EXPECT_TRUE(key->canSign());
        EXPECT_TRUE(key->suitableForLogin());
        EXPECT_FALSE(key->canDecrypt());
        EXPECT_FALSE(key->canPerformKeyExchange());
        EXPECT_FALSE(key->alwaysAuthenticate());
        // The only constrained operation is signing, and its constraint is "PIN".
        EXPECT_EQ(key->constraints(), (std::map<int, std::string> { { tk::TKTokenOperationSignData, "PIN" } }));
        auto certificate = token->keychainContents().certificateForObjectID(c.certificateID);
        ASSERT_TRUE(certificate);
        // The expected public key is derived from the certificate itself, independently of how the
        // key object got its own.
        auto description = tk::KeyDescription::fromCertificate(certificate->certificate());
        ASSERT_TRUE(description);
        EXPECT_EQ(key->publicKeyData(), description->publicKey);
    }
    tk::TKError error;
    // ID 18 is one past the two published keys, so the lookup fails and reports ObjectNotFound
    // through error.
    EXPECT_FALSE(token->keychainContents().keyForObjectID(std::int64_t(18), &error));
    EXPECT_EQ(error.code, tk::TKErrorCodeObjectNotFound);
}

TEST(SmartTokenAlgID, FollowsKeyTypeAndSize)
{
    struct Case {
        KeySpec spec;
        std::uint8_t algID;
    } cases[] = {
        { KeySpec::rsa1024, 0x06 },
        { KeySpec::rsa2048, 0x07 },
        { KeySpec::rsa4096, 0x00 },
        { KeySpec::p256, 0x11 },
        { KeySpec::p384, 0x14 },
        { KeySpec::p521, 0x00 },
    };
    for (const auto& c : cases) {
        // The enum is traced as its integer value.
        SCOPED_TRACE(int(c.spec));
        auto certificate = tk::Certificate::createWithData(sharedIdentity(c.spec).certificate);
        ASSERT_TRUE(certificate);
        // Key ID and certificate ID are the same for every case, so only the certificate's key
        // type and size can change algID. Two of the sizes yield 0x00.
        auto key = SmartToken::create(*certificate, 16, Bytes { 0x20 }, false);
        ASSERT_TRUE(key);
        EXPECT_EQ(key->algID(), c.algID);
    }
}

TEST_F(TokenTest, EachCardHasItsOwnInstanceID)
{
    const Bytes first = sharedIdentity(KeySpec::p256).certificate;
    const Bytes second = sharedIdentity(KeySpec::p384).certificate;
    std::vector<std::string> ids;
    // The first blob is served twice, with a different one between, to see whether the ID depends
    // on the card's contents.
    for (const Bytes& blob : { first, second, first }) {
        service.setCertificates(blob);
        auto token = createToken();
        ASSERT_TRUE(token);
        // rfind with position 0 returning 0 is a starts-with check on the fixed prefix.
        EXPECT_EQ(token->instanceID().rfind("HarvaneSmartCardDriverTarvikPro:", 0), 0u) << token->instanceID();
        ids.push_back(token->instanceID());
    }
    EXPECT_NE(ids[0], ids[1]);
    // The same card inserted again is the same token.
    EXPECT_EQ(ids[0], ids[2]);
}

TEST_F(TokenTest, CreationFailsWithObjectNotFoundWhenNoKeyCanBeShown)
{
    const Bytes ec = sharedIdentity(KeySpec::p256).certificate;
    // A valid certificate followed by two stray bytes with no separator, so the only piece is not
    // exact DER and no key can be made.
    Bytes withTail = ec;
    withTail.insert(withTail.end(), { 'x', 'x' });
    struct Case {
        const char* name;
        Answer answer;
        Bytes blob;
    } cases[] = {
        { "ReadCert refused", Answer::falseStatus, ec },
        { "no status", Answer::missingStatus, ec },
        { "no certificates", Answer::missingData, ec },
        { "an empty list", Answer::normal, {} },
        { "no answer", Answer::silent, ec },
        { "no piece is a certificate", Answer::normal, joinWithSeparator({ { 'a' }, { 'b' } }) },
        { "a certificate with bytes after it", Answer::normal, withTail },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case changes either the ReadCert answer or the blob, never both away from normal.
        // This shows either one alone stops creation.
        service.setAnswer("ReadCert", c.answer);
        service.setCertificates(c.blob);
        tk::TKError error;
        EXPECT_FALSE(createToken(&error, c.answer == Answer::silent ? silent : answered));
        EXPECT_EQ(error.domain, "TKErrorDomain");
        EXPECT_EQ(error.code, tk::TKErrorCodeObjectNotFound);
        // The error carries domain and code but no localized description.
        EXPECT_FALSE(error.localizedDescription);
    }
}

TEST_F(TokenTest, ACardThatIsNotValidGetsATokenWithoutItems)
{
    serveTwoCertificates();
    tk::TKError error;
    // The third argument makes the card not valid. The blob is still read into certData, but no
    // item is published.
    auto token = createToken(&error, answered, false);
    ASSERT_TRUE(token);
    EXPECT_TRUE(token->keychainContents().items().empty());
    EXPECT_FALSE(token->certData().empty());
}

TEST_F(TokenTest, SessionsStartUnauthenticatedOnTheirToken)
{
    serveTwoCertificates();
    auto token = createToken();
    ASSERT_TRUE(token);
    auto first = openSession(token);
    auto second = openSession(token);
    ASSERT_TRUE(first && second);
    // Each openSession gives a new session, yet every one is bound to the same token and starts
    // unauthenticated.
    EXPECT_NE(first, second);
    EXPECT_EQ(first->token(), token);
    EXPECT_EQ(first->authState(), TokenSession::notAuthenticated);
}

} // namespace
} // namespace tarvik::test
