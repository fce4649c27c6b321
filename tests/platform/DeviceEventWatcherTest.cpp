// Kernel device messages: which ones are read as events, and which events may bring or take a token.
#include "platform/DeviceEventWatcher.h"

#include <gtest/gtest.h>
#include <string>

namespace orvo::test
{
namespace
{

using namespace std::string_literals;

// Each case pairs a raw kernel message with the event parse() should return and whether that event
// may change tokens. The USB add and remove cases are the ones marked true: a bind on usb and an
// add on net are not. udev's own message, a message without an ACTION line, a bare header and
// empty input yield no event.
TEST(DeviceEventWatcher, ParsesKernelMessages)
{
    using Event = DeviceEventWatcher::Event;
    // The messages are ""s literals because their fields are separated by NUL bytes; built from a
    // plain const char*, each message would end at its first NUL.
    const struct {
        const char* what;
        std::string message;
        std::optional<Event> event;
        bool mayChangeTokens;
    } cases[] = {
        { "a USB device plugged in",
            "add@/devices/pci0000:00/0000:00:14.0/usb1/1-2\0ACTION=add\0DEVPATH=/devices/pci0000:00/0000:00:14.0/usb1/"
            "1-2\0SUBSYSTEM=usb\0DEVTYPE=usb_device\0SEQNUM=4242\0"s,
            Event { "add", "usb" }, true },
        { "a USB device pulled out, no NUL at the end", "remove@/devices/x/usb1/1-2\0SUBSYSTEM=usb\0ACTION=remove"s,
            Event { "remove", "usb" }, true },
        { "a USB interface bound to its driver", "bind@/devices/x/usb1/1-2/1-2:1.0\0ACTION=bind\0SUBSYSTEM=usb\0"s,
            Event { "bind", "usb" }, false },
        { "another subsystem", "add@/devices/virtual/net/veth0\0ACTION=add\0SUBSYSTEM=net\0"s, Event { "add", "net" },
            false },
        { "udev's own message", "libudev\0\xfe\xed\xca\xfe"s, std::nullopt, false },
        { "no action line", "add@/devices/x\0SUBSYSTEM=usb\0"s, std::nullopt, false },
        { "a header alone", "add@/devices/x"s, std::nullopt, false },
        { "empty", ""s, std::nullopt, false },
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        const auto event = DeviceEventWatcher::parse(tc.message);
        EXPECT_EQ(event, tc.event);
        // An absent event is expected to count as not changing tokens, so the nullopt cases need
        // no separate branch here.
        EXPECT_EQ(event && DeviceEventWatcher::mayChangeTokens(*event), tc.mayChangeTokens);
    }
}

} // namespace
} // namespace orvo::test
