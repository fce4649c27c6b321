// One certificate's details in a window of its own: validity banner and bar, identification with
// copy buttons, usages, properties and a plain-text summary for the clipboard.
#pragma once

#include "core/Models.h"

#include <QDialog>
#include <QPointer>
#include <functional>

namespace orvo
{

class CertificateDetailView : public QDialog
{
    Q_OBJECT
public:
    using Now = std::function<TimePoint()>;

    explicit CertificateDetailView(CertificateInfo certificate, Now now = {}, QWidget* parent = nullptr);

    const CertificateInfo& certificate() const { return certificate_; }
    // Long date, short time, in the user's locale.
    static QString formatDate(CertificateTime when);

private:
    QWidget* statusBanner(TimePoint now);
    QWidget* validitySection(TimePoint now);
    QWidget* actionsRow();

    CertificateInfo certificate_;
    Now now_;
};

// Keeps at most one detail window: each call closes the one shown before.
class CertificateDetailWindowController
{
public:
    static CertificateDetailWindowController& shared();

    // Opens the window for the certificate and returns it.
    CertificateDetailView* showCertificateDetails(const CertificateInfo& certificate);
    CertificateDetailView* window() const { return window_; }

private:
    QPointer<CertificateDetailView> window_;
};

} // namespace orvo
