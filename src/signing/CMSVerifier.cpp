#include "signing/CMSVerifier.h"

#include "core/EnumNames.h"
#include "core/Log.h"
#include "core/OpenSSLHandles.h"
#include "signing/OzDStVerification.h"

#include <algorithm>
#include <fstream>
#include <memory>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <string>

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

using OzDStVerification::Outcome;

Bytes derOf(X509* certificate)
{
    unsigned char* out = nullptr;
    const int length = i2d_X509(certificate, &out);
    if (length <= 0)
        return {};
    Bytes der(out, out + length);
    OPENSSL_free(out);
    return der;
}

bool withinValidity(X509* certificate)
{
    return X509_cmp_current_time(X509_get0_notBefore(certificate)) < 0
        && X509_cmp_current_time(X509_get0_notAfter(certificate)) > 0;
}

// The subject's signature by the issuer's key: the engine's for an O'z DSt issuer, else OpenSSL's.
Outcome issuedBy(X509* subject, X509* issuer)
{
    const Bytes issuerDER = derOf(issuer);
    if (OzDStVerification::hasOzDStKey(issuerDER)) {
        const auto key = OzDStVerification::checkableKey(issuerDER);
        return key ? OzDStVerification::certificateSignedBy(derOf(subject), *key) : Outcome::unchecked;
    }
    EVP_PKEY* key = X509_get0_pubkey(issuer);
    if (!key)
        return Outcome::unchecked;
    return X509_verify(subject, key) == 1 ? Outcome::good : Outcome::altered;
}

enum class ChainEnd { trusted, untrusted, unchecked };

bool selfIssued(X509* certificate)
{
    return X509_NAME_cmp(X509_get_subject_name(certificate), X509_get_issuer_name(certificate)) == 0;
}

// The next link above `current` among `candidates` of its issuer's name: a CA certificate (or, for a
// self-signed one, itself) within its dates whose key signed it; among the roots only a root, as
// OpenSSL anchors RSA chains. `unknown` learns of a candidate whose algorithm could not be checked.
X509* issuerAmong(X509* current, STACK_OF(X509) * candidates, bool roots, bool& unknown)
{
    const X509_NAME* issuerName = X509_get_issuer_name(current);
    for (int i = 0; candidates && i < sk_X509_num(candidates); ++i) {
        X509* candidate = sk_X509_value(candidates, i);
        if (X509_NAME_cmp(X509_get_subject_name(candidate), issuerName) != 0 || !withinValidity(candidate)
            || (roots && !selfIssued(candidate)))
            continue;
        if (X509_cmp(candidate, current) != 0 && X509_check_ca(candidate) == 0)
            continue;
        const Outcome signedBy = issuedBy(current, candidate);
        if (signedBy == Outcome::good)
            return candidate;
        unknown = unknown || signedBy == Outcome::unchecked;
    }
    return nullptr;
}

// OpenSSL builds no chain through a key it does not know: the chain of an O'z DSt signer is walked
// here, to a root that signed the last link, through the certificates the message carries. Every
// link within its dates; every issuer a CA.
ChainEnd walkedChain(X509* signer, STACK_OF(X509) * carried, X509_STORE* roots)
{
    static constexpr int maxLinks = 8;
    X509StoreContextHandle context(X509_STORE_CTX_new());
    if (!context || X509_STORE_CTX_init(context.get(), roots, signer, carried) != 1)
        return ChainEnd::untrusted;
    bool unknown = false;
    X509* current = signer;
    for (int link = 0; link < maxLinks && withinValidity(current); ++link) {
        const CertificateStackHandle anchors(X509_STORE_CTX_get1_certs(context.get(), X509_get_issuer_name(current)));
        if (issuerAmong(current, anchors.get(), true, unknown))
            return ChainEnd::trusted;
        X509* next = issuerAmong(current, carried, false, unknown);
        if (!next || next == current)
            break;
        current = next;
    }
    return unknown ? ChainEnd::unchecked : ChainEnd::untrusted;
}

