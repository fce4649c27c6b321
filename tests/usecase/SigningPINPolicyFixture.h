// The login fixture over SoftHSM2 with the signing-PIN policy on its session.
#pragma once

#include "token/AuthenticationTestSupport.h"
#include "usecase/SigningPINPolicy.h"

#include <memory>

namespace orvo::test
{

class SigningPINPolicyTest : public AuthenticationTest
{
protected:
    void SetUp() override
    {
        AuthenticationTest::SetUp();
        renew();
    }

    // A new session and policy, as the agent has after a start: nothing counted, nobody logged in.
    void renew()
    {
        policy.reset();
        auth = std::make_unique<AuthenticationService>(manager, clock);
        policy = std::make_unique<SigningPINPolicy>(*auth);
        policy->setPINPrompt(&prompt);
    }

    std::unique_ptr<SigningPINPolicy> policy;
};

} // namespace orvo::test
