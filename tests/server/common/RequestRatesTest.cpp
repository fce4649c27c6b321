// How often requesters may ask: each untrusted origin has a bucket, all of them share one, and
// trusted pages and local programs have their own that no page drains; a refusal says how long
// to wait; and the origins remembered stay bounded.
#include "server/common/RequestRates.h"

#include <gtest/gtest.h>

using namespace orvo;
using namespace std::chrono_literals;

TEST(RequestRates, EachRequesterAsksWithinItsOwnShare)
{
    RequestRates rates({ .originPerSecond = 10,
        .originBurst = 2,
        .pagesPerSecond = 10,
        .pagesBurst = 3,
        .trustedPerSecond = 10,
        .trustedBurst = 2 });
    const auto start = RequestRates::Clock::time_point {} + 1h;
    const SigningRequester a = SigningRequester::untrusted("https://a.example");
    const SigningRequester b = SigningRequester::untrusted("https://b.example");
    const SigningRequester c = SigningRequester::untrusted("https://c.example");
    const SigningRequester bank { true, "https://bank.example" };
    const SigningRequester local = SigningRequester::local();
    const struct {
        const char* name;
        const SigningRequester& requester;
        RequestRates::Clock::duration at;
        bool allowed;
    } steps[] = {
        { "a's burst, first", a, 0ms, true },
        { "a's burst, second", a, 0ms, true },
        { "a past its burst", a, 0ms, false },
        { "b has its own share", b, 0ms, true },
        { "c past what all pages share", c, 0ms, false },
        { "the bank, while the pages are refused", bank, 0ms, true },
        { "a local program shares the trusted bucket", local, 0ms, true },
        { "trusted peers past their burst", local, 0ms, false },
        { "a token back for a after 100 ms", a, 100ms, true },
        { "and only one", a, 100ms, false },
        { "the trusted bucket refilled too", bank, 100ms, true },
        { "a full second fills every bucket to its burst", a, 1100ms, true },
        { "a, second of the refilled burst", a, 1100ms, true },
        { "a past its refilled burst", a, 1100ms, false },
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        const auto wait = rates.take(step.requester, start + step.at);
        EXPECT_EQ(wait == RequestRates::Clock::duration::zero(), step.allowed);
        if (!step.allowed) {
            EXPECT_GT(wait, 0ms);
            EXPECT_LE(wait, 100ms) << "one token comes back every 100 ms";
        }
    }
}

TEST(RequestRates, RetryAfterIsAWholeSecondAtLeast)
{
    const struct {
        RequestRates::Clock::duration wait;
        long seconds;
    } cases[] = { { 1ns, 1 }, { 999ms, 1 }, { 1s, 1 }, { 1001ms, 2 }, { 2500ms, 3 } };
    for (const auto& c : cases)
        EXPECT_EQ(RequestRates::retryAfterSeconds(c.wait), c.seconds) << c.wait.count();
}

// Origins that come and go do not grow the table: a bucket that filled up again is forgotten, and
// a new origin past the bound has only the shared bucket.
TEST(RequestRates, TheOriginsRememberedStayBounded)
{
    RequestRates rates(
        { .originPerSecond = 1, .originBurst = 1, .pagesPerSecond = 1000, .pagesBurst = 1000, .originsKept = 3 });
    const auto start = RequestRates::Clock::time_point {} + 1h;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(rates.take(SigningRequester::untrusted("https://" + std::to_string(i) + ".example"), start),
            RequestRates::Clock::duration::zero());
    EXPECT_EQ(rates.originsKept(), 3u);
    // Every bucket is empty: a fourth origin is not remembered, yet asks within the shared bucket.
    EXPECT_EQ(
        rates.take(SigningRequester::untrusted("https://new.example"), start), RequestRates::Clock::duration::zero());
    EXPECT_EQ(rates.originsKept(), 3u);
    // A second later they have filled up again and make room.
    EXPECT_EQ(rates.take(SigningRequester::untrusted("https://later.example"), start + 1s),
        RequestRates::Clock::duration::zero());
    EXPECT_EQ(rates.originsKept(), 1u);
}
