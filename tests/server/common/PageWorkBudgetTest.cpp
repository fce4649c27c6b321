// The budget of work held for requests: untrusted pages share a small one with a smaller share per
// origin, trusted peers and local programs have their own, and a hold gives its place back once.
#include "server/common/PageWorkBudget.h"

#include <gtest/gtest.h>
#include <vector>

using namespace orvo;

TEST(PageWorkBudget, PagesShareASmallBudgetThatTrustedPeersNeverSpend)
{
    const auto budget = PageWorkBudget::make({ .pageRequests = 3,
        .pageBytes = 100,
        .originRequests = 2,
        .originBytes = 60,
        .trustedRequests = 2,
        .trustedBytes = 1000 });
    const SigningRequester a = SigningRequester::untrusted("https://a.example");
    const SigningRequester b = SigningRequester::untrusted("https://b.example");
    const SigningRequester c = SigningRequester::untrusted("https://c.example");
    std::vector<PageWorkBudget::Hold> held;
    const auto take = [&](const SigningRequester& requester, std::size_t bytes) {
        auto hold = budget->take(requester, bytes);
        if (hold)
            held.push_back(std::move(*hold));
        return hold.has_value();
    };
    const struct {
        const char* name;
        const SigningRequester& requester;
        std::size_t bytes;
        bool fits;
    } steps[] = {
        { "a's first", a, 40, true },
        { "a past its bytes", a, 30, false },
        { "a's second", a, 20, true },
        { "a past its requests", a, 0, false },
        { "b", b, 30, true },
        { "c past the pages' bytes", c, 31, false },
        { "c past the pages' requests", c, 1, false },
        { "a local program meanwhile", SigningRequester::local(), 900, true },
        { "a trusted page", SigningRequester { true, "https://bank.example" }, 100, true },
        { "trusted past their bytes", SigningRequester::local(), 1, false },
    };
    for (const auto& step : steps)
        EXPECT_EQ(take(step.requester, step.bytes), step.fits) << step.name;
    EXPECT_EQ(budget->pageRequests(), 3u);
    EXPECT_EQ(budget->pageBytes(), 90u);
    EXPECT_EQ(budget->originRequests("https://a.example"), 2u);
    EXPECT_EQ(budget->trustedBytes(), 1000u);

    // Given back once, however often released; a moved hold gives back nothing twice.
    PageWorkBudget::Hold moved = std::move(held.front());
    moved.release();
    moved.release();
    held.erase(held.begin());
    EXPECT_EQ(budget->pageBytes(), 50u);
    EXPECT_TRUE(take(c, 31));
    held.clear();
    EXPECT_EQ(budget->pageRequests(), 0u);
    EXPECT_EQ(budget->pageBytes(), 0u);
    EXPECT_EQ(budget->trustedRequests(), 0u);
    EXPECT_EQ(budget->originRequests("https://a.example"), 0u);
}

// A message announced in parts grows its hold from the same pools; what does not fit leaves the
// hold as it was.
TEST(PageWorkBudget, AHoldGrowsWithinItsPools)
{
    const auto budget = PageWorkBudget::make({ .pageRequests = 4,
        .pageBytes = 100,
        .originRequests = 4,
        .originBytes = 60,
        .trustedRequests = 1,
        .trustedBytes = 50 });
    const SigningRequester a = SigningRequester::untrusted("https://a.example");
    auto page = budget->take(a, 10);
    ASSERT_TRUE(page);
    const struct {
        const char* name;
        std::size_t more;
        bool fits;
        std::size_t held;
    } steps[] = {
        { "within the origin's share", 40, true, 50 },
        { "past the origin's share", 11, false, 50 },
        { "up to it", 10, true, 60 },
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        EXPECT_EQ(page->grow(step.more), step.fits);
        EXPECT_EQ(page->bytes(), step.held);
        EXPECT_EQ(budget->pageBytes(), step.held);
    }
    EXPECT_EQ(budget->pageRequests(), 1u) << "a grown hold is still one request";
    auto trusted = budget->take(SigningRequester::local(), 50);
    ASSERT_TRUE(trusted);
    EXPECT_FALSE(trusted->grow(1));
    page->release();
    EXPECT_FALSE(page->grow(1)) << "a released hold takes nothing";
    EXPECT_EQ(budget->pageBytes(), 0u);
    trusted.reset();
    EXPECT_EQ(budget->trustedBytes(), 0u);
}
