// A certificate's fields with Russian labels and dates whatever the interface language, and a
// three-state status.
#pragma once

#include "core/Models.h"

#include <QDialog>
#include <functional>

namespace orvo
{

class CertificateDetailsView : public QDialog
{
    Q_OBJECT
public:
    using Now = std::function<TimePoint()>;

    explicit CertificateDetailsView(CertificateInfo certificate, Now now = {}, QWidget* parent = nullptr);

    const CertificateInfo& certificate() const { return certificate_; }

private:
    CertificateInfo certificate_;
};

// Opens the Russian details window for the certificate, top-level, closed by "Закрыть".
CertificateDetailsView* showRussianCertificateDetails(const CertificateInfo& certificate);

} // namespace orvo
