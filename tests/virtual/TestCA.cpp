/*
 * Acts as a one-off certificate authority: the constructor makes an RSA-2048 key and a self-signed
 * certificate. The certificate's subject is "Test Bank CA", and it is valid from an hour back for
 * a year. issue turns a DER certificate request into a DER certificate signed with SHA-256 under
 * that key. It takes the subject from one request and the public key, copied unparsed, from
 * another; the shorter form uses the same request for both. certificateDER returns the authority's
 * own certificate.
 */
#include "TestCA.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <stdexcept>

namespace orvo::test
{

// Owns the key and certificate; OpenSSL's free functions accept null, so a half-built State is
// still freed.
struct TestCA::State {
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    ~State()
    {
        X509_free(certificate);
        EVP_PKEY_free(key);
    }
};

TestCA::TestCA()
    : state_(std::make_unique<State>())
{
    state_->key = EVP_RSA_gen(2048);
    state_->certificate = X509_new();
    X509* cert = state_->certificate;
    // The value 2 means an X.509 version 3 certificate.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Starting an hour back keeps the certificate valid for a verifier whose clock runs up to an
    // hour behind.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 365);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(
        name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Test Bank CA"), -1, -1, 0);
    // Issuer equals subject, making the certificate self-signed.
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, state_->key);
    // Throws when key generation failed or the signature could not be made.
    if (!state_->key || X509_sign(cert, state_->key, EVP_sha256()) <= 0)
        throw std::runtime_error("the test CA cannot sign");
}

TestCA::~TestCA() = default;

std::vector<std::uint8_t> TestCA::issue(const std::vector<std::uint8_t>& requestDER, const std::string& serialHex) const
{
    return issue(requestDER, requestDER, serialHex);
}

std::vector<std::uint8_t> TestCA::issue(const std::vector<std::uint8_t>& requestDER,
    const std::vector<std::uint8_t>& keyRequestDER, const std::string& serialHex) const
{
    // Each parsed request is held by a unique_ptr, so it is freed on every return or throw.
    const auto readRequest = [](const std::vector<std::uint8_t>& der) {
        const unsigned char* cursor = der.data();
        X509_REQ* request = d2i_X509_REQ(nullptr, &cursor, long(der.size()));
        if (!request)
            throw std::runtime_error("the test CA cannot read the request");
        return std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)>(request, X509_REQ_free);
    };
    const auto request = readRequest(requestDER);
    const auto keyRequest = readRequest(keyRequestDER);

    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    X509_set_version(cert.get(), 2);
    BIGNUM* serial = nullptr;
    // The serial is read as hex: "7A01" becomes 31233.
    BN_hex2bn(&serial, serialHex.c_str());
    BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get()));
    BN_free(serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 365);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(state_->certificate));
    X509_set_subject_name(cert.get(), X509_REQ_get_subject_name(request.get()));

    // The key's algorithm may be one OpenSSL does not know: copy its parts as they are.
    ASN1_OBJECT* algorithm = nullptr;
    const unsigned char* keyBytes = nullptr;
    int keyLength = 0;
    X509_ALGOR* algorithmIdentifier = nullptr;
    // The pointers it returns are borrowed from keyRequest, which is freed when issue returns. The
    // set0 call takes ownership of what it is given, so each part is duplicated first.
    X509_PUBKEY_get0_param(
        &algorithm, &keyBytes, &keyLength, &algorithmIdentifier, X509_REQ_get_X509_PUBKEY(keyRequest.get()));
    const ASN1_OBJECT* parameterObject = nullptr;
    int parameterType = V_ASN1_UNDEF;
    const void* parameter = nullptr;
    X509_ALGOR_get0(&parameterObject, &parameterType, &parameter, algorithmIdentifier);
    void* parameterCopy = nullptr;
    // Parameters of any type other than a sequence or an object identifier are passed on with no
    // value.
    if (parameterType == V_ASN1_SEQUENCE)
        parameterCopy = ASN1_STRING_dup(static_cast<const ASN1_STRING*>(parameter));
    else if (parameterType == V_ASN1_OBJECT)
        parameterCopy = OBJ_dup(static_cast<const ASN1_OBJECT*>(parameter));
    auto* keyCopy = static_cast<unsigned char*>(OPENSSL_memdup(keyBytes, std::size_t(keyLength)));
    X509_PUBKEY_set0_param(
        X509_get_X509_PUBKEY(cert.get()), OBJ_dup(algorithm), parameterType, parameterCopy, keyCopy, keyLength);

    if (X509_sign(cert.get(), state_->key, EVP_sha256()) <= 0)
        throw std::runtime_error("the test CA cannot sign the certificate");
    // The first call only measures the encoding; the second writes it into the vector and advances
    // out.
    const int size = i2d_X509(cert.get(), nullptr);
    std::vector<std::uint8_t> der(static_cast<std::size_t>(size));
    unsigned char* out = der.data();
    i2d_X509(cert.get(), &out);
    return der;
}

std::vector<std::uint8_t> TestCA::certificateDER() const
{
    const int size = i2d_X509(state_->certificate, nullptr);
    std::vector<std::uint8_t> der(static_cast<std::size_t>(size));
    unsigned char* out = der.data();
    i2d_X509(state_->certificate, &out);
    return der;
}

} // namespace orvo::test
