/*
 * Holds the main panel's navigation and header state. The constructor ties pillChanged to the
 * authentication service and registers one observer per menu request. Each observer calls go,
 * which sets the route and brings the window forward. followServers later adds the two server
 * statuses as inputs to the pill. pill gathers the live flags and passes them to the static
 * pillFor, whose fixed order of checks decides the status shown.
 */
#include "app/ClassicPanelState.h"

#include "app/AssignChanged.h"
#include "app/ServerStatus.h"
#include "app/WindowActivation.h"
#include "core/EnumNames.h"
#include "platform/NotificationCenter.h"
#include "token/AuthenticationService.h"

#include <utility>

namespace orvo
{

ClassicPanelState::ClassicPanelState(AuthenticationService& auth, bool guest, NotificationCenter& notifications,
    WindowActivation* activation, QObject* parent)
    : QObject(parent)
    , auth_(auth)
    , guest_(guest)
    , activation_(activation)
{
    // The header is recomputed on every authentication state change, and from followServers on,
    // also on server changes.
    connect(&auth, &AuthenticationService::authenticationStateChanged, this, &ClassicPanelState::pillChanged);
    observe(notifications);
}

void ClassicPanelState::observe(NotificationCenter& notifications)
{
    // The menu's requests are obeyed as they come: neither guest mode, the session nor the
    // route shown is checked.
    const std::pair<std::string_view, ClassicRoute> routes[] = {
        { Notifications::showCertificatesFromMenu, ClassicRoute::certificates() },
        { Notifications::showChangePINFromMenu, ClassicRoute::changePIN() },
        { Notifications::showImportCertificateFromMenu, ClassicRoute::importCertificate() },
        { Notifications::showSettingsFromMenu, ClassicRoute::settings() },
        { Notifications::showVirtualTokenFromMenu, ClassicRoute::virtualToken() },
    };
    // Each observer copies its route as target, so every menu item leads to its own screen.
    for (const auto& [name, route] : routes)
        notifications.addObserver(name, this, [this, target = route](const Notification&) { go(target); });

    notifications.addObserver(Notifications::showCertificateDetails, this, [this](const Notification& notification) {
        // The details request carries its certificate under certificateKey. A payload of any other
        // type is ignored, and the route stays as it is.
        const QVariant value = notification.userInfo.value(
            QString::fromUtf8(Notifications::certificateKey.data(), qsizetype(Notifications::certificateKey.size())));
        if (value.metaType() != QMetaType::fromType<CertificateInfo>())
            return;
        go(ClassicRoute::certificateDetail(value.value<CertificateInfo>()));
    });
}

void ClassicPanelState::setRoute(ClassicRoute route)
{
    // routeChanged is emitted only when assignChanged reports a change, so an equal route triggers
    // no rebuild.
    if (assignChanged(route_, std::move(route)))
        emit routeChanged(route_);
}

void ClassicPanelState::go(ClassicRoute route)
{
    setRoute(std::move(route));
    // The route is set before activation, so the window comes forward already showing the
    // requested screen.
    if (activation_)
        activation_->activate();
}

void ClassicPanelState::toggleSettings()
{
    // From settings the gear leads home; from home, the certificates or any other route it leads
    // to settings.
    setRoute(route_.kind() == ClassicRoute::Kind::settings ? ClassicRoute::home() : ClassicRoute::settings());
}

void ClassicPanelState::followServers(const ServerStatus& http, const ServerStatus& webSocket)
{
    http_ = &http;
    webSocket_ = &webSocket;
    connect(&http, &ServerStatus::changed, this, &ClassicPanelState::pillChanged);
    // Both stored pointers are read by pill(), which is why the statuses must outlive this object.
    connect(&webSocket, &ServerStatus::changed, this, &ClassicPanelState::pillChanged);
}

ClassicPanelState::Pill ClassicPanelState::pillFor(
    bool guest, bool isAuthenticated, bool tokenRemoved, bool serversRunning)
{
    if (guest)
        return Pill::guest;
    // A removed token outranks the login: pillFor(false, true, true) gives tokenRemoved, not
    // ready.
    if (tokenRemoved)
        return Pill::tokenRemoved;
    if (!isAuthenticated)
        return Pill::tokenNotFound;
    return serversRunning ? Pill::ready : Pill::serversStopped;
}

ClassicPanelState::Pill ClassicPanelState::pill() const
{
    // One server up still serves pages; none up serves nobody.
    const bool serversRunning = !http_ || !webSocket_ || http_->isRunning() || webSocket_->isRunning();
    return pillFor(guest_, auth_.isAuthenticated(), auth_.tokenRemoved(), serversRunning);
}

std::string_view ClassicPanelState::pillText(Pill pill)
{
    static constexpr auto texts = enumNames<Pill>(Pill::serversStopped,
        {
            { Pill::guest, "Guest mode" },
            { Pill::ready, "Ready" },
            { Pill::tokenNotFound, "Token not found" },
            { Pill::tokenRemoved, "Token removed" },
            { Pill::serversStopped, "Servers stopped" },
        });
    return nameIn(texts, pill, "Token not found");
}

std::string_view ClassicPanelState::sessionActionTitle() const
{
    return guest_ ? "Exit" : "Logout";
}

void ClassicPanelState::endSession()
{
    // A guest is never logged out; the signal leaves ending guest mode to whoever listens.
    if (guest_) {
        emit exitGuestRequested();
        return;
    }
    // The click returns at once; the face changes when the service publishes the logout.
    [[maybe_unused]] auto running = auth_.logout();
}

} // namespace orvo

#include "moc_ClassicPanelState.cpp"
