#include "usecase/SigningLookAhead.h"

namespace orvo
{

LookAheadPlan planLookAhead(const LookAheadFacts& facts)
{
    LookAheadPlan plan;
    if (facts.bySessionKey)
        return plan; // no certificate is chosen, and no key to name
    // A silent request reaches the token only with a PIN that is not the login's already.
    const bool reachesToken = !facts.silent || (facts.pinGiven && !facts.pinIsLogin);
    plan.answerUnlisted = reachesToken && facts.named && facts.pinCounts;
    // The key is named before the PIN even for a certificate an untrusted page names: the dialog
    // is shown whatever the list holds, so the page learns nothing from it.
    plan.describeKey = !facts.useLogin && !facts.silent;
    plan.read = plan.answerUnlisted || plan.describeKey;
    return plan;
}

} // namespace orvo
