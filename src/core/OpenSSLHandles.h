// Owning handles of OpenSSL objects: each frees its object with OpenSSL's own call when it goes
// out of scope, so no error path leaks one.
#pragma once

#include <memory>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace orvo
{

template <typename T, void (*Free)(T*)> struct OpenSSLDeleter {
    void operator()(T* object) const { Free(object); }
};
template <typename T, void (*Free)(T*)> using OpenSSLHandle = std::unique_ptr<T, OpenSSLDeleter<T, Free>>;

namespace OpenSSLFree
{
inline void certificates(STACK_OF(X509) * list)
{
    sk_X509_pop_free(list, X509_free);
}
} // namespace OpenSSLFree

// A BIO is freed with the chain behind it.
using BIOHandle = OpenSSLHandle<BIO, BIO_free_all>;
using PKeyHandle = OpenSSLHandle<EVP_PKEY, EVP_PKEY_free>;
using PKeyContextHandle = OpenSSLHandle<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using MDContextHandle = OpenSSLHandle<EVP_MD_CTX, EVP_MD_CTX_free>;
using CipherHandle = OpenSSLHandle<EVP_CIPHER, EVP_CIPHER_free>;
using CipherContextHandle = OpenSSLHandle<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using KDFHandle = OpenSSLHandle<EVP_KDF, EVP_KDF_free>;
using KDFContextHandle = OpenSSLHandle<EVP_KDF_CTX, EVP_KDF_CTX_free>;
using X509Handle = OpenSSLHandle<X509, X509_free>;
using X509RequestHandle = OpenSSLHandle<X509_REQ, X509_REQ_free>;
using X509ExtensionHandle = OpenSSLHandle<X509_EXTENSION, X509_EXTENSION_free>;
using X509StoreHandle = OpenSSLHandle<X509_STORE, X509_STORE_free>;
using X509StoreContextHandle = OpenSSLHandle<X509_STORE_CTX, X509_STORE_CTX_free>;
// The list and every certificate in it.
using CertificateStackHandle = OpenSSLHandle<STACK_OF(X509), OpenSSLFree::certificates>;
using CMSHandle = OpenSSLHandle<CMS_ContentInfo, CMS_ContentInfo_free>;
using PKCS12Handle = OpenSSLHandle<PKCS12, PKCS12_free>;
using PBEParamHandle = OpenSSLHandle<PBEPARAM, PBEPARAM_free>;
using PBE2ParamHandle = OpenSSLHandle<PBE2PARAM, PBE2PARAM_free>;
using PBKDF2ParamHandle = OpenSSLHandle<PBKDF2PARAM, PBKDF2PARAM_free>;
using ScryptParamHandle = OpenSSLHandle<SCRYPT_PARAMS, SCRYPT_PARAMS_free>;
using BNContextHandle = OpenSSLHandle<BN_CTX, BN_CTX_free>;
// Numbers and points may hold key material: they are cleared before they are freed.
using SecretBNHandle = OpenSSLHandle<BIGNUM, BN_clear_free>;
using ECPointHandle = OpenSSLHandle<EC_POINT, EC_POINT_clear_free>;
using ECGroupHandle = OpenSSLHandle<EC_GROUP, EC_GROUP_free>;

} // namespace orvo
