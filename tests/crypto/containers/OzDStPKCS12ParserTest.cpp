/*
 * Builds PKCS#12 files byte by byte and feeds them to OzDStPKCS12Parser, checking returned keys
 * and certificates, OzDStError codes and payloads, and captured log lines. Files come either from
 * PKCS12Builder (the writer) or from helpers that nest into each other. A PKCS#8 body is encrypted
 * with the PKCS#12 KDF and an OpenSSL cipher, put in a shrouded bag, and then placed in a direct,
 * standard or ContentInfo-list layout, with a MAC added or removed through OpenSSL or DERReader.
 * The writer is given keys in the engine's byte order, while files keep them reversed; the
 * expectations follow that difference. Further tests damage or truncate files, exhaust derivation
 * and decryption budgets, and scan logs for leaked bytes.
 */
#include "crypto/containers/OzDStPKCS12Parser.h"

#include "ContainerTestSupport.h"
#include "core/Conversions.h"
#include "crypto/containers/DERReader.h"
#include "crypto/containers/OpenSSLProviders.h"
#include "crypto/containers/PKCS10CSR.h"
#include "crypto/containers/PKCS12Builder.h"
#include "crypto/containers/PKCS12KDF.h"
#include "crypto/engine/OrvoHash.h"
#include "crypto/engine/OrvoSign.h"
#include "support/TempDir.h"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <random>

