// The whole path as the system takes it: the host loads the plug-in from its manifest, a card is
// inserted, and a client's signing requests go through session, PIN operation and signature to
// the vendor service.
#include "FakeVendorService.h"
#include "TestIdentities.h"
#include "TokenHost.h"
#include "support/BuildLocations.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

namespace tarvik::test
{
namespace
{

using tk::SecKeyAlgorithm;
using tk::TKTokenKeyAlgorithm;

TEST(ExtensionHost, SignsThroughThePlugInAsTheSystemWould)
{
    // The host reads the manifest and loads the library it names, the same way the system does,
    // rather than linking the driver directly.
    TokenHost host(TARVIK_EXTENSION_MANIFEST);
    EXPECT_EQ(host.principalClass(), "TarvikSmartTokenDriver");

    // The plug-in's own client finds the service at its standard place under $XDG_RUNTIME_DIR.
    FakeVendorService service(ServiceEndpoint::vendorService());
    const auto& rsa = sharedIdentity(KeySpec::rsa2048);
    const auto& ec = sharedIdentity(KeySpec::p256);
    service.setCertificates(joinWithSeparator({ rsa.certificate, ec.certificate }));
    service.setKey(16, rsa.key);
    service.setKey(17, ec.key);
    service.setPIN("correct horse");

    auto card = std::make_shared<tk::TKSmartCard>("Reader 0");
    const Bytes aid { 0xA0, 0x00, 0x00, 0x03, 0x08 };
    tk::TKError error;
    auto token = host.driver().createTokenForSmartCard(card, aid, &error);
    ASSERT_TRUE(token) << error.code;
    EXPECT_EQ(token->AID(), aid);
    EXPECT_EQ(token->tokenDriver(), &host.driver());
    EXPECT_EQ(token->keychainContents().items().size(), 4u);
    auto session = token->createSession(&error);
    ASSERT_TRUE(session);

    const Bytes message { 't', 'r', 'a', 'n', 's', 'f', 'e', 'r' };
    struct Case {
        const char* name;
        std::int64_t key;
        TKTokenKeyAlgorithm algorithm;
        Bytes data;
        Bytes certificate;
        SignatureCheck check;
    } cases[] = {
        { "RSA", 16,
            TKTokenKeyAlgorithm(SecKeyAlgorithm::RSASignatureRaw, { SecKeyAlgorithm::RSASignatureDigestPKCS1v15Raw }),
            sha256DigestInfo(message), rsa.certificate, SignatureCheck::pkcs1DigestInfo },
        { "EC", 17, TKTokenKeyAlgorithm(SecKeyAlgorithm::ECDSASignatureDigestX962SHA256), sha256(message),
            ec.certificate, SignatureCheck::ecdsaDigest },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto signature = TokenHost::signWithPIN(*session, c.key, c.algorithm, c.data, "correct horse", &error);
        ASSERT_TRUE(signature) << error.code;
        // Certificate object IDs follow key IDs: key 16 maps to 0x20 and key 17 to 0x21.
        auto certificate = token->keychainContents().certificateForObjectID(Bytes { std::uint8_t(0x20 + c.key - 16) });
        ASSERT_TRUE(certificate);
        EXPECT_EQ(certificate->data(), c.certificate);
        EXPECT_TRUE(verifyWithCertificate(certificate->data(), c.check, c.data, *signature));
    }
    // Reading the certificates happens once, when the token is created. Each signWithPIN then
    // sends its own LOGIN before its SIGN.
    EXPECT_EQ(service.receivedNames(), (std::vector<std::string> { "ReadCert", "LOGIN", "SIGN", "LOGIN", "SIGN" }));
    EXPECT_TRUE(card->sensitive());

    // A wrong PIN leaves the session unable to sign.
    error = {};
    // After a wrong PIN, a plain signData without a PIN reports that authentication is needed. The
    // failed login has left the session unauthenticated.
    EXPECT_FALSE(
        TokenHost::signWithPIN(*session, std::int64_t(17), cases[1].algorithm, cases[1].data, "wrong horse", &error));
    EXPECT_EQ(error.code, tk::TKErrorCodeAuthenticationFailed);
    error = {};
    EXPECT_FALSE(session->signData(cases[1].data, std::int64_t(17), cases[1].algorithm, &error));
    EXPECT_EQ(error.code, tk::TKErrorCodeAuthenticationNeeded);

    // A PIN shorter than the operation's format never reaches the service.
    const auto sent = service.received().size();
    EXPECT_FALSE(TokenHost::signWithPIN(*session, std::int64_t(17), cases[1].algorithm, cases[1].data, "1234", &error));
    EXPECT_EQ(service.received().size(), sent);
}

TEST(ExtensionHost, ThePlugInMakesOnlyItsPrincipalClass)
{
    // The library is opened directly, with RTLD_LOCAL keeping its symbols out of the global
    // namespace, to test the creation entry point alone.
    void* library = ::dlopen(TARVIK_EXTENSION_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_TRUE(library) << ::dlerror();
    using Create = tk::TKSmartCardTokenDriver* (*)(const char*);
    auto create = reinterpret_cast<Create>(::dlsym(library, "TKExtensionCreatePrincipal"));
    ASSERT_TRUE(create);
    // Both an unknown class name and a null name must give null.
    EXPECT_EQ(create("Token"), nullptr);
    EXPECT_EQ(create(nullptr), nullptr);
    std::unique_ptr<tk::TKSmartCardTokenDriver> driver(create("TarvikSmartTokenDriver"));
    EXPECT_TRUE(driver);
    // The driver is destroyed before dlclose because its code lives in the library.
    driver.reset();
    ::dlclose(library);
}

} // namespace
} // namespace tarvik::test
