#include "platform/DesktopNotifications.h"

#include "core/Log.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QPointer>
#include <QStringList>
#include <QVariantMap>

namespace orvo
{

namespace
{

const QString service = QStringLiteral("org.freedesktop.Notifications");
const QString path = QStringLiteral("/org/freedesktop/Notifications");
const QString interface = QStringLiteral("org.freedesktop.Notifications");
// Tokens kept for actions still to come: a server sends one just before its action.
constexpr std::size_t keptTokens = 8;
// Urgency "critical": the server keeps the notice until the person acts on it.
constexpr uchar critical = 2;

QDBusConnection bus(const QString& name)
{
    return name.isEmpty() ? QDBusConnection::sessionBus() : QDBusConnection(name);
}

} // namespace

DesktopNotifications::DesktopNotifications(
    QString application, QString desktopEntry, QString connectionName, QObject* parent)
    : QObject(parent)
    , application_(std::move(application))
    , desktopEntry_(std::move(desktopEntry))
    , connectionName_(std::move(connectionName))
{
    QDBusConnection connection = bus(connectionName_);
    // Only the server's own signals count: the service name makes Qt match its owner.
    connection.connect(
        service, path, interface, QStringLiteral("ActionInvoked"), this, SLOT(serverActionInvoked(uint, QString)));
    connection.connect(
        service, path, interface, QStringLiteral("ActivationToken"), this, SLOT(serverActivationToken(uint, QString)));
    connection.connect(service, path, interface, QStringLiteral("NotificationClosed"), this,
        SLOT(serverNotificationClosed(uint, uint)));
    // Which server it is decides whether a button can bring a window forward (see DialogAttention).
    const QDBusPendingCall pending = connection.asyncCall(
        QDBusMessage::createMethodCall(service, path, interface, QStringLiteral("GetServerInformation")));
    auto* watcher = new QDBusPendingCallWatcher(pending, this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* done) {
        done->deleteLater();
        const QDBusPendingReply<QString, QString, QString, QString> reply = *done;
        if (!reply.isError())
            serverName_ = reply.argumentAt<0>();
    });
}

DesktopNotifications::~DesktopNotifications()
{
    for (const auto& [key, notice] : notices_) {
        if (notice.id != 0)
            close(notice.id);
    }
}

void DesktopNotifications::show(
    const QString& key, const QString& summary, const QString& body, const QString& actionLabel)
{
    Notice& notice = notices_[key];
    notice.wanted = true;
    const int generation = ++notice.generation;
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, interface, QStringLiteral("Notify"));
    QVariantMap hints { { QStringLiteral("urgency"), QVariant::fromValue(critical) },
        { QStringLiteral("desktop-entry"), desktopEntry_ } };
    // No "default" action: a click on the notice itself then makes GNOME activate the application
    // named by the desktop entry (its window comes to the front), where a default action would only
    // be reported, with no token on servers that hand none over. The button is reported with one.
    const QStringList actions
        = actionLabel.isEmpty() ? QStringList {} : QStringList { QLatin1String(openAction), actionLabel };
    // Expiry 0: the notice stays until the person acts on it or it is taken back.
    call << application_ << notice.id << desktopEntry_ << summary << body << actions << hints << 0;
    const QDBusPendingCall pending = bus(connectionName_).asyncCall(call);
    auto* watcher = new QDBusPendingCallWatcher(pending, this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, key, generation](QDBusPendingCallWatcher* done) {
        done->deleteLater();
        const QDBusPendingReply<uint> reply = *done;
        auto found = notices_.find(key);
        if (reply.isError()) {
            Log::debug("🔔", "No desktop notification:", reply.error().message().toStdString());
            return;
        }
        const uint id = reply.value();
        if (found == notices_.end() || found->second.generation != generation || !found->second.wanted) {
            // Taken back or replaced meanwhile.
            if (found == notices_.end() || found->second.id != id)
                close(id);
            if (found != notices_.end() && !found->second.wanted)
                notices_.erase(found);
            return;
        }
        found->second.id = id;
    });
}

void DesktopNotifications::withdraw(const QString& key)
{
    const auto found = notices_.find(key);
    if (found == notices_.end())
        return;
    if (found->second.id == 0) {
        // The server has not answered yet: the notice closes when it does.
        found->second.wanted = false;
        return;
    }
    close(found->second.id);
    tokens_.erase(found->second.id);
    notices_.erase(found);
}

bool DesktopNotifications::isShown(const QString& key) const
{
    const auto found = notices_.find(key);
    return found != notices_.end() && found->second.wanted;
}

void DesktopNotifications::close(uint id) const
{
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, interface, QStringLiteral("CloseNotification"));
    call << id;
    bus(connectionName_).asyncCall(call);
}

QString DesktopNotifications::keyOf(uint id) const
{
    for (const auto& [key, notice] : notices_) {
        if (notice.id == id && id != 0)
            return key;
    }
    return {};
}

void DesktopNotifications::serverActivationToken(uint id, const QString& token)
{
    if (keyOf(id).isEmpty())
        return;
    if (tokens_.size() >= keptTokens)
        tokens_.erase(tokens_.begin());
    tokens_[id] = token;
}

void DesktopNotifications::serverActionInvoked(uint id, const QString& action)
{
    const QString key = keyOf(id);
    if (key.isEmpty() || (action != QLatin1String(openAction) && action != QLatin1String(defaultAction)))
        return;
    QString token;
    if (const auto found = tokens_.find(id); found != tokens_.end()) {
        token = found->second;
        tokens_.erase(found);
    }
    emit actionInvoked(key, token);
}

void DesktopNotifications::serverNotificationClosed(uint id, uint /*reason*/)
{
    // Acted on or dismissed: a notice under that key is shown again only when asked again.
    const QString key = keyOf(id);
    if (key.isEmpty())
        return;
    tokens_.erase(id);
    notices_.erase(key);
}

} // namespace orvo

#include "moc_DesktopNotifications.cpp"