namespace orvo
{
namespace
{

using test::fromHex;
using test::reversed;
using test::toHex;
using Code = OzDStError::Code;

// Shared by every file built here and passed to the parser unless a case chooses another password.
const std::string password = "Reader-Pa55";
// Salt for key bags, encrypted safes and writer files alike.
const Bytes salt = fromHex("1122334455667788");
// `encrypt` picks its cipher by comparing against oidTripleDES; any other identifier gets RC2-40.
constexpr std::string_view oidTripleDES = "1.2.840.113549.1.12.1.3";
constexpr std::string_view oidRC2 = "1.2.840.113549.1.12.1.6";

// Fixed 32-byte key 0xA0, 0xA1, … 0xBF, so that expectations repeat across runs. It serves as the
// engine-order key for certificates and as the stored bytes in direct layouts.
Bytes testKey()
{
    Bytes key(32);
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(0xA0 + i);
    return key;
}

// PrivateKeyInfo around the given key OCTET STRING content.
Bytes pkcs8(const Bytes& keyValue)
{
    // Version 0, an algorithm identifier with a nested parameter SEQUENCE, and the key OCTET
    // STRING.
    return DER::sequence({ DER::integer(std::int64_t { 0 }),
        DER::sequence({ DER::oid("1.2.860.3.15.1.1.2.1"), DER::sequence({ DER::oid("1.2.860.3.15.1.1.2.1.1") }) }),
        DER::octetString(keyValue) });
}

// Follows PKCS#12 PBE. KDF id 1 gives the key (24 bytes for 3DES, 5 bytes = 40 bits for RC2-40)
// and KDF id 2 gives an 8-byte IV, one block of either cipher. The legacy provider is loaded first
// because OpenSSL 3 keeps RC2 there.
Bytes encrypt(std::string_view algorithm, const Bytes& plain, const std::string& pass, const Bytes& bagSalt,
    std::int64_t iterations)
{
    OpenSSLProviders::ensureLegacyLoaded();
    const bool tripleDES = algorithm == oidTripleDES;
    const Bytes p = PKCS12KDF::passwordBytes(pass);
    const Bytes key = PKCS12KDF::derive(p, bagSalt, iterations, tripleDES ? 24 : 5, 1);
    const Bytes iv = PKCS12KDF::derive(p, bagSalt, iterations, 8, 2);
    std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> cipher(
        EVP_CIPHER_fetch(nullptr, tripleDES ? "DES-EDE3-CBC" : "RC2-40-CBC", nullptr), &EVP_CIPHER_free);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value;
    // a failure is recorded and the function goes on.
    EXPECT_TRUE(cipher && ctx);
    EXPECT_EQ(EVP_EncryptInit_ex2(ctx.get(), cipher.get(), key.data(), iv.data(), nullptr), 1);
    // Room for the plaintext plus one block of padding; 16 covers the 8-byte block.
    Bytes out(plain.size() + 16);
    int n1 = 0, n2 = 0;
    EVP_EncryptUpdate(ctx.get(), out.data(), &n1, plain.data(), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx.get(), out.data() + n1, &n2);
    // Keeps only the octets that Update and Final actually wrote.
    out.resize(static_cast<std::size_t>(n1 + n2));
    return out;
}

Bytes iterationInteger(std::int64_t iterations)
{
    return DER::integer(iterations);
}

// When `params` is nullopt the AlgorithmIdentifier carries only the OID. The tests expect the
// parser then to use an empty salt and 2048 iterations.
Bytes encryptedPrivateKeyInfo(std::string_view algorithm, const Bytes& encrypted, std::optional<Bytes> params)
{
    std::vector<Bytes> identifier { DER::oid(algorithm) };
    if (params)
        identifier.push_back(*params);
    return DER::sequence({ DER::sequence(identifier), DER::octetString(encrypted) });
}

// The count is passed already encoded, so a case can put in a hand-made INTEGER such as a negative
// one.
Bytes pbeParams(const Bytes& bagSalt, const Bytes& countInteger)
{
    return DER::sequence({ DER::octetString(bagSalt), countInteger });
}

Bytes shroudedBag(const Bytes& info)
{
    // The shrouded key bag's OID, then the EncryptedPrivateKeyInfo under explicit [0].
    return DER::sequence({ DER::oid("1.2.840.113549.1.12.10.1.2"), DER::contextConstructed(0, { info }) });
}

Bytes dataContentInfo(const Bytes& content)
{
    // A data ContentInfo: the content goes in an OCTET STRING under [0].
    return DER::sequence(
        { DER::oid("1.2.840.113549.1.7.1"), DER::contextConstructed(0, { DER::octetString(content) }) });
}

// Wraps `inner` in `levels` OCTET STRINGs. The tests find a bag 47 levels down but refuse one 48
// down, which marks the parser's depth limit.
Bytes nested(Bytes inner, int levels)
{
    for (int i = 0; i < levels; ++i)
        inner = DER::octetString(inner);
    return inner;
}

// A certificate-like blob holding a plausible "04 20" run that is not the key.
Bytes decoyCertificate()
{
    // The 32-byte OCTET STRING (header 04 20) has the size of a key, so a scan for such runs would
    // take it for one.
    Bytes run(32, 0x5C);
    return DER::sequence(
        { DER::oid("1.2.860.3.15.1.1.2.1"), DER::octetString(run), DER::octetString(Bytes(40, 0x01)) });
}

// A minimal certificate around an O'z DSt public point. Its 32-byte subject key identifier is an
// "04 20" run that is not a key.
Bytes gostCertificate(const OrvoSign::PublicKey& key)
{
    // TBS fields: version v3 as [0] INTEGER 2, serial 7, one name as both issuer and subject,
    // UTCTime validity, the key's SubjectPublicKeyInfo, and a subject key identifier extension.
    // The outer signature is 64 bytes of 0x11, filler rather than a real signature.
    const Bytes signatureAlgorithm = DER::sequence({ DER::oid("1.2.860.3.15.1.1.2.2.2.2") });
    const Bytes name = DER::sequence({ DER::rdn("2.5.4.3", DER::utf8String("Plain key")) });
    const Bytes validity
        = DER::sequence({ DER::tlv(0x17, asData("250101000000Z")), DER::tlv(0x17, asData("350101000000Z")) });
    // Identifier bytes run 0x51, 0x52, … 0x70; the damage test finds the identifier by its first
    // bytes.
    Bytes identifier(32);
    for (std::size_t i = 0; i < identifier.size(); ++i)
        identifier[i] = static_cast<std::uint8_t>(0x51 + i);
    const Bytes extensions = DER::contextConstructed(3,
        { DER::sequence(
            { DER::sequence({ DER::oid("2.5.29.14"), DER::octetString(DER::octetString(identifier)) }) }) });
    const Bytes tbs = DER::sequence(
        { DER::contextConstructed(0, { DER::integer(std::int64_t { 2 }) }), DER::integer(std::int64_t { 7 }),
            signatureAlgorithm, name, validity, name, PKCS10CSR::subjectPublicKeyInfo(key.x, key.y), extensions });
    return DER::sequence({ tbs, signatureAlgorithm, DER::bitString(Bytes(64, 0x11)) });
}

// The certificate of a key given in the engine's byte order.
Bytes certificateFor(const Bytes& engineKey)
{
    // Loading the engine-order key into a signer yields the matching public point.
    OrvoSign signer;
    signer.setPrivateKey(engineKey);
    return gostCertificate(signer.getPublicKey());
}

// The certificate of testKey(), whose public point the writer's files must carry.
Bytes testKeyCertificate()
{
    return certificateFor(testKey());
}

// The default argument is evaluated on every call, so each file gets a freshly built certificate
// for testKey().
Bytes writerFile(const Bytes& cert = testKeyCertificate())
{
    return PKCS12Builder::build(cert, testKey(), password, salt, fromHex("0102030405060708"));
}

Bytes certificateBag(const Bytes& certificate)
{
    // certBag identifier, then under [0] the inner certificate type identifier with the DER
    // certificate in an OCTET STRING.
    return DER::sequence({ DER::oid("1.2.840.113549.1.12.10.1.3"),
        DER::contextConstructed(0,
            { DER::sequence({ DER::oid("1.2.840.113549.1.9.22.1"),
                DER::contextConstructed(0, { DER::octetString(certificate) }) }) }) });
}

Bytes plainKeyBag(const Bytes& keyValue)
{
    // Unencrypted key bag: the PKCS#8 structure sits directly under [0].
    return DER::sequence({ DER::oid("1.2.840.113549.1.12.10.1.1"), DER::contextConstructed(0, { pkcs8(keyValue) }) });
}

// An EncryptedData ContentInfo holding the bags, enciphered with RC2-40 as the openssl command's
// legacy files keep their certificates.
Bytes encryptedSafe(const std::vector<Bytes>& bags)
{
    // The bag SEQUENCE is enciphered with RC2-40 at 16 iterations. The ciphertext goes in as
    // encryptedContent under implicit [0] (tag 0x80), next to the matching PBE parameters, inside
    // EncryptedData version 0.
    const Bytes content = encrypt(oidRC2, DER::sequence(bags), password, salt, 16);
    return DER::sequence({ DER::oid("1.2.840.113549.1.7.6"),
        DER::contextConstructed(0,
            { DER::sequence({ DER::integer(std::int64_t { 0 }),
                DER::sequence({ DER::oid("1.2.840.113549.1.7.1"),
                    DER::sequence({ DER::oid(oidRC2), pbeParams(salt, iterationInteger(16)) }),
                    DER::tlv(0x80, content) }) }) }) });
}

// SafeBags straight in the AuthenticatedSafe's SEQUENCE: reachable by the structural walk. The
// certificate bag beside them carries the key's public key, as real files do.
Bytes directFile(const Bytes& inner, const Bytes& certificate = testKeyCertificate())
{
    // Version 3, then one data ContentInfo whose OCTET STRING holds a SEQUENCE of bags directly.
    return DER::sequence(
        { DER::integer(std::int64_t { 3 }), dataContentInfo(DER::sequence({ inner, certificateBag(certificate) })) });
}

// The same without any certificate.
Bytes keyOnlyFile(const Bytes& inner)
{
    return DER::sequence({ DER::integer(std::int64_t { 3 }), dataContentInfo(DER::sequence({ inner })) });
}

// RFC 7292 layout: the SafeContents behind a ContentInfo's [0] wrapper.
Bytes standardFile(const Bytes& bag, const Bytes& extra = {})
{
    // The extra bag, if any, gets its own data ContentInfo, placed before the key bag's.
    std::vector<Bytes> safes;
    if (!extra.empty())
        safes.push_back(dataContentInfo(DER::sequence({ extra })));
    safes.push_back(dataContentInfo(DER::sequence({ bag })));
    return DER::sequence({ DER::integer(std::int64_t { 3 }), dataContentInfo(DER::sequence(safes)) });
}

Bytes encryptedKeyBag(
    std::string_view algorithm, const Bytes& plain, std::int64_t iterations = 2048, const std::string& pass = password)
{
    // A shrouded bag of `plain` under `algorithm`. Salt and count are the same in the PBE
    // parameters and in the encryption, so the right password decrypts it.
    return shroudedBag(encryptedPrivateKeyInfo(
        algorithm, encrypt(algorithm, plain, pass, salt, iterations), pbeParams(salt, iterationInteger(iterations))));
}

Bytes directBag(
    std::string_view algorithm, const Bytes& plain, std::int64_t iterations = 2048, const std::string& pass = password)
{
    return directFile(encryptedKeyBag(algorithm, plain, iterations, pass));
}

// The file with a MAC under `pass` (SHA-1, as the writer's).
Bytes withMAC(const Bytes& file, const std::string& pass = password)
{
    // OpenSSL parses the file and adds a SHA-1 MAC at 16 iterations; a length of -1 makes it
    // measure the password as a C string. i2d runs twice: first for the size, then to write. If
    // parsing fails, the failure is recorded and the input is returned unchanged.
    const unsigned char* cursor = file.data();
    std::unique_ptr<PKCS12, decltype(&PKCS12_free)> p12(
        d2i_PKCS12(nullptr, &cursor, static_cast<long>(file.size())), &PKCS12_free);
    EXPECT_TRUE(p12);
    if (!p12)
        return file;
    EXPECT_EQ(PKCS12_set_mac(p12.get(), pass.c_str(), -1, nullptr, 0, 16, EVP_sha1()), 1);
    Bytes out(static_cast<std::size_t>(i2d_PKCS12(p12.get(), nullptr)));
    unsigned char* writing = out.data();
    i2d_PKCS12(p12.get(), &writing);
    return out;
}

// The file without its MacData: only the key bag's decryption and the certificate guard it.
Bytes withoutMAC(const Bytes& file)
{
    // Reads the outer SEQUENCE, then the version INTEGER and the authSafe SEQUENCE. Only those two
    // are rebuilt, so anything after them, the MacData included, is dropped.
    DERReader top(std::span<const std::uint8_t>(file.data(), file.size()));
    auto pfx = top.nextInside(0x30);
    const auto version = pfx ? pfx->next(0x02) : std::nullopt;
    const auto authSafe = version ? pfx->next(0x30) : std::nullopt;
    EXPECT_TRUE(authSafe);
    if (!authSafe)
        return file;
    return DER::sequence({ Bytes(version->encoding().begin(), version->encoding().end()),
        Bytes(authSafe->encoding().begin(), authSafe->encoding().end()) });
}

// RFC 7292 layout with ContentInfos already made.
Bytes fileOf(const std::vector<Bytes>& contentInfos)
{
    // Version 3 and one data ContentInfo holding the given ContentInfos.
    return DER::sequence({ DER::integer(std::int64_t { 3 }), dataContentInfo(DER::sequence(contentInfos)) });
}

// A fresh O'z DSt key pair: the key as files keep it (most significant octet first) and its point.
struct GostKey {
    Bytes stored;
    OrvoSign::PublicKey point;
};

// Generates a new random pair on each call, so two calls in one test give unrelated keys.
GostKey gostKey()
{
    OrvoSign signer;
    signer.generateKeyPair();
    const Bytes engineOrder = signer.getPrivateKey();
    return { reversed(engineOrder), signer.getPublicKey() };
}

TEST(OzDStPKCS12Parser, ExtractsKeysFromTheSupportedLayouts)
{
    // A minimal ECPrivateKey (version 1, key OCTET STRING); the parser must find the 32 key bytes
    // inside it.
    Bytes ecPrivateKey = DER::sequence({ DER::integer(std::int64_t { 1 }), DER::octetString(testKey()) });
    // One extra leading octet 0x77 makes 33 bytes; the expectation is the last 32, which is
    // testKey().
    Bytes thirtyThree = testKey();
    thirtyThree.insert(thirtyThree.begin(), 0x77);
    Bytes raw32 = testKey();
    // A first octet other than 0x30 keeps the plaintext from parsing as a SEQUENCE. The case pairs
    // it with its own certificate so that the raw bytes can still be checked.
    raw32[0] = 0x11; // not a SEQUENCE tag

    struct Case {
        const char* name;
        Bytes file;
        Bytes expected;
        const char* logLine;
    };
    // The writer case expects reversed(testKey()) because the builder took testKey() in engine
    // order and the parser returns the file's order. A null logLine skips the log check.
    const Case cases[] = {
        { "file of the PKCS#12 writer", writerFile(), reversed(testKey()), "  ✅ MAC checked" },
        { "direct layout, 3DES", directBag(oidTripleDES, pkcs8(testKey())), testKey(),
            "  🔍 Found EncryptedPrivateKeyInfo:" },
        { "direct layout, RC2-40", directBag(oidRC2, pkcs8(testKey())), testKey(),
            "     Algorithm: 1.2.840.113549.1.12.1.6" },
        { "no PBE parameters: empty salt, 2048 iterations",
            directFile(shroudedBag(encryptedPrivateKeyInfo(
                oidTripleDES, encrypt(oidTripleDES, pkcs8(testKey()), password, {}, 2048), std::nullopt))),
            testKey(), "     Iterations: 2048" },
        { "RC2 key bag behind ContentInfo wrappers, beside a certificate",
            standardFile(
                shroudedBag(encryptedPrivateKeyInfo(oidRC2, encrypt(oidRC2, pkcs8(testKey()), password, salt, 10),
                    pbeParams(salt, iterationInteger(10)))),
                certificateBag(testKeyCertificate())),
            testKey(), "  ✅ The key matches a certificate of the file" },
        { "iteration count 0", directBag(oidTripleDES, pkcs8(testKey()), 0), testKey(), "     Iterations: 0" },
        { "ECPrivateKey inside the key OCTET STRING", directBag(oidTripleDES, pkcs8(ecPrivateKey)), testKey(),
            nullptr },
        { "33-byte key value: its last 32", directBag(oidTripleDES, pkcs8(thirtyThree)), testKey(), nullptr },
        { "plaintext of 32 raw bytes", directFile(encryptedKeyBag(oidTripleDES, raw32), certificateFor(raw32)), raw32,
            nullptr },
        { "bag 47 levels down",
            directFile(nested(
                shroudedBag(encryptedPrivateKeyInfo(oidRC2, encrypt(oidRC2, pkcs8(testKey()), password, salt, 10),
                    pbeParams(salt, iterationInteger(10)))),
                47)),
            testKey(), nullptr },
    };
    for (const auto& c : cases) {
        // A new capture for each case, so lines from one case cannot satisfy another's check.
        test::LogCapture log;
        try {
            // An OzDStError turns into a failure that names the case rather than ending the whole
            // test.
            EXPECT_EQ(toHex(OzDStPKCS12Parser::extractPrivateKey(c.file, password)), toHex(c.expected)) << c.name;
        } catch (const OzDStError& error) {
            ADD_FAILURE() << c.name << ": " << error.what();
        }
        if (c.logLine) {
            EXPECT_TRUE(log.contains(c.logLine)) << c.name << ": " << c.logLine;
        }
    }
}

// A key in the clear is read from its key bag and must belong to a certificate of the file; bytes
// that only look like a key (a certificate's key identifier) are never returned.
TEST(OzDStPKCS12Parser, PlainKeysComeFromTheKeyBagAndMustFitTheirCertificate)
{
    // Two unrelated pairs: `other` supplies a key that matches no certificate in the file.
    const GostKey key = gostKey();
    const GostKey other = gostKey();
    const Bytes certificate = gostCertificate(key.point);
    // The builder gets the engine-order key, which is why `reversed(key.stored)` is passed.
    const Bytes writer = PKCS12Builder::build(certificate, reversed(key.stored), password, salt, salt);
    // Both identifiers of the key bag damaged: nothing marks the key as encrypted any more.
    Bytes damaged = writer;
    // Flipping bit 0x40 in the last octet of each identifier pattern leaves the structure intact
    // but makes both identifiers unknown to the parser.
    for (const Bytes& identifier : { fromHex("060b2a864886f70d010c0a0102"), fromHex("060a2a864886f70d010c0103") }) {
        const auto at = std::search(damaged.begin(), damaged.end(), identifier.begin(), identifier.end());
        ASSERT_NE(at, damaged.end());
        at[identifier.size() - 1] ^= 0x40;
    }
    // The writer's file cut before its key bag.
    const Bytes keyBagStart = fromHex("060b2a864886f70d010c0a0102");
    const auto keyBag = std::search(writer.begin(), writer.end(), keyBagStart.begin(), keyBagStart.end());
    ASSERT_NE(keyBag, writer.end());
    // The copy ends 8 octets before the identifier, so the key bag's enclosing headers are cut off
    // as well.
    const Bytes cut(writer.begin(), keyBag - 8);

    struct Case {
        const char* name;
        Bytes file;
        std::string pass;
        std::optional<Bytes> expected; // none: refused with `refusal`
        Code refusal = Code::privateKeyNotFound;
    };
    // Plain key bags need no password ("any password" still yields the key), but need a
    // certificate whose public key matches. When the only certificate sits in a safe the password
    // cannot open, the key is refused with privateKeyNotFound.
    const Case cases[] = {
        { "plain key bag with its certificate",
            fileOf({ dataContentInfo(DER::sequence({ certificateBag(certificate) })),
                dataContentInfo(DER::sequence({ plainKeyBag(key.stored) })) }),
            password, key.stored },
        { "the key in the engine's byte order",
            fileOf(
                { dataContentInfo(DER::sequence({ plainKeyBag(reversed(key.stored)), certificateBag(certificate) })) }),
            "any password", reversed(key.stored) },
        { "certificate in an encrypted safe",
            fileOf({ encryptedSafe({ certificateBag(certificate) }),
                dataContentInfo(DER::sequence({ plainKeyBag(key.stored) })) }),
            password, key.stored },
        { "certificate in an encrypted safe, wrong password",
            fileOf({ encryptedSafe({ certificateBag(certificate) }),
                dataContentInfo(DER::sequence({ plainKeyBag(key.stored) })) }),
            "wrong", std::nullopt },
        { "key of another certificate",
            fileOf({ dataContentInfo(DER::sequence({ certificateBag(certificate), plainKeyBag(other.stored) })) }),
            password, std::nullopt },
        // A key in the clear proves nothing without its certificate: no password opened it.
        { "no certificate", fileOf({ dataContentInfo(DER::sequence({ plainKeyBag(key.stored) })) }), password,
            std::nullopt },
        { "an 04 20 run, no key bag and no certificate",
            fileOf({ dataContentInfo(DER::sequence({ DER::octetString(DER::octetString(key.stored)) })) }), password,
            std::nullopt },
        { "writer file with both key bag identifiers damaged", damaged, password, std::nullopt,
            Code::decryptionFailed },
        { "writer file cut before its key bag", cut, password, std::nullopt, Code::invalidPKCS12Structure },
    };
    // A return where a refusal was expected is a failure, and so is an error where a key was
    // expected; otherwise the error code must equal `refusal`.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            const Bytes found = OzDStPKCS12Parser::extractPrivateKey(c.file, c.pass);
            if (c.expected)
                EXPECT_EQ(toHex(found), toHex(*c.expected));
            else
                ADD_FAILURE() << "returned " << toHex(found);
        } catch (const OzDStError& error) {
            if (c.expected)
                ADD_FAILURE() << error.what();
            else
                EXPECT_EQ(error.code(), c.refusal) << error.what();
        }
    }
}

