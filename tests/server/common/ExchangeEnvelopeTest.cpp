// An exchange's place in the work budget: the place its head or frame header took serves when it
// is of the same pool (grown when short), anything else is given back before a new one is taken.
#include "server/common/ExchangeEnvelope.h"

#include <algorithm>
#include <gtest/gtest.h>

using namespace orvo;

TEST(ExchangeEnvelope, AnExchangeKeepsThePlaceTakenForItOrTakesOneAnew)
{
    const SigningRequester a = SigningRequester::untrusted("https://a.example");
    const SigningRequester b = SigningRequester::untrusted("https://b.example");
    const SigningRequester local = SigningRequester::local();
    const struct {
        const char* name;
        const SigningRequester* takenFor; // nothing: no place taken before
        std::size_t takenBytes;
        const SigningRequester& requester;
        std::size_t bytes;
        bool admitted;
        std::size_t pageBytes; // of the budget, while the admitted place is held
        std::size_t trustedBytes;
    } cases[] = {
        { "nothing taken before", nullptr, 0, a, 40, true, 40, 0 },
        { "the page's own place", &a, 40, a, 30, true, 40, 0 },
        { "a short place grows", &a, 30, a, 50, true, 50, 0 },
        { "a growth past the origin's share", &a, 40, a, 61, false, 0, 0 },
        { "another page's place is given back first", &b, 60, a, 50, true, 50, 0 },
        { "a trusted place for a page", &local, 500, a, 20, true, 20, 0 },
        { "a page's place for a trusted peer", &a, 20, local, 500, true, 0, 500 },
        { "past the pages' bytes", nullptr, 0, b, 101, false, 0, 0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto budget = PageWorkBudget::make({ .pageRequests = 3,
            .pageBytes = 100,
            .originRequests = 2,
            .originBytes = 60,
            .trustedRequests = 2,
            .trustedBytes = 1000 });
        std::optional<PageWorkBudget::Hold> taken;
        if (c.takenFor) {
            taken = budget->take(*c.takenFor, c.takenBytes);
            ASSERT_TRUE(taken);
        }
        auto hold = admitExchange(budget.get(), c.requester, c.bytes, std::move(taken));
        EXPECT_EQ(hold.has_value(), c.admitted);
        if (hold) {
            EXPECT_EQ(hold->bytes(), std::max(c.bytes, c.takenFor == &c.requester ? c.takenBytes : 0));
            EXPECT_EQ(budget->pageRequests() + budget->trustedRequests(), 0u) << "bytes only until it waits";
            EXPECT_TRUE(hold->wait());
        }
        EXPECT_EQ(budget->pageBytes(), c.pageBytes);
        EXPECT_EQ(budget->trustedBytes(), c.trustedBytes);
        EXPECT_EQ(budget->pageRequests() + budget->trustedRequests(), c.admitted ? 1u : 0u)
            << "one place per exchange that waits, none for a refused one";
    }
    const auto none = admitExchange(nullptr, a, 1);
    EXPECT_FALSE(none) << "without a budget nothing is admitted";
}
