#include "ui/shell/TypingElsewhere.h"

#include "core/Log.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QSocketNotifier>
#include <cstdlib>
#include <vector>
#include <xcb/xcb.h>
#include <xcb/xinput.h>

namespace orvo
{

bool keysymWrites(std::uint32_t keysym)
{
    if (keysym >= 0x01000000 && keysym <= 0x0110ffff)
        return true; // a Unicode character
    if (keysym >= 0x10000000)
        return false; // a vendor's key: volume, mail, and the like
    if (keysym >= 0xff00 && keysym <= 0xffff) {
        // Function, cursor and modifier keys, but the keypad's space, operators, digits and equals
        // write.
        return keysym == 0xff80 || (keysym >= 0xffaa && keysym <= 0xffb9) || keysym == 0xffbd;
    }
    if (keysym >= 0xfe00 && keysym <= 0xfeff)
        return false; // dead keys, level and group shifts, ISO_Left_Tab
    return keysym >= 0x20 && keysym != 0x7f;
}

bool keysymMakesShortcuts(std::uint32_t keysym)
{
    // Control, Meta, Alt, Super and Hyper, left and right; not Shift or AltGr, which write.
    return (keysym >= 0xffe3 && keysym <= 0xffe4) || (keysym >= 0xffe7 && keysym <= 0xffee);
}

struct TypingElsewhere::Connection {
    xcb_connection_t* x = nullptr;
    std::uint8_t inputOpcode = 0;
    xcb_keycode_t firstKeycode = 0;
    std::uint8_t keysymsPerKeycode = 0;
    std::vector<xcb_keysym_t> keysyms;

    ~Connection()
    {
        if (x)
            xcb_disconnect(x);
    }
};

namespace
{

// Whether the server speaks XInput 2.1 or later to us: from 2.1 on, raw events selected on the root
// window come whatever window or grab has the keyboard.
bool hasRawEvents(xcb_connection_t* x)
{
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(x, &xcb_input_id);
    if (!extension || !extension->present)
        return false;
    xcb_input_xi_query_version_reply_t* version
        = xcb_input_xi_query_version_reply(x, xcb_input_xi_query_version(x, 2, 2), nullptr);
    const bool recent
        = version && (version->major_version > 2 || (version->major_version == 2 && version->minor_version >= 1));
    std::free(version); // NOLINT(cppcoreguidelines-no-malloc): xcb's replies are malloc'd
    return recent;
}

} // namespace

TypingElsewhere& TypingElsewhere::instance()
{
    // Parented to nothing and never deleted before the application: its connection goes with it.
    static auto* monitor = new TypingElsewhere;
    return *monitor;
}

TypingElsewhere::TypingElsewhere()
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return;
    // A connection of its own: raw events selected on Qt's would reach Qt's handling of input.
    auto connection = std::make_unique<Connection>();
    int screenNumber = 0;
    connection->x = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(connection->x) || !hasRawEvents(connection->x)) {
        Log::debug("⌨️", "Keys typed in other windows are not heard on this display");
        return;
    }
    connection->inputOpcode = xcb_get_extension_data(connection->x, &xcb_input_id)->major_opcode;
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection->x));
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i)
        xcb_screen_next(&screens);
    if (screens.rem == 0)
        return;
    struct {
        xcb_input_event_mask_t head;
        std::uint32_t mask;
    } selection { { XCB_INPUT_DEVICE_ALL_MASTER, 1 },
        XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE };
    xcb_input_xi_select_events(connection->x, screens.data->root, 1, &selection.head);
    xcb_flush(connection->x);
    connection_ = std::move(connection);
    readKeyboardMapping();
    notifier_ = new QSocketNotifier(xcb_get_file_descriptor(connection_->x), QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] { readEvents(); });
    // Keys this process's windows take, from Qt's own connection, before any filter of Qt's drops one.
    QCoreApplication::instance()->installNativeEventFilter(this);
    readEvents();
}

TypingElsewhere::~TypingElsewhere()
{
    if (QCoreApplication::instance())
        QCoreApplication::instance()->removeNativeEventFilter(this);
}