// A decrypted key is handed out only when a certificate of the file carries its public key or, in
// a file without any certificate, when the MAC proved the password and the bytes. A damaged file
// whose certificate can no longer be read, and which has no MAC, is refused: its key bag may have
// decrypted to another key.
TEST(OzDStPKCS12Parser, AKeyIsCheckedByItsCertificateOrByTheMAC)
{
    const GostKey key = gostKey();
    const GostKey other = gostKey();
    const Bytes certificate = gostCertificate(key.point);
    // 16 iterations keep key derivation cheap across the many files below.
    const Bytes keyBag = encryptedKeyBag(oidTripleDES, pkcs8(key.stored), 16);
    const Bytes otherKeyBag = encryptedKeyBag(oidTripleDES, pkcs8(other.stored), 16);
    // The writer's file whose certificate bag identifier was damaged: no certificate is read.
    const Bytes writer = PKCS12Builder::build(certificate, reversed(key.stored), password, salt, salt, 16);
    const Bytes certBagId = fromHex("060b2a864886f70d010c0a0103");
    Bytes unreadCertificate = writer;
    const auto at = std::search(unreadCertificate.begin(), unreadCertificate.end(), certBagId.begin(), certBagId.end());
    ASSERT_NE(at, unreadCertificate.end());
    // With the certificate bag unreadable, this writer file has a key bag but no certificate to
    // check the key against.
    at[certBagId.size() - 1] ^= 0x40;

    struct Case {
        const char* name;
        Bytes file;
        std::optional<Bytes> expected; // none: refused with `refusal`
        Code refusal = Code::keyCannotBeChecked;
    };
    // With no certificate, only a MAC verified under the given password can vouch for the key. A
    // MAC under another password fails first, with decryptionFailed. The damaged writer file fails
    // its own MAC the same way, since the flip changes the MACed bytes. Once that MAC is removed,
    // the file falls to keyCannotBeChecked.
    const Case cases[] = {
        { "its certificate, no MAC", directFile(keyBag, certificate), key.stored },
        { "no certificate, no MAC", keyOnlyFile(keyBag), std::nullopt },
        { "no certificate, a MAC", withMAC(keyOnlyFile(keyBag)), key.stored },
        { "no certificate, a MAC under another password", withMAC(keyOnlyFile(keyBag), "another"), std::nullopt,
            Code::decryptionFailed },
        { "another key's certificate, a MAC", withMAC(directFile(keyBag, gostCertificate(other.point))), std::nullopt,
            Code::keyDoesNotMatchCertificate },
        { "a key bag decrypting to another key, no MAC", directFile(otherKeyBag, certificate), std::nullopt,
            Code::keyDoesNotMatchCertificate },
        { "a plain key bag, no certificate, a MAC",
            withMAC(fileOf({ dataContentInfo(DER::sequence({ plainKeyBag(key.stored) })) })), key.stored },
        { "writer file, certificate bag damaged, with its MAC", unreadCertificate, std::nullopt,
            Code::decryptionFailed },
        { "writer file, certificate bag damaged, MAC removed", withoutMAC(unreadCertificate), std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            const Bytes found = OzDStPKCS12Parser::extractPrivateKey(c.file, password);
            if (c.expected)
                EXPECT_EQ(toHex(found), toHex(*c.expected));
            else
                ADD_FAILURE() << "returned " << toHex(found);
        } catch (const OzDStError& error) {
            if (c.expected)
                ADD_FAILURE() << error.what();
            else
                EXPECT_EQ(error.code(), c.refusal) << error.what();
        }
    }
}

