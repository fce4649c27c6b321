// The SoftHSM2 tokens of signing_certificate_tests and a fixture with the certificate services.
//
// "Listing": key pair 01 with its certificate; certificate 05 labelled in Windows-1251;
// certificate 06 of a virtual token's certificate.
// "DataOnly": an "AFRL" object, a key container "ECK-container-1" (when openssl has its GOST
// engine), a PFX under a kept-PFX password, a PFX under the empty password without a label, and
// a data object that is no PFX.
// "Empty": nothing.
// "Import": key pair 01 with its certificate, an "AFRL" object and a private data object.
#pragma once

#include "TokenTestSupport.h"
#include "signing/CertificateImportService.h"
#include "signing/CertificateService.h"
#include "signing/SigningService.h"

#include <gtest/gtest.h>

namespace orvo::test
{

struct CertificateTokens {
    SoftHSMKeyPair listed;
    TestIdentity cyrillicLabelled; // its label on the token: "Подписант" in Windows-1251
    TestIdentity virtualTwin; // also the certificate of a virtual token
    bool withContainer = false;
    GOSTIdentity container; // inside "ECK-container-1"
    TestIdentity keptOnToken;
    TestIdentity emptyPassword;
    SoftHSMKeyPair importKey;
    TestIdentity keptLocally;
    TestIdentity unreadable; // kept locally under a password that does not open it
};
CertificateTokens& certificateTokens();
const TempDir& identityFolder();

class CertificateTest : public ::testing::Test
{
protected:
    void SetUp() override { manager().initialize(); }

    static PKCS11Manager& manager() { return PKCS11Manager::shared(); }
    static const CertificateTokens& tokens() { return certificateTokens(); }

    // The listing service with these virtual-token certificates.
    CertificateService listing(std::vector<Bytes> virtualCertificates = {})
    {
        return CertificateService(
            manager(), software, *store.storage, [virtualCertificates] { return virtualCertificates; });
    }

    TempDir folder { "orvo-certificates" };
    StoreFixture store;
    SigningService software { *store.storage };
    CertificateImportService import { manager(), software, *store.storage };
};

} // namespace orvo::test
