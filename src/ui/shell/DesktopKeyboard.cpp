#include "ui/shell/DesktopKeyboard.h"

#include <QApplication>
#include <QGuiApplication>
#include <QWidget>
#include <QtGui/qguiapplication_platform.h>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>
#include <xcb/xcb.h>

namespace orvo
{

namespace
{

xcb_atom_t internedAtom(xcb_connection_t* connection, const char* name)
{
    const xcb_intern_atom_cookie_t cookie = xcb_intern_atom(connection, 0, std::uint16_t(std::strlen(name)), name);
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply); // NOLINT(cppcoreguidelines-no-malloc): xcb's replies are malloc'd
    return atom;
}

// The atoms or windows of a property (at most `most`), or none when it is not set.
std::optional<std::vector<std::uint32_t>> windowProperty(
    xcb_connection_t* connection, xcb_window_t window, xcb_atom_t name, xcb_atom_t type, std::uint32_t most)
{
    const xcb_get_property_cookie_t cookie = xcb_get_property(connection, 0, window, name, type, 0, most);
    xcb_get_property_reply_t* reply = xcb_get_property_reply(connection, cookie, nullptr);
    std::optional<std::vector<std::uint32_t>> values;
    if (reply && reply->type == type && reply->format == 32) {
        const auto* first = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
        values.emplace(first, first + xcb_get_property_value_length(reply) / 4);
    }
    std::free(reply); // NOLINT(cppcoreguidelines-no-malloc): xcb's replies are malloc'd
    return values;
}

// The window manager's word on whether `window` has the keyboard, or none when it keeps none. Its
// _NET_WM_STATE_FOCUSED, where it sets one, is its own focus (GNOME's, which may be a native
// Wayland window while X11's focus stays on ours); else its _NET_ACTIVE_WINDOW.
std::optional<bool> windowManagerSaysFocused(xcb_window_t window)
{
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->connection())
        return std::nullopt;
    xcb_connection_t* connection = x11->connection();
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    if (!screen)
        return std::nullopt;
    static const xcb_atom_t supported = internedAtom(connection, "_NET_SUPPORTED");
    static const xcb_atom_t state = internedAtom(connection, "_NET_WM_STATE");
    static const xcb_atom_t focused = internedAtom(connection, "_NET_WM_STATE_FOCUSED");
    static const xcb_atom_t active = internedAtom(connection, "_NET_ACTIVE_WINDOW");
    const auto named = windowProperty(connection, screen->root, supported, XCB_ATOM_ATOM, 1024);
    if (named && std::find(named->begin(), named->end(), focused) != named->end()) {
        const auto states = windowProperty(connection, window, state, XCB_ATOM_ATOM, 64);
        return states && std::find(states->begin(), states->end(), focused) != states->end();
    }
    const auto activeWindow = windowProperty(connection, screen->root, active, XCB_ATOM_WINDOW, 1);
    if (!activeWindow || activeWindow->empty())
        return std::nullopt;
    return activeWindow->front() == window;
}

} // namespace

bool desktopKeyboardNeedsPolling()
{
    return QGuiApplication::platformName() == QLatin1String("xcb");
}

bool desktopGivesKeyboard(QWidget& window)
{
    if (!window.isActiveWindow())
        return false;
    if (!desktopKeyboardNeedsPolling() || !window.windowHandle())
        return true;
    return windowManagerSaysFocused(xcb_window_t(window.winId())).value_or(true);
}

} // namespace orvo