// Damaged copies of the writer's file, with and without its MAC: under a wrong password none
// yields a key, under the right one none yields any key but the file's own.
TEST(OzDStPKCS12Parser, DamagedCopiesNeverOpenWithAGuessedKey)
{
    const GostKey key = gostKey();
    const Bytes certificate = gostCertificate(key.point);
    const Bytes macFile = PKCS12Builder::build(certificate, reversed(key.stored), password, salt, salt, 16);
    const Bytes macLessFile = withoutMAC(macFile);
    // Offset of the first match. A missing pattern is recorded as a failure here, not in each
    // caller.
    const auto offsetOf = [](const Bytes& file, const Bytes& pattern) {
        const auto at = std::search(file.begin(), file.end(), pattern.begin(), pattern.end());
        EXPECT_NE(at, file.end());
        return static_cast<std::size_t>(at - file.begin());
    };
    const Bytes shroudedBagId = fromHex("060b2a864886f70d010c0a0102");
    // The first bytes of the certificate's key identifier: its OCTET STRING header and the values
    // 0x51 upward set in gostCertificate.
    const Bytes subjectKeyId = fromHex("0420515253");
    const Bytes publicKeyBits = fromHex("0343000440");
    const Bytes expected = key.stored;

    struct Damage {
        const char* name;
        std::function<Bytes(const Bytes&)> apply;
    };
    // Each damage is applied to both the MAC and the MAC-less file, and each result is tried under
    // three passwords.
    const Damage damages[] = {
        { "none", [](const Bytes& file) { return file; } },
        { "cut before the key bag",
            [&](const Bytes& file) { return Bytes(file.begin(), file.begin() + offsetOf(file, shroudedBagId) - 8); } },
        { "key bag identifier changed",
            [&](const Bytes& file) {
                Bytes out = file;
                out[offsetOf(file, shroudedBagId) + shroudedBagId.size() - 1] ^= 0x40;
                return out;
            } },
        { "two bytes of the encrypted key changed",
            [&](const Bytes& file) {
                Bytes out = file;
                const std::size_t at = offsetOf(file, shroudedBagId);
                // Both flips fall inside the shrouded bag, past its identifier, into the encrypted
                // key bytes named by this case.
                out[at + 60] ^= 0x11;
                out[at + 61] ^= 0x22;
                return out;
            } },
        { "two bytes of the certificate's key identifier changed",
            [&](const Bytes& file) {
                Bytes out = file;
                const std::size_t at = offsetOf(file, subjectKeyId);
                // Offsets 4 and 5 are past the two-byte header, inside the identifier values.
                out[at + 4] ^= 0x01;
                out[at + 5] ^= 0x80;
                return out;
            } },
        { "certificate's public key changed",
            [&](const Bytes& file) {
                Bytes out = file;
                // The offset lands inside the public key bytes that follow the BIT STRING prefix.
                out[offsetOf(file, publicKeyBits) + publicKeyBits.size() + 3] ^= 0x01;
                return out;
            } },
    };
    struct Variant {
        const char* name;
        const Bytes& file;
    };
    // `file` refers to macFile or macLessFile, both alive for the whole loop.
    for (const Variant& variant : { Variant { "with MAC", macFile }, Variant { "without MAC", macLessFile } }) {
        for (const Damage& damage : damages) {
            const Bytes file = damage.apply(variant.file);
            // The right password, a wrong one, and the empty password.
            for (const std::string& pass : { password, std::string("wrong"), std::string() }) {
                SCOPED_TRACE(std::string(variant.name) + ", " + damage.name + ", password \"" + pass + "\"");
                try {
                    const Bytes found = OzDStPKCS12Parser::extractPrivateKey(file, pass);
                    // Any key returned must come under the right password and must be the file's
                    // own key.
                    EXPECT_EQ(pass, password) << "a key under a wrong password";
                    EXPECT_EQ(toHex(found), toHex(expected));
                } catch (const OzDStError& error) {
                    // A refusal is accepted for every combination except the undamaged file under
                    // the right password.
                    EXPECT_FALSE(damage.name == std::string_view("none") && pass == password) << error.what();
                }
            }
        }
    }
}

