/*
 * Decides which face the main window shows: the login state and a guest flag pick it, and shown_
 * keeps the face last announced, so refresh emits only when the face really changes.
 */
#include "app/ClassicRootState.h"

#include "l10n/LanguageService.h"
#include "token/AuthenticationService.h"

namespace orvo
{

ClassicRootState::ClassicRootState(AuthenticationService& auth, LanguageService& language, QObject* parent)
    : QObject(parent)
    , auth_(auth)
    , shown_(faceFor(auth.isAuthenticated(), false))
{
    connect(&auth, &AuthenticationService::authenticationStateChanged, this, &ClassicRootState::refresh);
    // A language change ends guest mode and emits unconditionally, so the window rebuilds even
    // when the face stays the same, for example login to login.
    connect(&language, &LanguageService::changed, this, [this] {
        guestMode_ = false;
        shown_ = face();
        emit faceChanged(shown_);
    });
}

ClassicRootState::Face ClassicRootState::faceFor(bool isAuthenticated, bool guestMode)
{
    if (isAuthenticated)
        return Face::fullPanel;
    return guestMode ? Face::guestPanel : Face::login;
}

ClassicRootState::Face ClassicRootState::face() const
{
    return faceFor(auth_.isAuthenticated(), guestMode_);
}

void ClassicRootState::enterGuestMode()
{
    setGuestMode(true);
}

void ClassicRootState::exitGuestMode()
{
    setGuestMode(false);
}

void ClassicRootState::setGuestMode(bool guest)
{
    guestMode_ = guest;
    refresh();
}

void ClassicRootState::refresh()
{
    const Face now = face();
    if (now == shown_)
        return;
    shown_ = now;
    emit faceChanged(now);
}

} // namespace orvo

#include "moc_ClassicRootState.cpp"
