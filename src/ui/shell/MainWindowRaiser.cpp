#include "ui/shell/MainWindowRaiser.h"

#include "app/WindowActivation.h"

#include <QApplication>
#include <QMainWindow>

namespace orvo
{

bool raiseFirstMainWindow()
{
    // The PIN dialog and the status menu are top-level widgets too; only a main window counts.
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* activation = dynamic_cast<WindowActivation*>(widget)) {
            activation->activate();
            return true;
        }
    }
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* window = qobject_cast<QMainWindow*>(widget);
        if (!window)
            continue;
        window->setWindowState((window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
        window->show();
        window->raise();
        window->activateWindow();
        return true;
    }
    return false;
}

} // namespace orvo
