/*
 * Keeps a status icon choice in step with the login: the observer registered at construction calls
 * notifyAuthenticationStateChanged, which picks the icon from the services given to setup and
 * emits the login state again.
 */
#include "app/StatusBarManager.h"

#include "token/AuthenticationService.h"
#include "token/TokenMonitorService.h"

namespace orvo
{

StatusBarManager::StatusBarManager(QObject* parent)
    : QObject(parent)
{
    observer_ = NotificationCenter::shared().addObserver(Notifications::authenticationStateChanged, this,
        [this](const Notification&) { notifyAuthenticationStateChanged(); });
}

StatusBarManager::~StatusBarManager()
{
    NotificationCenter::shared().removeObserver(observer_);
}

void StatusBarManager::setup(AuthenticationService* auth, TokenMonitorService* monitor)
{
    auth_ = auth;
    monitor_ = monitor;
}

void StatusBarManager::notifyAuthenticationStateChanged()
{
    // With either service unset or gone, this reads as logged out with no token, so a notification
    // before setup gives noToken.
    const bool loggedIn = auth_ && auth_->isAuthenticated();
    if (loggedIn)
        icon_ = Icon::loggedIn;
    else
        icon_ = monitor_ && monitor_->hasConnectedTokens() ? Icon::tokenPresent : Icon::noToken;
    emit authenticationStateChanged(loggedIn);
}

} // namespace orvo
