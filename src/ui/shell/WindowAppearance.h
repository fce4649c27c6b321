// The appearance the user chose (AppearanceSettings), given to a window of its own, and the width its
// title bar needs.
#pragma once

class QWidget;

namespace orvo
{

// Gives a window of its own (a dialog outside the main window) the appearance the user chose, its
// disabled words still 4.5:1; the desktop's own palette for "system".
void applyAppearance(QWidget& window);

// The width a window needs for a title bar to show its title whole: the title in a bold face of the
// window's font, beside the bar's icon and buttons. A narrower window has its title cut at the end
// (GNOME) or in the middle (Openbox, Xfwm), and the middle of a dialog's title is the agent's name.
int widthForTitle(const QWidget& window);

} // namespace orvo
