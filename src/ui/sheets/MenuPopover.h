// The compact panel of the menu-bar item: title and token, session countdown, certificate expiry
// warning, token facts, and buttons handing over to the main window or logging out.
#pragma once

#include "app/ExpiringCertificateViewModel.h"
#include "core/Models.h"

#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <functional>

class QSystemTrayIcon;
class QComboBox;
class QVBoxLayout;

namespace orvo
{

class AuthenticationService;

// "m:ss" to the automatic logout, redrawn every second; red at 30 s or less.
class SessionCountdownView : public QLabel
{
    Q_OBJECT
public:
    using Now = std::function<TimePoint()>;
    SessionCountdownView(TimePoint expiresAt, Now now = {}, QWidget* parent = nullptr);
    void setExpiresAt(TimePoint expiresAt);
    bool isUrgent() const { return urgent_; }
    void redraw();

private:
    TimePoint expiresAt_;
    Now now_;
    QTimer timer_;
    bool urgent_ = false;
};

// The warning for a certificate that expires soon or has expired; pressing it asks the main
// window for its certificates.
class CertificateExpiryWarningBanner : public QPushButton
{
    Q_OBJECT
public:
    CertificateExpiryWarningBanner(const CertificateInfo& certificate, TimePoint now, QWidget* parent = nullptr);
    QColor warningColor() const { return warning_; }

private:
    QColor warning_;
};

class MenuBarView : public QFrame
{
    Q_OBJECT
public:
    using Now = std::function<TimePoint()>;

    MenuBarView(AuthenticationService& auth, ExpiringCertificateViewModel::Loader loader, Now now = {},
        QWidget* parent = nullptr);

    ExpiringCertificateViewModel& expiryViewModel() { return expiry_; }
    // Rebuilds every part from the login state, the warning and the language.
    void rebuild();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void check();
    // The parts rebuild puts together, top to bottom.
    QFrame* makeHeader();
    QFrame* makeTokenFacts(const TokenInfo& token);
    QVBoxLayout* makeButtons();

    AuthenticationService& auth_;
    ExpiringCertificateViewModel expiry_;
    Now now_;
    QWidget* content_ = nullptr;
    std::optional<std::uint64_t> lastSession_;
};

// Shows the popover under the tray icon (or at the screen's top-right corner when the icon's
// place is unknown) and returns it; it closes when it loses focus.
MenuBarView* showMenuPopover(
    AuthenticationService& auth, ExpiringCertificateViewModel::Loader loader, QSystemTrayIcon* trayIcon = nullptr);

} // namespace orvo
