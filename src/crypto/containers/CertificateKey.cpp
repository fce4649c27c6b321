/*
 * Tests whether a DER certificate and a DER PKCS#10 request carry the same public key. From each
 * one it extracts the algorithm OID as dotted text and the raw key octets, then compares both. The
 * certificate must parse up to its last byte, but the request is parsed without that check. Empty
 * input or any parse failure yields false.
 */
#include "crypto/containers/CertificateKey.h"

#include "core/OpenSSLHandles.h"

#include <memory>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <optional>
#include <string>

namespace orvo::CertificateKey
{

namespace
{

using Bytes = std::vector<std::uint8_t>;

struct PublicKeyBits {
    std::string algorithm;
    Bytes key;
    bool operator==(const PublicKeyBits&) const = default;
};

std::optional<PublicKeyBits> keyBits(X509_PUBKEY* publicKey)
{
    ASN1_OBJECT* algorithm = nullptr;
    const unsigned char* key = nullptr;
    int length = 0;
    // The parameters pointer is passed as null, so only the algorithm OID and the key octets are
    // read.
    if (!publicKey || X509_PUBKEY_get0_param(&algorithm, &key, &length, nullptr, publicKey) != 1 || !key)
        return std::nullopt;
    char oid[128];
    // The numeric form (last argument 1) is used so that equal OIDs always give equal text,
    // whatever short names exist.
    OBJ_obj2txt(oid, sizeof oid, algorithm, 1);
    return PublicKeyBits { oid, Bytes(key, key + length) };
}

X509Handle readOne(const Bytes& der)
{
    const unsigned char* cursor = der.data();
    X509Handle certificate(d2i_X509(nullptr, &cursor, long(der.size())));
    // Bytes left after the first certificate mean the input is not one certificate.
    if (!certificate || cursor != der.data() + der.size())
        return nullptr;
    return certificate;
}

} // namespace

bool isOneCertificate(const Bytes& certificateDER)
{
    return !certificateDER.empty() && readOne(certificateDER) != nullptr;
}

bool certifiesRequestKey(const Bytes& certificateDER, const Bytes& requestDER)
{
    if (certificateDER.empty() || requestDER.empty())
        return false;
    const X509Handle certificate = readOne(certificateDER);
    const unsigned char* cursor = requestDER.data();
    X509RequestHandle request(d2i_X509_REQ(nullptr, &cursor, long(requestDER.size())));
    if (!certificate || !request)
        return false;
    const auto issued = keyBits(X509_get_X509_PUBKEY(certificate.get()));
    const auto requested = keyBits(X509_REQ_get_X509_PUBKEY(request.get()));
    return issued && requested && issued == requested;
}

} // namespace orvo::CertificateKey
