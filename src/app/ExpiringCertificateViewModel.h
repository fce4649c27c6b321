// Finds, for the logged-in token, the certificate whose validity ends first, when it ends within
// the warning window or has already ended. It only decides; the popover shows the warning.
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

class CertificateService;

class ExpiringCertificateViewModel : public QObject
{
    Q_OBJECT
public:
    // Lists a session's certificates; the token label goes in as the token id.
    using Loader = std::function<QCoro::Task<std::vector<CertificateInfo>>(std::uint64_t, std::string)>;
    using Now = std::function<TimePoint()>;

    static constexpr int expiryWarningDays = 30;

    explicit ExpiringCertificateViewModel(Loader loader, Now now = {}, QObject* parent = nullptr);
    // Loads through the certificate service.
    static Loader loaderFor(CertificateService& service);

    const std::optional<CertificateInfo>& expiringCertificate() const { return expiringCertificate_; }
    bool isLoadingCertificates() const { return isLoadingCertificates_; }

    // Returns at once; the outcome is published later. Without a session or label the warning is
    // cleared and a running load is forgotten, so a load for an ended session cannot bring its
    // certificate back. A check for the session already loading is ignored.
    void check(std::optional<std::uint64_t> sessionID, std::optional<std::string> tokenLabel);

    // The certificate to warn about among `certificates`: the earliest validTo no later than
    // now + the warning window (local calendar days), first listed on ties.
    static std::optional<CertificateInfo> pick(const std::vector<CertificateInfo>& certificates, TimePoint now);

signals:
    // Either published field was assigned.
    void changed();

private:
    QCoro::Task<> load(std::uint64_t generation, std::uint64_t sessionID, std::string tokenLabel);
    void publish(std::optional<CertificateInfo> certificate, bool loading);

    Loader loader_;
    Now now_;
    std::optional<CertificateInfo> expiringCertificate_;
    bool isLoadingCertificates_ = false;
    // Bumped whenever a running load stops counting; a load publishes only under its own number.
    std::uint64_t generation_ = 0;
    std::optional<std::pair<std::uint64_t, std::string>> loadingFor_;
};

} // namespace orvo
