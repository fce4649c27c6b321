/*
 * Tracks whether the StatusNotifierWatcher name has an owner on a D-Bus connection, and emits
 * appeared or disappeared only when that changes. A service watcher reports registrations that
 * come later. An asynchronous NameHasOwner call supplies the state from before the watch began.
 * Both routes go through set(), which drops repeats.
 */
#include "platform/TrayHostWatch.h"

#include "core/Log.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>

namespace orvo
{

TrayHostWatch::TrayHostWatch(QString connectionName, QObject* parent)
    : QObject(parent)
{
    const QDBusConnection bus
        = connectionName.isEmpty() ? QDBusConnection::sessionBus() : QDBusConnection(connectionName);
    // With no connection there is no watcher: present() stays false and no signal is emitted.
    if (!bus.isConnected())
        return;
    const QString name = QLatin1String(watcherName);
    watcher_ = new QDBusServiceWatcher(
        name, bus, QDBusServiceWatcher::WatchForRegistration | QDBusServiceWatcher::WatchForUnregistration, this);
    connect(watcher_, &QDBusServiceWatcher::serviceRegistered, this, [this] { set(true); });
    connect(watcher_, &QDBusServiceWatcher::serviceUnregistered, this, [this] { set(false); });
    // The state before the watch began, asked without waiting.
    QDBusMessage ask = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
        QStringLiteral("/org/freedesktop/DBus"), QStringLiteral("org.freedesktop.DBus"),
        QStringLiteral("NameHasOwner"));
    ask << name;
    auto* pending = new QDBusPendingCallWatcher(bus.asyncCall(ask), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* done) {
        // The watcher is deleted later because this slot runs inside its own finished signal.
        done->deleteLater();
        const QDBusPendingReply<bool> reply = *done;
        // A failed or false answer changes nothing, so it cannot undo a registration already
        // reported by the watcher.
        if (!reply.isError() && reply.value())
            set(true);
    });
}

TrayHostWatch::~TrayHostWatch() = default;

void TrayHostWatch::set(bool present)
{
    // A registration signal and a true reply arriving together emit appeared only once.
    if (present == present_)
        return;
    present_ = present;
    Log::debug("🔔", present ? "A tray host is on the bus" : "The tray host left the bus");
    if (present)
        emit appeared();
    else
        emit disappeared();
}

} // namespace orvo

#include "moc_TrayHostWatch.cpp"
