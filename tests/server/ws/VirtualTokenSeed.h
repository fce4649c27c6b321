// A virtual token as issuance leaves it, written straight into the stores: an active row with its
// certificate and PIN verifier, and its PKCS#12 file kept under the certificate's thumbprint.
#pragma once

#include "core/Conversions.h"
#include "signing/SigningService.h"
#include "signing/X509CertificateParser.h"
#include "store/LocalPFXStorage.h"
#include "store/PINVerifier.h"
#include "store/VirtualTokenStore.h"

#include <gtest/gtest.h>
#include <string>

namespace orvo::test
{

struct SeededVirtualToken {
    std::string serial; // as the certificate records write it
    std::string thumbprint;
};

inline SeededVirtualToken seedVirtualToken(VirtualTokenStore& store, LocalPFXStorage& pfxStorage,
    const Bytes& certificateDER, const Bytes& pfx, const std::string& pfxPassword, const std::string& pin)
{
    const SeededVirtualToken token { X509CertificateParser::parseSerialNumber(certificateDER).value_or(""),
        SigningService::thumbprintOf(certificateDER) };
    const std::string container = "Seeded" + token.serial.substr(0, 10);
    EXPECT_TRUE(store.insertPending(
        container, "Orvo Virtual", "123456789", "MIIB", Bytes(32, 0x17), "2030-01-01 00:00:00", "manual"));
    EXPECT_TRUE(store.bindCert(
        container, base64String(certificateDER), token.serial, token.thumbprint, PINVerifier::make(pin)));
    pfxStorage.storePFX(pfx, pfxPassword, token.thumbprint, "Orvo Virtual");
    return token;
}

} // namespace orvo::test
