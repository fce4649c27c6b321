// What a token signature reads before its PIN step, and what it may answer from that.
#include "usecase/SigningLookAhead.h"

#include <gtest/gtest.h>

using namespace orvo;

// Each case sets only the facts that are true, since designated initializers leave the rest false.
// An empty plan {} expects nothing read, no unlisted name answered and no key described.
TEST(SigningLookAhead, PlanFollowsRequesterPINAndDialog)
{
    // A case name carries the reason for its plan, which SCOPED_TRACE prints when a check fails.
    struct Case {
        const char* name;
        LookAheadFacts facts;
        LookAheadPlan plan;
    };
    // clang-format off
    const Case cases[] = {
        { "trusted, named, dialog: answers an unlisted name and names the key",
          { .named = true, .pinCounts = true }, { .read = true, .answerUnlisted = true, .describeKey = true } },
        { "untrusted page, named: the dialog names the key, 'not found' would tell the page what the user holds",
          { .named = true }, { .read = true, .describeKey = true } },
        { "nothing named: only the key is named",
          { .pinCounts = true }, { .read = true, .describeKey = true } },
        { "silent with a PIN that reaches the token: answered before it, no dialog",
          { .named = true, .silent = true, .pinGiven = true, .pinCounts = true }, { .read = true, .answerUnlisted = true } },
        { "silent with the login's own PIN: it reaches no token, nothing to read",
          { .named = true, .silent = true, .pinGiven = true, .pinIsLogin = true, .pinCounts = true }, {} },
        { "silent without a PIN: nothing reaches the token",
          { .named = true, .silent = true, .pinCounts = true }, {} },
        { "untrusted page, silent with a PIN: never answered 'not found'",
          { .named = true, .silent = true, .pinGiven = true }, {} },
        { "the login as it stands: no dialog to describe, an unlisted name still answered",
          { .named = true, .pinCounts = true, .useLogin = true }, { .read = true, .answerUnlisted = true } },
        { "the session's own key: no certificate is chosen",
          { .named = true, .pinCounts = true, .bySessionKey = true }, {} },
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only read, answerUnlisted and describeKey are compared. In every case, a plan that
        // answers an unlisted name or describes the key also reads.
        const LookAheadPlan plan = planLookAhead(c.facts);
        EXPECT_EQ(plan.read, c.plan.read);
        EXPECT_EQ(plan.answerUnlisted, c.plan.answerUnlisted);
        EXPECT_EQ(plan.describeKey, c.plan.describeKey);
    }
}
