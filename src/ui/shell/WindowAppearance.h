// The appearance the user chose (AppearanceSettings), given to a window of its own.
#pragma once

class QWidget;

namespace orvo
{

// Gives a window of its own (a dialog outside the main window) the appearance the user chose, its
// disabled words still 4.5:1; the desktop's own palette for "system".
void applyAppearance(QWidget& window);

} // namespace orvo
