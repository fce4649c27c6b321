// The state of the main window's panel: its route, the header's status, the footer's session
// action, and the status menu's requests for a screen.
#pragma once

#include "app/ClassicRoute.h"

#include <QObject>
#include <string_view>

namespace orvo
{

class AuthenticationService;
class NotificationCenter;
class ServerStatus;
class WindowActivation;

class ClassicPanelState : public QObject
{
    Q_OBJECT
public:
    enum class Pill { guest, ready, tokenNotFound, tokenRemoved, serversStopped };

    // Listens to the status menu's notifications for as long as it lives. `activation` may be
    // null: routes then change without bringing a window forward.
    ClassicPanelState(AuthenticationService& auth, bool guest, NotificationCenter& notifications,
        WindowActivation* activation, QObject* parent = nullptr);

    bool guest() const { return guest_; }
    const ClassicRoute& route() const { return route_; }
    // What a screen assigns; the body is rebuilt only when the route differs.
    void setRoute(ClassicRoute route);
    // Sets the route and brings the window to the front.
    void go(ClassicRoute route);
    // The gear: settings lead home, any other route to settings.
    void toggleSettings();

    // The header follows the servers from now on: with neither running, a logged-in user is not
    // told "Ready", since no page can reach the agent. Both must outlive the state.
    void followServers(const ServerStatus& http, const ServerStatus& webSocket);

    // The guest state is checked first, then a token found gone (logged in or not yet logged out),
    // then the login, then the servers.
    static Pill pillFor(bool guest, bool isAuthenticated, bool tokenRemoved = false, bool serversRunning = true);
    Pill pill() const;
    // English text of a pill, before translation.
    static std::string_view pillText(Pill pill);
    // "Exit" for a guest, else "Logout" (English, before translation).
    std::string_view sessionActionTitle() const;
    // A guest leaves guest mode; a user is logged out in the background.
    void endSession();

signals:
    void routeChanged(const orvo::ClassicRoute& route);
    void pillChanged();
    void exitGuestRequested();

private:
    void observe(NotificationCenter& notifications);

    AuthenticationService& auth_;
    bool guest_;
    WindowActivation* activation_;
    const ServerStatus* http_ = nullptr;
    const ServerStatus* webSocket_ = nullptr;
    ClassicRoute route_ = ClassicRoute::home();
};

} // namespace orvo
