/*
 * Checks PKCS12KDF against OpenSSL's PKCS12_key_gen_uni and checks PKCS12Builder output from the
 * outside. The builder's files must parse in OpenSSL, verify their MAC and decrypt their shrouded
 * key bag. They must also match a fixed layout, store the key reversed and be reproducible when
 * salts are given. A suite-wide certificate is built once in SetUpTestSuite and shared by every
 * PKCS12BuilderFile test. Failure handling is driven through detail::build with substituted random
 * and 3DES primitives.
 */
#include "crypto/containers/PKCS12Builder.h"

#include "ContainerTestSupport.h"
#include "crypto/containers/OzDStPKCS12Parser.h"
#include "crypto/containers/PKCS12KDF.h"
#include "support/TempDir.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <memory>
#include <openssl/pkcs12.h>

namespace orvo
{
namespace
{

using test::fromHex;
using test::reversed;
using test::toHex;

const std::string builderPassword = "Secret-Pa55";
// Fixed salts make build deterministic, so the same call yields the same octets and layout checks
// can search for exact encodings.
const Bytes fixedSalt = fromHex("0102030405060708");
const Bytes fixedMacSalt = fromHex("a1a2a3a4a5a6a7a8");

// Octets 0x40..0x5F are all distinct, so a reversed copy is told apart from the original.
Bytes sampleKey()
{
    Bytes key(32);
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(0x40 + i);
    return key;
}

// Counts overlapping matches too, since the search resumes one octet past each hit. An empty
// needle is never passed here.
std::size_t occurrences(const Bytes& haystack, const Bytes& needle)
{
    std::size_t count = 0;
    for (auto it = haystack.begin();
         (it = std::search(it, haystack.end(), needle.begin(), needle.end())) != haystack.end(); ++it)
        ++count;
    return count;
}

struct PKCS12Free {
    void operator()(PKCS12* p) const { PKCS12_free(p); }
};

// Returns a null pointer when OpenSSL cannot parse the DER; the deleter calls PKCS12_free.
std::unique_ptr<PKCS12, PKCS12Free> parsePKCS12(const Bytes& der)
{
    const unsigned char* cursor = der.data();
    return std::unique_ptr<PKCS12, PKCS12Free>(d2i_PKCS12(nullptr, &cursor, static_cast<long>(der.size())));
}

// The key octets of the file's shrouded key bag as OpenSSL decrypts them.
std::optional<Bytes> opensslDecryptKeyBag(PKCS12* p12, const std::string& pass, std::string* algorithm)
{
    // Walks every authenticated safe and every bag inside it, decrypting only pkcs8ShroudedKeyBag
    // entries with the password. It returns nullopt when no bag decrypts. Once a key is found the
    // outer loop stops, but later bags in the same safe are still visited. Each unpacked stack is
    // freed with pop_free.
    STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(p12);
    if (!safes)
        return std::nullopt;
    std::optional<Bytes> key;
    for (int i = 0; i < sk_PKCS7_num(safes) && !key; ++i) {
        STACK_OF(PKCS12_SAFEBAG)* bags = PKCS12_unpack_p7data(sk_PKCS7_value(safes, i));
        // PKCS12_unpack_p7data returns null for a safe that is not plain data, so the bags check
        // skips such safes.
        for (int j = 0; bags && j < sk_PKCS12_SAFEBAG_num(bags); ++j) {
            const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, j);
            if (PKCS12_SAFEBAG_get_nid(bag) != NID_pkcs8ShroudedKeyBag)
                continue;
            PKCS8_PRIV_KEY_INFO* p8 = PKCS12_decrypt_skey(bag, pass.c_str(), static_cast<int>(pass.size()));
            if (!p8)
                continue;
            const ASN1_OBJECT* object = nullptr;
            const unsigned char* octets = nullptr;
            int size = 0;
            PKCS8_pkey_get0(&object, &octets, &size, nullptr, p8);
            char text[80];
            // Passing 1 gives the dotted numeric OID, never a short name; the 80-character buffer
            // bounds it.
            OBJ_obj2txt(text, sizeof text, object, 1);
            *algorithm = text;
            key = Bytes(octets, octets + size);
            PKCS8_PRIV_KEY_INFO_free(p8);
        }
        sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
    }
    sk_PKCS7_pop_free(safes, PKCS7_free);
    return key;
}

TEST(PKCS12KDF, MatchesOpenSSLKeyGeneration)
{
    struct Case {
        const char* password;
        Bytes salt;
        int iterations;
        std::size_t outLen;
        std::uint8_t id;
    };
    // Ids 1, 2 and 3 select key, IV and MAC material in the PKCS#12 derivation. The cases vary
    // password script, salt length, iteration count and output length across block boundaries.
    const Case cases[] = {
        { "KelvoRN", fixedSalt, 2000, 24, 1 }, { "KelvoRN", fixedSalt, 2000, 8, 2 },
        { "KelvoRN", fixedMacSalt, 2000, 20, 3 }, { "", fixedSalt, 1, 24, 1 }, { "пароль", fixedSalt, 3, 24, 1 },
        { "p\xF0\x9F\x94\x91", fixedSalt, 2, 8, 2 }, // a character outside the BMP
        { "long password of more than sixty four characters, to stretch P over two blocks", fixedSalt, 5, 64, 1 },
        { "KelvoRN", Bytes(70, 0x5A), 7, 100, 1 }, // salt of 70 octets: S of 128
        { "KelvoRN", Bytes {}, 10, 41, 3 }, // empty salt: no S block
    };
    for (const auto& c : cases) {
        const Bytes pass = PKCS12KDF::passwordBytes(c.password);
        const Bytes ours = PKCS12KDF::derive(pass, c.salt, c.iterations, c.outLen, c.id);
        Bytes theirs(c.outLen);
        // PKCS12_key_gen_uni takes the password already in BMP form, so both sides start from the
        // same passwordBytes octets and only the derivation is compared.
        ASSERT_EQ(PKCS12_key_gen_uni(const_cast<unsigned char*>(pass.data()), static_cast<int>(pass.size()),
                      const_cast<unsigned char*>(c.salt.data()), static_cast<int>(c.salt.size()), c.id, c.iterations,
                      static_cast<int>(c.outLen), theirs.data(), EVP_sha1()),
            1);
        EXPECT_EQ(toHex(ours), toHex(theirs)) << c.password << " " << c.salt.size() << " " << c.outLen;
    }
}

TEST(PKCS12KDF, PasswordOctetsAndZeroCount)
{
    // passwordBytes yields UTF-16 big-endian code units followed by two zero octets; the empty
    // password is only that terminator.
    EXPECT_EQ(toHex(PKCS12KDF::passwordBytes("")), "0000");
    EXPECT_EQ(toHex(PKCS12KDF::passwordBytes("Ab")), "004100620000");
    EXPECT_EQ(toHex(PKCS12KDF::passwordBytes("Ж")), "04160000");
    EXPECT_EQ(toHex(PKCS12KDF::passwordBytes("\xF0\x9F\x94\x91")), "d83ddd110000"); // surrogate pair
    EXPECT_EQ(toHex(PKCS12KDF::passwordBytes("\xFF")), "fffd0000"); // invalid UTF-8
    // A count of 0 takes D || I as it stands: the key is the id octet repeated.
    EXPECT_EQ(PKCS12KDF::derive(PKCS12KDF::passwordBytes("x"), fixedSalt, 0, 24, 1), Bytes(24, 0x01));
    // A negative count is rejected with invalid_argument rather than treated like zero.
    EXPECT_THROW(PKCS12KDF::derive({}, {}, -1, 8, 1), std::invalid_argument);
}

class PKCS12BuilderFile : public ::testing::Test
{
protected:
    // The certificate is allocated once per suite and deleted after it. Tests dereference it
    // without a null check, so they rely on this setup having run.
    static void SetUpTestSuite() { certificate = new Bytes(test::makeCertificateDER("PFX Test")); }
    static void TearDownTestSuite() { delete certificate; }
    static Bytes* certificate;
};
Bytes* PKCS12BuilderFile::certificate = nullptr;

TEST_F(PKCS12BuilderFile, OpenSSLVerifiesTheMACAndDecryptsTheKeyBag)
{
    ASSERT_FALSE(certificate->empty());
    const Bytes key = sampleKey();
    const Bytes pfx = PKCS12Builder::build(*certificate, key, builderPassword, fixedSalt, fixedMacSalt);

    auto p12 = parsePKCS12(pfx);
    ASSERT_TRUE(p12);
    // A length of -1 makes OpenSSL take the password as a NUL-terminated string.
    EXPECT_EQ(PKCS12_verify_mac(p12.get(), builderPassword.c_str(), -1), 1);
    // A wrong password must not verify, so the MAC is not accepted for any password.
    EXPECT_NE(PKCS12_verify_mac(p12.get(), "wrong", -1), 1);

    std::string algorithm;
    const auto keyOctets = opensslDecryptKeyBag(p12.get(), builderPassword, &algorithm);
    ASSERT_TRUE(keyOctets.has_value());
    // The builder stores the key octets reversed; the algorithm OID of the key is checked next.
    EXPECT_EQ(*keyOctets, reversed(key));
    EXPECT_EQ(algorithm, "1.2.860.3.15.1.1.2.1");

    // Our reader takes a key only when the file's certificate carries it, which this test
    // certificate does not (the reader's round trip over a matching one is in its own tests).
    try {
        // extractPrivateKey must throw keyDoesNotMatchCertificate; returning normally is itself a
        // failure.
        OzDStPKCS12Parser::extractPrivateKey(pfx, builderPassword);
        ADD_FAILURE() << "a key that is not the certificate's";
    } catch (const OzDStError& error) {
        EXPECT_EQ(error.code(), OzDStError::Code::keyDoesNotMatchCertificate) << error.what();
    }
}

TEST_F(PKCS12BuilderFile, OpenSSLCommandReadsTheFile)
{
    test::TempDir dir;
    // No salts are given, so the builder draws them from its random source.
    const Bytes pfx = PKCS12Builder::build(*certificate, sampleKey(), builderPassword);
    dir.write("ours.p12", pfx);
    // The password reaches openssl through the environment, not the argument list.
    const auto result = test::runOpenSSL({ "pkcs12", "-info", "-nokeys", "-in", "ours.p12", "-passin", "env:PFX_PASS" },
        dir.path(), { { "PFX_PASS", builderPassword } });
    EXPECT_NE(result.out.find("-----BEGIN CERTIFICATE-----"), std::string::npos);
    // openssl -info prints the MAC and PBE lines on stderr. These confirm SHA-1 MAC, 3DES key
    // encryption and 2000 iterations when no count is given.
    EXPECT_NE(result.err.find("MAC: sha1, Iteration 2000"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("pbeWithSHA1And3-KeyTripleDES-CBC, Iteration 2000"), std::string::npos) << result.err;
}

TEST_F(PKCS12BuilderFile, LayoutFollowsTheFixedForm)
{
    const Bytes key = sampleKey();
    const Bytes pfx = PKCS12Builder::build(*certificate, key, builderPassword, fixedSalt, fixedMacSalt);

    // Octets 4..6 are INTEGER 3, the PFX version, after a 4-octet outer SEQUENCE header.
    EXPECT_EQ(toHex(Bytes(pfx.begin() + 4, pfx.begin() + 7)), "020103");
    // 0x07d0 = 2000 must appear exactly twice, once in the key-bag PBE parameters and once in
    // MacData.
    EXPECT_EQ(occurrences(pfx, fromHex("020207d0")), 2u); // key-bag parameters and MacData

    // Both bags carry one localKeyId attribute: SHA-1 of the certificate as given.
    Bytes digest(20);
    unsigned int size = 0;
    // SHA-1 gives 20 octets, which become the localKeyId value in both bags.
    EVP_Digest(certificate->data(), certificate->size(), digest.data(), &size, EVP_sha1(), nullptr);
    Bytes attribute
        = DER::set({ DER::sequence({ DER::oid("1.2.840.113549.1.9.21"), DER::set({ DER::octetString(digest) }) }) });
    EXPECT_EQ(occurrences(pfx, attribute), 2u);
    EXPECT_EQ(occurrences(pfx, fromHex("06092a864886f70d010914")), 0u); // no friendlyName

    // The certificate's SafeContents come first.
    const auto certAt = std::search(pfx.begin(), pfx.end(), certificate->begin(), certificate->end());
    const Bytes shrouded = DER::oid("1.2.840.113549.1.12.10.1.2");
    const auto keyAt = std::search(pfx.begin(), pfx.end(), shrouded.begin(), shrouded.end());
    // If the certificate were missing, certAt would be end() and this comparison would fail.
    EXPECT_LT(certAt, keyAt);

    // 72 octets of ciphertext for the 66-octet PrivateKeyInfo.
    const Bytes pbeParams = DER::sequence({ DER::octetString(fixedSalt), DER::integer(std::int64_t { 2000 }) });
    const auto paramsAt = std::search(pfx.begin(), pfx.end(), pbeParams.begin(), pbeParams.end());
    ASSERT_NE(paramsAt, pfx.end());
    EXPECT_EQ(toHex(Bytes(paramsAt + static_cast<std::ptrdiff_t>(pbeParams.size()),
                  paramsAt + static_cast<std::ptrdiff_t>(pbeParams.size()) + 2)),
        "0448");
}

TEST_F(PKCS12BuilderFile, KeyOctetsSaltsAndPasswords)
{
    struct Case {
        const char* name;
        Bytes key;
        Bytes storedKey;
    };
    Bytes one(32, 0x00);
    one[0] = 0x01;
    Bytes storedOne(32, 0x00);
    storedOne[31] = 0x01;
    const Case cases[] = {
        { "32-octet key reversed", sampleKey(), reversed(sampleKey()) },
        { "01 then zeros stored as zeros then 01", one, storedOne },
        { "other lengths written reversed at their length", fromHex("0a0b0c"), fromHex("0c0b0a") },
    };
    for (const auto& c : cases) {
        const Bytes pfx = PKCS12Builder::build(*certificate, c.key, builderPassword, fixedSalt, fixedMacSalt);
        auto p12 = parsePKCS12(pfx);
        ASSERT_TRUE(p12) << c.name;
        std::string algorithm;
        EXPECT_EQ(opensslDecryptKeyBag(p12.get(), builderPassword, &algorithm), c.storedKey) << c.name;
    }

    const Bytes a = PKCS12Builder::build(*certificate, sampleKey(), builderPassword, fixedSalt, fixedMacSalt);
    const Bytes b = PKCS12Builder::build(*certificate, sampleKey(), builderPassword, fixedSalt, fixedMacSalt);
    // With fixed salts two builds are identical; with random salts (c, d) they differ.
    EXPECT_EQ(a, b);
    const Bytes c = PKCS12Builder::build(*certificate, sampleKey(), builderPassword);
    const Bytes d = PKCS12Builder::build(*certificate, sampleKey(), builderPassword);
    EXPECT_NE(c, d);

    // Passwords with a character outside the BMP, and the empty one, verify with OpenSSL too.
    for (const std::string& pass : { std::string("k\xF0\x9F\x94\x91y"), std::string() }) {
        auto p12 = parsePKCS12(PKCS12Builder::build(*certificate, sampleKey(), pass, fixedSalt, fixedMacSalt));
        ASSERT_TRUE(p12);
        // The password length is passed explicitly, so the empty password is verified as zero
        // octets.
        EXPECT_EQ(PKCS12_verify_mac(p12.get(), pass.c_str(), static_cast<int>(pass.size())), 1);
    }
}

TEST_F(PKCS12BuilderFile, PrimitiveFailuresAreErrorsNotFilesWithALostKey)
{
    using Code = PKCS12BuilderError::Code;
    const auto& platform = PKCS12Builder::detail::platformPrimitives();
    // Primitives bundle a random source and a 3DES function. Each variant replaces one of them
    // with a failing version and keeps the platform's other one.
    PKCS12Builder::detail::Primitives failingRandom { [](std::uint8_t*, std::size_t) { return false; },
        platform.tripleDESEncrypt };
    PKCS12Builder::detail::Primitives failingCipher { platform.random,
        [](const Bytes&, const Bytes&, const Bytes&) -> std::optional<Bytes> { return std::nullopt; } };
    PKCS12Builder::detail::Primitives emptyCipher { platform.random,
        [](const Bytes&, const Bytes&, const Bytes&) -> std::optional<Bytes> { return Bytes {}; } };

    struct Case {
        const char* name;
        const PKCS12Builder::detail::Primitives* primitives;
        std::optional<Bytes> salt;
        std::int64_t iterations;
        Code expected;
    };
    // Failures must surface as PKCS12BuilderError codes instead of producing a file. A zero or
    // negative iteration count gives invalidIterations. An empty ciphertext counts as an
    // encryption failure, just like an explicit nullopt.
    const Case cases[] = {
        { "random source fails for the default salt", &failingRandom, std::nullopt, 2000, Code::randomSourceFailed },
        { "random source fails for the MAC salt", &failingRandom, fixedSalt, 2000, Code::randomSourceFailed },
        { "3DES reports a failure", &failingCipher, fixedSalt, 2000, Code::encryptionFailed },
        { "3DES returns nothing", &emptyCipher, fixedSalt, 2000, Code::encryptionFailed },
        { "iteration count 0", &platform, fixedSalt, 0, Code::invalidIterations },
        { "negative iteration count", &platform, fixedSalt, -5, Code::invalidIterations },
    };
    for (const auto& c : cases) {
        try {
            PKCS12Builder::detail::build(
                *c.primitives, *certificate, sampleKey(), builderPassword, c.salt, std::nullopt, c.iterations);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const PKCS12BuilderError& error) {
            EXPECT_EQ(error.code(), c.expected) << c.name;
        }
    }
    // With explicit salts the random source is never asked.
    EXPECT_NO_THROW(PKCS12Builder::detail::build(
        failingRandom, *certificate, sampleKey(), builderPassword, fixedSalt, fixedMacSalt, 1));
}

} // namespace
} // namespace orvo
