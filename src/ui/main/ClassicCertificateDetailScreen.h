// One certificate in full: whether it is valid now, whether it is the active signing certificate
// (with a switch), and its subject, issuer, validity, serial and SHA-1, each selectable.
#pragma once

#include "core/Models.h"

#include <QWidget>

class QLabel;

namespace orvo
{

class ClassicPanelState;
class ClassicScreenHeader;
class ClassicSwitch;
class SelectableValue;
class SymbolView;
class TintedLabel;
struct MainWindowServices;

class ClassicCertificateDetailScreen : public QWidget
{
    Q_OBJECT
public:
    ClassicCertificateDetailScreen(CertificateInfo certificate, const MainWindowServices& services,
        ClassicPanelState& panel, QWidget* parent = nullptr);

    const CertificateInfo& certificate() const { return certificate_; }
    ClassicScreenHeader* header() const { return header_; }
    ClassicSwitch* activeSwitch() const { return switch_; }
    // The summary's name and validity, and the active card's second line, as shown.
    QString name() const;
    QString validityText() const;
    QString activeText() const;
    // A detail's value as shown: "subject", "issuer", "validFrom", "validTo", "serial", "sha1".
    SelectableValue* value(const char* name) const;

    // "d MMM yyyy" in the default locale and local time.
    static QString mediumDate(CertificateTime when);

private:
    QWidget* makeSummary();
    QWidget* makeActiveCard();
    QWidget* makeDetails();
    QWidget* detailRow(const char* name, const QString& label, const QString& value, bool mono);
    void refreshActive();
    bool isActive() const;

    CertificateInfo certificate_;
    const MainWindowServices& services_;
    ClassicPanelState& panel_;
    ClassicScreenHeader* header_;
    QLabel* name_ = nullptr;
    TintedLabel* validity_ = nullptr;
    SymbolView* activeSymbol_ = nullptr;
    TintedLabel* activeText_ = nullptr;
    ClassicSwitch* switch_ = nullptr;
};

} // namespace orvo
