// A virtual token's birth: the key pair and its request kept as a pending row, the exchange with
// the bank's KMS, and the binding of the issued certificate to its row with the token's PIN.
// Binding writes the kept PKCS#12 first, pending, then commits the row, then marks the file bound;
// the start-up check removes a file no bound row claims.
#pragma once

#include "virtual/VirtualTokenService.h"

#include <QObject>
#include <mutex>

namespace orvo
{

class VirtualTokenCore;

class VirtualTokenIssuance : public QObject
{
public:
    using Draft = VirtualTokenService::Draft;
    using CSRResult = VirtualTokenService::CSRResult;
    using IssueOutcome = VirtualTokenService::IssueOutcome;
    using KMSConfig = VirtualTokenService::KMSConfig;

    // Lives on the main thread, within the service that owns `core`.
    explicit VirtualTokenIssuance(VirtualTokenCore& core);

    // See VirtualTokenService for each.
    CSRResult createCSR(const Draft& draft, bool validateMandatory, const std::string& bank);
    QCoro::Task<CSRResult> createCSRInBackground(Draft draft, bool validateMandatory, std::string bank);
    QCoro::Task<IssueOutcome> issueViaKMS(
        KMSConfig config, std::string phone, std::string inn, std::string password, std::string pin);
    QCoro::Task<std::string> bindIssuedCert(std::string container, std::string certB64, std::string pin);
    void checkKeptFiles();
    QCoro::Task<> checkKeptFilesInBackground();

private:
    static void requireMandatoryFields(const Draft& draft);
    // The file, pending, then the row, then the file bound; on a worker.
    void bind(const VirtualTokenRecord& pending, const Bytes& der, const CertificateInfo& info,
        const std::string& certB64, const std::string& pin);

    VirtualTokenCore& core_;
    // Binding and the start-up check: the check must not take a file whose binding is under way
    // for one a killed binding left.
    std::mutex writes_;
};

} // namespace orvo
