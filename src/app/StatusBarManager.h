// The status item's view of the login: told when the login state changes. Drawing comes with
// the status menu; for now it republishes the state for whoever shows it.
#pragma once

#include "platform/NotificationCenter.h"

#include <QObject>
#include <QPointer>

namespace orvo
{

class AuthenticationService;
class TokenMonitorService;

class StatusBarManager : public QObject
{
    Q_OBJECT
public:
    explicit StatusBarManager(QObject* parent = nullptr);
    ~StatusBarManager() override;

    // The services the item reads; held weakly.
    void setup(AuthenticationService* auth, TokenMonitorService* monitor);

    // Reads the login state of the service it was set up with and announces it. Called for every
    // AuthenticationStateChanged notification.
    void notifyAuthenticationStateChanged();

    enum class Icon { loggedIn, tokenPresent, noToken };
    Icon icon() const { return icon_; }

signals:
    void authenticationStateChanged(bool isAuthenticated);

private:
    QPointer<AuthenticationService> auth_;
    QPointer<TokenMonitorService> monitor_;
    NotificationCenter::ObserverID observer_ = 0;
    Icon icon_ = Icon::noToken;
};

} // namespace orvo
