// The X display the desktop tests of the sheets run on, started by their main.
#pragma once

#include "support/XvfbDisplay.h"

namespace orvo::test
{

struct SheetsDesktop {
    // Xvfb with a tray host; null when there is none, and the tests skip.
    static XvfbDisplay* display;
};

} // namespace orvo::test
