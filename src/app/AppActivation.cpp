/*
 * Keeps the agent's activation policy, announcing it only when it changes, and brings the main
 * window forward through the raiser handed in at construction.
 */
#include "app/AppActivation.h"

#include "app/AssignChanged.h"
#include "core/Log.h"

namespace orvo
{

AppActivation::AppActivation(WindowRaiser raiser, QObject* parent)
    : QObject(parent)
    , raiser_(std::move(raiser))
{
}

void AppActivation::setPolicy(ActivationPolicy policy)
{
    if (!assignChanged(policy_, policy))
        return;
    Log::debug(
        "🪟", policy == ActivationPolicy::regular ? "Activation policy: regular" : "Activation policy: accessory");
    emit policyChanged(policy);
}

bool AppActivation::activateFirstWindow()
{
    if (!raiser_)
        return false;
    Log::debug("🪟", "Bringing the main window forward");
    // windowActivated is emitted only when the raiser reports it brought a window forward.
    if (!raiser_())
        return false;
    emit windowActivated();
    return true;
}

} // namespace orvo

#include "moc_AppActivation.cpp"
