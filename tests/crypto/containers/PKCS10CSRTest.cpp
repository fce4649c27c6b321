/*
 * Tests PKCS10CSR by generating a request and taking it apart again. split reads the DER into its
 * signed info, algorithm and signature bits. The signature is checked with OrvoSign over OrvoHash
 * of the info, and OpenSSL must parse the request. Further tests compare the Name encoding, the
 * attribute block, the SubjectPublicKeyInfo prefix and the PEM line wrapping against fixed octets.
 * Each test builds its own inputs, so they share no state.
 */
#include "crypto/containers/PKCS10CSR.h"

#include "ContainerTestSupport.h"
#include "crypto/containers/DERReader.h"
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
// Copies the viewed octets into an owned Bytes, so RequestParts keeps its own data rather than
// views into the reader's input.
Bytes bytesOf(std::span<const std::uint8_t> value)
{
    return Bytes(value.begin(), value.end());
}

// The three top-level parts of a CertificationRequest: info (whole TLV), algorithm, signature bits.
struct RequestParts {
    Bytes info;
    Bytes algorithm;
    Bytes signatureBits;
};

// Expects exactly one outer SEQUENCE holding, in order, a SEQUENCE, a SEQUENCE and a BIT STRING.
// On any mismatch it records a failed expectation and returns empty parts, so later checks fail on
// sizes rather than reading out of range.
RequestParts split(const Bytes& der)
{
    DERReader top(std::span<const std::uint8_t>(der.data(), der.size()));
    auto request = top.nextInside(0x30);
    // atEnd rules out trailing octets after the request; failed catches a malformed length inside
    // it.
    EXPECT_TRUE(request && top.atEnd() && !top.failed());
    if (!request)
        return {};
    const auto info = request->next(0x30);
    const auto algorithm = request->next(0x30);
    const auto bits = request->next(0x03);
    EXPECT_TRUE(info && algorithm && bits);
    if (!info || !algorithm || !bits)
        return {};
    // Info and algorithm keep their whole TLV, tag and length included, because the signature
    // covers the full info encoding. The bits keep only their contents, so the first octet is the
    // unused-bits count.
    return { bytesOf(info->encoding()), bytesOf(algorithm->encoding()), bytesOf(bits->value) };
}

