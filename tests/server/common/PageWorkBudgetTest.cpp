// The budget of work held for requests: untrusted pages share a small one with a smaller share per
// origin, trusted peers and local programs have their own, a hold gives its place back once, a
// request that answers at once takes no place, and a site with none waiting takes room back.
#include "server/common/PageWorkBudget.h"

#include "server/common/FairShare.h"

#include <gtest/gtest.h>
#include <vector>

using namespace orvo;

TEST(PageWorkBudget, PagesShareASmallBudgetThatTrustedPeersNeverSpend)
{
    const auto budget = PageWorkBudget::make({ .pageRequests = 3,
        .pageBytes = 100,
        .originRequests = 2,
        .originBytes = 60,
        .newcomerRequests = 0,
        .newcomerBytes = 0,
        .trustedRequests = 2,
        .trustedBytes = 1000 });
    const SigningRequester a = SigningRequester::untrusted("https://a.example");
    const SigningRequester b = SigningRequester::untrusted("https://b.example");
    const SigningRequester c = SigningRequester::untrusted("https://c.example");
    std::vector<PageWorkBudget::Hold> held;
    // A request that may wait: its bytes and a place among those waiting.
    const auto take = [&](const SigningRequester& requester, std::size_t bytes) {
        auto hold = budget->take(requester, bytes);
        if (!hold || !hold->wait())
            return false;
        held.push_back(std::move(*hold));
        return true;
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
    ASSERT_TRUE(page && page->wait());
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

// The share arithmetic: a site's share shrinks as others come, never below its least nor above its
// most; within it the pool is taken, and past the pool only a site below its least finds room.
TEST(FairShare, ASiteTakesItsShareAndANewcomerItsLeast)
{
    const FairShare shares { .pool = 16, .most = 8, .least = 2, .spare = 16 };
    const struct {
        const char* name;
        std::size_t held;
        std::size_t total;
        std::size_t asked;
        std::size_t sites;
        std::size_t share;
        bool admitted;
    } cases[] = {
        { "alone, its most", 0, 0, 1, 1, 8, true },
        { "alone, past its most", 8, 8, 1, 1, 8, false },
        { "two sites fill the pool", 7, 15, 1, 2, 8, true },
        { "a newcomer past the full pool, within its least", 0, 16, 1, 3, 5, true },
        { "its second, still within its least", 1, 17, 1, 3, 5, true },
        { "its third, past its least while the pool is full", 2, 18, 1, 3, 5, false },
        { "an earlier site past its shrunk share", 8, 12, 1, 3, 5, false },
        { "under its shrunk share while the pool has room", 4, 12, 1, 3, 5, true },
        { "many sites: each its least", 0, 3, 1, 40, 2, true },
        { "the spare room runs out too", 0, 32, 1, 40, 2, false },
        { "more than a share at once", 0, 0, 9, 1, 8, false },
        { "no sites counted is one", 0, 0, 1, 0, 8, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(shares.share(c.sites), c.share);
        EXPECT_EQ(shares.admits(c.held, c.total, c.asked, c.sites), c.admitted);
    }
}

// Two sites fill the pages' requests, one of them from two origins; a third site still has its
// least, and once the first gives some back, the site below its share is served before it.
TEST(PageWorkBudget, EachSiteHasItsShareAndSubdomainsDoNotMultiplyIt)
{
    const auto budget = PageWorkBudget::make();
    const SigningRequester evil = SigningRequester::untrusted("https://evil.example");
    const SigningRequester www = SigningRequester::untrusted("https://www.evil.example:8443");
    const SigningRequester bad = SigningRequester::untrusted("http://bad.example");
    const SigningRequester bank = SigningRequester::untrusted("https://online.bank.example");
    const SigningRequester other = SigningRequester::untrusted("https://other.example");
    std::vector<PageWorkBudget::Hold> evilHeld;
    std::vector<PageWorkBudget::Hold> held;
    const auto take = [&](const SigningRequester& requester, std::vector<PageWorkBudget::Hold>& into) {
        auto hold = budget->take(requester, 1000);
        if (!hold || !hold->wait())
            return false;
        into.push_back(std::move(*hold));
        return true;
    };
    const struct {
        const char* name;
        const SigningRequester& requester;
        int times;
        bool admitted;
    } steps[] = {
        { "evil.example", evil, 4, true },
        { "its subdomain, as the same site", www, 4, true },
        { "the site past its most", www, 1, false },
        { "a second site", bad, 8, true },
        { "it too past its most", bad, 1, false },
        { "a third site, though the pages' pool is full", bank, 2, true },
        { "past its least while the pool is full", bank, 1, false },
        { "the first site, past its shrunk share", evil, 1, false },
        { "a fourth site", other, 1, true },
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        for (int i = 0; i < step.times; ++i)
            EXPECT_EQ(take(step.requester, &step.requester == &evil || &step.requester == &www ? evilHeld : held),
                step.admitted);
    }
    EXPECT_EQ(budget->originRequests("https://evil.example"), 8u);
    EXPECT_EQ(budget->activeSites(), 4u);
    EXPECT_EQ(budget->pageRequests(), 19u);

    evilHeld.resize(4);
    EXPECT_EQ(budget->originRequests("https://www.evil.example"), 4u);
    EXPECT_FALSE(take(evil, evilHeld)) << "at its share of four";
    EXPECT_TRUE(take(bank, held)) << "below its share, with the pool's room";
    EXPECT_FALSE(take(bank, held)) << "the pool full again";
}

// Ten sites fill every place pages may hold; requests that answer at once still take only their
// bytes, and a site with nothing waiting takes room back from the site holding the most (its oldest
// request, withdrawn), or from the one that came last of those holding alike.
TEST(PageWorkBudget, ASiteWithNothingWaitingTakesRoomBackFromTheOneHoldingMost)
{
    const auto budget = PageWorkBudget::make({ .pageRequests = 16,
        .pageBytes = 1000,
        .originRequests = 8,
        .originBytes = 1000,
        .newcomerRequests = 2,
        .newcomerBytes = 100,
        .spareRequests = 16,
        .spareBytes = 100 });
    std::vector<std::string> withdrawn;
    std::vector<PageWorkBudget::Hold> held;
    const auto wait = [&](const std::string& origin, const std::string& name) {
        auto hold = budget->take(SigningRequester::untrusted(origin), 1);
        if (!hold || !hold->wait([&withdrawn, name] { withdrawn.push_back(name); }))
            return false;
        held.push_back(std::move(*hold));
        return true;
    };
    // Two sites at their most, then eight at their least: 32 places, all taken.
    for (const std::string site : { "big", "large" })
        for (int i = 0; i < 8; ++i)
            ASSERT_TRUE(wait("https://" + site + ".example", site + std::to_string(i)));
    for (int s = 0; s < 8; ++s)
        for (int i = 0; i < 2; ++i)
            ASSERT_TRUE(wait("https://s" + std::to_string(s) + ".example", "s" + std::to_string(s))) << s << " " << i;
    EXPECT_EQ(budget->pageRequests(), 32u);
    ASSERT_TRUE(withdrawn.empty());

    // The bank's getVersion waits for nothing: its bytes are taken, though no place is free.
    auto version = budget->take(SigningRequester::untrusted("https://bank.example"), 1);
    ASSERT_TRUE(version);
    EXPECT_FALSE(version->waiting());
    version.reset();

    const struct {
        const char* name;
        std::string origin;
        bool admitted;
        std::vector<std::string> withdrawn; // since the step before
    } steps[] = {
        { "the bank's signature: the second of the sites at eight loses its oldest", "https://bank.example", true,
            { "large0" } },
        { "the bank's second: below its least, from the other at eight", "https://www.bank.example", true, { "big0" } },
        { "its third: at its least, nothing taken back", "https://bank.example", false, {} },
        { "another newcomer: the sites at seven", "https://new.example", true, { "large1" } },
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        withdrawn.clear();
        EXPECT_EQ(wait(step.origin, step.origin), step.admitted);
        EXPECT_EQ(withdrawn, step.withdrawn);
        EXPECT_EQ(budget->pageRequests(), 32u);
    }
    EXPECT_EQ(budget->originRequests("https://bank.example"), 2u);
    EXPECT_EQ(budget->originRequests("https://large.example"), 6u);

    // A withdrawn hold gives back its bytes once it ends, and no place twice.
    const std::size_t bytes = budget->pageBytes();
    held.erase(held.begin() + 8); // large0
    EXPECT_EQ(budget->pageBytes(), bytes - 1);
    EXPECT_EQ(budget->pageRequests(), 32u);
    held.clear();
    EXPECT_EQ(budget->pageRequests(), 0u);
    EXPECT_EQ(budget->pageBytes(), 0u);
    EXPECT_EQ(budget->activeSites(), 0u);
}
