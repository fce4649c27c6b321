// The question asked before the loopback servers stop: a stop cuts every page off the agent, and
// a stray click should not do that silently.
#pragma once

#include <functional>

class QMessageBox;
class QWidget;

namespace orvo
{

// Asks over `parent` whether to stop the servers, in the interface language; `stop` runs only when
// the user presses Stop. Cancel is the default, and Escape or closing the window keeps them running.
// Never blocks: the question is a window of its own, deleted once answered.
QMessageBox* askToStopServers(QWidget* parent, std::function<void()> stop);

} // namespace orvo