TEST(PKCS10CSR, RequestVerifiesWithTheEngineAndCarriesTheKeyInfo)
{
    CSRSubject subject;
    subject.commonName = "Test User";
    subject.country = "UZ";
    subject.email = "user@example.uz";
    subject.uzINN = "123456789";
    subject.uzPINFL = "12345678901234";
    // generate makes a fresh key pair and returns the request DER together with the key octets and
    // the Base64 and PEM forms.
    const GeneratedCSR csr = PKCS10CSR::generate(subject);

    ASSERT_EQ(csr.privateKey.size(), 32u);
    ASSERT_EQ(csr.publicX.size(), 32u);
    ASSERT_EQ(csr.publicY.size(), 32u);

    const RequestParts parts = split(csr.der);
    EXPECT_EQ(toHex(parts.algorithm), toHex(DER::sequence({ DER::oid("1.2.860.3.15.1.1.2.2.2.2") })));
    // 65 = one unused-bits octet plus a 64-octet signature.
    ASSERT_EQ(parts.signatureBits.size(), 65u);
    // The unused-bits count must be zero for a whole-octet signature; it is dropped before
    // verification.
    EXPECT_EQ(parts.signatureBits[0], 0x00);
    const Bytes signature(parts.signatureBits.begin() + 1, parts.signatureBits.end());

    OrvoSign verifier;
    verifier.setPublicKey(csr.publicX, csr.publicY);
    // The signature must verify against the hash of the info's whole encoding, not just its
    // contents.
    EXPECT_TRUE(verifier.verifySignature(OrvoHash::hash(parts.info), signature));
    Bytes tampered = parts.info;
    // Flipping one bit at the end of the info must break verification, which shows the signature
    // binds those exact octets.
    tampered.back() ^= 0x01;
    EXPECT_FALSE(verifier.verifySignature(OrvoHash::hash(tampered), signature));

    // SubjectPublicKeyInfo: 98 bytes, fixed prefix, then x || y little-endian.
    Bytes expectedSPKI = fromHex("3060"
                                 "301906092a865c030f01010201300c060a2a865c030f0101020101"
                                 "034300"
                                 "0440");
    // Size check: a 2-octet outer header, a 27-octet algorithm SEQUENCE, a 3-octet BIT STRING
    // header and a 2-octet inner header make 34. Adding 32 + 32 coordinate octets gives 98, and
    // 0x60 = 96 is the outer content length.
    expectedSPKI.insert(expectedSPKI.end(), csr.publicX.begin(), csr.publicX.end());
    expectedSPKI.insert(expectedSPKI.end(), csr.publicY.begin(), csr.publicY.end());
    ASSERT_EQ(expectedSPKI.size(), 98u);
    // The encoded key must appear verbatim somewhere inside the signed info.
    EXPECT_NE(
        std::search(parts.info.begin(), parts.info.end(), expectedSPKI.begin(), expectedSPKI.end()), parts.info.end());
    EXPECT_EQ(PKCS10CSR::subjectPublicKeyInfo(csr.publicX, csr.publicY), expectedSPKI);

    // The private key belongs to the public point.
    OrvoSign signer;
    signer.setPrivateKey(csr.privateKey);
    // Deriving the public point from the returned private key must reproduce both coordinates, or
    // the request would carry a key nobody holds.
    const OrvoSign::PublicKey derived = signer.getPublicKey();
    EXPECT_EQ(derived.x, csr.publicX);
    EXPECT_EQ(derived.y, csr.publicY);

    // Encodings of the same DER agree, and OpenSSL reads the request's structure.
    EXPECT_EQ(csr.derBase64, PKCS10CSR::base64(csr.der));
    EXPECT_EQ(csr.pem, PKCS10CSR::pem(csr.der));
    const unsigned char* cursor = csr.der.data();
    // Only the parse result is checked: OpenSSL must accept the ASN.1 structure. The signature is
    // not verified here.
    X509_REQ* parsed = d2i_X509_REQ(nullptr, &cursor, static_cast<long>(csr.der.size()));
    EXPECT_NE(parsed, nullptr);
    // X509_REQ_free is a no-op on a null pointer, so this is reached even when the parse fails.
    X509_REQ_free(parsed);

    // Every call makes a new key.
    EXPECT_NE(PKCS10CSR::generate(subject).privateKey, csr.privateKey);
}

