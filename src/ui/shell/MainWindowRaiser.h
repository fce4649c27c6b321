// The desktop's way of bringing the agent's window forward, which AppActivation is handed.
#pragma once

namespace orvo
{

// Brings the main window forward (its own WindowActivation when it has one, else the first
// top-level QMainWindow shown, raised and activated) and answers whether there was one.
bool raiseFirstMainWindow();

} // namespace orvo