// Whether OpenSSL computes the signer's algorithms: its certificate's key and its digest.
bool openSSLChecks(CMS_SignerInfo* signer, X509* certificate)
{
    if (!X509_get0_pubkey(certificate))
        return false;
    X509_ALGOR* digest = nullptr;
    X509_ALGOR* signature = nullptr;
    CMS_SignerInfo_get0_algs(signer, nullptr, nullptr, &digest, &signature);
    const ASN1_OBJECT* digestOID = nullptr;
    const ASN1_OBJECT* signatureOID = nullptr;
    if (digest)
        X509_ALGOR_get0(&digestOID, nullptr, nullptr, digest);
    if (signature)
        X509_ALGOR_get0(&signatureOID, nullptr, nullptr, signature);
    const int digestNID = OBJ_obj2nid(digestOID);
    if (digestNID == NID_undef || OBJ_obj2nid(signatureOID) == NID_undef)
        return false;
    EVP_MD* known = EVP_MD_fetch(nullptr, OBJ_nid2sn(digestNID), nullptr);
    const bool computed = known != nullptr;
    EVP_MD_free(known);
    return computed;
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

// The signed attributes (already verified) carry `digest` as the content's messageDigest.
bool messageDigestIs(CMS_SignerInfo* signer, const std::vector<std::uint8_t>& digest)
{
    if (CMS_signed_get_attr_count(signer) < 0)
        return false;
    const auto* value = static_cast<const ASN1_OCTET_STRING*>(
        CMS_signed_get0_data_by_OBJ(signer, OBJ_nid2obj(NID_pkcs9_messageDigest), -3, V_ASN1_OCTET_STRING));
    return value && std::size_t(ASN1_STRING_length(value)) == digest.size()
        && std::equal(digest.begin(), digest.end(), ASN1_STRING_get0_data(value));
}

// Adds every certificate of one file: PEM with one or more certificates, else one DER certificate.
// Returns how many it added.
int addCertificatesOf(X509_STORE* store, const std::filesystem::path& file)
{
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(file, error);
    if (error || size == 0 || size > TrustedRoots::maxFileSize)
        return 0;
    std::ifstream in(file, std::ios::binary);
    std::vector<char> bytes(static_cast<std::size_t>(size));
    if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size())))
        return 0;
    int added = 0;
    BIOHandle pem(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    while (pem) {
        X509Handle certificate(PEM_read_bio_X509(pem.get(), nullptr, nullptr, nullptr));
        if (!certificate)
            break;
        if (X509_STORE_add_cert(store, certificate.get()) == 1)
            ++added;
    }
    if (added == 0) {
        const auto* cursor = reinterpret_cast<const unsigned char*>(bytes.data());
        X509Handle certificate(d2i_X509(nullptr, &cursor, static_cast<long>(bytes.size())));
        if (certificate && cursor == reinterpret_cast<const unsigned char*>(bytes.data()) + bytes.size()
            && X509_STORE_add_cert(store, certificate.get()) == 1)
            ++added;
    }
    ERR_clear_error();
    return added;
}

// The store of the roots as they stand now; none when a configured file cannot be read.
X509StoreHandle loadRoots(const TrustedRoots& roots)
{
    X509StoreHandle store(X509_STORE_new());
    if (!store)
        return nullptr;
    if (roots.systemStore && X509_STORE_set_default_paths(store.get()) != 1)
        return nullptr;
    for (const auto& file : roots.files) {
        if (X509_STORE_load_file(store.get(), file.c_str()) != 1)
            return nullptr;
    }
    if (roots.folder) {
        std::error_code error;
        std::filesystem::directory_iterator entries(*roots.folder, error);
        std::size_t seen = 0;
        for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
            if (++seen > TrustedRoots::maxFolderFiles) {
                AppLogger::shared().warning("Bank roots folder holds more than "
                    + std::to_string(TrustedRoots::maxFolderFiles) + " files; the rest are not read");
                break;
            }
            std::error_code kind;
            if (entries->is_regular_file(kind) && addCertificatesOf(store.get(), entries->path()) == 0)
                AppLogger::shared().warning(
                    "Bank roots folder: no certificate in " + entries->path().filename().string());
        }
    }
    return store;
}

