// How often requesters may ask: each untrusted origin has a bucket, all of them share one, and
// trusted pages and local programs have their own that no page drains; a refusal says how long
// to wait; and the origins remembered stay bounded.
#include "server/common/RequestRates.h"

#include <gtest/gtest.h>
#include <vector>

using namespace orvo;
using namespace std::chrono_literals;

TEST(RequestRates, EachRequesterAsksWithinItsOwnShare)
{
    RequestRates rates({ .originPerSecond = 10,
        .originBurst = 2,
        .pagesPerSecond = 10,
        .pagesBurst = 3,
        .newcomerPerSecond = 10,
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

// The pages' rate is divided among the sites asking: five flooding sites leave a sixth its share,
// and one site's subdomains count as that site.
TEST(RequestRates, FloodingSitesLeaveTheOthersTheirShare)
{
    const RequestRates defaults;
    const struct {
        std::size_t sites;
        double rate;
    } shares[] = { { 0, 100 }, { 1, 100 }, { 4, 100 }, { 5, 80 }, { 8, 50 }, { 80, 5 }, { 1000, 5 } };
    for (const auto& share : shares)
        EXPECT_DOUBLE_EQ(defaults.siteRate(share.sites), share.rate) << share.sites << " sites";

    RequestRates rates;
    const auto start = RequestRates::Clock::time_point {} + 1h;
    const std::vector<SigningRequester> flooding = {
        SigningRequester::untrusted("https://a.example"),
        SigningRequester::untrusted("https://b.example"),
        SigningRequester::untrusted("https://c.example"),
        SigningRequester::untrusted("https://d.example"),
        SigningRequester::untrusted("https://e.example"),
    };
    const SigningRequester bank = SigningRequester::untrusted("https://bank.example");
    const SigningRequester bankSubdomain = SigningRequester::untrusted("https://www.a.example");
    int bankAnswered = 0;
    int bankAsked = 0;
    int subdomainAnswered = 0;
    std::vector<int> floodAnswered(flooding.size());
    // Ten seconds: every millisecond each flooding site asks, the bank twice a second.
    for (int ms = 0; ms < 10'000; ++ms) {
        const auto now = start + std::chrono::milliseconds(ms);
        for (std::size_t i = 0; i < flooding.size(); ++i)
            floodAnswered[i] += rates.take(flooding[i], now) == RequestRates::Clock::duration::zero();
        subdomainAnswered += rates.take(bankSubdomain, now) == RequestRates::Clock::duration::zero();
        if (ms % 500 == 0) {
            ++bankAsked;
            bankAnswered += rates.take(bank, now) == RequestRates::Clock::duration::zero();
        }
    }
    EXPECT_EQ(bankAnswered, bankAsked);
    // a.example and its subdomain share one bucket; each site has at most its burst and its share.
    const double share = defaults.siteRate(6) * 10 + defaults.limits().originBurst;
    EXPECT_LE(floodAnswered[0] + subdomainAnswered, share);
    for (std::size_t i = 1; i < flooding.size(); ++i)
        EXPECT_LE(floodAnswered[i], share) << i;
}
