// Desktop notifications (org.freedesktop.Notifications on the session bus) that a person can act
// on: a notice with an "open" action, taken back when it no longer holds, and the action handed
// back with the activation token the notification server gives, so that the window it opens may
// come to the front on Wayland.
#pragma once

#include <QObject>
#include <QString>
#include <map>

namespace orvo
{

class DesktopNotifications : public QObject
{
    Q_OBJECT
public:
    // The notice's action (its button); a server may report a click on the notice as "default".
    static constexpr const char* openAction = "open";
    static constexpr const char* defaultAction = "default";

    // Notices in the name of `application` and its desktop file `desktopEntry` (its icon), on the
    // session bus, or on the connection of that name (QDBusConnection::connectToBus).
    DesktopNotifications(
        QString application, QString desktopEntry, QString connectionName = {}, QObject* parent = nullptr);
    ~DesktopNotifications() override;

    // Shows the notice `key` (replacing the one shown under that key) with one action labelled
    // `actionLabel`, or with none when it is empty (the notice's body is then all there is to
    // choose). Never waits for the server: a bus without one only means no notice.
    void show(const QString& key, const QString& summary, const QString& body, const QString& actionLabel);
    // Takes the notice `key` away, if shown.
    void withdraw(const QString& key);
    bool isShown(const QString& key) const;
    // The server's name as it gives it ("gnome-shell"), empty until it answered.
    QString serverName() const { return serverName_; }

signals:
    // The person chose the notice `key` (its action or its body). `activationToken` is what the
    // server handed over for it, or empty.
    void actionInvoked(const QString& key, const QString& activationToken);

private slots:
    void serverActionInvoked(uint id, const QString& action);
    void serverActivationToken(uint id, const QString& token);
    void serverNotificationClosed(uint id, uint reason);

private:
    struct Notice {
        uint id = 0; // the server's, 0 until it answered
        bool wanted = false; // false: taken back, closed once the server answers
        int generation = 0; // the latest show() of the key
    };
    QString keyOf(uint id) const;
    void close(uint id) const;

    QString application_;
    QString desktopEntry_;
    QString connectionName_;
    QString serverName_;
    std::map<QString, Notice> notices_;
    // Tokens the server handed over ahead of the action they go with; a few at most.
    std::map<uint, QString> tokens_;
};

} // namespace orvo
