// The certificates a main-window list shows: the logged-in token's, then those of the active
// virtual tokens, with a loading flag and the text of the last failed load.
#pragma once

#include "core/Models.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvo
{

struct VirtualTokenRecord;

class CertificateListViewModel : public QObject
{
    Q_OBJECT
public:
    // The token's certificates in a login session, each stamped with the token identifier.
    using TokenCertificates
        = std::function<QCoro::Task<std::vector<CertificateInfo>>(std::uint64_t sessionID, std::string tokenID)>;
    // The certificates of the active virtual tokens, newest token first.
    using VirtualCertificates = std::function<std::vector<CertificateInfo>()>;

    CertificateListViewModel(
        TokenCertificates tokenCertificates, VirtualCertificates virtualCertificates, QObject* parent = nullptr);

    // The list of the last load that succeeded.
    const std::vector<CertificateInfo>& certificates() const { return certificates_; }
    // True from the start of the newest load until that load ends.
    bool isLoading() const { return isLoading_; }
    // The failure of the newest finished load; absent while one runs and after a success.
    const std::optional<std::string>& errorMessage() const { return errorMessage_; }

    // Returns at once with isLoading set. When loads overlap, the one started last decides the
    // list and the message; an older one that ends later changes nothing.
    void load(std::uint64_t sessionID, std::string tokenID);

    // The certificates of active virtual-token rows in their order; a row without a readable
    // certificate gives none.
    static std::vector<CertificateInfo> virtualCertificates(const std::vector<VirtualTokenRecord>& activeRecords,
        const std::function<std::optional<CertificateInfo>(const VirtualTokenRecord&)>& certificateOf);
    // The token's certificates, less those a virtual token also holds (same thumbprint, colons
    // and case aside), then the virtual ones: a certificate on both is listed once, last.
    static std::vector<CertificateInfo> joined(
        std::vector<CertificateInfo> tokenCertificates, std::vector<CertificateInfo> virtualCertificates);

signals:
    void changed();

private:
    QCoro::Task<> run(std::uint64_t generation, std::uint64_t sessionID, std::string tokenID);

    TokenCertificates tokenCertificates_;
    VirtualCertificates virtualCertificates_;
    std::vector<CertificateInfo> certificates_;
    bool isLoading_ = false;
    std::optional<std::string> errorMessage_;
    std::uint64_t generation_ = 0; // the newest load
};

} // namespace orvo
