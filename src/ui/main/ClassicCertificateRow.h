// One certificate in a main-window list: glyph, common name (with a badge for a virtual token's
// certificate), organisation, validity dates and whether it is the active signing certificate.
// Without a switch the row ends in a chevron; with one, the switch asks to mark it.
#pragma once

#include "core/Models.h"

#include <QWidget>
#include <memory>

namespace Ui
{
class ClassicCertificateRow;
}

namespace orvo
{

class LanguageService;

class ClassicCertificateRow : public QWidget
{
    Q_OBJECT
public:
    enum class Ending { chevron, activeSwitch };

    ClassicCertificateRow(CertificateInfo certificate, bool isActive, Ending ending, const LanguageService& language,
        QWidget* parent = nullptr);
    ~ClassicCertificateRow() override;

    const CertificateInfo& certificate() const { return certificate_; }
    bool isActive() const { return isActive_; }
    // The owner's answer after a change of the active certificate.
    void setActive(bool active);
    Ending ending() const { return ending_; }

    // What the row shows.
    QString name() const;
    QString organisation() const;
    QString validity() const;
    QString status() const;
    bool showsVirtualBadge() const;
    bool showsChevron() const;
    bool showsSwitch() const;

    // "dd.MM.yyyy" in local time.
    static QString formatDate(CertificateTime when);

signals:
    // The row was clicked.
    void opened();
    // The switch was flipped: the value asked for. The row keeps showing its own until told.
    void activeToggleRequested(bool active);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void refreshStatus();
    // The name and the dates win over the status text: it leaves (the dot and its tooltip stay)
    // when the row is too narrow for all three.
    void fitStatus();

    std::unique_ptr<Ui::ClassicCertificateRow> ui_;
    CertificateInfo certificate_;
    bool isActive_;
    Ending ending_;
    const LanguageService& language_;
};

} // namespace orvo