// An O'z DSt signer's verdict: its signature by the engine, then its chain.
template <typename Chain>
CMSVerdict ozdstVerdict(const Bytes& der, const Bytes& signer, const std::optional<Bytes>& contentDigest,
    const TrustedRoots& trusted, const Chain& chain)
{
    switch (OzDStVerification::firstSignerCovers(der, signer, contentDigest)) {
    case Outcome::malformed:
        return CMSVerdict::malformed;
    case Outcome::altered:
        return CMSVerdict::invalid;
    case Outcome::unchecked:
        return CMSVerdict::unchecked;
    case Outcome::good:
        break;
    }
    const X509StoreHandle roots = loadRoots(trusted);
    if (!roots)
        return CMSVerdict::untrusted;
    switch (chain(roots.get())) {
    case ChainEnd::trusted:
        return CMSVerdict::trusted;
    case ChainEnd::unchecked:
        return CMSVerdict::unchecked;
    case ChainEnd::untrusted:
        break;
    }
    return CMSVerdict::untrusted;
}

} // namespace

std::string_view verdictName(CMSVerdict verdict)
{
    static constexpr auto names = enumNames<CMSVerdict>(CMSVerdict::trusted,
        {
            { CMSVerdict::malformed, "malformed" },
            { CMSVerdict::invalid, "invalid" },
            { CMSVerdict::unchecked, "unchecked" },
            { CMSVerdict::untrusted, "untrusted" },
            { CMSVerdict::trusted, "trusted" },
        });
    return nameIn(names, verdict, "malformed");
}

CMSVerifier::CMSVerifier(std::optional<std::filesystem::path> trustedCertificates)
{
    if (trustedCertificates) {
        roots_.systemStore = false;
        roots_.files.push_back(std::move(*trustedCertificates));
    }
}

CMSVerifier::CMSVerifier(TrustedRoots roots)
    : roots_(std::move(roots))
{
}

bool CMSVerifier::verifyAttached(const std::vector<std::uint8_t>& der) const
{
    return check(der) == CMSVerdict::trusted;
}

CMSVerdict CMSVerifier::check(
    const std::vector<std::uint8_t>& der, const std::optional<std::vector<std::uint8_t>>& contentDigest) const
{
    const CMSVerdict verdict = [&] {
        const unsigned char* cursor = der.data();
        CMSHandle cms(d2i_CMS_ContentInfo(nullptr, &cursor, long(der.size())));
        if (!cms || cursor != der.data() + der.size())
            return CMSVerdict::malformed;
        if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed)
            return CMSVerdict::malformed;
        // The content enclosed, or with its digest given, left out.
        ASN1_OCTET_STRING** content = CMS_get0_content(cms.get());
        if (!content || (*content != nullptr) == contentDigest.has_value())
            return CMSVerdict::malformed;
        STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms.get());
        if (!signers || sk_CMS_SignerInfo_num(signers) < 1)
            return CMSVerdict::malformed;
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
            return CMSVerdict::malformed;
        CMS_SignerInfo_set1_signer_cert(first, signerCertificate);
        if (const Bytes signerDER = derOf(signerCertificate); OzDStVerification::hasOzDStKey(signerDER))
            return ozdstVerdict(der, signerDER, contentDigest, roots_,
                [&](X509_STORE* roots) { return walkedChain(signerCertificate, certificates.get(), roots); });
        if (!openSSLChecks(first, signerCertificate))
            return CMSVerdict::unchecked;

        // With signed attributes the signature covers them and they carry the content's digest.
        if (CMS_signed_get_attr_count(first) >= 0 && CMS_SignerInfo_verify(first) != 1)
            return CMSVerdict::invalid;
        if (contentDigest ? !messageDigestIs(first, *contentDigest) : !contentMatches(cms.get(), first))
            return CMSVerdict::invalid;

        const X509StoreHandle roots = loadRoots(roots_);
        if (!roots || !chainsToTrustedRoot(signerCertificate, certificates.get(), roots.get()))
            return CMSVerdict::untrusted;
        return CMSVerdict::trusted;
    }();
    // Nothing of a failed check may linger for the next OpenSSL caller on this thread.
    ERR_clear_error();
    return verdict;
}

} // namespace orvo
