// The appearance the user chose (AppearanceSettings), given to a window of its own, and the width its
// title bar needs.
#pragma once

#include <QPalette>

class QWidget;

namespace orvo
{

// Gives a window of its own (a dialog outside the main window) the appearance the user chose, its
// disabled words still 4.5:1; the desktop's own palette for "system".
void applyAppearance(QWidget& window);
// The palette applyAppearance gives `window`: the desktop's for "system". For colours written into
// a style sheet: a widget under one takes the application's palette, not its window's.
QPalette chosenPalette(const QWidget& window);

// Draws a check box Qt's style draws with a square whose edge stands out 3:1 from the window around
// it in any palette (the style's own is all but invisible), from the box's palette roles.
void outlineIndicator(QWidget& box);

// The width a window needs for a title bar to show its title whole: the title in a bold face of the
// window's font, beside the bar's icon and buttons. A narrower window has its title cut at the end
// (GNOME) or in the middle (Openbox, Xfwm), and the middle of a dialog's title is the agent's name.
int widthForTitle(const QWidget& window);

} // namespace orvo
