// Key pairs and PKCS#10 requests made on the token, against SoftHSM2; openssl judges the request.
#include "signing/TokenCSRService.h"

#include "TokenSigningFixture.h"
#include "core/Conversions.h"
#include "signing/CertificateImportService.h"

using namespace orvo;
using namespace orvo::test;

namespace
{

// Reads one attribute by asking getObjectAttributes for that single type and indexing the returned
// map with the same type; callers compare the raw bytes it returns.
Bytes attribute(PKCS11Manager& manager, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type)
{
    return manager.getObjectAttributes(session, object, { type })[type];
}

} // namespace

TEST_F(TokenSigningTest, RequestVerifiesAndTheIssuedCertificateJoinsItsKeys)
{
    TokenCSRService requests(manager(), signer);
    const std::string request = requests.generateCSR(handle(), "CN=Orvo Request, O=Orvo Bank, C=UZ", "container-1");
    // The request must be bare Base64 of the DER, with no PEM armour lines and no line breaks, so
    // no dash, carriage return or newline may appear anywhere in it.
    EXPECT_EQ(request.find_first_of("\r\n-"), std::string::npos);
    const std::optional<Bytes> der = base64Data(request);
    ASSERT_TRUE(der);
    folder.write("request.der", *der);
    // openssl checks the request's self-signature against the public key it carries and prints the
    // subject; "verify OK" may appear on either stream, so both are searched.
    const ProcessResult checked = runOpenSSL(
        { "req", "-inform", "DER", "-in", "request.der", "-verify", "-noout", "-subject", "-nameopt", "RFC2253" },
        folder.path());
    EXPECT_NE((checked.out + checked.err).find("verify OK"), std::string::npos) << checked.err;
    // RFC 2253 lists the name from its last element.
    EXPECT_NE(checked.out.find("C=UZ,O=Orvo Bank,CN=Orvo Request"), std::string::npos) << checked.out;

    // Generating the request must leave exactly one private key and one public key under the
    // container label.
    const auto privateKeys = objectsLabelled(manager(), handle(), CKO_PRIVATE_KEY, asData("container-1"));
    const auto publicKeys = objectsLabelled(manager(), handle(), CKO_PUBLIC_KEY, asData("container-1"));
    ASSERT_EQ(privateKeys.size(), 1u);
    ASSERT_EQ(publicKeys.size(), 1u);
    const Bytes id = attribute(manager(), handle(), privateKeys[0], CKA_ID);
    // Both keys carry the same 20-byte CKA_ID, and the certificate imported below is expected to
    // take that same value.
    EXPECT_EQ(id.size(), 20u);
    EXPECT_EQ(attribute(manager(), handle(), publicKeys[0], CKA_ID), id);
    // The private key must stay on the token: it is sensitive and not extractable.
    EXPECT_EQ(attribute(manager(), handle(), privateKeys[0], CKA_SENSITIVE), Bytes { CK_TRUE });
    EXPECT_EQ(attribute(manager(), handle(), privateKeys[0], CKA_EXTRACTABLE), Bytes { CK_FALSE });

    // A CA answers the request; the certificate goes onto the token next to its keys.
    const TestIdentity ca = makeIdentity(folder, "Orvo Test CA", "ca-password");
    // The request is rewritten as PEM, which is the form the x509 -req call below reads.
    runOpenSSL({ "req", "-inform", "DER", "-in", "request.der", "-out", "request.pem" }, folder.path());
    runOpenSSL({ "x509", "-req", "-in", "request.pem", "-CA", ca.certificatePEM.string(), "-CAkey", ca.keyPEM.string(),
                   "-set_serial", "7", "-days", "30", "-outform", "DER", "-out", "issued.der" },
        folder.path());
    const Bytes issued = folder.read("issued.der");
    CertificateImportService import(manager(), software, *store.storage);
    // Importing under the container label must give the certificate the CKA_ID of the keys.
    const CK_OBJECT_HANDLE certificate = import.importCertificateToToken(issued, handle(), "container-1");
    EXPECT_EQ(attribute(manager(), handle(), certificate, CKA_ID), id);

    const Bytes data = asData("first payment");
    // Once the certificate is on the token, its thumbprint selects the generated key for a bare
    // SHA256withRSA signature and for an attached CMS, and openssl must name the issued
    // certificate as that CMS's signer.
    const std::string thumbprint = SigningService::thumbprintOf(issued);
    EXPECT_TRUE(verifiesRSA(issued, data, signer.sign(handle(), data, "SHA256withRSA", thumbprint), "SHA256"));
    const Bytes cms = signer.signWithCMS(handle(), data, thumbprint, false);
    EXPECT_TRUE(opensslVerifiesCMS(folder, cms, std::nullopt));
    EXPECT_EQ(opensslSignerCertificate(folder, cms, std::nullopt), issued);
}
