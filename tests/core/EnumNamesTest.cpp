/*
 * Checks the enum-name tables. enumNames builds a constexpr table from rows, either for an enum
 * whose values run up to a given last one or for a listed set of values. The checks it relies on,
 * namesEachUpTo and namesEachOf, are tried here on faulty tables at compile time, since a failing
 * builder would not compile. nameIn looks a value up in a table and returns the given fallback
 * when no row names it, as the runtime test shows for a value past the last one.
 */
#include "core/EnumNames.h"

#include <gtest/gtest.h>

using namespace orvo;

namespace
{

enum class Shade { light, dark, black };
enum class Status : unsigned { ok = 0, busy = 0x80, failed = 0xFF };

using ShadeRows = std::array<EnumName<Shade>, 3>;
using StatusRows = std::array<EnumName<Status>, 3>;
constexpr auto allStatuses = std::to_array({ Status::ok, Status::busy, Status::failed });

constexpr auto shadeNames = enumNames<Shade>(Shade::black,
    {
        { Shade::light, "light" },
        { Shade::dark, "dark" },
        { Shade::black, "black" },
    });
// The rows name busy before ok, out of the listed order, and the table is still built, as the
// listed-values builder accepts rows in any order.
constexpr auto statusNames = enumNames<Status>(allStatuses,
    {
        { Status::busy, "busy" },
        { Status::ok, "ok" },
        { Status::failed, "failed" },
    });

// The checks the builders make must fail on the faults a table can have (a builder that fails
// does not compile, so the checks themselves are tried here).
static_assert(!namesEachUpTo(shadeNames, Shade::dark), "a value past the last one named");
static_assert(
    !namesEachUpTo(
        std::array<EnumName<Shade>, 2> { { { Shade::light, "light" }, { Shade::black, "black" } } }, Shade::black),
    "a value left out");
static_assert(
    !namesEachUpTo(
        ShadeRows { { { Shade::dark, "dark" }, { Shade::light, "light" }, { Shade::black, "black" } } }, Shade::black),
    "rows out of the enum's order");
static_assert(!namesEachOf(statusNames, std::to_array({ Status::ok, Status::busy })), "a row of no value");
static_assert(
    !namesEachOf(StatusRows { { { Status::ok, "ok" }, { Status::ok, "ok" }, { Status::busy, "busy" } } }, allStatuses),
    "a value named twice, another not at all");
// The lookup works at compile time as well, returning the row's name rather than the fallback.
static_assert(nameIn(statusNames, Status::failed, "?") == "failed");

} // namespace

TEST(EnumNames, NamedValuesAndTheFallback)
{
    struct Case {
        Shade value;
        std::string_view name;
    };
    const Case cases[] = {
        { Shade::light, "light" },
        { Shade::black, "black" },
        // A number cast into the enum that no row names.
        { static_cast<Shade>(7), "unnamed" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.value));
        EXPECT_EQ(nameIn(shadeNames, c.value, "unnamed"), c.name);
    }
}
