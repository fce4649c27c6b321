// The O'z DSt CMS pieces: key readers, the public-key reader, attribute order and the layout.
#include "signing/OzDStCMS.h"

#include "SigningTestSupport.h"
#include "core/Conversions.h"
#include "crypto/containers/DER.h"
#include "signing/CMSBuilder.h"
#include "signing/KeyAlgorithms.h"

#include <gtest/gtest.h>

namespace orvo::test
{
namespace
{

// What an O'z DSt SignerInfo names: the key table's row for the key.
CMSBuilder::Algorithms ozdstIdentifiers()
{
    // Looks up the key table's O'z DSt row. If the row is missing, the function returns empty
    // identifiers, and the layout comparisons below then fail instead of dereferencing null.
    const KeyAlgorithm* row = keyAlgorithmOf(keyAlgorithms(), "1.2.860.3.15.1.1.2.1");
    if (!row)
        return {};
    // Both identifiers come from one row. The layout test expects the signer's digest and
    // signature identifiers to be the same bytes, so the row's digestOID and signatureOID must
    // encode alike.
    return { CMSBuilder::algorithmIdentifier(row->digestOID), CMSBuilder::algorithmIdentifier(row->signatureOID) };
}

TEST(OzDStCMSTest, ReadsRawKeysFromPKCS8Layouts)
{
    const Bytes key = randomBytes(32, 7);
    // Prefixing a 00 gives the 33-byte INTEGER content. The reader must drop that byte and return
    // exactly the 32 key bytes.
    Bytes paddedInteger(33, 0x00);
    std::copy(key.begin(), key.end(), paddedInteger.begin() + 1);
    // Setting the top bit makes `high` differ from `key` and start at 0x80 or above. Cases
    // expecting `high` therefore show which bytes the reader took.
    Bytes high = key;
    high[0] |= 0x80;
    const Bytes algorithm = DER::sequence({ DER::oid("1.2.860.3.15.1.1.2.1") });
    // Wraps the inner bytes as PKCS#8: version 0, the algorithm SEQUENCE, then the private key as
    // an OCTET STRING.
    const auto pkcs8 = [&](const Bytes& inner) {
        return DER::sequence({ DER::integer(0), algorithm, DER::octetString(inner) });
    };
    struct Case {
        const char* description;
        Bytes input;
        std::optional<Bytes> key;
    };
    // Accepted layouts come first, then rejections: a bare 31-byte key, a tiny structure, a
    // 20-byte inner key, a missing OCTET STRING, and 33 bytes with no leading 00.
    const Case cases[] = {
        { "the key as the private-key OCTET STRING", pkcs8(key), key },
        { "SEQUENCE { INTEGER 1, OCTET STRING key } inside",
            pkcs8(DER::sequence({ DER::integer(1), DER::octetString(key) })), key },
        { "an INTEGER of 33 bytes with a leading 00", pkcs8(DER::sequence({ DER::tlv(0x02, paddedInteger) })), key },
        { "an INTEGER of 32 bytes", pkcs8(DER::sequence({ DER::integer(1), DER::tlv(0x02, high) })), high },
        { "a bare 32-byte key", high, high },
        { "a bare key of another length", Bytes(31, 0x11), std::nullopt },
        { "too short to be PKCS#8", fromHex("30 08 02 01 00 04 03 01 02 03"), std::nullopt },
        { "an inner key shorter than 32 bytes", pkcs8(Bytes(20, 0x42)), std::nullopt },
        { "no OCTET STRING after the algorithm", DER::sequence({ DER::integer(0), algorithm, DER::integer(5) }),
            std::nullopt },
        { "a 33-byte inner of another kind", pkcs8(Bytes(33, 0x42)), std::nullopt },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        // An expected nullopt means the reader must refuse the input rather than return some
        // bytes.
        EXPECT_EQ(OzDStCMS::extractRawKeyFromPKCS8(c.input), c.key);
    }
}

TEST(OzDStCMSTest, ReadsThePublicPointAndChecksKeys)
{
    const GOSTIdentity identity = makeGOSTIdentity("Point", "pw");
    const auto point = OzDStCMS::extractPublicKeyFromCertificate(identity.certificateDER);
    ASSERT_TRUE(point);
    EXPECT_EQ(point->x, identity.x);
    EXPECT_EQ(point->y, identity.y);
    // Only the matching private key passes. The same key's bytes reversed, or a 31-byte key, must
    // fail.
    EXPECT_TRUE(OzDStCMS::verifyKeyMatchesCertificate(identity.privateKey, point->x, point->y));
    EXPECT_FALSE(OzDStCMS::verifyKeyMatchesCertificate(reversed(identity.privateKey), point->x, point->y));
    EXPECT_FALSE(OzDStCMS::verifyKeyMatchesCertificate(Bytes(31, 1), point->x, point->y));

    // An RSA certificate holds no 04 40 point.
    TempDir folder("orvo-ozdst");
    // Non-GOST input yields no point: here an RSA certificate and 20 bytes of 0x30.
    const TestIdentity rsa = makeIdentity(folder, "rsa", "pw");
    EXPECT_FALSE(OzDStCMS::extractPublicKeyFromCertificate(rsa.certificateDER));
    EXPECT_FALSE(OzDStCMS::extractPublicKeyFromCertificate(Bytes(20, 0x30)));
}

TEST(OzDStCMSTest, SortsAttributesAndRepeatsTheAlgorithm)
{
    const Bytes digest(32, 0xEE);
    const Bytes attributes = CMSBuilder::signedAttributesSetForm(
        CMSBuilder::buildCMSSignedAttributes(digest, Clock::from_time_t(1741064767)));
    // DER orders a SET OF by encoding: a one-byte digest makes the messageDigest attribute the
    // shortest, so it sorts first.
    const Bytes shortDigest = CMSBuilder::buildCMSSignedAttributes(Bytes { 0x01 }, Clock::from_time_t(1741064767));
    // Takes the two bytes after a two-byte outer header. These must open a SEQUENCE of 16 content
    // bytes, which is the attribute the sort puts first.
    EXPECT_EQ(Bytes(shortDigest.begin() + 2, shortDigest.begin() + 4), fromHex("30 10"));

    const GOSTIdentity identity = makeGOSTIdentity("Layout", "pw");
    const Bytes data = asData("O'z DSt");
    for (const bool detached : { false, true }) {
        SCOPED_TRACE(detached ? "detached" : "attached");
        // The signature is a fixed 64-byte value. This test checks only where each piece lands,
        // not whether the signature verifies.
        const Bytes cms = CMSBuilder::signedData(CMSBuilder::attached(data, detached), identity.certificateDER,
            attributes, Bytes(64, 0x77), ozdstIdentifiers());
        const auto parts = readSignedData(cms);
        ASSERT_TRUE(parts);
        // The same AlgorithmIdentifier is expected three times: in digestAlgorithms, as the
        // signer's digest, and as the signature algorithm.
        const Bytes algorithm = fromHex("30 0E 06 0A 2A 86 5C 03 0F 01 03 02 01 01 05 00");
        EXPECT_EQ(parts->digestAlgorithms, DER::set({ algorithm }));
        EXPECT_EQ(parts->signerDigestAlgorithm, algorithm);
        EXPECT_EQ(parts->signatureAlgorithm, algorithm);
        // Inside SignerInfo the attributes carry the implicit [0] tag 0xA0 in place of the SET tag
        // 0x31. All following bytes stay identical.
        Bytes implicitAttributes = attributes;
        implicitAttributes[0] = 0xA0;
        EXPECT_EQ(parts->signedAttributes, implicitAttributes);
        EXPECT_EQ(parts->certificate, identity.certificateDER);
        // Content is read back only when attached. A detached CMS must carry none.
        EXPECT_EQ(parts->content, detached ? std::nullopt : std::optional<Bytes>(data));
        EXPECT_EQ(parts->messageDigest, digest);
    }
}

// Attached content of every length class (one to three length octets at each level) nests into
// well-formed DER whose content is the data.
TEST(OzDStCMSTest, AttachedContentOfAnyLengthNestsCorrectly)
{
    TempDir folder("orvo-ozdst");
    const GOSTIdentity identity = makeGOSTIdentity("Lengths", "pw");
    const Bytes attributes = CMSBuilder::signedAttributesSetForm(
        CMSBuilder::buildCMSSignedAttributes(Bytes(32, 0x11), Clock::from_time_t(1741064767)));
    // The sizes straddle DER length forms. 127 is still short form, 128 needs one length octet,
    // 256 needs two, and 65536 needs three. At 1 MiB the outer wrappers grow as well.
    for (const std::size_t size : { std::size_t(1), std::size_t(100), std::size_t(127), std::size_t(128),
             std::size_t(255), std::size_t(256), std::size_t(65535), std::size_t(65536), std::size_t(1) << 20 }) {
        SCOPED_TRACE(size);
        const Bytes data(size, 0x5A);
        const Bytes cms = CMSBuilder::signedData(CMSBuilder::attached(data, false), identity.certificateDER, attributes,
            Bytes(64, 0x77), ozdstIdentifiers());
        const auto parts = readSignedData(cms);
        ASSERT_TRUE(parts);
        EXPECT_EQ(parts->content, data);
        EXPECT_EQ(parts->certificate, identity.certificateDER);
        folder.write("attached.der", cms);
        // openssl's asn1parse reads each encoding as an independent check that the nesting is
        // well-formed DER.
        runOpenSSL({ "asn1parse", "-inform", "DER", "-in", "attached.der", "-noout" }, folder.path());
    }
}

} // namespace
} // namespace orvo::test
