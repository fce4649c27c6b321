// Mechanism names, the announced fallbacks and the refusals without a module: no token needed.
#include "SigningTestSupport.h"
#include "core/Conversions.h"
#include "signing/SigningService.h"
#include "signing/TokenCSRService.h"
#include "signing/TokenSigner.h"
#include "support/ErrorOf.h"

#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <optional>

using namespace orvo;
using namespace orvo::test;

namespace
{

} // namespace

TEST(TokenSignerNames, MechanismNamesAndTheirAttempts)
{
    struct Case {
        const char* name;
        CK_MECHANISM_TYPE mechanism;
    };
    // Names match regardless of case. A bare hash name or an empty name means SHA-256 with RSA,
    // and both "RSA_PKCS" and "rsa" mean raw RSA.
    const Case names[] = {
        { "SHA256withRSA", CKM_SHA256_RSA_PKCS },
        { "sha256withrsa", CKM_SHA256_RSA_PKCS },
        { "SHA256", CKM_SHA256_RSA_PKCS },
        { "", CKM_SHA256_RSA_PKCS },
        { "RSA_PKCS", CKM_RSA_PKCS },
        { "rsa", CKM_RSA_PKCS },
        { "SHA1withRSA", CKM_SHA1_RSA_PKCS },
        { "SHA512_RSA_PKCS", CKM_SHA512_RSA_PKCS },
        { "ecdsa_sha256", CKM_ECDSA_SHA256 },
    };
    for (const Case& c : names) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TokenSigner::getMechanismType(c.name), c.mechanism);
    }

    const Bytes data = asData("abc");
    // attemptsFor lists, in order, each mechanism to try and the input it gets. A hashing RSA
    // mechanism comes first over the data and is followed by raw CKM_RSA_PKCS over the DER
    // DigestInfo of the hash.
    const auto sha256 = TokenSigner::attemptsFor(CKM_SHA256_RSA_PKCS, data);
    ASSERT_EQ(sha256.size(), 2u);
    EXPECT_EQ(sha256[0].mechanism, CKM_SHA256_RSA_PKCS);
    EXPECT_EQ(sha256[0].input, data);
    EXPECT_EQ(sha256[1].mechanism, CKM_RSA_PKCS);
    // The DigestInfo of SHA-256("abc") (RFC 8017 prefix, FIPS 180-2 digest).
    EXPECT_EQ(toHex(sha256[1].input),
        "3031300d060960864801650304020105000420"
        "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Raw RSA gets no second attempt.
    EXPECT_EQ(TokenSigner::attemptsFor(CKM_RSA_PKCS, data).size(), 1u);
    // ECDSA with SHA-256 falls back to bare CKM_ECDSA over 32 bytes, the SHA-256 digest length.
    const auto ecdsa = TokenSigner::attemptsFor(CKM_ECDSA_SHA256, data);
    ASSERT_EQ(ecdsa.size(), 2u);
    EXPECT_EQ(ecdsa[1].mechanism, CKM_ECDSA);
    EXPECT_EQ(ecdsa[1].input.size(), 32u);
}

// A name that announces a hash the signers do not make is refused on both paths, never signed
// with SHA-256 under that name.
TEST(TokenSignerNames, HashesTheSignersDoNotMakeAreRefused)
{
    struct Case {
        const char* name;
        std::optional<SigningService::Hash> hash; // none: refused
        std::optional<CK_MECHANISM_TYPE> tokenMechanism; // none: refused
    };
    using H = SigningService::Hash;
    const Case cases[] = {
        { "MD5withRSA", std::nullopt, std::nullopt },
        { "md5_rsa_pkcs", std::nullopt, std::nullopt },
        { "MD2withRSA", std::nullopt, std::nullopt },
        { "RIPEMD160withRSA", std::nullopt, std::nullopt },
        { "SHA3-256withRSA", std::nullopt, std::nullopt },
        { "SHA384withECDSA", H::sha384, std::nullopt },
        { "SHA256withRSA", H::sha256, CKM_SHA256_RSA_PKCS },
        { "sha-1", H::sha1, std::nullopt },
        { "RSA_PKCS", H::sha256, CKM_RSA_PKCS },
        { "", H::sha256, CKM_SHA256_RSA_PKCS },
    };
    // Each name goes through both paths, SigningService's hash choice and the token's mechanism. A
    // name can be accepted by one and refused by the other: SHA384withECDSA and sha-1 have a
    // software hash but no token mechanism.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.hash) {
            EXPECT_EQ(SigningService::hashForMechanism(c.name), *c.hash);
        } else {
            EXPECT_THAT(errorOf([&] { SigningService::hashForMechanism(c.name); }),
                ::testing::HasSubstr("Unsupported hash in mechanism"));
        }
        if (c.tokenMechanism) {
            EXPECT_EQ(TokenSigner::getMechanismType(c.name), *c.tokenMechanism);
        } else {
            EXPECT_THAT(errorOf([&] { TokenSigner::getMechanismType(c.name); }),
                ::testing::HasSubstr("Unknown error: Unsupported"));
        }
    }
}

TEST(TokenSignerDispatch, RefusesWithoutALoadedModule)
{
    // A module search with nothing to search leaves the manager unloaded.
    StoreFixture store;
    SigningService software(*store.storage);
    PKCS11Manager notLoaded(PKCS11Manager::ModuleSearch {});
    TokenSigner signer(notLoaded, software, *store.storage);
    const Bytes data = asData("x");
    // The calls cover signing, verification, CMS and request generation, all on session handle 1.
    // Each must fail with exactly the same "Not initialized" text.
    const std::function<void()> calls[] = {
        [&] { signer.sign(1, data, "SHA256withRSA"); },
        [&] { signer.verify(1, data, data, "SHA256withRSA"); },
        [&] { signer.signWithCMS(1, data, std::nullopt, false); },
        [&] { TokenCSRService(notLoaded, signer).generateCSR(1, "CN=Nobody", "never"); },
    };
    for (const auto& call : calls)
        EXPECT_EQ(errorOf(call), "Unknown error: Not initialized");
}
