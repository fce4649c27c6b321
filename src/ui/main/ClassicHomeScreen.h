// The panel's home: the connected token with the session countdown and ring (or the guest card),
// the certificates of the token and of the active virtual tokens, and the action tiles that lead
// to the other routes.
#pragma once

#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <string_view>

class QLabel;
class QVBoxLayout;

namespace orvo
{

class AuthenticationService;
class CertificateListViewModel;
class ClassicPanelState;
class ClassicRowList;
class ClassicSessionLine;
class ClassicSessionRing;
class LanguageService;
class ColorDot;
class SessionClock;
struct MainWindowServices;

class ClassicHomeScreen : public QWidget
{
    Q_OBJECT
public:
    ClassicHomeScreen(const MainWindowServices& services, ClassicPanelState& panel, QWidget* parent = nullptr);

    // The token card's title line and serial, as shown.
    QString tokenTitle() const;
    QString serial() const;
    CertificateListViewModel& certificates() const { return *certificates_; }
    // The countdown line while a time-out runs, else null.
    ClassicSessionLine* sessionLine() const;
    ClassicSessionRing* sessionRing() const { return ring_; }
    // The list on screen, else null (loading, empty, guest).
    ClassicRowList* certificateList() const { return list_; }
    // Redraws the countdown for the clock's present moment; the screen's timer does this once a
    // second while it is visible.
    void tick();
    bool isTicking() const { return timer_.isActive(); }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The badge repeats the family the title names: it goes when both do not fit, so that the
    // title is never cut for it.
    void fitTitleRow();
    QWidget* makeTokenCard();
    QWidget* makeGuestCard();
    QWidget* makeCertificatesSection();
    QWidget* makeTiles();
    void refreshToken();
    void refreshSession();
    void refreshCertificates();
    void refreshActive();
    void reload();
    // A screen text in the interface language (QObject::tr would take a literal first).
    QString l(std::string_view english) const;

    const MainWindowServices& services_;
    AuthenticationService& auth_;
    LanguageService& language_;
    ClassicPanelState& panel_;
    SessionClock& clock_;
    CertificateListViewModel* certificates_;
    QTimer timer_;
    bool appeared_ = false;

    QLabel* title_ = nullptr;
    QLabel* badge_ = nullptr;
    QWidget* titleCard_ = nullptr;
    QLayout* titleRow_ = nullptr;
    QLabel* serial_ = nullptr;
    ColorDot* loginDot_ = nullptr;
    ClassicSessionLine* line_ = nullptr;
    ClassicSessionRing* ring_ = nullptr;
    QVBoxLayout* sectionBody_ = nullptr;
    QPointer<QWidget> sectionBlock_;
    ClassicRowList* list_ = nullptr;
};

} // namespace orvo
