// Opens an RSA (or other standard) PKCS#12 file through OpenSSL and hands back its identity.
#pragma once

#include "crypto/containers/DER.h"
#include "crypto/containers/PKCS12KDF.h"

#include <cstdint>
#include <memory>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvo
{

class PFXImportError : public std::runtime_error
{
public:
    enum class Code { importFailed, noItems, noIdentityOrCertificate };

    // Status values in the numbering callers and logs already know.
    static constexpr std::int32_t statusAuthFailed = -25293;
    static constexpr std::int32_t statusInvalidData = -67673;
    static constexpr std::int32_t statusDuplicateItem = -25299;
    static constexpr std::int32_t statusInvalidKeychain = -25295;

    static PFXImportError importFailed(std::int32_t status);
    static PFXImportError noItems();
    static PFXImportError noIdentityOrCertificate();

    Code code() const { return code_; }
    std::int32_t status() const { return status_; }
    static std::string describe(Code code, std::int32_t status = 0);

private:
    PFXImportError(Code code, std::int32_t status);
    Code code_;
    std::int32_t status_;
};

namespace PFXImport
{

using CertificatePtr = std::shared_ptr<X509>;
using PrivateKeyPtr = std::shared_ptr<EVP_PKEY>;

struct Identity {
    CertificatePtr certificate;
    PrivateKeyPtr privateKey;
};

struct Contents {
    std::optional<Identity> identity;
    CertificatePtr certificate;
    PrivateKeyPtr privateKey;
};

// Checks the MAC, decrypts the bags (legacy RC2 and 3DES ones included) and returns the first
// identity, or, when the file holds no key OpenSSL reads, the certificate its unread key names by
// localKeyId, else the first certificate. Throws PFXImportError.
// Iteration counts are read from the file before any derivation: a count above the cap, or
// derivations past the budget, end the import as invalid data.
Contents load(const Bytes& pfxData, std::string_view password, const PKCS12KDF::WorkLimits& limits = {});

} // namespace PFXImport

} // namespace orvo
