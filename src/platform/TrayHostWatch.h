// Whether a tray host of the StatusNotifier kind (the one Wayland desktops and GNOME's AppIndicator
// extension offer) is on the session bus, and the moment one appears: a host that starts after the
// agent must still get its icon.
#pragma once

#include <QObject>
#include <QString>

class QDBusServiceWatcher;

namespace orvo
{

class TrayHostWatch : public QObject
{
    Q_OBJECT
public:
    static constexpr const char* watcherName = "org.kde.StatusNotifierWatcher";

    // On the session bus, or on the connection of that name. Never waits for the bus: what it
    // knows comes from the bus's answers.
    explicit TrayHostWatch(QString connectionName = {}, QObject* parent = nullptr);
    ~TrayHostWatch() override;

    // A host was on the bus when last heard of.
    bool present() const { return present_; }

signals:
    // A host appeared (or came back after it had gone).
    void appeared();
    void disappeared();

private:
    void set(bool present);

    QDBusServiceWatcher* watcher_ = nullptr;
    bool present_ = false;
};

} // namespace orvo
