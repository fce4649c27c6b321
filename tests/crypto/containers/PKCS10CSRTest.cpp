#include "crypto/containers/PKCS10CSR.h"

#include "ContainerTestSupport.h"
#include "crypto/containers/OzDStPKCS12Parser.h"
#include "crypto/engine/OrvoHash.h"
#include "crypto/engine/OrvoSign.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <openssl/x509.h>

namespace orvo
{
namespace
{

using test::fromHex;
using test::toHex;
using TLV = OzDStPKCS12Parser::TLV;

TLV at(const Bytes& der, std::int64_t offset)
{
    const auto t = OzDStPKCS12Parser::parseTLV(der, offset);
    EXPECT_TRUE(t.has_value());
    return t.value_or(TLV {});
}

Bytes slice(const Bytes& der, std::int64_t offset, std::int64_t size)
{
    return Bytes(der.begin() + offset, der.begin() + offset + size);
}

// The three top-level parts of a CertificationRequest: info (whole TLV), algorithm, signature bits.
struct RequestParts {
    Bytes info;
    Bytes algorithm;
    Bytes signatureBits;
};

RequestParts split(const Bytes& der)
{
    const TLV outer = at(der, 0);
    EXPECT_EQ(outer.totalLength, static_cast<std::int64_t>(der.size()));
    const std::int64_t infoStart = outer.valueOffset;
    const TLV info = at(der, infoStart);
    const std::int64_t algorithmStart = infoStart + info.totalLength;
    const TLV algorithm = at(der, algorithmStart);
    const TLV bits = at(der, algorithmStart + algorithm.totalLength);
    EXPECT_EQ(bits.tag, 0x03);
    return { slice(der, infoStart, info.totalLength), slice(der, algorithmStart, algorithm.totalLength),
        slice(der, bits.valueOffset, bits.length) };
}

TEST(PKCS10CSR, RequestVerifiesWithTheEngineAndCarriesTheKeyInfo)
{
    CSRSubject subject;
    subject.commonName = "Test User";
    subject.country = "UZ";
    subject.email = "user@example.uz";
    subject.uzINN = "123456789";
    subject.uzPINFL = "12345678901234";
    const GeneratedCSR csr = PKCS10CSR::generate(subject);

    ASSERT_EQ(csr.privateKey.size(), 32u);
    ASSERT_EQ(csr.publicX.size(), 32u);
    ASSERT_EQ(csr.publicY.size(), 32u);

    const RequestParts parts = split(csr.der);
    EXPECT_EQ(toHex(parts.algorithm), toHex(DER::sequence({ DER::oid("1.2.860.3.15.1.1.2.2.2.2") })));
    ASSERT_EQ(parts.signatureBits.size(), 65u);
    EXPECT_EQ(parts.signatureBits[0], 0x00);
    const Bytes signature(parts.signatureBits.begin() + 1, parts.signatureBits.end());

    OrvoSign verifier;
    verifier.setPublicKey(csr.publicX, csr.publicY);
    EXPECT_TRUE(verifier.verifySignature(OrvoHash::hash(parts.info), signature));
    Bytes tampered = parts.info;
    tampered.back() ^= 0x01;
    EXPECT_FALSE(verifier.verifySignature(OrvoHash::hash(tampered), signature));

    // SubjectPublicKeyInfo: 98 bytes, fixed prefix, then x || y little-endian.
    Bytes expectedSPKI = fromHex("3060"
                                 "301906092a865c030f01010201300c060a2a865c030f0101020101"
                                 "034300"
                                 "0440");
    expectedSPKI.insert(expectedSPKI.end(), csr.publicX.begin(), csr.publicX.end());
    expectedSPKI.insert(expectedSPKI.end(), csr.publicY.begin(), csr.publicY.end());
    ASSERT_EQ(expectedSPKI.size(), 98u);
    EXPECT_NE(
        std::search(parts.info.begin(), parts.info.end(), expectedSPKI.begin(), expectedSPKI.end()), parts.info.end());
    EXPECT_EQ(PKCS10CSR::subjectPublicKeyInfo(csr.publicX, csr.publicY), expectedSPKI);

    // The private key belongs to the public point.
    OrvoSign signer;
    signer.setPrivateKey(csr.privateKey);
    const OrvoSign::PublicKey derived = signer.getPublicKey();
    EXPECT_EQ(derived.x, csr.publicX);
    EXPECT_EQ(derived.y, csr.publicY);

    // Encodings of the same DER agree, and OpenSSL reads the request's structure.
    EXPECT_EQ(csr.derBase64, PKCS10CSR::base64(csr.der));
    EXPECT_EQ(csr.pem, PKCS10CSR::pem(csr.der));
    const unsigned char* cursor = csr.der.data();
    X509_REQ* parsed = d2i_X509_REQ(nullptr, &cursor, static_cast<long>(csr.der.size()));
    EXPECT_NE(parsed, nullptr);
    X509_REQ_free(parsed);

    // Every call makes a new key.
    EXPECT_NE(PKCS10CSR::generate(subject).privateKey, csr.privateKey);
}

TEST(PKCS10CSR, SubjectKeepsTenRDNsWithValidStringTypes)
{
    struct Case {
        const char* name;
        CSRSubject subject;
        const char* expectedPrefixHex; // the first RDN (commonName)
    };
    CSRSubject cyrillic;
    cyrillic.commonName = "Иван";
    CSRSubject printable;
    printable.commonName = "A-b 1";
    const Case cases[] = {
        { "empty subject keeps all ten RDNs", CSRSubject {}, "3109300706035504031300" },
        { "printable text stays PrintableString", printable,
            "310e300c0603550403"
            "1305412d622031" },
        { "Cyrillic goes as UTF8String", cyrillic,
            "3111300f0603550403"
            "0c08d098d0b2d0b0d0bd" },
    };
    for (const auto& c : cases) {
        const Bytes name = PKCS10CSR::name(c.subject);
        const TLV outer = at(name, 0);
        const std::string hex = toHex(name);
        const std::string expected = c.expectedPrefixHex;
        EXPECT_EQ(hex.substr(static_cast<std::size_t>(outer.valueOffset) * 2, expected.size()), expected) << c.name;

        // Ten RDNs, in the fixed order of types.
        std::int64_t pos = outer.valueOffset;
        int count = 0;
        while (pos < outer.valueOffset + outer.length) {
            pos += at(name, pos).totalLength;
            ++count;
        }
        EXPECT_EQ(count, 10) << c.name;
    }

    const Bytes empty = PKCS10CSR::name(CSRSubject {});
    const std::string emptyHex = toHex(empty);
    for (const char* rdn :
        { "3109300706035504031300", "3109300706035504091300", "3109300706035504071300", "3109300706035504081300",
            "3109300706035504061300", "310f300d06092a864886f70d0109011600", "31093007060355040a1300",
            "31093007060355040b1300", "310d300b06072a865c031001011300", "310d300b06072a865c031001021300" })
        EXPECT_NE(emptyHex.find(rdn), std::string::npos) << rdn;

    EXPECT_EQ(toHex(PKCS10CSR::directoryString("Toshkent")), "1308546f73686b656e74");
    EXPECT_EQ(toHex(PKCS10CSR::directoryString("a@b")), "0c03614062"); // '@' is not printable
    EXPECT_EQ(toHex(PKCS10CSR::directoryString("O'zbek")), "13064f277a62656b");
}

TEST(PKCS10CSR, AttributesCarryCriticalKeyUsageAndEmailProtection)
{
    const Bytes expected = DER::contextConstructed(0,
        { DER::sequence({ DER::oid("1.2.840.113549.1.9.14"),
            DER::set({ DER::sequence({
                fromHex("300e0603551d0f0101ff0404030204f0"),
                fromHex("30160603551d250101ff040c300a06082b06010505070304"),
            }) }) }) });
    EXPECT_EQ(toHex(PKCS10CSR::attributes()), toHex(expected));
}

TEST(PKCS10CSR, PemCutsBase64IntoLinesOf64)
{
    struct Case {
        std::size_t size;
        std::vector<std::size_t> lineLengths;
    };
    const Case cases[] = { { 96, { 64, 64 } }, { 97, { 64, 64, 4 } }, { 1, { 4 } } };
    for (const auto& c : cases) {
        const std::string pem = PKCS10CSR::pem(Bytes(c.size, 0xAB));
        std::vector<std::string> lines;
        std::size_t start = 0;
        while (start < pem.size()) {
            const std::size_t end = pem.find('\n', start);
            ASSERT_NE(end, std::string::npos);
            lines.push_back(pem.substr(start, end - start));
            start = end + 1;
        }
        ASSERT_EQ(lines.size(), c.lineLengths.size() + 2) << c.size;
        EXPECT_EQ(lines.front(), "-----BEGIN CERTIFICATE REQUEST-----");
        EXPECT_EQ(lines.back(), "-----END CERTIFICATE REQUEST-----");
        for (std::size_t i = 0; i < c.lineLengths.size(); ++i)
            EXPECT_EQ(lines[i + 1].size(), c.lineLengths[i]) << c.size;
    }
    EXPECT_EQ(PKCS10CSR::base64({ 0x4d, 0x61 }), "TWE=");
    EXPECT_EQ(PKCS10CSR::base64({ 0x4d }), "TQ==");
    EXPECT_EQ(PKCS10CSR::base64({ 0x4d, 0x61, 0x6e }), "TWFu");
}

} // namespace
} // namespace orvo