TEST(OzDStPKCS12Parser, CertificatesComeFromTheClearAndFromTheSafesThePasswordOpens)
{
    const Bytes clear = gostCertificate(gostKey().point);
    const Bytes hidden = gostCertificate(gostKey().point);
    const Bytes both = fileOf({ encryptedSafe({ certificateBag(hidden) }),
        dataContentInfo(DER::sequence({ certificateBag(clear), plainKeyBag(gostKey().stored) })) });
    // A budget of 1 is too small to open the encrypted safe.
    OzDStPKCS12Parser::Limits spent;
    spent.derivationBudget = 1;
    struct Case {
        const char* name;
        Bytes file;
        std::string pass;
        OzDStPKCS12Parser::Limits limits;
        std::optional<std::vector<Bytes>> expected; // none: refused
    };
    // Certificates in the clear are expected before those from encrypted safes, even though the
    // safe comes first in the file. When the budget stops the safe, the whole call is refused with
    // decryptionFailed, not cut down to the clear certificate.
    const Case cases[] = {
        { "the writer's file", writerFile(clear), password, {}, std::vector<Bytes> { clear } },
        { "in the clear and in an encrypted safe", both, password, {}, std::vector<Bytes> { clear, hidden } },
        { "a safe the password does not open", both, "wrong", {}, std::vector<Bytes> { clear } },
        { "a key and no certificate", keyOnlyFile(encryptedKeyBag(oidTripleDES, pkcs8(testKey()))), password, {},
            std::vector<Bytes> {} },
        { "a safe past the derivation budget", both, password, spent, std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            const std::vector<Bytes> found = OzDStPKCS12Parser::extractCertificates(c.file, c.pass, c.limits);
            if (c.expected)
                EXPECT_EQ(found, *c.expected);
            else
                ADD_FAILURE() << found.size() << " certificate(s) returned";
        } catch (const OzDStError& error) {
            if (c.expected)
                ADD_FAILURE() << error.what();
            else
                EXPECT_EQ(error.code(), Code::decryptionFailed) << error.what();
        }
    }
}

