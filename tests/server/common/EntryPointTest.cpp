// The rows every table of entry points is made of: the check each table passes when it compiles,
// and the one dispatcher that hands a handler what it takes, read off the main thread when the
// request announced a large size.
#include "server/common/EntryPoint.h"

#include "core/ExchangeSize.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QThread>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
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

// What a handler may take in place of a text request: the text and whether it was read on the main
// thread.
struct Read {
    std::string text;
    bool onMainThread = false;
};
Read readRequest(std::type_identity<Read>, std::string&& request)
{
    return { std::move(request), QThread::currentThread() == QCoreApplication::instance()->thread() };
}

// Handlers of every shape a table holds: what they take of the request, the row's fixed values
// and the requester, answered at once or as a task.
struct Handlers {
    std::string all(std::string request, int fixed, SigningRequester requester) const
    {
        return request + "/" + std::to_string(fixed) + "/" + requester.origin;
    }
    std::string requestOnly(std::string request) { return request; }
    std::string fixedOnly(int fixed) { return std::to_string(fixed); }
    std::string fixedAndRequester(int fixed, SigningRequester requester)
    {
        return std::to_string(fixed) + " for " + requester.origin;
    }
    QCoro::Task<std::string> reads(Read read, SigningRequester requester)
    {
        co_return read.text + (read.onMainThread ? " read here" : " read on a worker") + " for " + requester.origin;
    }
    QCoro::Task<std::string> later(std::string request, SigningRequester requester)
    {
        co_return request + " later for " + requester.origin;
    }
    static std::string function(const std::string& request) { return "function " + request; }
};

// A handler that takes nothing of its request (the version, the login status), and what it saw
// of where its request was freed.
struct FreeWatch {
    std::optional<bool> freedOnMainThread;
    bool freedBeforeHandler = false;
    bool handlerRan = false;
    std::string takesNothing(SigningRequester)
    {
        handlerRan = true;
        return "answered";
    }
};
// A request that tells the watch when and where it is freed.
struct Probe {
    FreeWatch* watch;
    ~Probe()
    {
        watch->freedOnMainThread = QThread::currentThread() == QCoreApplication::instance()->thread();
        watch->freedBeforeHandler = !watch->handlerRan;
    }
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
    const std::string body = "body";
    EXPECT_EQ(
        answer(dispatchEntry<&Handlers::all, 7>(&handlers, body, page, body.size())), "body/7/https://shop.example");
    EXPECT_EQ(answer(dispatchEntry<&Handlers::requestOnly>(&handlers, body, page, body.size())), "body");
    EXPECT_EQ(answer(dispatchEntry<&Handlers::fixedOnly, 3>(&handlers, body, page, body.size())), "3");
    EXPECT_EQ(answer(dispatchEntry<&Handlers::fixedAndRequester, 3>(&handlers, body, page, body.size())),
        "3 for https://shop.example");
    EXPECT_EQ(answer(dispatchEntry<&Handlers::later>(&handlers, body, page, body.size())),
        "body later for https://shop.example");
    EXPECT_EQ(answer(dispatchEntry<&Handlers::function>(&handlers, body, page, body.size())), "function body");
    // What is read of the request is read where its announced size says, whatever the handler.
    EXPECT_EQ(answer(dispatchEntry<&Handlers::reads>(&handlers, body, page, largeExchangeBytes - 1)),
        "body read here for https://shop.example");
    EXPECT_EQ(answer(dispatchEntry<&Handlers::reads>(&handlers, body, page, largeExchangeBytes)),
        "body read on a worker for https://shop.example");
    static_assert(answersLater<&Handlers::later, Handlers, std::string>);
    static_assert(!answersLater<&Handlers::all, Handlers, std::string, 7>);
}

// A request whose handler takes nothing of it is not held while the handler runs (or waits for the
// user): the dispatcher frees it first, on a worker when its announced size is large.
TEST(EntryPoint, ARequestNothingIsTakenOfIsFreedFirst)
{
    const auto page = SigningRequester::untrusted("https://shop.example");
    for (const std::size_t announced : { largeExchangeBytes - 1, largeExchangeBytes }) {
        SCOPED_TRACE(announced);
        FreeWatch watch;
        std::shared_ptr<Probe> request(new Probe { &watch });
        const std::string answer
            = QCoro::waitFor(dispatchEntry<&FreeWatch::takesNothing>(&watch, std::move(request), page, announced));
        EXPECT_EQ(answer, "answered");
        EXPECT_TRUE(watch.freedBeforeHandler);
        EXPECT_EQ(watch.freedOnMainThread, !isLargeExchange(announced));
    }
}
