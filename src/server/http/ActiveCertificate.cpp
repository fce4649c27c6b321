/*
 * Supplies what the HTTP handlers know about certificates beyond the token: a predicate for the
 * stored active signing certificate and the parsed certificates of virtual tokens.
 */
#include "server/http/ActiveCertificate.h"

#include "core/Conversions.h"
#include "signing/X509CertificateParser.h"
#include "store/ActiveSignCertStore.h"
#include "store/VirtualTokenStore.h"

namespace orvo
{

ActiveCertificateTest activeCertificateTest(const ServerServices& services)
{
    return activeCertificateTest(services.activeCertificate);
}

// The lambda keeps the raw store pointer, so the store must outlive the returned function.
ActiveCertificateTest activeCertificateTest(ActiveSignCertStore* store)
{
    if (!store || !store->current())
        return {};
    return [store](const CertificateInfo& certificate) {
        return store->isActive(certificate.serialNumber, certificate.thumbprint);
    };
}

std::vector<CertificateInfo> virtualTokenCertificates(const ServerServices& services)
{
    std::vector<CertificateInfo> certificates;
    if (!services.virtualStore)
        return certificates;
    // Records with no certificate, or whose Base64 does not decode, are skipped without error.
    for (const auto& record : services.virtualStore->allActive()) {
        if (!record.certB64)
            continue;
        if (const auto der = base64Data(*record.certB64))
            certificates.push_back(X509CertificateParser::parse(*der, "virtual"));
    }
    return certificates;
}

} // namespace orvo