// Randomly damaged files of the writer (some also cut short), with and without their MAC: under the
// right password the reader returns the file's key or refuses, under a wrong one it always refuses.
// Without a MAC, a copy whose key bag decrypts to another key and whose certificate can no longer be
// read is refused for want of any check (this seed makes one such copy).
TEST(OzDStPKCS12Parser, DamagedFilesNeverYieldBytesOfTheFile)
{
    const GostKey key = gostKey();
    const Bytes writer
        = PKCS12Builder::build(gostCertificate(key.point), reversed(key.stored), password, salt, salt, 16);
    const Bytes macLess = withoutMAC(writer);
    // A fixed seed makes the 600 damaged copies the same on every run.
    std::mt19937 random(20240611);
    for (int variant = 0; variant < 600; ++variant) {
        // The first 300 variants damage the MAC file, the rest the MAC-less one.
        Bytes file = variant < 300 ? writer : macLess;
        if (variant % 2 == 1)
            file.resize(file.size() / 2 + random() % (file.size() / 2));
        for (int k = 0; k < 2 + variant % 3; ++k)
            file[random() % file.size()] ^= static_cast<std::uint8_t>(1 + random() % 255);
        for (const std::string& pass : { password, std::string("wrong") }) {
            try {
                // A refusal is always acceptable; a returned key must come under the right
                // password and equal the file's key.
                const Bytes found = OzDStPKCS12Parser::extractPrivateKey(file, pass);
                EXPECT_EQ(pass, password) << "variant " << variant << " opened under a wrong password";
                EXPECT_EQ(toHex(found), toHex(key.stored)) << "variant " << variant;
            } catch (const OzDStError&) {
            }
        }
    }
}

