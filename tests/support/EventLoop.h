// Waits that keep the Qt event loop of the test process running.
#pragma once

#include <functional>

namespace orvo::test
{

// Runs the event loop until `done` holds; false when the deadline (scaled, see TestTime.h) passes first.
bool waitUntil(const std::function<bool()>& done, int milliseconds = 5000);

// Runs the event loop for a while (scaled), letting timers and sockets act.
void pumpFor(int milliseconds);

} // namespace orvo::test
