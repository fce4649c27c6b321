// The CMS builder's bytes: signed attributes exactly as specified, the signer id read from the
// certificate, DER lengths and names.
#include "signing/CMSBuilder.h"

#include "SigningTestSupport.h"
#include "core/Conversions.h"
#include "crypto/containers/DER.h"

#include <gtest/gtest.h>

namespace orvo::test
{
namespace
{

// Takes seconds since the Unix epoch and turns them into the clock's time point, so each test
// names its instants by their epoch value.
TimePoint at(std::time_t seconds)
{
    return Clock::from_time_t(seconds);
}

TEST(CMSBuilderTest, SignedAttributesAreByteExact)
{
    // The digest counts 0 to 31, so a reordered, shifted or cut digest shows up in the byte
    // comparison.
    Bytes digest(32);
    for (std::size_t i = 0; i < digest.size(); ++i)
        digest[i] = std::uint8_t(i);
    // 2025-03-04 05:06:07 UTC.
    const Bytes attributes = CMSBuilder::buildCMSSignedAttributes(digest, at(1741064767));

    // The [0] header claims 0x69 = 105 content bytes: the first attribute is 2 + 24 = 26 bytes,
    // the second 2 + 28 = 30 (its head ends at the 17 0D UTCTime header), and the third 2 + 47 =
    // 49, which add up to 105.
    Bytes expected = fromHex("A0 69"
                             "30 18 06 09 2A 86 48 86 F7 0D 01 09 03 31 0B 06 09 2A 86 48 86 F7 0D 01 07 01"
                             "30 1C 06 09 2A 86 48 86 F7 0D 01 09 05 31 0F 17 0D");
    // Thirteen characters, which is the 0D length in the header just before it.
    const Bytes time = asData("250304050607Z");
    expected.insert(expected.end(), time.begin(), time.end());
    // The head ends with 04 20, an OCTET STRING of 32 bytes, so the raw digest follows it
    // directly.
    const Bytes digestHead = fromHex("30 2F 06 09 2A 86 48 86 F7 0D 01 09 04 31 22 04 20");
    expected.insert(expected.end(), digestHead.begin(), digestHead.end());
    expected.insert(expected.end(), digest.begin(), digest.end());
    EXPECT_EQ(attributes, expected);
    // The 2 header bytes plus 105 content bytes give 107.
    EXPECT_EQ(attributes.size(), 107u);

    // Only the first tag byte changes, from the implicit [0] to a SET, and every length stays the
    // same; CMS computes the signature over this SET form.
    Bytes setForm = expected;
    setForm[0] = 0x31;
    EXPECT_EQ(CMSBuilder::signedAttributesSetForm(attributes), setForm);
}

TEST(CMSBuilderTest, SigningTimeIsUTCTimeInUTC)
{
    // UTCTime has two-digit years and no offset. Epoch 0 must print as 1970 in UTC. 946684799, one
    // second before 2000, must read 99-12-31 23:59:59.
    const std::pair<std::time_t, std::string> times[] = {
        { 0, "700101000000Z" },
        { 946684799, "991231235959Z" },
        { 1741064767, "250304050607Z" },
    };
    for (const auto& [seconds, text] : times) {
        SCOPED_TRACE(text);
        EXPECT_EQ(CMSBuilder::utcTimeText(at(seconds)), text);
    }
}

TEST(CMSBuilderTest, SignerIDFromTheCertificate)
{
    const Bytes issuer = DER::sequence({ DER::rdn("2.5.4.3", DER::utf8String("CA")) });
    const Bytes algorithm = DER::sequence({ DER::oid("1.2.840.113549.1.1.11"), DER::null() });
    // This builds a minimal certificate whose TBS holds an optional version, the serial, an
    // algorithm, the issuer and an empty SEQUENCE. The outer SEQUENCE adds the algorithm and a bit
    // string.
    const auto certificate = [&](std::optional<Bytes> version, const Bytes& serial) {
        std::vector<Bytes> tbs;
        if (version)
            tbs.push_back(*version);
        tbs.insert(tbs.end(), { serial, algorithm, issuer, DER::sequence({}) });
        return DER::sequence({ DER::sequence(tbs), algorithm, DER::bitString({ 0 }) });
    };
    // An explicit [0] holding INTEGER 2, the X.509 encoding for version 3. When it is absent, the
    // serial is the TBS's first element.
    const Bytes version = DER::contextConstructed(0, { DER::integer(2) });
    // An empty SEQUENCE, paired with serial 01 in the cases below, is what extractCertificateInfo
    // returns when it cannot read a certificate.
    const Bytes defaultIssuer { 0x30, 0x00 };
    struct Case {
        const char* description;
        Bytes certificate;
        Bytes serial;
        Bytes issuer;
    };
    // A serial with its high bit set keeps the 00 that DER needs to keep it positive. Twenty 0x30
    // bytes are no valid encoding. A SET outer tag and a certificate cut short must also give the
    // default.
    const Case cases[] = {
        { "version 3", certificate(version, DER::integer(0x1234)), { 0x12, 0x34 }, issuer },
        { "a high-bit serial keeps its leading 00", certificate(version, DER::tlv(0x02, { 0x00, 0x8F, 0x3A })),
            { 0x00, 0x8F, 0x3A }, issuer },
        { "version 1 starts at the serial", certificate(std::nullopt, DER::integer(7)), { 0x07 }, issuer },
        { "20 bytes give the default", Bytes(20, 0x30), { 0x01 }, defaultIssuer },
        { "a SET gives the default",
            [&] {
                // Only the outer tag changes, and the length still fits, so the tag alone must
                // make the reader give up.
                Bytes cert = certificate(version, DER::integer(9));
                cert[0] = 0x31;
                return cert;
            }(),
            { 0x01 }, defaultIssuer },
        // A cut issuer would make a signer id no verifier can match.
        { "a certificate cut inside its issuer gives the default",
            [&] {
                // With two-byte headers, the version (5 bytes), serial (3) and algorithm (15) end
                // at byte 27, so 30 bytes stop inside the issuer.
                Bytes cert = certificate(version, DER::integer(9));
                return Bytes(cert.begin(), cert.begin() + 30);
            }(),
            { 0x01 }, defaultIssuer },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        // The serial is compared as the INTEGER's content bytes and the issuer as the whole
        // encoded Name.
        const auto [serial, foundIssuer] = CMSBuilder::extractCertificateInfo(c.certificate);
        EXPECT_EQ(serial, c.serial);
        EXPECT_EQ(foundIssuer, c.issuer);
    }
    // The sid re-encodes the serial: same INTEGER bytes as in the certificate.
    EXPECT_EQ(DER::integer(Bytes { 0x00, 0x8F, 0x3A }), fromHex("02 03 00 8F 3A"));
    // An empty serial still encodes as a valid INTEGER, with one 00 content byte.
    EXPECT_EQ(DER::integer(Bytes {}), fromHex("02 01 00"));
}

TEST(CMSBuilderTest, EncodesNamesFromText)
{
    const auto rdn = [](const char* oid, const char* value) { return DER::rdn(oid, DER::utf8String(value)); };
    struct Case {
        const char* text;
        Bytes name;
    };
    // Keys ignore case and the spaces around '=' are trimmed. Parts split only at a comma followed
    // by a space, so "A,O=B" stays one CN value. Nick maps to CN. A part without '=' is dropped,
    // "OU=" gives an empty value, and empty text gives an empty SEQUENCE.
    const Case cases[] = {
        { "cn = Vali Aliyev, o=Bank, C = UZ",
            DER::sequence({ rdn("2.5.4.3", "Vali Aliyev"), rdn("2.5.4.10", "Bank"), rdn("2.5.4.6", "UZ") }) },
        { "CN=A,O=B", DER::sequence({ rdn("2.5.4.3", "A,O=B") }) },
        { "Nick=x, emailAddress=a@b.uz, S=Toshkent, street=Navoi 1",
            DER::sequence({ rdn("2.5.4.3", "x"), rdn("1.2.840.113549.1.9.1", "a@b.uz"), rdn("2.5.4.8", "Toshkent"),
                rdn("2.5.4.9", "Navoi 1") }) },
        { "UZINN=123456789, uzPINFL=12345678901234",
            DER::sequence({ rdn("1.2.860.3.16.1.1", "123456789"), rdn("1.2.860.3.16.1.2", "12345678901234") }) },
        // The names the certificate reader shows are written as themselves, not as CN.
        { "SERIALNUMBER=42, PostalCode=100000", DER::sequence({ rdn("2.5.4.5", "42"), rdn("2.5.4.17", "100000") }) },
        { "no equals sign, OU=", DER::sequence({ rdn("2.5.4.11", "") }) },
        { "", fromHex("30 00") },
    };
    // SCOPED_TRACE tags any failure with the input text.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(CMSBuilder::encodeX500Name(c.text), c.name);
    }
}

// SignedData as the layout table nests it, level by level: what the one-pass builder must equal.
Bytes nestedSignedData(const std::optional<Bytes>& content, const Bytes& certificate, const Bytes& attributes,
    const Bytes& signature, const CMSBuilder::Algorithms& algorithms)
{
    // A reference built with the DER helpers, which take each length from a finished child,
    // independent of the builder's one-pass length arithmetic.
    const auto [serial, issuer] = CMSBuilder::extractCertificateInfo(certificate);
    const Bytes dataType = DER::oid("1.2.840.113549.1.7.1");
    // Empty content is treated like detached content: only the data-type OID, with no [0]
    // eContent.
    const Bytes encapsulated = content && !content->empty()
        ? DER::sequence({ dataType, DER::contextConstructed(0, { DER::octetString(*content) }) })
        : DER::sequence({ dataType });
    // The signer info is version 1 with issuer-and-serial. The serial is re-encoded as an INTEGER,
    // and the attributes go in exactly as passed.
    const Bytes signerInfo = DER::sequence({ DER::integer(1), DER::sequence({ issuer, DER::integer(serial) }),
        algorithms.digest, attributes, algorithms.signature, DER::octetString(signature) });
    // The certificate bytes become the content of an [0] tag, so its own SEQUENCE header stays
    // inside.
    const Bytes body = DER::sequence({ DER::integer(1), DER::set({ algorithms.digest }), encapsulated,
        DER::tlv(0xA0, certificate), DER::set({ signerInfo }) });
    return DER::sequence({ DER::oid("1.2.840.113549.1.7.2"), DER::contextConstructed(0, { body }) });
}

TEST(CMSBuilderTest, OnePassOutputEqualsTheNestedLayout)
{
    // Version 2, serial 77, and empty SEQUENCEs as algorithm and issuer, so the signer id's issuer
    // is 30 00.
    const Bytes certificate = DER::sequence({ DER::sequence({ DER::contextConstructed(0, { DER::integer(2) }),
                                                  DER::integer(77), DER::sequence({}), DER::sequence({}) }),
        DER::sequence({}), DER::bitString({ 0 }) });
    const Bytes attributes = CMSBuilder::buildCMSSignedAttributes(Bytes(32, 0xAB), at(1741064767));
    // 256 bytes need a two-byte length (82 01 00), so the signature's OCTET STRING uses the long
    // form.
    const Bytes signature(256, 0x5C);
    const CMSBuilder::Algorithms sha256WithRSA { CMSBuilder::algorithmIdentifier(CMSBuilder::oidSHA256),
        CMSBuilder::algorithmIdentifier(CMSBuilder::oidSHA256WithRSA) };
    const CMSBuilder::Algorithms rsaEncryption { CMSBuilder::algorithmIdentifier(CMSBuilder::oidSHA256),
        CMSBuilder::algorithmIdentifier(CMSBuilder::oidRSAEncryption) };

    // Content lengths at each change of the length octets, at every level of nesting.
    for (const std::size_t size : { std::size_t(0), std::size_t(1), std::size_t(100), std::size_t(127),
             std::size_t(128), std::size_t(255), std::size_t(256), std::size_t(65535), std::size_t(65536) }) {
        // For example, content of 127 bytes has a one-byte length, 128 needs 81 80, 256 needs 82
        // 01 00, and 65536 needs 83 01 00 00. The enclosing levels cross these limits at their
        // own, slightly smaller content sizes.
        const Bytes data(size, 0x5A);
        for (const bool detached : { false, true }) {
            SCOPED_TRACE(std::to_string(size) + (detached ? " detached" : " attached"));
            const Bytes built = CMSBuilder::signedData(
                CMSBuilder::attached(data, detached), certificate, attributes, signature, sha256WithRSA);
            EXPECT_EQ(built,
                nestedSignedData(detached ? std::nullopt : std::optional<Bytes>(data), certificate, attributes,
                    signature, sha256WithRSA));
            // The SET form of the attributes goes in as [0] all the same.
            EXPECT_EQ(CMSBuilder::signedData(CMSBuilder::attached(data, detached), certificate,
                          CMSBuilder::signedAttributesSetForm(attributes), signature, sha256WithRSA),
                built);
            // signedDataAround builds around attached content only, so detached runs stop here.
            if (detached)
                continue;
            // Built around the content's own buffer: the same bytes, in that very buffer when it
            // has the room, in a grown one when it has none.
            for (const std::size_t room : { std::size_t(0), CMSBuilder::roomAroundContent }) {
                SCOPED_TRACE("room " + std::to_string(room));
                Bytes content;
                // Reserving first and then assigning keeps the spare capacity, so `room` controls
                // whether the builder can prepend and append in place.
                content.reserve(size + room);
                content.assign(data.begin(), data.end());
                const std::uint8_t* buffer = content.data();
                const Bytes around
                    = CMSBuilder::signedDataAround(content, certificate, attributes, signature, sha256WithRSA);
                EXPECT_EQ(around, built);
                // The builder takes the content's buffer, leaving the vector empty.
                EXPECT_TRUE(content.empty());
                // The pointer check is skipped for room 0, where the buffer must grow, and for
                // size 0, whose content is not carried.
                if (room > 0 && size > 0) {
                    EXPECT_EQ(around.data(), buffer);
                }
            }
        }
    }

    // The two RSA algorithm pairs differ in the last byte of the signature OID, nowhere else.
    const Bytes data = asData("payload");
    const Bytes withHash
        = CMSBuilder::signedData(CMSBuilder::attached(data, false), certificate, attributes, signature, sha256WithRSA);
    const Bytes bare
        = CMSBuilder::signedData(CMSBuilder::attached(data, false), certificate, attributes, signature, rsaEncryption);
    // The two OIDs are the same length, so every length header matches and the bytes can be
    // compared position by position.
    ASSERT_EQ(withHash.size(), bare.size());
    std::vector<std::size_t> differences;
    for (std::size_t i = 0; i < withHash.size(); ++i) {
        if (withHash[i] != bare[i])
            differences.push_back(i);
    }
    ASSERT_EQ(differences.size(), 1u);
    EXPECT_EQ(withHash[differences[0]], 0x0B);
    EXPECT_EQ(bare[differences[0]], 0x01);

    // Parsing the output back must recover each input unchanged.
    const auto parts = readSignedData(withHash);
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->content, data);
    EXPECT_EQ(parts->signedAttributes, attributes);
    EXPECT_EQ(parts->certificate, certificate);
    EXPECT_EQ(parts->signature, signature);

    // Empty data is never carried: the same encapContentInfo as a detached signature.
    const auto empty = readSignedData(
        CMSBuilder::signedData(CMSBuilder::attached({}, false), certificate, attributes, signature, sha256WithRSA));
    const auto detached = readSignedData(
        CMSBuilder::signedData(CMSBuilder::attached(data, true), certificate, attributes, signature, sha256WithRSA));
    ASSERT_TRUE(empty && detached);
    // 0x0B = 11 bytes: the OID's 2-byte header and 9 content bytes, with nothing after them.
    EXPECT_EQ(empty->encapContentInfo, fromHex("30 0B 06 09 2A 86 48 86 F7 0D 01 07 01"));
    EXPECT_EQ(detached->encapContentInfo, empty->encapContentInfo);
    EXPECT_FALSE(detached->content);
}

} // namespace
} // namespace orvo::test
