// A fault-injection seam: the process stops dead at a named write point when the environment
// variable ORVO_CRASH_AT names it, so that a test can show what a kill at that moment leaves on
// disk. Compiled into every build; without the variable it does nothing. The points: csr-row,
// pfx-file-temporary, bind-pfx-pending, bind-row, bind-pfx-bound, pin-row, delete-row, delete-pfx;
// tests/server/http/AgentCrashTest.cpp kills the agent (or PINChangeProgram, for pin-row) at each
// and starts it again.
#pragma once

#include <string_view>

namespace orvo
{

// Kills the process with SIGKILL (no clean-up, no flush) when ORVO_CRASH_AT equals `point`. The
// variable is read once, at the first call.
void crashPoint(std::string_view point);

} // namespace orvo
