#include "ui/main/ActivationWarning.h"

#include "app/CertificateDisplay.h"
#include "l10n/LanguageService.h"
#include "store/ActiveSignCertStore.h"

#include <QMessageBox>
#include <QPushButton>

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
    const QString said = LanguageService::text(validity == Validity::expired
            ? "This certificate has expired. Banks refuse what it signs."
            : "This certificate is not yet valid. Banks refuse what it signs until it is.");
    auto* box = new QMessageBox(QMessageBox::Warning, LanguageService::text("Make this certificate active?"), said,
        QMessageBox::NoButton, parent);
    box->setObjectName(QStringLiteral("activationWarning"));
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    QPushButton* make = box->addButton(LanguageService::text("Make active"), QMessageBox::AcceptRole);
    make->setObjectName(QStringLiteral("makeActiveButton"));
    QPushButton* keep = box->addButton(LanguageService::text("Cancel"), QMessageBox::RejectRole);
    keep->setObjectName(QStringLiteral("keepInactiveButton"));
    // Keeping it inactive is the default: Return and Escape change nothing.
    box->setDefaultButton(keep);
    box->setEscapeButton(keep);
    QObject::connect(box, &QMessageBox::finished, box, [box, make, activate, declined](int) {
        if (box->clickedButton() == make)
            activate();
        else if (declined)
            declined();
    });
    box->open();
}

void switchActiveCertificate(QWidget* parent, ActiveSignCertStore& store, const CertificateInfo& certificate, bool on,
    TimePoint now, std::function<void()> declined)
{
    if (!on) {
        store.clear();
        return;
    }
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
