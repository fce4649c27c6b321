// One certificate in a main-window list: glyph, common name (with a badge for a virtual token's
// certificate), organisation, validity dates and whether it is the active signing certificate.
// Without a switch the row ends in a chevron; with one, the switch asks to mark it.
#pragma once

#include "core/Models.h"

#include <QList>
#include <QWidget>
#include <functional>
#include <memory>
#include <vector>

namespace Ui
{
class ClassicCertificateRow;
}

namespace orvo
{

class ActiveSignCertStore;
class ClassicCard;
class ClassicPanelState;
class ClassicRowList;
class ColorDot;
class LanguageService;
struct MainWindowServices;
class TintedLabel;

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
    // Where the status shows: beside the text column, or as its last line when the row is too
    // narrow for the dates and the status side by side. It always shows in one of the two.
    bool showsStatusBeside() const;
    bool showsStatusBelow() const;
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
    // The status is never dropped and the dates stay whole; the name gives way (it elides). When
    // the dates and the status do not fit side by side, the status moves under the dates.
    void fitStatus();

    std::unique_ptr<Ui::ClassicCertificateRow> ui_;
    QWidget* statusBelow_;
    ColorDot* belowDot_;
    TintedLabel* belowText_;
    bool statusBeside_ = true;
    bool fitting_ = false;
    CertificateInfo certificate_;
    bool isActive_;
    Ending ending_;
    const LanguageService& language_;
};

// A certificate list's place on a screen while it loads: a grey spinner centred on a card,
// `padding` above and below.
ClassicCard* makeLoadingCard(int padding, QWidget* parent);
// The card of a list with nothing in it: `text` centred, `padding` above and below.
ClassicCard* makeEmptyCard(const QString& text, int padding, QWidget* parent);
// A row per certificate ending in `ending`, marked as the active-certificate store says (none
// without one); a row opened shows its certificate's details.
ClassicRowList* makeCertificateList(const std::vector<CertificateInfo>& certificates, const ActiveSignCertStore* store,
    ClassicCertificateRow::Ending ending, const LanguageService& language, ClassicPanelState& panel, QWidget* parent);
// Marks each row as the store says, after a change of the active certificate.
void markActive(const QList<ClassicCertificateRow*>& rows, const ActiveSignCertStore& store);
// Keeps a screen's certificate rows current: `remark` after a change of the active certificate
// (when there is a store), `reload` when the token's certificates change.
void followCertificates(
    QObject* screen, const MainWindowServices& services, std::function<void()> remark, std::function<void()> reload);

} // namespace orvo
