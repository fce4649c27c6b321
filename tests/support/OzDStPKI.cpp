/*
 * Builds O'z DSt certificates by hand. tbsOf writes the to-be-signed DER for a fresh engine key
 * pair, an issuer name, a serial and options. The engine signs its OrvoHash digest, or OpenSSL
 * signs it with RSA and SHA-256. finish then wraps it into a certificate, a PKCS#12 file with a
 * derived password, and a SHA-1 thumbprint. OzDStPKI holds the root and a serial counter starting
 * at 0x5A00; each certificate, the root included, takes the next value, so the root gets 0x5A01.
 */
#include "support/OzDStPKI.h"

#include "core/Conversions.h"
#include "core/OpenSSLHandles.h"
#include "crypto/containers/DER.h"
#include "crypto/containers/PKCS12Builder.h"
#include "crypto/engine/OrvoHash.h"
#include "crypto/engine/OrvoLibrary.h"
#include "crypto/engine/OrvoSign.h"

#include <cstdio>
#include <functional>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdexcept>

namespace orvo::test
{
namespace
{

using Bytes = std::vector<std::uint8_t>;

// Raw bytes of the string; used for the UTCTime contents, which are written unchecked.
Bytes text(const std::string& value)
{
    return Bytes(value.begin(), value.end());
}

Bytes nameOf(const std::string& commonName)
{
    return DER::sequence({ DER::rdn("2.5.4.3", DER::utf8String(commonName)) });
}

// withNull adds an explicit NULL parameters element; every caller here passes true.
Bytes algorithm(const std::string& oid, bool withNull)
{
    return withNull ? DER::sequence({ DER::oid(oid), DER::null() }) : DER::sequence({ DER::oid(oid) });
}

// A fresh key pair of the engine, the key as the agent's files hold it.
OzDStIdentity newKey()
{
    OrvoLibrary::initialize();
    OrvoSign signer;
    signer.generateKeyPair();
    OzDStIdentity identity;
    identity.privateKey = signer.getPrivateKey();
    const OrvoSign::PublicKey point = signer.getPublicKey();
    identity.x = point.x;
    identity.y = point.y;
    return identity;
}

Bytes tbsOf(const OzDStIdentity& subject, const Bytes& issuerName, long serial, const Bytes& signatureAlgorithm,
    const OzDStCertificateOptions& options)
{
    // A DER OCTET STRING header of length 0x40 (64), followed by x then y. The header is fixed, so
    // it fits only when x and y together are 64 bytes.
    Bytes point { 0x04, 0x40 };
    point.insert(point.end(), subject.x.begin(), subject.x.end());
    point.insert(point.end(), subject.y.begin(), subject.y.end());
    // With empty keyParameters the algorithm stands alone; otherwise a nested SEQUENCE names the
    // parameter set.
    const Bytes keyAlgorithm = options.keyParameters.empty()
        ? DER::sequence({ DER::oid("1.2.860.3.15.1.1.2.1") })
        : DER::sequence({ DER::oid("1.2.860.3.15.1.1.2.1"), DER::sequence({ DER::oid(options.keyParameters) }) });
    // 0x17 is the UTCTime tag, e.g. "250101000000Z" as given in the options.
    const Bytes validity
        = DER::sequence({ DER::tlv(0x17, text(options.notBefore)), DER::tlv(0x17, text(options.notAfter)) });
    // [0] holding INTEGER 2 marks a version 3 certificate. The fields follow TBSCertificate order:
    // version, serial, signature algorithm, issuer, validity, subject, public key info.
    std::vector<Bytes> fields { DER::contextConstructed(0, { DER::integer(2) }), DER::integer(serial),
        signatureAlgorithm, issuerName, validity, subject.subjectName,
        DER::sequence({ keyAlgorithm, DER::bitString(point) }) };
    if (options.isCA) {
        // basicConstraints, critical: cA TRUE
        const Bytes constraints = DER::sequence({ DER::tlv(0x01, { 0xFF }) });
        // Extensions [3] holds one extension: the OID, critical TRUE, and the constraints DER
        // wrapped in an OCTET STRING.
        fields.push_back(DER::contextConstructed(3,
            { DER::sequence({ DER::sequence(
                { DER::oid("2.5.29.19"), DER::tlv(0x01, { 0xFF }), DER::octetString(constraints) }) }) }));
    }
    return DER::sequence(fields);
}

void finish(OzDStIdentity& identity, const Bytes& tbs, const Bytes& signatureAlgorithm, const Bytes& signature)
{
    // The same algorithm identifier that sits inside tbs is repeated outside it, then the
    // signature as a BIT STRING.
    identity.certificateDER = DER::sequence({ tbs, signatureAlgorithm, DER::bitString(signature) });
    // Depends only on the certificate's length, e.g. a 450-byte DER gives "OzDSt-Pfx-Pass-450".
    identity.password = "OzDSt-Pfx-Pass-" + std::to_string(identity.certificateDER.size());
    identity.pfx = PKCS12Builder::build(identity.certificateDER, identity.privateKey, identity.password);
    // Sized for the largest digest, then shrunk to the length EVP_Digest reports, which is 20 for
    // SHA-1.
    Bytes sha1(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    EVP_Digest(identity.certificateDER.data(), identity.certificateDER.size(), sha1.data(), &size, EVP_sha1(), nullptr);
    sha1.resize(size);
    // Uppercase hex of the SHA-1 over the whole certificate DER, 40 characters.
    identity.thumbprint = upperHexString(sha1.data(), sha1.size());
}

// An identity signed by an O'z DSt key: without an issuer, by its own.
OzDStIdentity signedByOzDSt(
    const std::string& commonName, const OzDStIdentity* issuer, long serial, const OzDStCertificateOptions& options)
{
    OzDStIdentity identity = newKey();
    identity.subjectName = nameOf(commonName);
    const Bytes signatureAlgorithm = algorithm(options.signatureOID, true);
    const Bytes tbs
        = tbsOf(identity, issuer ? issuer->subjectName : identity.subjectName, serial, signatureAlgorithm, options);
    OrvoSign signer;
    // The signing key follows the same choice as the issuer name, so the name and the key always
    // belong to the same identity.
    signer.setPrivateKey(issuer ? issuer->privateKey : identity.privateKey);
    // The engine signs OrvoHash's digest of tbs, not tbs itself.
    finish(identity, tbs, signatureAlgorithm, signer.signHash(OrvoHash::hash(tbs)));
    return identity;
}

} // namespace

OzDStPKI::OzDStPKI()
{
    OzDStCertificateOptions options;
    options.isCA = true;
    // serial_ is pre-incremented, so the root takes 0x5A01 and later certificates count up from
    // there.
    root_ = signedByOzDSt("Orvo O'z DSt Root", nullptr, ++serial_, options);
}

OzDStIdentity OzDStPKI::issue(const std::string& commonName, const OzDStCertificateOptions& options)
{
    return issue(commonName, root_, options);
}

OzDStIdentity OzDStPKI::issue(
    const std::string& commonName, const OzDStIdentity& issuer, const OzDStCertificateOptions& options)
{
    return signedByOzDSt(commonName, &issuer, ++serial_, options);
}

OzDStIdentity OzDStPKI::selfSigned(const std::string& commonName, const OzDStCertificateOptions& options)
{
    return signedByOzDSt(commonName, nullptr, ++serial_, options);
}

// Takes the issuer name from the RSA certificate's subject and signs with sha256WithRSAEncryption.
// Default options apply except the signature OID, which is fixed here.
OzDStIdentity OzDStPKI::issueByRSA(const std::string& commonName, const std::filesystem::path& issuerCertificatePEM,
    const std::filesystem::path& issuerKeyPEM)
{
    // Throws when the file cannot be opened. The returned handle lives only until the enclosing
    // read expression ends.
    const auto open = [](const std::filesystem::path& file) {
        BIOHandle bio(BIO_new_file(file.c_str(), "r"));
        if (!bio)
            throw std::runtime_error("cannot read " + file.string());
        return bio;
    };
    X509Handle issuer(PEM_read_bio_X509(open(issuerCertificatePEM).get(), nullptr, nullptr, nullptr));
    PKeyHandle key(PEM_read_bio_PrivateKey(open(issuerKeyPEM).get(), nullptr, nullptr, nullptr));
    if (!issuer || !key)
        throw std::runtime_error("not a certificate and key: " + issuerCertificatePEM.string());
    unsigned char* name = nullptr;
    // Given a null pointer, i2d_X509_NAME allocates the buffer itself; it is copied into
    // issuerName and freed.
    const int nameLength = i2d_X509_NAME(X509_get_subject_name(issuer.get()), &name);
    const Bytes issuerName(name, name + nameLength);
    OPENSSL_free(name);

    OzDStIdentity identity = newKey();
    identity.subjectName = nameOf(commonName);
    const Bytes signatureAlgorithm = algorithm("1.2.840.113549.1.1.11", true);
    const Bytes tbs = tbsOf(identity, issuerName, ++serial_, signatureAlgorithm, {});
    MDContextHandle context(EVP_MD_CTX_new());
    std::size_t length = 0;
    // The first EVP_DigestSign call, with no buffer, only reports the maximum signature length.
    // The second writes the signature, and the resize keeps the length actually written.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1
        || EVP_DigestSign(context.get(), nullptr, &length, tbs.data(), tbs.size()) != 1)
        throw std::runtime_error("RSA signing failed");
    Bytes signature(length);
    if (EVP_DigestSign(context.get(), signature.data(), &length, tbs.data(), tbs.size()) != 1)
        throw std::runtime_error("RSA signing failed");
    signature.resize(length);
    finish(identity, tbs, signatureAlgorithm, signature);
    return identity;
}

// Base64 text in lines of 64 characters, the last possibly shorter, between the certificate header
// and footer.
std::string pemOf(const std::vector<std::uint8_t>& certificateDER)
{
    const std::string body = base64String(certificateDER);
    std::string pem = "-----BEGIN CERTIFICATE-----\n";
    for (std::size_t at = 0; at < body.size(); at += 64)
        pem += body.substr(at, 64) + "\n";
    return pem + "-----END CERTIFICATE-----\n";
}

} // namespace orvo::test
