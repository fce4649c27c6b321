// Lists the certificates a token session can sign with: certificate objects, else data objects
// (token key containers and kept PKCS#12 files), else the local PFX store; the virtual tokens'
// certificates are left out, since the virtual-token side lists them itself.
#pragma once

#include "core/Models.h"
#include "token/PKCS11Manager.h"

#include <QCoro/QCoroTask>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvo
{

class LocalPFXStorage;
class SigningService;

class CertificateServiceError : public std::runtime_error
{
public:
    enum class Kind { sessionError, notImplemented, invalidData };

    // "Session error: <message>", or "Session error" for an empty message.
    static CertificateServiceError sessionError(const std::string& message);
    static CertificateServiceError notImplemented();
    static CertificateServiceError invalidData();

    Kind kind() const { return kind_; }

private:
    CertificateServiceError(Kind kind, const std::string& text);
    Kind kind_;
};

class CertificateService
{
public:
    // The certificates (DER) of the active virtual tokens, newest first.
    using VirtualCertificates = std::function<std::vector<Bytes>()>;

    static constexpr CK_ULONG maxObjects = 1024;

    CertificateService(PKCS11Manager& manager, SigningService& software, LocalPFXStorage& storage,
        VirtualCertificates virtualCertificates = {});

    // The listing, worked off the calling thread. The caller owns the session; the service never
    // opens, logs into or closes one. A failed object search throws the token's PKCS11Error as it
    // came (wrapped once, with its code), any other failure sessionError.
    QCoro::Task<std::vector<CertificateInfo>> getCertificates(CK_SESSION_HANDLE session, std::string tokenID);
    // One certificate object, with an empty token id and no label applied. Throws sessionError.
    QCoro::Task<CertificateInfo> getCertificateDetails(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object);

    // The same, blocking, for callers already off the main thread. A listing read through a
    // loaded module is kept for the session for at most listingLifetime, and only while no call
    // into the module could have changed it (PKCS11Module::changeCount) and the kept PFX files
    // are unchanged: signing requests list on every call, and a token answers slowly.
    std::vector<CertificateInfo> listCertificates(CK_SESSION_HANDLE session, const std::string& tokenID);
    static constexpr std::chrono::milliseconds listingLifetime { 1000 };
    CertificateInfo certificateDetails(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object);

    std::vector<CertificateInfo> getVirtualCertificates() const;
    // The list without the virtual tokens' certificates (thumbprints compared in normal form).
    std::vector<CertificateInfo> mergedWithVirtual(std::vector<CertificateInfo> certificates) const;
    // The certificates of the kept PFX files, in thumbprint order; a file no password of its own
    // opens is left out.
    std::vector<CertificateInfo> getCertificatesFromLocalPFXStorage(const std::string& tokenID);
    // The certificate of a PKCS#12 file opened with the default PKCS#12 password, the kept-PFX
    // passwords or the empty one; `label` becomes its id unless empty or "Unknown".
    std::optional<CertificateInfo> extractCertificateFromPFX(
        const Bytes& pfxData, const std::string& label, const std::string& tokenID);

private:
    std::vector<CertificateInfo> certificateObjects(
        CK_SESSION_HANDLE session, const std::vector<CK_OBJECT_HANDLE>& handles, const std::string& tokenID);
    std::vector<CertificateInfo> dataObjects(CK_SESSION_HANDLE session, const std::string& tokenID);
    std::vector<CK_OBJECT_HANDLE> search(CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass);
    // The token's own listing, virtual tokens not yet left out.
    std::vector<CertificateInfo> readListing(CK_SESSION_HANDLE session, const std::string& tokenID);

    PKCS11Manager& manager_;
    SigningService& software_;
    LocalPFXStorage& storage_;
    VirtualCertificates virtualCertificates_;

    struct KeptListing {
        CK_SESSION_HANDLE session = 0;
        std::string tokenID;
        std::uint64_t moduleChanges = 0;
        std::uint64_t storageRevision = 0;
        std::chrono::steady_clock::time_point readAt;
        std::vector<CertificateInfo> certificates;
    };
    struct KeptVirtual {
        std::vector<Bytes> certificates;
        std::vector<CertificateInfo> parsed;
    };
    mutable std::mutex keptMutex_;
    std::optional<KeptListing> keptListing_;
    mutable std::optional<KeptVirtual> keptVirtual_;
};

} // namespace orvo
