/*
 * Watches the kernel's device-event broadcast for USB devices coming or going. The constructor
 * opens a non-blocking netlink socket, binds it to the broadcast group and hands it to a socket
 * notifier. Each time the socket is readable, readEvents drains a bounded number of messages and
 * parses each one. It emits devicesChanged once if any message was a USB add or remove, or if the
 * kernel reported lost events. When the socket cannot be opened or bound, fd_ stays -1 and nothing
 * is ever emitted.
 */
#include "platform/DeviceEventWatcher.h"

#include "core/Log.h"

#include <QSocketNotifier>
#include <cerrno>
#include <cstring>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orvo
{

namespace
{

// Messages read per wake-up at most: a hub full of devices must not hold the main thread.
constexpr int kMaxMessagesPerWake = 64;

} // namespace

std::optional<DeviceEventWatcher::Event> DeviceEventWatcher::parse(std::string_view message)
{
    const auto headerEnd = message.find('\0');
    const std::string_view header = message.substr(0, headerEnd);
    // A kernel message needs both an "@" in its first NUL-terminated part and a NUL after that
    // part, so "libudev" frames and truncated headers give nothing.
    if (header.find('@') == std::string_view::npos || headerEnd == std::string_view::npos)
        return std::nullopt;
    Event event;
    std::string_view rest = message.substr(headerEnd + 1);
    while (!rest.empty()) {
        const auto end = rest.find('\0');
        const std::string_view line = rest.substr(0, end);
        // For example, "add@/devices/x\0ACTION=add\0SUBSYSTEM=usb" yields action "add" and
        // subsystem "usb"; 7 and 10 are the prefix lengths, and a key seen twice keeps its last
        // value.
        if (line.starts_with("ACTION="))
            event.action = line.substr(7);
        else if (line.starts_with("SUBSYSTEM="))
            event.subsystem = line.substr(10);
        if (end == std::string_view::npos)
            break;
        rest = rest.substr(end + 1);
    }
    // A message with no ACTION= line is not an event.
    if (event.action.empty())
        return std::nullopt;
    return event;
}

bool DeviceEventWatcher::mayChangeTokens(const Event& event)
{
    return event.subsystem == "usb" && (event.action == "add" || event.action == "remove");
}

DeviceEventWatcher::DeviceEventWatcher(QObject* parent)
    : QObject(parent)
{
    fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
    if (fd_ < 0) {
        AppLogger::shared().info(std::string("Device events unavailable: ") + std::strerror(errno));
        return;
    }
    sockaddr_nl address {};
    address.nl_family = AF_NETLINK;
    address.nl_groups = 1; // the kernel's broadcast group
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        AppLogger::shared().info(std::string("Device events unavailable: ") + std::strerror(errno));
        ::close(fd_);
        fd_ = -1;
        return;
    }
    notifier_ = new QSocketNotifier(qintptr(fd_), QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &DeviceEventWatcher::readEvents);
}

DeviceEventWatcher::~DeviceEventWatcher()
{
    // The notifier is deleted before the descriptor is closed, so it never watches a closed one.
    delete notifier_;
    if (fd_ >= 0)
        ::close(fd_);
}

void DeviceEventWatcher::readEvents()
{
    bool relevant = false;
    char buffer[8192];
    // Messages beyond the cap stay queued, so the socket remains readable and the notifier fires
    // again.
    for (int i = 0; i < kMaxMessagesPerWake; ++i) {
        sockaddr_nl sender {};
        socklen_t senderLength = sizeof sender;
        const ssize_t got
            = ::recvfrom(fd_, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sender), &senderLength);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            // ENOBUFS: the queue overflowed and events were lost; any of them may have been a token.
            relevant = relevant || errno == ENOBUFS;
            if (errno == ENOBUFS)
                continue;
            break; // EAGAIN: drained
        }
        // Only the kernel (port 0) speaks on this group; anything else is not a device event.
        if (sender.nl_pid != 0)
            continue;
        const auto event = parse(std::string_view(buffer, std::size_t(got)));
        // A message that does not parse leaves relevant as it was.
        relevant = relevant || (event && mayChangeTokens(*event));
    }
    if (relevant)
        emit devicesChanged();
}

} // namespace orvo

#include "moc_DeviceEventWatcher.cpp"