TEST(PKCS10CSR, SubjectHoldsTheFilledAttributesInOrderWithValidStringTypes)
{
    struct Case {
        const char* name;
        CSRSubject subject;
        const char* expectedHex; // the whole Name
    };
    CSRSubject cyrillic;
    cyrillic.commonName = "Иван";
    CSRSubject printable;
    printable.commonName = "A-b 1";
    CSRSubject countryAndPINFL;
    countryAndPINFL.uzPINFL = "1";
    countryAndPINFL.country = "UZ";
    CSRSubject email;
    email.email = "a@b";
    // Each expected hex string is the full Name encoding, outer SEQUENCE included.
    const Case cases[] = {
        // No empty attributes: certification authorities refuse them.
        { "empty subject", CSRSubject {}, "3000" },
        { "printable text stays PrintableString", printable, "3010310e300c06035504031305412d622031" },
        { "Cyrillic goes as UTF8String", cyrillic, "30133111300f06035504030c08d098d0b2d0b0d0bd" },
        { "only the filled fields, in the fixed order", countryAndPINFL,
            "301d310b300906035504061302555a310e300c06072a865c03100102130131" },
        { "email as IA5String", email, "30143112301006092a864886f70d0109011603614062" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(toHex(PKCS10CSR::name(c.subject)), c.expectedHex) << c.name;

    // Every field filled: ten RDNs in the fixed order of types.
    const CSRSubject full { "cn", "street", "city", "state", "UZ", "e@x", "org", "unit", "123", "456" };
    const Bytes name = PKCS10CSR::name(full);
    DERReader top(std::span<const std::uint8_t>(name.data(), name.size()));
    auto rdns = top.nextInside(0x30);
    ASSERT_TRUE(rdns);
    std::vector<std::string> types;
    // Each RDN is a SET (0x31) holding one attribute SEQUENCE whose first element is the type OID.
    // The loop ends when nextInside finds no further SET.
    while (auto rdn = rdns->nextInside(0x31)) {
        auto attribute = rdn->nextInside(0x30);
        const auto oid = attribute ? attribute->next(0x06) : std::nullopt;
        ASSERT_TRUE(oid);
        types.push_back(OzDStPKCS12Parser::decodeOID(oid->value.data(), oid->value.size()));
    }
    // Checking atEnd and failed after the loop separates a clean end from a stop on an unexpected
    // tag.
    EXPECT_TRUE(rdns->atEnd() && !rdns->failed());
    const std::vector<std::string> expectedTypes { "2.5.4.3", "2.5.4.9", "2.5.4.7", "2.5.4.8", "2.5.4.6",
        "1.2.840.113549.1.9.1", "2.5.4.10", "2.5.4.11", "1.2.860.3.16.1.1", "1.2.860.3.16.1.2" };
    EXPECT_EQ(types, expectedTypes);

    // directoryString picks the string type from the content. Tag 0x13 (PrintableString) is used
    // when every character is allowed, which includes the apostrophe; otherwise it uses 0x0c
    // (UTF8String).
    EXPECT_EQ(toHex(PKCS10CSR::directoryString("Toshkent")), "1308546f73686b656e74");
    EXPECT_EQ(toHex(PKCS10CSR::directoryString("a@b")), "0c03614062"); // '@' is not printable
    EXPECT_EQ(toHex(PKCS10CSR::directoryString("O'zbek")), "13064f277a62656b");
}

TEST(PKCS10CSR, AttributesCarryCriticalKeyUsageAndEmailProtection)
{
    // The expected block is a context-specific [0] holding one attribute: an OID and a SET with
    // one SEQUENCE of two fixed extension encodings, compared octet for octet.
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
    // Base64 turns each 3 octets into 4 characters. 96 octets give 128 characters, which split
    // into 64 + 64. 97 octets give 33 groups, or 132 characters: 64 + 64 + 4. 1 octet pads to 4.
    const Case cases[] = { { 96, { 64, 64 } }, { 97, { 64, 64, 4 } }, { 1, { 4 } } };
    for (const auto& c : cases) {
        const std::string pem = PKCS10CSR::pem(Bytes(c.size, 0xAB));
        std::vector<std::string> lines;
        std::size_t start = 0;
        // Lines are split on '\n', so the PEM must end with a newline; otherwise find returns npos
        // and the assertion stops the case.
        while (start < pem.size()) {
            const std::size_t end = pem.find('\n', start);
            ASSERT_NE(end, std::string::npos);
            lines.push_back(pem.substr(start, end - start));
            start = end + 1;
        }
        // Two extra lines for the BEGIN and END markers.
        ASSERT_EQ(lines.size(), c.lineLengths.size() + 2) << c.size;
        EXPECT_EQ(lines.front(), "-----BEGIN CERTIFICATE REQUEST-----");
        EXPECT_EQ(lines.back(), "-----END CERTIFICATE REQUEST-----");
        for (std::size_t i = 0; i < c.lineLengths.size(); ++i)
            EXPECT_EQ(lines[i + 1].size(), c.lineLengths[i]) << c.size;
    }
    // Padding: 2 octets leave one '=', 1 octet leaves two, and 3 octets need none.
    EXPECT_EQ(PKCS10CSR::base64({ 0x4d, 0x61 }), "TWE=");
    EXPECT_EQ(PKCS10CSR::base64({ 0x4d }), "TQ==");
    EXPECT_EQ(PKCS10CSR::base64({ 0x4d, 0x61, 0x6e }), "TWFu");
}

} // namespace
} // namespace orvo