TEST(OzDStPKCS12Parser, RefusesInsteadOfGuessingAKey)
{
    const Bytes cert = decoyCertificate();
    Bytes notFillingPlaintext = pkcs8(testKey());
    notFillingPlaintext.push_back(0x00);
    notFillingPlaintext.push_back(0x00);

    // A standard file of the openssl command: PBES2 with AES for both bags.
    test::TempDir dir;
    // Needs the openssl command line tool. It makes a P-256 key and a self-signed certificate in
    // the temporary directory.
    test::runOpenSSL({ "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                         "key.pem", "-out", "cert.pem", "-subj", "/CN=AES file", "-days", "30" },
        dir.path());
    // The password reaches openssl through the PFX_PASS environment variable, not as a command
    // argument.
    test::runOpenSSL(
        { "pkcs12", "-export", "-inkey", "key.pem", "-in", "cert.pem", "-out", "aes.p12", "-passout", "env:PFX_PASS" },
        dir.path(), { { "PFX_PASS", password } });
    const Bytes aesFile = dir.read("aes.p12");
    ASSERT_FALSE(aesFile.empty());

    struct Case {
        const char* name;
        Bytes file;
        std::string pass;
        Code expected;
        std::string payload;
    };
    // Each case must throw with exactly this code. The payload is compared too: the unsupported
    // algorithm cases must name the algorithm, and the rest must carry an empty payload. The 2^40
    // count is refused with decryptionFailed rather than derived.
    const Case cases[] = {
        { "writer file, wrong password, a 04 20 run in the certificate", writerFile(), "wrong", Code::decryptionFailed,
            "" },
        { "writer file whose certificate is not its key's", writerFile(cert), password,
            Code::keyDoesNotMatchCertificate, "" },
        { "direct layout, wrong password", directBag(oidTripleDES, pkcs8(testKey())), "wrong", Code::decryptionFailed,
            "" },
        { "key bag beside another key's certificate",
            standardFile(
                shroudedBag(encryptedPrivateKeyInfo(oidRC2, encrypt(oidRC2, pkcs8(testKey()), password, salt, 10),
                    pbeParams(salt, iterationInteger(10)))),
                certificateBag(gostCertificate(gostKey().point))),
            password, Code::keyDoesNotMatchCertificate, "" },
        { "PBES2 (AES) key bag", aesFile, password, Code::privateKeyNotFound, "" },
        { "bag 48 levels down",
            directFile(nested(
                shroudedBag(encryptedPrivateKeyInfo(oidRC2, encrypt(oidRC2, pkcs8(testKey()), password, salt, 10),
                    pbeParams(salt, iterationInteger(10)))),
                48)),
            password, Code::privateKeyNotFound, "" },
        { "O'z DSt PBE",
            directFile(shroudedBag(encryptedPrivateKeyInfo("1.2.860.3.15.1.1.9", Bytes(48, 1), std::nullopt))),
            password, Code::unsupportedAlgorithm, "O'zDSt encryption" },
        { "other PKCS#12 PBE",
            directFile(shroudedBag(encryptedPrivateKeyInfo("1.2.840.113549.1.12.1.1", Bytes(48, 1), std::nullopt))),
            password, Code::unsupportedAlgorithm, "1.2.840.113549.1.12.1.1" },
        // Uncapped, this count would run for days: the test runner's time-out is the guard.
        { "iteration count of 2^40",
            directFile(shroudedBag(
                encryptedPrivateKeyInfo(oidTripleDES, Bytes(72, 1), pbeParams(salt, iterationInteger(1LL << 40))))),
            password, Code::decryptionFailed, "" },
        { "negative iteration count",
            directFile(shroudedBag(encryptedPrivateKeyInfo(
                oidTripleDES, Bytes(72, 1), pbeParams(salt, DER::tlv(0x02, fromHex("8000000000000001")))))),
            password, Code::decryptionFailed, "" },
        { "plaintext SEQUENCE that does not fill it", directBag(oidTripleDES, notFillingPlaintext), password,
            Code::invalidPrivateKeyFormat, "" },
        { "plaintext that is no key at all", directBag(oidTripleDES, Bytes(40, 0x42)), password,
            Code::invalidPrivateKeyFormat, "" },
        { "not a SEQUENCE", fromHex("0403010203"), password, Code::invalidPKCS12Structure, "" },
        { "no version INTEGER", fromHex("30053003020103"), password, Code::invalidPKCS12Structure, "" },
        { "no authSafe SEQUENCE", fromHex("3006020103040100"), password, Code::invalidPKCS12Structure, "" },
        { "empty data", Bytes {}, password, Code::invalidPKCS12Structure, "" },
    };
    // A returned key fails the case; a thrown error must match both the code and the payload.
    for (const auto& c : cases) {
        try {
            const Bytes key = OzDStPKCS12Parser::extractPrivateKey(c.file, c.pass);
            ADD_FAILURE() << c.name << ": returned " << toHex(key);
        } catch (const OzDStError& error) {
            EXPECT_EQ(error.code(), c.expected) << c.name << ": " << error.what();
            EXPECT_EQ(error.payload(), c.payload) << c.name;
        }
    }
}

// A wrong password is told by the MAC when the file has one, else by the key bag's decryption,
// tried once.
TEST(OzDStPKCS12Parser, WrongPasswordIsToldOnce)
{
    // `line` is the prefix of the single failure message expected for each file.
    const struct {
        const char* name;
        Bytes file;
        const char* line;
    } cases[] = {
        { "writer file", writerFile(), "  ❌ MAC check failed: wrong password or a damaged file" },
        { "no MAC", directBag(oidTripleDES, pkcs8(testKey())), "     ❌ Decryption failed: " },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        try {
            OzDStPKCS12Parser::extractPrivateKey(c.file, "wrong");
            ADD_FAILURE() << "returned a key";
        } catch (const OzDStError& error) {
            EXPECT_EQ(error.code(), Code::decryptionFailed);
        }
        std::size_t failures = 0;
        for (const auto& line : log.lines())
            failures += line.rfind(c.line, 0) == 0 ? 1 : 0;
        EXPECT_EQ(failures, 1u);
    }
}

TEST(OzDStPKCS12Parser, DerivationBudgetStopsCraftedFilesEarly)
{
    // Many key bags: each needs its own derivation.
    std::vector<Bytes> bags;
    // 40 bags, each with its own iteration count (1000 to 1039) and filler ciphertext, so none
    // decrypts to a key and every one needs its own derivation.
    for (int i = 0; i < 40; ++i)
        bags.push_back(shroudedBag(encryptedPrivateKeyInfo(
            oidTripleDES, Bytes(48, static_cast<std::uint8_t>(i)), pbeParams(salt, iterationInteger(1000 + i)))));
    const Bytes file = fileOf({ dataContentInfo(DER::sequence(bags)) });
    OzDStPKCS12Parser::Limits limits;
    limits.maxIterations = 5000;
    // The budget is 3 × 1100 × 5 = 16500, with maxIterations 5000 set beside it. At most six
    // derivations may be logged before the budget refusal.
    limits.derivationBudget = 3 * 1100 * 5;
    test::LogCapture log;
    try {
        OzDStPKCS12Parser::extractPrivateKey(file, password, limits);
        ADD_FAILURE() << "returned a key";
    } catch (const OzDStError& error) {
        EXPECT_EQ(error.code(), Code::decryptionFailed);
    }
    EXPECT_TRUE(log.contains("  ❌ Key derivation budget exhausted"));
    std::size_t derivations = 0;
    for (const auto& line : log.lines())
        derivations += line.rfind("  🔓 Decrypting with algorithm:", 0) == 0 ? 1 : 0;
    EXPECT_LE(derivations, 6u);
}

TEST(OzDStPKCS12Parser, DecryptionBudgetStopsFilesFullOfCandidates)
{
    // Many key bags that cost one decryption apiece.
    std::vector<Bytes> bags;
    // 200 bags at one iteration each, so derivation is cheap and the decryption budget is the
    // limit that stops the run.
    for (int i = 0; i < 200; ++i)
        bags.push_back(shroudedBag(encryptedPrivateKeyInfo(
            oidTripleDES, Bytes(48, static_cast<std::uint8_t>(i)), pbeParams(salt, iterationInteger(1)))));
    const Bytes file = fileOf({ dataContentInfo(DER::sequence(bags)) });
    OzDStPKCS12Parser::Limits limits;
    // The budget is written as ten times (48 + 64), with 48 the ciphertext size; at most eleven
    // bags may be reported before the refusal.
    limits.decryptionBudget = 10 * (48 + 64);
    test::LogCapture log;
    try {
        OzDStPKCS12Parser::extractPrivateKey(file, password, limits);
        ADD_FAILURE() << "returned a key";
    } catch (const OzDStError& error) {
        EXPECT_EQ(error.code(), Code::decryptionFailed);
    }
    EXPECT_TRUE(log.contains("  ❌ Decryption budget exhausted"));
    std::size_t attempts = 0;
    for (const auto& line : log.lines())
        attempts += line.rfind("  📦 Found encrypted private key bag (", 0) == 0 ? 1 : 0;
    EXPECT_LE(attempts, 11u);
}

// Key containers' content never reaches the debug log: sizes and algorithm names only.
TEST(OzDStPKCS12Parser, LogsNoBytesOfTheContainer)
{
    // Cases pair a file with bytes that must not appear in its log: the key of a plain bag, the
    // salt of encrypted files, or the first 8 octets of a short file.
    const GostKey key = gostKey();
    const Bytes plain = fileOf({ dataContentInfo(DER::sequence({ plainKeyBag(key.stored) })) });
    const Bytes shortFile = fromHex("3012020103300d040b48656c6c6f20776f726c64");
    struct Case {
        const char* name;
        Bytes file;
        Bytes secret;
    };
    const Case cases[] = {
        { "plain key bag that matches no certificate", plain, key.stored },
        { "writer file", writerFile(), salt },
        { "direct layout", directBag(oidTripleDES, pkcs8(testKey())), salt },
        { "short file", shortFile, Bytes(shortFile.begin(), shortFile.begin() + 8) },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        try {
            // Only the log matters here, so a refusal is ignored.
            OzDStPKCS12Parser::extractPrivateKey(c.file, password);
        } catch (const OzDStError&) {
        }
        // Each secret is also checked byte-reversed, and in three spellings: lowercase hex,
        // uppercase hex, and uppercase pairs joined by spaces ("AA BB").
        for (const Bytes& secret : { c.secret, reversed(c.secret) }) {
            std::string upper = toHex(secret);
            std::transform(
                upper.begin(), upper.end(), upper.begin(), [](unsigned char ch) { return char(std::toupper(ch)); });
            std::string spaced;
            for (std::size_t i = 0; i < upper.size(); i += 2)
                spaced += (i ? " " : "") + upper.substr(i, 2);
            for (const auto& line : log.lines()) {
                EXPECT_EQ(line.find(toHex(secret)), std::string::npos) << line;
                EXPECT_EQ(line.find(upper), std::string::npos) << line;
                EXPECT_EQ(line.find(spaced), std::string::npos) << line;
            }
        }
    }
}

TEST(OzDStPKCS12Parser, EveryTruncationIsReadWithinBounds)
{
    // The fourth file needs a fresh pair so that its plain key bag has a matching certificate
    // inside an encrypted safe.
    const GostKey key = gostKey();
    const struct {
        Bytes file;
        Bytes key;
    } files[] = {
        { writerFile(), reversed(testKey()) },
        { directBag(oidTripleDES, pkcs8(testKey()), 1), testKey() },
        { directFile(
              nested(shroudedBag(encryptedPrivateKeyInfo(oidRC2, encrypt(oidRC2, pkcs8(testKey()), password, salt, 1),
                         pbeParams(salt, iterationInteger(1)))),
                  5)),
            testKey() },
        { fileOf({ encryptedSafe({ certificateBag(gostCertificate(key.point)) }),
              dataContentInfo(DER::sequence({ plainKeyBag(key.stored) })) }),
            key.stored },
    };
    for (const auto& [file, expected] : files) {
        // Every prefix from empty to the full file is tried. Each may be refused, but any key
        // returned must be the file's own.
        for (std::size_t size = 0; size <= file.size(); ++size) {
            const Bytes prefix(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(size));
            try {
                const Bytes found = OzDStPKCS12Parser::extractPrivateKey(prefix, password);
                EXPECT_EQ(toHex(found), toHex(expected)) << size;
            } catch (const OzDStError&) {
            }
        }
    }
}

TEST(OzDStPKCS12Parser, SignsWithTheKeyOfAWriterFile)
{
    OrvoSign generator;
    generator.generateKeyPair();
    const OrvoSign::PublicKey publicKey = generator.getPublicKey();
    // The builder receives the engine-order private key, as elsewhere.
    const Bytes pfx = PKCS12Builder::build(gostCertificate(publicKey), generator.getPrivateKey(), password);
    const Bytes data = { 's', 'i', 'g', 'n', ' ', 'm', 'e' };

    test::LogCapture log;
    const Bytes signature = OzDStPKCS12Parser::signWithPFX(data, pfx, password);
    // The signature is 64 bytes long and must verify under the public key against the hash of the
    // same data.
    ASSERT_EQ(signature.size(), 64u);
    OrvoSign verifier;
    verifier.setPublicKey(publicKey.x, publicKey.y);
    EXPECT_TRUE(verifier.verifySignature(OrvoHash::hash(data), signature));
    EXPECT_TRUE(log.contains("✅ SIGNING COMPLETE"));
    // The first eight hex digits of the private key must not appear in any log line.
    for (const auto& line : log.lines())
        EXPECT_EQ(line.find(toHex(generator.getPrivateKey()).substr(0, 8)), std::string::npos) << "key bytes logged";

    try {
        // Malformed keys must be refused with these exact messages, not signed with.
        OzDStPKCS12Parser::signWithOzDSt(data, Bytes(31, 1));
        ADD_FAILURE() << "signed with a 31-byte key";
    } catch (const OzDStError& error) {
        EXPECT_STREQ(error.what(), "Signing failed: Private key must be 32 bytes");
    }
    try {
        OzDStPKCS12Parser::signWithOzDSt(data, Bytes(32, 0));
        ADD_FAILURE() << "signed with a zero key";
    } catch (const OzDStError& error) {
        EXPECT_STREQ(error.what(), "Signing failed: Both key orders failed");
    }
}

TEST(OzDStPKCS12Parser, DecodesIdentifiers)
{
    const Bytes oid = fromHex("2a864886f70d010c0102");
    EXPECT_EQ(OzDStPKCS12Parser::decodeOID(oid.data(), oid.size()), "1.2.840.113549.1.12.1.2");
    const Bytes dangling = fromHex("2a0386");
    // 0x2a gives arcs 1 and 2, and 03 gives 3. The final 0x86 has its continuation bit set with
    // nothing after it, so that arc is dropped.
    EXPECT_EQ(OzDStPKCS12Parser::decodeOID(dangling.data(), dangling.size()), "1.2.3");
    // A null pointer with length zero decodes to the empty string.
    EXPECT_EQ(OzDStPKCS12Parser::decodeOID(nullptr, 0), "");
}

} // namespace
} // namespace orvo