void TypingElsewhere::readKeyboardMapping()
{
    xcb_connection_t* x = connection_->x;
    const xcb_setup_t* setup = xcb_get_setup(x);
    const auto count = std::uint8_t(setup->max_keycode - setup->min_keycode + 1);
    xcb_get_keyboard_mapping_reply_t* mapping
        = xcb_get_keyboard_mapping_reply(x, xcb_get_keyboard_mapping(x, setup->min_keycode, count), nullptr);
    connection_->keysyms.clear();
    connection_->keysymsPerKeycode = 0;
    if (mapping) {
        const xcb_keysym_t* first = xcb_get_keyboard_mapping_keysyms(mapping);
        connection_->keysyms.assign(first, first + xcb_get_keyboard_mapping_keysyms_length(mapping));
        connection_->keysymsPerKeycode = mapping->keysyms_per_keycode;
        connection_->firstKeycode = setup->min_keycode;
    }
    std::free(mapping); // NOLINT(cppcoreguidelines-no-malloc): xcb's replies are malloc'd
}

std::uint32_t TypingElsewhere::keysymOf(std::uint32_t keycode) const
{
    const std::size_t per = connection_->keysymsPerKeycode;
    if (per == 0 || keycode < connection_->firstKeycode)
        return 0;
    const std::size_t at = (keycode - connection_->firstKeycode) * per;
    if (at >= connection_->keysyms.size())
        return 0;
    // The first level of the first group, or its second where the first writes nothing: the
    // keypad's digits are its second level (the first moves the cursor without Num Lock).
    const std::uint32_t plain = connection_->keysyms[at];
    if (!keysymWrites(plain) && per > 1 && keysymWrites(connection_->keysyms[at + 1]))
        return connection_->keysyms[at + 1];
    return plain;
}

void TypingElsewhere::readEvents()
{
    if (!connection_)
        return;
    xcb_connection_t* x = connection_->x;
    while (xcb_generic_event_t* event = xcb_poll_for_event(x)) {
        const std::uint8_t type = event->response_type & 0x7f;
        if (type == XCB_MAPPING_NOTIFY) {
            readKeyboardMapping();
        } else if (type == XCB_GE_GENERIC) {
            const auto* raw = reinterpret_cast<const xcb_input_raw_key_press_event_t*>(event);
            const bool pressed = raw->event_type == XCB_INPUT_RAW_KEY_PRESS;
            if (raw->extension == connection_->inputOpcode && (pressed || raw->event_type == XCB_INPUT_RAW_KEY_RELEASE)
                && raw->detail < 256) {
                const std::uint32_t keysym = keysymOf(raw->detail);
                if (keysymMakesShortcuts(keysym))
                    shortcutKeysHeld_.set(raw->detail, pressed);
                else if (pressed && shortcutKeysHeld_.none() && keysymWrites(keysym)) {
                    lastWritingKeyTime_ = raw->time;
                    lastWritingKeyHeard_ = Clock::now();
                }
            }
        }
        std::free(event); // NOLINT(cppcoreguidelines-no-malloc): xcb's events are malloc'd
    }
    if (xcb_connection_has_error(x)) {
        Log::debug("⌨️", "The display's connection for keys typed in other windows ended");
        notifier_->setEnabled(false);
        connection_.reset();
    }
}

bool TypingElsewhere::nativeEventFilter(const QByteArray& eventType, void* message, qintptr* /*result*/)
{
    if (eventType != "xcb_generic_event_t")
        return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7f) == XCB_KEY_PRESS)
        lastOwnKeyTime_ = static_cast<const xcb_key_press_event_t*>(message)->time;
    return false;
}

std::optional<TypingElsewhere::Clock::time_point> TypingElsewhere::lastWritingKey() const
{
    if (!lastWritingKeyTime_)
        return std::nullopt;
    // The server's clock wraps: a key at or before the last one a window of ours took went to us,
    // or came before it.
    if (lastOwnKeyTime_ && std::int32_t(*lastWritingKeyTime_ - *lastOwnKeyTime_) <= 0)
        return std::nullopt;
    return lastWritingKeyHeard_;
}

} // namespace orvo

#include "moc_TypingElsewhere.cpp"
