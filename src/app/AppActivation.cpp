#include "app/AppActivation.h"

#include "app/WindowActivation.h"
#include "core/Log.h"

#include <QApplication>
#include <QMainWindow>

namespace orvo
{

AppActivation::AppActivation(WindowRaiser raiser, QObject* parent)
    : QObject(parent)
    , raiser_(raiser ? std::move(raiser) : WindowRaiser(&AppActivation::raiseFirstMainWindow))
{
}

void AppActivation::setPolicy(ActivationPolicy policy)
{
    if (policy == policy_)
        return;
    policy_ = policy;
    Log::debug(
        "🪟", policy == ActivationPolicy::regular ? "Activation policy: regular" : "Activation policy: accessory");
    emit policyChanged(policy);
}

bool AppActivation::activateFirstWindow()
{
    if (!raiser_())
        return false;
    emit windowActivated();
    return true;
}

bool AppActivation::raiseFirstMainWindow()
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

#include "moc_AppActivation.cpp"
