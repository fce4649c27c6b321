#include "signing/CMSVerifier.h"

#include "core/OpenSSLHandles.h"

#include <memory>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509_vfy.h>

namespace orvo
{

namespace
{

// The signer's certificate chains to a root of the store; the message's other certificates may
// serve as intermediates.
bool chainsToTrustedRoot(X509* signer, STACK_OF(X509) * untrusted, X509_STORE* roots)
{
    X509StoreContextHandle context(X509_STORE_CTX_new());
    if (!context || X509_STORE_CTX_init(context.get(), roots, signer, untrusted) != 1)
        return false;
    return X509_verify_cert(context.get()) == 1;
}

// Runs the enclosed content through the digests the signers announce, then checks the first one.
bool contentMatches(CMS_ContentInfo* cms, CMS_SignerInfo* signer)
{
    BIOHandle chain(CMS_dataInit(cms, nullptr));
    if (!chain)
        return false;
    unsigned char buffer[4096];
    for (;;) {
        const int read = BIO_read(chain.get(), buffer, sizeof buffer);
        if (read > 0)
            continue;
        if (read < 0 && BIO_should_retry(chain.get()))
            continue;
        break;
    }
    return CMS_SignerInfo_verify_content(signer, chain.get()) == 1;
}

} // namespace

CMSVerifier::CMSVerifier(std::optional<std::filesystem::path> trustedCertificates)
    : trustedCertificates_(std::move(trustedCertificates))
{
}

bool CMSVerifier::verifyAttached(const std::vector<std::uint8_t>& der) const
{
    const bool verdict = [&] {
        const unsigned char* cursor = der.data();
        CMSHandle cms(d2i_CMS_ContentInfo(nullptr, &cursor, long(der.size())));
        if (!cms || cursor != der.data() + der.size())
            return false;
        if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed)
            return false;
        ASN1_OCTET_STRING** content = CMS_get0_content(cms.get());
        if (!content || !*content)
            return false;
        STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms.get());
        if (!signers || sk_CMS_SignerInfo_num(signers) < 1)
            return false;
        CMS_SignerInfo* first = sk_CMS_SignerInfo_value(signers, 0);

        CertificateStackHandle certificates(CMS_get1_certs(cms.get()));
        X509* signerCertificate = nullptr;
        for (int i = 0; certificates && i < sk_X509_num(certificates.get()); ++i) {
            X509* candidate = sk_X509_value(certificates.get(), i);
            if (CMS_SignerInfo_cert_cmp(first, candidate) == 0) {
                signerCertificate = candidate;
                break;
            }
        }
        if (!signerCertificate)
            return false;
        CMS_SignerInfo_set1_signer_cert(first, signerCertificate);

        X509StoreHandle roots(X509_STORE_new());
        if (!roots)
            return false;
        const int loaded = trustedCertificates_ ? X509_STORE_load_file(roots.get(), trustedCertificates_->c_str())
                                                : X509_STORE_set_default_paths(roots.get());
        if (loaded != 1 || !chainsToTrustedRoot(signerCertificate, certificates.get(), roots.get()))
            return false;

        // With signed attributes the signature covers them and they carry the content's digest.
        if (CMS_signed_get_attr_count(first) >= 0 && CMS_SignerInfo_verify(first) != 1)
            return false;
        return contentMatches(cms.get(), first);
    }();
    // Nothing of a failed check may linger for the next OpenSSL caller on this thread.
    ERR_clear_error();
    return verdict;
}

} // namespace orvo
