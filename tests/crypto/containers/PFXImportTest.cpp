/*
 * Tests PFXImport::load against PKCS#12 files built two ways: once per suite by the openssl
 * command (an RSA key and certificate under several encryption and MAC schemes), and inside single
 * tests with OpenSSL's PKCS12 builder calls (empty safes, a lone key, several identities, a key of
 * an unknown algorithm, misleading localKeyIds, and iteration counts patched in place). Each test
 * checks what load returns (an optional identity, a certificate and a private key) or the code,
 * status and text of the PFXImportError it throws. The fixture's static directory and file map are
 * filled before its tests and shared by them; the free helpers build and encode files for the
 * other tests.
 */
#include "crypto/containers/PFXImport.h"

#include "ContainerTestSupport.h"
#include "crypto/containers/DER.h"
#include "support/TempDir.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>

namespace orvo
{
namespace
{

// Every file is written and read with this password; the wrong-password cases pass "wrong"
// instead.
const std::string importPassword = "Import-Pa55";

// RSA PFX files made once by the openssl command, in a private folder removed after the suite.
class PFXImportFixtures : public ::testing::Test
{
protected:
    // Runs once before the fixture's first test. The directory and map are heap objects held by
    // static pointers, so they outlive each test and are deleted in TearDownTestSuite.
    static void SetUpTestSuite()
    {
        dir = new test::TempDir;
        files = new std::map<std::string, Bytes>;
        const auto& d = dir->path();
        // The password reaches openssl through the environment and is named as env:PFX_PASS, not
        // given as a literal argument.
        const std::vector<std::pair<std::string, std::string>> env { { "PFX_PASS", importPassword } };
        // Two independent self-signed RSA-2048 pairs with unencrypted keys (-nodes); the second
        // pair only supplies the first certificate of the certificate-only file.
        test::runOpenSSL({ "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "key.pem", "-out", "cert.pem",
                             "-subj", "/CN=Import Test", "-days", "30" },
            d);
        test::runOpenSSL({ "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "key2.pem", "-out", "cert2.pem",
                             "-subj", "/CN=Second Cert", "-days", "30" },
            d);
        // Each name is the file stem, the key in files, and the label on failures; its options are
        // the extra pkcs12 flags. "aes" adds none and so takes the openssl defaults.
        const std::vector<std::pair<std::string, std::vector<std::string>>> variants = {
            { "legacy", { "-legacy" } },
            { "3des", { "-keypbe", "PBE-SHA1-3DES", "-certpbe", "PBE-SHA1-3DES", "-macalg", "sha1" } },
            { "aes", {} },
            { "rc2-no-mac", { "-keypbe", "PBE-SHA1-3DES", "-certpbe", "PBE-SHA1-RC2-40", "-nomac" } },
        };
        for (const auto& [name, options] : variants) {
            std::vector<std::string> args { "pkcs12", "-export", "-inkey", "key.pem", "-in", "cert.pem", "-out",
                name + ".p12", "-passout", "env:PFX_PASS" };
            // The variant's flags go after the common export arguments.
            args.insert(args.end(), options.begin(), options.end());
            test::runOpenSSL(args, d, env);
            (*files)[name] = dir->read(name + ".p12");
        }
        // Certificates only, two of them: the first in the file is the one reported.
        {
            // cert2.pem is written before cert.pem, so the test below expects cert2.pem back.
            Bytes both = dir->read("cert2.pem");
            const Bytes first = dir->read("cert.pem");
            both.insert(both.end(), first.begin(), first.end());
            dir->write("both.pem", both);
            // -nokeys leaves the file with no key bag, so load can find no identity in it.
            test::runOpenSSL(
                { "pkcs12", "-export", "-nokeys", "-in", "both.pem", "-out", "certs.p12", "-passout", "env:PFX_PASS" },
                d, env);
            (*files)["certs"] = dir->read("certs.p12");
        }
    }
    static void TearDownTestSuite()
    {
        delete files;
        delete dir;
    }

    // Reads the first PEM certificate of a file in the suite directory. The result is empty when
    // the file is missing or does not parse, which callers check with ASSERT_TRUE.
    static std::shared_ptr<X509> loadCertificate(const std::string& name)
    {
        FILE* f = std::fopen((dir->path() / name).c_str(), "r");
        X509* cert = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
        if (f)
            std::fclose(f);
        return std::shared_ptr<X509>(cert, &X509_free);
    }

