/*
 * Picks the certificate to warn about for a session and publishes it with a loading flag: check
 * starts a load, load awaits the loader and passes the list through pick, and a generation counter
 * lets only the newest load publish.
 */
#include "app/ExpiringCertificateViewModel.h"

#include "signing/CertificateService.h"

#include <QDateTime>
#include <QPointer>

namespace orvo
{

ExpiringCertificateViewModel::ExpiringCertificateViewModel(Loader loader, Now now, QObject* parent)
    : QObject(parent)
    , loader_(std::move(loader))
    , now_(now ? std::move(now) : Now([] { return Clock::now(); }))
{
}

ExpiringCertificateViewModel::Loader ExpiringCertificateViewModel::loaderFor(CertificateService& service)
{
    // The service is captured by reference, so it must outlive every loader made here.
    return [&service](std::uint64_t session, std::string label) {
        return service.getCertificates(CK_SESSION_HANDLE(session), std::move(label));
    };
}

std::optional<CertificateInfo> ExpiringCertificateViewModel::pick(
    const std::vector<CertificateInfo>& certificates, TimePoint now)
{
    // Calendar days in local time, so a daylight-saving change does not move the edge by an hour.
    const auto nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    // The edge is thirty calendar days ahead in local time; if that date is invalid the edge is
    // now itself, so only certificates already expired are picked.
    const QDateTime limitDate = QDateTime::fromMSecsSinceEpoch(nowMs).addDays(expiryWarningDays);
    const CertificateTime threshold = wholeSeconds(
        limitDate.isValid() ? now + std::chrono::milliseconds(limitDate.toMSecsSinceEpoch() - nowMs) : now);
    std::optional<CertificateInfo> earliest;
    for (const auto& certificate : certificates) {
        // Strict < keeps the first-listed certificate on ties; one ending exactly at the edge
        // still counts.
        if (certificate.validTo <= threshold && (!earliest || certificate.validTo < earliest->validTo))
            earliest = certificate;
    }
    return earliest;
}

void ExpiringCertificateViewModel::check(std::optional<std::uint64_t> sessionID, std::optional<std::string> tokenLabel)
{
    if (!sessionID || !tokenLabel) {
        if (loadingFor_) {
            ++generation_;
            loadingFor_.reset();
        }
        publish(std::nullopt, false);
        return;
    }
    const std::pair<std::uint64_t, std::string> target { *sessionID, *tokenLabel };
    // Only a load still running is reused: once a load for this session has finished, the same
    // check starts a fresh one.
    if (isLoadingCertificates_ && loadingFor_ == target)
        return;
    // Another session's load is still running: its answer no longer counts.
    ++generation_;
    loadingFor_ = target;
    // The previous warning stays shown while the new list loads.
    publish(expiringCertificate_, true);
    load(generation_, *sessionID, *tokenLabel);
}

QCoro::Task<> ExpiringCertificateViewModel::load(
    std::uint64_t generation, std::uint64_t sessionID, std::string tokenLabel)
{
    // The popover may be gone when the service answers.
    QPointer<ExpiringCertificateViewModel> self(this);
    std::optional<CertificateInfo> found;
    try {
        auto listing = loader_(sessionID, std::move(tokenLabel));
        const auto certificates = co_await std::move(listing);
        if (!self)
            co_return;
        found = pick(certificates, now_());
    } catch (...) {
        // A failed load shows no warning and no message.
        found.reset();
    }
    // Example: a check for session 1 takes number 5 and one for session 2 takes 6; when session
    // 1's list arrives, 5 differs from 6, so it is dropped and loadingFor_ stays with the newer
    // load.
    if (!self || generation != generation_)
        co_return;
    loadingFor_.reset();
    publish(std::move(found), false);
}

void ExpiringCertificateViewModel::publish(std::optional<CertificateInfo> certificate, bool loading)
{
    expiringCertificate_ = std::move(certificate);
    isLoadingCertificates_ = loading;
    emit changed();
}

} // namespace orvo

#include "moc_ExpiringCertificateViewModel.cpp"
