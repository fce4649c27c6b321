/*
 * Decides whether a certificate may become the signing one at a given time. A valid certificate
 * goes straight to the `activate` callback. An expired or not yet valid one first gets a
 * two-button question, and the answer picks `activate` or `declined`. `switchActiveCertificate`
 * wraps this for the store: off clears it, on stores the serial, thumbprint and virtual flag.
 */
#include "ui/main/ActivationWarning.h"

#include "app/CertificateDisplay.h"
#include "l10n/LanguageService.h"
#include "store/ActiveSignCertStore.h"
#include "ui/shell/QuestionDialog.h"

namespace orvo
{

void activateWithWarning(QWidget* parent, const CertificateInfo& certificate, TimePoint now,
    std::function<void()> activate, std::function<void()> declined)
{
    using CertificateDisplay::Validity;
    const Validity validity = CertificateDisplay::validity(certificate, now);
    if (validity == Validity::valid) {
        activate();
        return;
    }
    // Any validity other than valid or expired gets the not-yet-valid wording.
    const QString said = LanguageService::text(validity == Validity::expired
            ? "This certificate has expired. Banks refuse what it signs."
            : "This certificate is not yet valid. Banks refuse what it signs until it is.");
    // Keeping it inactive is the default: Return and Escape change nothing.
    ask({ .name = "activationWarning",
            .actName = "makeActiveButton",
            .keepName = "keepInactiveButton",
            .title = LanguageService::text("Make this certificate active?"),
            .text = said,
            .actTitle = LanguageService::text("Make active"),
            .keepTitle = LanguageService::text("Cancel") },
        parent, [activate, declined](bool acted) {
            // `declined` may be empty, since that is its default, so it is tested before being
            // called.
            if (acted)
                activate();
            else if (declined)
                declined();
        });
}

void switchActiveCertificate(QWidget* parent, ActiveSignCertStore& store, const CertificateInfo& certificate, bool on,
    TimePoint now, std::function<void()> declined)
{
    if (!on) {
        store.clear();
        return;
    }
    // The callback copies the certificate but holds only a pointer to the store, so the store must
    // outlive the question.
    ActiveSignCertStore* kept = &store;
    activateWithWarning(
        parent, certificate, now,
        [kept, certificate] {
            kept->setActive(
                certificate.serialNumber, certificate.thumbprint, CertificateDisplay::isVirtual(certificate));
        },
        std::move(declined));
}

} // namespace orvo
