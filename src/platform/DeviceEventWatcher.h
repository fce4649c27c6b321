// Tells when a USB device comes or goes, from the kernel's device events (a NETLINK_KOBJECT_UEVENT
// socket), so that token scans can wait for a reason instead of polling.
#pragma once

#include <QObject>
#include <optional>
#include <string>
#include <string_view>

class QSocketNotifier;

namespace orvo
{

class DeviceEventWatcher : public QObject
{
    Q_OBJECT
public:
    struct Event {
        std::string action; // "add", "remove", ...
        std::string subsystem; // "usb", ...
        bool operator==(const Event&) const = default;
    };
    // One kernel message: "action@devpath" then NUL-separated KEY=value lines. Nothing for anything
    // else (udev's own messages start with "libudev").
    static std::optional<Event> parse(std::string_view message);
    // Whether the event may have brought or taken a token: a USB device added or removed.
    static bool mayChangeTokens(const Event& event);

    explicit DeviceEventWatcher(QObject* parent = nullptr);
    ~DeviceEventWatcher() override;
    DeviceEventWatcher(const DeviceEventWatcher&) = delete;
    DeviceEventWatcher& operator=(const DeviceEventWatcher&) = delete;

    // False where the socket cannot be opened (no netlink in a sandbox): callers keep polling.
    bool isActive() const { return fd_ >= 0; }

signals:
    // Once per burst of readable messages that held at least one such event.
    void devicesChanged();

private:
    void readEvents();

    int fd_ = -1;
    QSocketNotifier* notifier_ = nullptr;
};

} // namespace orvo
