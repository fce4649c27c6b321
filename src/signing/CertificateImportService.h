// Writes certificates and PKCS#12 (PFX) files onto a logged-in token and keeps imported PFX files
// in the local PFX store for signing. It only adds objects: an object of the same class and
// CKA_ID as the one written is replaced, nothing else on the token is touched.
#pragma once

#include "signing/TokenObjects.h"
#include "token/PKCS11Manager.h"

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orvo
{

class LocalPFXStorage;
class SigningService;

class CertificateImportError : public std::runtime_error
{
public:
    enum class Kind { unsupportedFormat, invalidFormat, decryptionFailed, pkcs11Error, fileNotFound, readError };

    static CertificateImportError unsupportedFormat(const std::string& message);
    static CertificateImportError invalidFormat(const std::string& message);
    static CertificateImportError decryptionFailed(const std::string& message);
    static CertificateImportError pkcs11Error(const std::string& message);
    static CertificateImportError fileNotFound(const std::string& message);
    static CertificateImportError readError(const std::string& message);

    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }

private:
    CertificateImportError(Kind kind, const std::string& prefix, std::string message);
    Kind kind_;
    std::string message_;
};

// Calls block on the module and on openssl. PKCS11Error passes through unchanged.
class CertificateImportService
{
public:
    CertificateImportService(PKCS11Manager& manager, SigningService& software, LocalPFXStorage& storage);

    // A file the user chose, by its extension: "pem"; "der", "cer" or "crt" (DER as it is);
    // "p12" or "pfx" (opened with `password`, else the empty one). Writes the certificate object;
    // a PKCS#12 file whose key opens is also kept in the local store. `label` defaults to the
    // file name without its extension. Returns the certificate object's handle.
    CK_OBJECT_HANDLE importCertificate(const std::filesystem::path& file, CK_SESSION_HANDLE session,
        const std::optional<std::string>& label, const std::optional<std::string>& password);

    // A Base64 PFX (no line breaks): opened with the kept-PFX passwords, the caller's and the
    // empty one; written as a private data object holding the file and a certificate object, and
    // kept in the local store under the password that opened it. Returns the data object's handle.
    // A file without its certificate's private key is refused before anything is written; a token
    // that refuses a write throws CertificateImportError::pkcs11Error. `clearExisting` is accepted
    // from callers but removes nothing: deleting objects the import did not write could destroy a
    // user's keys.
    CK_OBJECT_HANDLE importPfxToToken(
        const std::string& pfxBase64, CK_SESSION_HANDLE session, const std::string& password, bool clearExisting);

    // Serial numbers of the certificate objects, as their content bytes in upper-case hexadecimal.
    std::vector<std::string> getExistingCertificateSerials(CK_SESSION_HANDLE session);

    // The PFX data object (private, not modifiable, label in Windows-1251 when it fits), and
    // whether it was written now: an object already holding the same bytes is reused rather than
    // written twice.
    std::pair<CK_OBJECT_HANDLE, bool> createDataObject(
        CK_SESSION_HANDLE session, const std::string& label, const Bytes& data);

    // The certificate object. Its CKA_ID is that of the private key on the token whose public
    // key is the certificate's, so that key and certificate pair up; else the certificate's
    // SHA-1. An older certificate object with the same CKA_ID is replaced.
    CK_OBJECT_HANDLE importCertificateToToken(
        const Bytes& certData, CK_SESSION_HANDLE session, const std::string& label);

    // The first certificate of PEM text; throws invalidFormat.
    static Bytes convertPEMtoDER(const Bytes& pemData);

private:
    std::optional<Bytes> idOfMatchingKey(CK_SESSION_HANDLE session, const Bytes& certificate);
    // Throws CertificateImportError::invalidFormat unless the file holds its certificate's key.
    void requireKeyOfCertificate(const TokenObjects::OpenedPFX& opened, const Bytes& pfx);
    void removeAfterFailedImport(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object);

    PKCS11Manager& manager_;
    SigningService& software_;
    LocalPFXStorage& storage_;
};

} // namespace orvo
