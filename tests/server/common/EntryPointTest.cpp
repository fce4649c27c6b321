// The rows every table of entry points is made of: the check each table passes when it compiles,
// and the one dispatcher that hands a handler what it takes.
#include "server/common/EntryPoint.h"

#include <QCoro/QCoroTask>
#include <gtest/gtest.h>
#include <string>

using namespace orvo;

namespace
{

using Row = EntryRow<int>;
constexpr std::string_view asks = "read your token serial numbers";

struct TableCase {
    const char* fault;
    Row rows[2];
    bool sound;
};

// clang-format off
constexpr TableCase tableCases[] = {
    { "none", { { "a", "b", Consent::identify, asks, "A.", 1 }, { "c", {}, Consent::none, {}, "C.", 2 } }, true },
    { "a name twice", { { "a", {}, Consent::none, {}, "A.", 1 }, { "a", {}, Consent::none, {}, "A again.", 2 } },
        false },
    { "an alias that is another row's name",
        { { "a", "c", Consent::none, {}, "A.", 1 }, { "c", {}, Consent::none, {}, "C.", 2 } }, false },
    { "a name that is an earlier row's alias",
        { { "c", {}, Consent::none, {}, "C.", 1 }, { "a", "c", Consent::none, {}, "A.", 2 } }, false },
    { "an alias twice", { { "a", "x", Consent::none, {}, "A.", 1 }, { "c", "x", Consent::none, {}, "C.", 2 } },
        false },
    { "an alias that is its own name", { { "a", "a", Consent::none, {}, "A.", 1 }, { "c", {}, Consent::none, {}, "C.", 2 } },
        false },
    { "a row that asks without words",
        { { "a", {}, Consent::act, {}, "A.", 1 }, { "c", {}, Consent::none, {}, "C.", 2 } }, false },
    { "words on a row that asks nothing",
        { { "a", {}, Consent::none, asks, "A.", 1 }, { "c", {}, Consent::none, {}, "C.", 2 } }, false },
    { "no summary", { { "a", {}, Consent::none, {}, {}, 1 }, { "c", {}, Consent::none, {}, "C.", 2 } }, false },
    { "no name", { { "", {}, Consent::none, {}, "A.", 1 }, { "c", {}, Consent::none, {}, "C.", 2 } }, false },
};
// clang-format on

// The check runs where the tables are declared, as the compiler reads them.
static_assert(isSoundTable(tableCases[0].rows));
static_assert(!isSoundTable(tableCases[1].rows));

// Handlers of every shape a table holds: what they take of the request, the row's fixed values
// and the requester, answered at once or as a task.
struct Handlers {
    std::string all(std::string request, int fixed, SigningRequester requester) const
    {
        return request + "/" + std::to_string(fixed) + "/" + requester.origin;
    }
    std::string requestOnly(std::string request) { return request; }
    std::string fixedOnly(int fixed) { return std::to_string(fixed); }
    QCoro::Task<std::string> later(std::string request, SigningRequester requester)
    {
        co_return request + " later for " + requester.origin;
    }
    static std::string function(const std::string& request) { return "function " + request; }
};

} // namespace

TEST(EntryPoint, TablesWithANameTwiceOrWordsAmissAreRefused)
{
    for (const TableCase& c : tableCases) {
        SCOPED_TRACE(c.fault);
        EXPECT_EQ(isSoundTable(c.rows), c.sound);
    }
}

TEST(EntryPoint, TheDispatcherHandsEachHandlerWhatItTakes)
{
    Handlers handlers;
    const auto page = SigningRequester::untrusted("https://shop.example");
    const auto answer = [](QCoro::Task<std::string> task) { return QCoro::waitFor(std::move(task)); };
    EXPECT_EQ(
        answer(dispatchEntry<&Handlers::all, 7>(&handlers, std::string("body"), page)), "body/7/https://shop.example");
    EXPECT_EQ(answer(dispatchEntry<&Handlers::requestOnly>(&handlers, std::string("body"), page)), "body");
    EXPECT_EQ(answer(dispatchEntry<&Handlers::fixedOnly, 3>(&handlers, std::string("body"), page)), "3");
    EXPECT_EQ(answer(dispatchEntry<&Handlers::later>(&handlers, std::string("body"), page)),
        "body later for https://shop.example");
    EXPECT_EQ(answer(dispatchEntry<&Handlers::function>(&handlers, std::string("body"), page)), "function body");
    static_assert(answersLater<&Handlers::later, Handlers, std::string>);
    static_assert(!answersLater<&Handlers::all, Handlers, std::string, 7>);
}
