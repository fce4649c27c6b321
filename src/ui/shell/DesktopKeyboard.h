// Whether keys typed now reach a window, by the desktop's own word where Qt's may be wrong.
#pragma once

class QWidget;

namespace orvo
{

// Qt's word (the window is active), and on X11 the window manager's as well (the window's
// _NET_WM_STATE_FOCUSED where it sets that, else its _NET_ACTIVE_WINDOW). Under XWayland GNOME may keep the keyboard on
// a native window being typed in while X11, and so Qt, still reports the dialog active: its keys go elsewhere. On
// native Wayland and on openbox Qt's word is the compositor's.
bool desktopGivesKeyboard(QWidget& window);

// Whether the window manager's word must be read (X11): it changes without an event Qt passes on.
bool desktopKeyboardNeedsPolling();

} // namespace orvo
