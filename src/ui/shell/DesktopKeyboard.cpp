#include "ui/shell/DesktopKeyboard.h"

#include <QApplication>
#include <QGuiApplication>
#include <QWidget>
#include <QtGui/qguiapplication_platform.h>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <xcb/xcb.h>

namespace orvo
{

namespace
{

// The window the window manager says has the keyboard, or none when it keeps no word of it.
std::optional<xcb_window_t> activeWindowOnX11()
{
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->connection())
        return std::nullopt;
    xcb_connection_t* connection = x11->connection();
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    if (!screen)
        return std::nullopt;
    static const xcb_atom_t activeAtom = [connection] {
        constexpr const char* name = "_NET_ACTIVE_WINDOW";
        const xcb_intern_atom_cookie_t cookie = xcb_intern_atom(connection, 0, std::uint16_t(std::strlen(name)), name);
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
        const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply); // NOLINT(cppcoreguidelines-no-malloc): xcb's replies are malloc'd
        return atom;
    }();
    if (activeAtom == XCB_ATOM_NONE)
        return std::nullopt;
    const xcb_get_property_cookie_t cookie
        = xcb_get_property(connection, 0, screen->root, activeAtom, XCB_ATOM_WINDOW, 0, 1);
    xcb_get_property_reply_t* reply = xcb_get_property_reply(connection, cookie, nullptr);
    std::optional<xcb_window_t> window;
    if (reply && reply->type == XCB_ATOM_WINDOW && reply->format == 32 && xcb_get_property_value_length(reply) >= 4)
        window = *static_cast<const xcb_window_t*>(xcb_get_property_value(reply));
    std::free(reply); // NOLINT(cppcoreguidelines-no-malloc): xcb's replies are malloc'd
    return window;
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
    const std::optional<xcb_window_t> active = activeWindowOnX11();
    return !active || *active == xcb_window_t(window.winId());
}

} // namespace orvo