    static test::TempDir* dir;
    static std::map<std::string, Bytes>* files;
};
// Null until SetUpTestSuite runs.
test::TempDir* PFXImportFixtures::dir = nullptr;
std::map<std::string, Bytes>* PFXImportFixtures::files = nullptr;

TEST_F(PFXImportFixtures, LoadsIdentityFromLegacyTripleDESAndAESFiles)
{
    const auto expected = loadCertificate("cert.pem");
    ASSERT_TRUE(expected);
    // All four variants hold the same key and certificate, so each must decode to the same result;
    // name labels any failure.
    for (const char* name : { "legacy", "3des", "aes", "rc2-no-mac" }) {
        const auto contents = PFXImport::load(files->at(name), importPassword);
        ASSERT_TRUE(contents.identity.has_value()) << name;
        ASSERT_TRUE(contents.certificate) << name;
        ASSERT_TRUE(contents.privateKey) << name;
        EXPECT_EQ(X509_cmp(contents.certificate.get(), expected.get()), 0) << name;
        // X509_check_private_key returns 1 only when the key matches the certificate's public key.
        EXPECT_EQ(X509_check_private_key(contents.certificate.get(), contents.privateKey.get()), 1) << name;
        // The identity must carry the same certificate as the top level, compared with == rather
        // than X509_cmp.
        EXPECT_EQ(contents.identity->certificate, contents.certificate) << name;
        EXPECT_EQ(EVP_PKEY_get_base_id(contents.privateKey.get()), EVP_PKEY_RSA) << name;
    }
}

TEST_F(PFXImportFixtures, CertificateOnlyFileGivesTheFirstCertificateAndNoKey)
{
    const auto contents = PFXImport::load(files->at("certs"), importPassword);
    EXPECT_FALSE(contents.identity.has_value());
    EXPECT_FALSE(contents.privateKey);
    ASSERT_TRUE(contents.certificate);
    // cert2.pem is expected because it was written first into both.pem.
    EXPECT_EQ(X509_cmp(contents.certificate.get(), loadCertificate("cert2.pem").get()), 0);
}

TEST_F(PFXImportFixtures, FailuresCarryTheirTexts)
{
    // Keeping half the bytes cuts the outer DER structure short, so its stated lengths run past
    // the end of the data.
    Bytes truncated = files->at("legacy");
    truncated.resize(truncated.size() / 2);
    struct Case {
        const char* name;
        Bytes data;
        std::string pass;
        std::int32_t status;
        const char* text;
    };
    // All cases expect importFailed; the status tells a wrong password from bad data. The no-MAC
    // file has no MAC to check, yet a wrong password must still report the authentication status,
    // not invalid data.
    const Case cases[] = {
        { "wrong password, legacy", files->at("legacy"), "wrong", -25293, "Wrong password (errSecAuthFailed: -25293)" },
        { "wrong password, AES", files->at("aes"), "wrong", -25293, "Wrong password (errSecAuthFailed: -25293)" },
        { "wrong password, no MAC", files->at("rc2-no-mac"), "wrong", -25293,
            "Wrong password (errSecAuthFailed: -25293)" },
        { "truncated file", truncated, importPassword, -67673, "Invalid PFX data format (errSecInvalidData: -67673)" },
        { "not a PFX", Bytes { 'h', 'e', 'l', 'l', 'o' }, importPassword, -67673,
            "Invalid PFX data format (errSecInvalidData: -67673)" },
        { "empty data", Bytes {}, importPassword, -67673, "Invalid PFX data format (errSecInvalidData: -67673)" },
    };
    // If load returns, the case fails; an exception of another type escapes and fails the test.
    for (const auto& c : cases) {
        try {
            PFXImport::load(c.data, c.pass);
            ADD_FAILURE() << c.name << ": loaded";
        } catch (const PFXImportError& error) {
            EXPECT_EQ(error.code(), PFXImportError::Code::importFailed) << c.name;
            EXPECT_EQ(error.status(), c.status) << c.name;
            EXPECT_STREQ(error.what(), c.text) << c.name;
        }
    }
}

TEST(PFXImportError, DescriptionsByStatus)
{
    using Code = PFXImportError::Code;
    // A status with no text of its own gets the generic wording with the number, as -1 shows.
    EXPECT_EQ(PFXImportError::describe(Code::importFailed, -1), "SecPKCS12Import failed (status: -1)");
    EXPECT_EQ(PFXImportError::describe(Code::importFailed, -25299), "Duplicate item (errSecDuplicateItem: -25299)");
    EXPECT_EQ(PFXImportError::describe(Code::importFailed, -25295), "Invalid keychain (errSecInvalidKeychain: -25295)");
    // Codes other than importFailed are described without a status.
    EXPECT_EQ(PFXImportError::describe(Code::noItems), "No items in PKCS#12");
    EXPECT_EQ(PFXImportError::describe(Code::noIdentityOrCertificate), "No identity or certificate in PKCS#12");
}

// The first i2d_PKCS12 call, with a null output, only returns the encoded length; the second
// writes into the buffer of that size through cursor, which it advances.
Bytes encode(PKCS12* p12)
{
    const int size = i2d_PKCS12(p12, nullptr);
    Bytes der(static_cast<std::size_t>(size));
    unsigned char* cursor = der.data();
    i2d_PKCS12(p12, &cursor);
    return der;
}

TEST(PFXImport, FilesWithoutAnIdentityOrAnyItem)
{
    // An authenticated safe with nothing in it.
    STACK_OF(PKCS7)* safes = sk_PKCS7_new_null();
    // Zero content infos yield an authenticated safe that is well formed but empty, which load
    // must report as noItems.
    PKCS12* empty = PKCS12_add_safes(safes, 0);
    // The stack can be freed here because PKCS12_add_safes packs its contents into the new PKCS12.
    sk_PKCS7_free(safes);
    ASSERT_NE(empty, nullptr);
    // The MAC (2048 iterations, default digest) lets the password check pass, so the failure comes
    // from the content.
    ASSERT_EQ(PKCS12_set_mac(empty, importPassword.c_str(), -1, nullptr, 0, 2048, nullptr), 1);
    const Bytes emptyFile = encode(empty);
    PKCS12_free(empty);

    // A key without any certificate.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    // No certificate and no chain; the zero arguments choose OpenSSL's default algorithms and
    // counts.
    PKCS12* keyOnly = PKCS12_create(importPassword.c_str(), nullptr, key.get(), nullptr, nullptr, 0, 0, 0, 0, 0);
    ASSERT_NE(keyOnly, nullptr);
    const Bytes keyOnlyFile = encode(keyOnly);
    PKCS12_free(keyOnly);

    struct Case {
        const char* name;
        Bytes data;
        PFXImportError::Code expected;
    };
    const Case cases[] = {
        { "nothing inside", emptyFile, PFXImportError::Code::noItems },
        { "key without certificate", keyOnlyFile, PFXImportError::Code::noIdentityOrCertificate },
    };
    for (const auto& c : cases) {
        try {
            PFXImport::load(c.data, importPassword);
            ADD_FAILURE() << c.name << ": loaded";
        } catch (const PFXImportError& error) {
            EXPECT_EQ(error.code(), c.expected) << c.name << ": " << error.what();
        }
    }
}

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

// Version value 2 means X.509 v3. The certificate is valid from now for 86,400 seconds (one day),
// and its issuer is its subject. EXPECT_GT is used because a gtest ASSERT cannot appear in a
// function that returns a value.
CertPtr selfSigned(EVP_PKEY* key, const char* commonName)
{
    CertPtr cert(X509_new(), &X509_free);
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    EXPECT_GT(X509_sign(cert.get(), key, EVP_sha256()), 0);
    return cert;
}

// One safe of the bags under a MAC.
Bytes fileOfBags(STACK_OF(PKCS12_SAFEBAG) * bags)
{
    STACK_OF(PKCS7)* safes = nullptr;
    // nid -1 stores the bags in an unencrypted data safe; the bags are encoded into it, so they
    // are freed next.
    EXPECT_NE(PKCS12_add_safe(&safes, bags, -1, 0, nullptr), 0);
    sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
    PKCS12* p12 = PKCS12_add_safes(safes, 0);
    sk_PKCS7_pop_free(safes, PKCS7_free);
    EXPECT_NE(p12, nullptr);
    // The MAC, at 2048 iterations, is what the load-time password check verifies.
    EXPECT_EQ(PKCS12_set_mac(p12, importPassword.c_str(), -1, nullptr, 0, 2048, nullptr), 1);
    const Bytes file = encode(p12);
    PKCS12_free(p12);
    return file;
}

// Two key and certificate pairs tied by their localKeyIds: the identity is the first key with its own
// certificate, although another certificate comes first in the file.
TEST(PFXImport, SeveralIdentitiesGiveOnlyTheFirst)
{
    KeyPtr firstKey(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    KeyPtr secondKey(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    const CertPtr firstCert = selfSigned(firstKey.get(), "First identity");
    const CertPtr secondCert = selfSigned(secondKey.get(), "Second identity");
    // The localKeyId is the SHA-1 digest of the certificate; the buffer is sized for any digest,
    // then cut to the 20 bytes written.
    auto keyId = [](X509* cert) {
        Bytes id(EVP_MAX_MD_SIZE);
        unsigned int size = 0;
        X509_digest(cert, EVP_sha1(), id.data(), &size);
        id.resize(size);
        return id;
    };

    STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
    // The second certificate is written first, so the file's first certificate belongs to the
    // second key; the expected identity follows the order of the keys, not of the certificates.
    for (X509* cert : { secondCert.get(), firstCert.get() }) {
        const Bytes id = keyId(cert);
        PKCS12_add_localkeyid(
            PKCS12_add_cert(&bags, cert), const_cast<unsigned char*>(id.data()), static_cast<int>(id.size()));
    }
    for (const auto& [key, cert] :
        { std::pair { firstKey.get(), firstCert.get() }, std::pair { secondKey.get(), secondCert.get() } }) {
        const Bytes id = keyId(cert);
        // Each key bag is shrouded with 3DES at 2048 iterations and tagged with its own
        // certificate's digest.
        PKCS12_add_localkeyid(
            PKCS12_add_key(&bags, key, 0, 2048, NID_pbe_WithSHA1And3_Key_TripleDES_CBC, importPassword.c_str()),
            const_cast<unsigned char*>(id.data()), static_cast<int>(id.size()));
    }
    const Bytes file = fileOfBags(bags);

    const auto contents = PFXImport::load(file, importPassword);
    ASSERT_TRUE(contents.identity.has_value());
    ASSERT_TRUE(contents.certificate);
    ASSERT_TRUE(contents.privateKey);
    EXPECT_EQ(X509_cmp(contents.certificate.get(), firstCert.get()), 0);
    EXPECT_EQ(EVP_PKEY_eq(contents.privateKey.get(), firstKey.get()), 1);
}

// A key OpenSSL does not know (an O'z DSt key) gives no identity, but the certificate is still the
// one its localKeyId names, not the chain's CA written before it.
TEST(PFXImport, AKeyOpenSSLDoesNotKnowStillNamesItsCertificate)
{
    KeyPtr caKey(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    KeyPtr holderKey(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    const CertPtr ca = selfSigned(caKey.get(), "Chain CA");
    const CertPtr holder = selfSigned(holderKey.get(), "Key holder");
    // "key-1" links the holder certificate to the unknown key; the CA certificate carries no id.
    std::string id = "key-1";
    unsigned char* idBytes = reinterpret_cast<unsigned char*>(id.data());

    STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
    ASSERT_NE(PKCS12_add_cert(&bags, ca.get()), nullptr);
    PKCS12_add_localkeyid(PKCS12_add_cert(&bags, holder.get()), idBytes, int(id.size()));
    // A hand-built PKCS#8 PrivateKeyInfo: version 0, an algorithm identifier holding only the OID,
    // and 32 bytes of 0x11 as the key.
    const Bytes unknownKey = DER::sequence({ DER::integer(std::int64_t { 0 }),
        DER::sequence({ DER::oid("1.2.860.3.15.1.1.2.1") }), DER::octetString(Bytes(32, 0x11)) });
    const unsigned char* cursor = unknownKey.data();
    PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, long(unknownKey.size()));
    ASSERT_NE(p8, nullptr);
    // create0 takes ownership of p8, so p8 is not freed separately.
    PKCS12_SAFEBAG* keyBag = PKCS12_SAFEBAG_create0_p8inf(p8);
    ASSERT_NE(keyBag, nullptr);
    PKCS12_add_localkeyid(keyBag, idBytes, int(id.size()));
    // The key goes in as a plain, unencrypted key bag after both certificates.
    sk_PKCS12_SAFEBAG_push(bags, keyBag);

    const auto contents = PFXImport::load(fileOfBags(bags), importPassword);
    EXPECT_FALSE(contents.identity.has_value());
    EXPECT_FALSE(contents.privateKey);
    ASSERT_TRUE(contents.certificate);
    EXPECT_EQ(X509_cmp(contents.certificate.get(), holder.get()), 0);
}

// A localKeyId is a name the file gives, not a proof: a key is handed out only with a certificate
// of its own public key, whatever certificate its localKeyId names.
TEST(PFXImport, AKeyComesOnlyWithTheCertificateOfItsPublicKey)
{
    KeyPtr key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    KeyPtr otherKey(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    const CertPtr own = selfSigned(key.get(), "Own certificate");
    const CertPtr other = selfSigned(otherKey.get(), "Another key's certificate");
    std::string id = "key-1";
    unsigned char* idBytes = reinterpret_cast<unsigned char*>(id.data());

    // The key named "key-1"; the certificates in order, those with `named` set carrying "key-1".
    const auto file = [&](const std::vector<std::pair<X509*, bool>>& certificates) {
        STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
        for (const auto& [cert, named] : certificates) {
            // A certificate gets "key-1" only when its flag is set; the key bag, added last,
            // always carries "key-1".
            PKCS12_SAFEBAG* bag = PKCS12_add_cert(&bags, cert);
            if (named)
                PKCS12_add_localkeyid(bag, idBytes, int(id.size()));
        }
        PKCS12_add_localkeyid(
            PKCS12_add_key(&bags, key.get(), 0, 2048, NID_pbe_WithSHA1And3_Key_TripleDES_CBC, importPassword.c_str()),
            idBytes, int(id.size()));
        return fileOfBags(bags);
    };
    struct Case {
        const char* name;
        Bytes data;
        X509* certificate; // the certificate handed back
        bool identity; // with the key
    };
    // Case two returns the named certificate without the key; in case three the key's own
    // certificate wins although it is unnamed and comes later, so a key is matched by its public
    // key, not by the id alone.
    const Case cases[] = {
        { "named certificate is the key's", file({ { own.get(), true } }), own.get(), true },
        { "named certificate is another key's", file({ { other.get(), true } }), other.get(), false },
        { "named certificate is another key's, the key's own unnamed after it",
            file({ { other.get(), true }, { own.get(), false } }), own.get(), true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto contents = PFXImport::load(c.data, importPassword);
        ASSERT_TRUE(contents.certificate);
        EXPECT_EQ(X509_cmp(contents.certificate.get(), c.certificate), 0);
        EXPECT_EQ(contents.identity.has_value(), c.identity);
        // The key is present exactly when an identity is.
        EXPECT_EQ(bool(contents.privateKey), c.identity);
        if (contents.privateKey) {
            EXPECT_EQ(EVP_PKEY_eq(contents.privateKey.get(), key.get()), 1);
        }
    }
}

// A certificate and key with the counts 0x010001 (key bag), 0x010002 (certificate safe) and 0x010003
// (MAC), each written in three octets so that a test can change one in place.
Bytes countedFile(bool withMAC)
{
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    // A minimal certificate without subject or serial is enough here, since only the counts are
    // under test.
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
    X509_set_version(cert.get(), 2);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_set_pubkey(cert.get(), key.get());
    EXPECT_GT(X509_sign(cert.get(), key.get(), EVP_sha256()), 0);

    STACK_OF(PKCS12_SAFEBAG)* certBags = nullptr;
    STACK_OF(PKCS12_SAFEBAG)* keyBags = nullptr;
    EXPECT_NE(PKCS12_add_cert(&certBags, cert.get()), nullptr);
    // 0x010001 is 65,537 iterations for the key bag. Its high octet 0x01 has the top bit clear, so
    // DER writes it in three octets as 02 03 01 00 01.
    EXPECT_NE(PKCS12_add_key(
                  &keyBags, key.get(), 0, 0x010001, NID_pbe_WithSHA1And3_Key_TripleDES_CBC, importPassword.c_str()),
        nullptr);
    STACK_OF(PKCS7)* safes = nullptr;
    // The certificate safe is encrypted with 3DES at 0x010002 (65,538) iterations; the key safe
    // next to it is unencrypted.
    EXPECT_NE(
        PKCS12_add_safe(&safes, certBags, NID_pbe_WithSHA1And3_Key_TripleDES_CBC, 0x010002, importPassword.c_str()), 0);
    EXPECT_NE(PKCS12_add_safe(&safes, keyBags, -1, 0, nullptr), 0);
    sk_PKCS12_SAFEBAG_pop_free(certBags, PKCS12_SAFEBAG_free);
    sk_PKCS12_SAFEBAG_pop_free(keyBags, PKCS12_SAFEBAG_free);
    PKCS12* p12 = PKCS12_add_safes(safes, 0);
    sk_PKCS7_pop_free(safes, PKCS7_free);
    if (withMAC) {
        // The MAC count 0x010003 (65,539) appears only in the file built with a MAC.
        EXPECT_EQ(PKCS12_set_mac(p12, importPassword.c_str(), -1, nullptr, 0, 0x010003, nullptr), 1);
    }
    const Bytes file = encode(p12);
    PKCS12_free(p12);
    return file;
}

// The file with the INTEGER of one count replaced by three other octets.
Bytes withCount(Bytes file, std::uint32_t count, const Bytes& octets)
{
    // The DER INTEGER as written: tag 0x02, length 3, then three big-endian octets; for 0x010002
    // that is 02 03 01 00 02.
    const Bytes written { 0x02, 0x03, std::uint8_t(count >> 16), std::uint8_t(count >> 8), std::uint8_t(count) };
    // The first match is taken; the three count values differ, so each pattern names one field.
    const auto at = std::search(file.begin(), file.end(), written.begin(), written.end());
    if (at == file.end()) {
        ADD_FAILURE() << "no count " << count;
        return file;
    }
    // Skipping the tag and length octets replaces only the value, so every enclosing length stays
    // correct.
    std::copy(octets.begin(), octets.end(), at + 2);
    return file;
}

// Counts are read before OpenSSL derives anything: uncapped, 2^23 rounds per derivation would hold
// the thread for seconds, and the test runner's time-out is the guard.
TEST(PFXImport, CraftedIterationCountsAreRefusedBeforeAnyDerivation)
{
    const Bytes withMAC = countedFile(true);
    const Bytes withoutMAC = countedFile(false);
    // The unpatched files load under the default limits, so each case below fails only because of
    // its change.
    ASSERT_TRUE(PFXImport::load(withMAC, importPassword).identity.has_value()) << "counts within the limits load";
    ASSERT_TRUE(PFXImport::load(withoutMAC, importPassword).identity.has_value());

    // 0x7FFFFF is 8,388,607, still positive because its top bit is clear.
    const Bytes aboveCap { 0x7F, 0xFF, 0xFF };
    PKCS12KDF::WorkLimits smallBudget;
    // Each count (about 65,500) is under this budget, but together the three make 196,614, above
    // 150,000.
    smallBudget.derivationBudget = 150'000;
    struct Case {
        const char* name;
        Bytes file;
        PKCS12KDF::WorkLimits limits;
    };
    const Case cases[] = {
        { "MAC count above the cap", withCount(withMAC, 0x010003, aboveCap), {} },
        { "key bag count above the cap", withCount(withoutMAC, 0x010001, aboveCap), {} },
        { "certificate safe count above the cap", withCount(withoutMAC, 0x010002, aboveCap), {} },
        { "negative count", withCount(withoutMAC, 0x010001, { 0x80, 0x00, 0x01 }), {} },
        { "every count within the cap, together past the budget", withMAC, smallBudget },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            PFXImport::load(c.file, importPassword, c.limits);
            ADD_FAILURE() << "loaded";
        } catch (const PFXImportError& error) {
            // Every case must be refused with the invalid-data status instead of loading or
            // deriving at the crafted counts.
            EXPECT_EQ(error.status(), PFXImportError::statusInvalidData) << error.what();
        }
    }
}

} // namespace
} // namespace orvo
