#include "app/AppActivation.h"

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
    if (policy == policy_)
        return;
    policy_ = policy;
    Log::debug(
        "🪟", policy == ActivationPolicy::regular ? "Activation policy: regular" : "Activation policy: accessory");
    emit policyChanged(policy);
}

bool AppActivation::activateFirstWindow()
{
    if (!raiser_ || !raiser_())
        return false;
    emit windowActivated();
    return true;
}

} // namespace orvo

#include "moc_AppActivation.cpp"
