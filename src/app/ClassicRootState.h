// Which face the main window shows: the login screen, the full panel of a logged-in user or the
// guest panel, from the login state and the window's guest mode.
#pragma once

#include <QObject>

namespace orvo
{

class AuthenticationService;
class LanguageService;

class ClassicRootState : public QObject
{
    Q_OBJECT
public:
    enum class Face { login, fullPanel, guestPanel };

    ClassicRootState(AuthenticationService& auth, LanguageService& language, QObject* parent = nullptr);

    // Logged in: the full panel, whatever the guest mode; else the guest panel in guest mode;
    // else the login screen.
    static Face faceFor(bool isAuthenticated, bool guestMode);
    Face face() const;
    bool guestMode() const { return guestMode_; }

    void enterGuestMode();
    void exitGuestMode();

signals:
    // The window builds this face anew: the face changed, or the language did (which also ends
    // guest mode and starts every screen afresh).
    void faceChanged(orvo::ClassicRootState::Face face);

private:
    void setGuestMode(bool guest);
    void refresh();

    AuthenticationService& auth_;
    bool guestMode_ = false;
    Face shown_;
};

} // namespace orvo
