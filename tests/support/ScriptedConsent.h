// Answers the consent window from a script ("Deny" when it runs out) and keeps the questions.
#pragma once

#include "server/common/OriginConsent.h"

#include <QCoro/QCoroTask>
#include <vector>

namespace orvo::test
{

struct ScriptedConsent : ConsentPrompt {
    std::vector<bool> answers; // taken from the front: true "Allow", false "Deny"
    std::vector<ConsentRequest> asked;
    QCoro::Task<ConsentAnswer> askConsent(ConsentRequest request) override
    {
        asked.push_back(std::move(request));
        if (answers.empty())
            co_return ConsentAnswer::denied;
        const bool answer = answers.front();
        answers.erase(answers.begin());
        co_return answer ? ConsentAnswer::allowed : ConsentAnswer::denied;
    }
};

} // namespace orvo::test
