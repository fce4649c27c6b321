// One row per way in (an HTTP route, a WebSocket command, a native action): its name, what a page
// the user has not trusted needs first and the words the consent dialog shows, the summary of the
// API reference, and its handler; with the one dispatcher its handlers go through and the checks
// every table of rows passes when it compiles.
#pragma once

#include "core/ClassOf.h"
#include "server/common/Consent.h"
#include "server/common/ExchangeEnvelope.h"
#include "token/SigningPIN.h"

#include <QCoro/QCoroTask>
#include <concepts>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

class QByteArray;
class QString;

namespace orvo
{

// A row without its handler: what the consent dialog, the API reference and its schemas read.
struct EntryPoint {
    std::string_view name; // the path of a route, the function of a command, the action
    std::string_view alias; // another name for the same row; empty when none
    Consent consent = Consent::none;
    // What the page asks to do, in the user's words in English ("read your token serial numbers");
    // the window translates them. Every row that asks has them, and only such a row.
    std::string_view words;
    std::string_view summary; // one sentence for the API reference
};

// A row of a table: the entry point, its handler, and what only its transport needs (an HTTP
// route's methods).
template <typename Call, typename Detail = std::monostate> struct EntryRow : EntryPoint {
    Call call;
    Detail detail {};
};

// A table is sound when no name or alias is written twice (the second row would be unreachable,
// and the dialog and the reference would name two things alike), every row has a name and a
// summary, and a row has consent words exactly when it asks.
template <typename Row, std::size_t size> constexpr bool isSoundTable(const Row (&table)[size])
{
    for (std::size_t i = 0; i < size; ++i) {
        const EntryPoint& one = table[i];
        if (one.name.empty() || one.summary.empty() || one.alias == one.name)
            return false;
        if ((one.consent == Consent::none) != one.words.empty())
            return false;
        for (std::size_t j = i + 1; j < size; ++j) {
            const EntryPoint& other = table[j];
            if (one.name == other.name || one.name == other.alias || other.name == one.alias
                || (!one.alias.empty() && one.alias == other.alias))
                return false;
        }
    }
    return true;
}

// The rows of a table without their handlers, in its order.
template <typename Row, std::size_t size> std::vector<EntryPoint> entryPointsOf(const Row (&table)[size])
{
    return std::vector<EntryPoint>(std::begin(table), std::end(table));
}

// The row of this name (not alias) in a table, or none.
template <typename Row, std::size_t size> constexpr const Row* rowNamed(const Row (&table)[size], std::string_view name)
{
    for (const Row& row : table) {
        if (row.name == name)
            return &row;
    }
    return nullptr;
}

namespace entry
{

template <typename T> struct Awaited {
    using type = T;
    static constexpr bool later = false;
};
template <typename T> struct Awaited<QCoro::Task<T>> {
    using type = T;
    static constexpr bool later = true;
};

// The first parameter of a handler, as a value type; void when it takes none.
template <typename Method> struct FirstParameter {
    using type = void;
};
template <typename Result, typename First, typename... Rest> struct FirstParameter<Result (*)(First, Rest...)> {
    using type = std::remove_cvref_t<First>;
};
template <typename Result, typename Object, typename First, typename... Rest>
struct FirstParameter<Result (Object::*)(First, Rest...)> {
    using type = std::remove_cvref_t<First>;
};
template <typename Result, typename Object, typename First, typename... Rest>
struct FirstParameter<Result (Object::*)(First, Rest...) const> {
    using type = std::remove_cvref_t<First>;
};

// Found beside the types read (by argument-dependent lookup); never called itself.
void readRequest() = delete;

// Whether a type is text as it came: a string, a view of one or its bytes, or one of these in an
// optional or behind a pointer.
template <typename T> struct IsText : std::false_type {
};
template <typename Char, typename Traits, typename Allocator>
struct IsText<std::basic_string<Char, Traits, Allocator>> : std::true_type {
};
template <typename Char, typename Traits> struct IsText<std::basic_string_view<Char, Traits>> : std::true_type {
};
template <typename Allocator> struct IsText<std::vector<char, Allocator>> : std::true_type {
};
template <std::size_t size> struct IsText<std::span<char, size>> : std::true_type {
};
template <std::size_t size> struct IsText<std::span<const char, size>> : std::true_type {
};
template <> struct IsText<QByteArray> : std::true_type {
};
template <> struct IsText<QString> : std::true_type {
};
template <typename T> struct IsText<std::optional<T>> : IsText<T> {
};
template <typename T, typename Deleter> struct IsText<std::unique_ptr<T, Deleter>> : IsText<T> {
};
template <typename T> struct IsText<std::shared_ptr<T>> : IsText<T> {
};
template <typename T> struct IsText<T*> : IsText<std::remove_cv_t<T>> {
};

// Whether a `readRequest(std::type_identity<Read>, Request&&)` is declared beside `Read`.
template <typename Read, typename Request>
concept Readable = !std::is_void_v<Read> && !std::is_same_v<Read, Request> && requires(Request && request)
{
    {
        readRequest(std::type_identity<Read> {}, std::move(request))
        } -> std::same_as<Read>;
};

// Whether `Read` is an aggregate made of `Held` and nothing more.
template <typename Read, typename Held>
concept Holds = std::is_aggregate_v<Read> && sizeof(Read) == sizeof(Held) && requires(Held&& held)
{
    Read { std::move(held) };
};

// Whether what is read of a request is the request or its text as it came: text, or an aggregate
// holding only that. The handler would decode it wherever it runs (the main thread).
template <typename Read, typename Request>
inline constexpr bool passesThrough = IsText<Read>::value
    || Holds<Read,
        Request> || Holds<Read, std::string> || Holds<Read, std::string_view> || Holds<Read, std::optional<std::string>>;

// Whether a transport reads its request into `Read`: it is readable and does not pass the
// request through.
template <typename Read, typename Request>
concept ReadFrom = Readable<Read, Request> && !passesThrough<Read, Request>;

// What the handler is given of the request: the type it takes first when the request is read
// into it, else the request as it came.
template <auto method, typename Request>
using Given = std::conditional_t<ReadFrom<typename FirstParameter<decltype(method)>::type, Request>,
    typename FirstParameter<decltype(method)>::type, Request>;

// Calls the handler with the arguments it takes, in this order: the request (or what was read of
// it), the row's fixed values, the requester; each only when it takes it. A member function is
// called on `object`; anything else without it.
template <auto method, auto... fixed, typename Object, typename Request>
decltype(auto) invoke(Object* object, Request&& request, SigningRequester&& requester)
{
    using Method = decltype(method);
    if constexpr (std::is_void_v<typename ClassOf<Method>::type>) {
        (void)object;
        if constexpr (std::is_invocable_v<Method, Request, decltype(fixed)..., SigningRequester>)
            return std::invoke(method, std::forward<Request>(request), fixed..., std::move(requester));
        else if constexpr (std::is_invocable_v<Method, Request, decltype(fixed)...>)
            return std::invoke(method, std::forward<Request>(request), fixed...);
        else if constexpr (std::is_invocable_v<Method, decltype(fixed)..., SigningRequester>)
            return std::invoke(method, fixed..., std::move(requester));
        else
            return std::invoke(method, fixed...);
    } else {
        if constexpr (std::is_invocable_v<Method, Object&, Request, decltype(fixed)..., SigningRequester>)
            return std::invoke(method, *object, std::forward<Request>(request), fixed..., std::move(requester));
        else if constexpr (std::is_invocable_v<Method, Object&, Request, decltype(fixed)...>)
            return std::invoke(method, *object, std::forward<Request>(request), fixed...);
        else if constexpr (std::is_invocable_v<Method, Object&, decltype(fixed)..., SigningRequester>)
            return std::invoke(method, *object, fixed..., std::move(requester));
        else
            return std::invoke(method, *object, fixed...);
    }
}

// Whether the handler takes the request (or what is read of it) at all.
template <auto method, typename Object, typename Request, auto... fixed> constexpr bool takesRequest()
{
    using Method = decltype(method);
    if constexpr (std::is_void_v<typename ClassOf<Method>::type>)
        return std::is_invocable_v<Method, Request, decltype(fixed)...,
                   SigningRequester> || std::is_invocable_v<Method, Request, decltype(fixed)...>;
    else
        return std::is_invocable_v<Method, Object&, Request, decltype(fixed)...,
                   SigningRequester> || std::is_invocable_v<Method, Object&, Request, decltype(fixed)...>;
}

// Whether the handler takes, in this order and each only if it needs it, what is given of the
// request, the row's fixed values and the requester.
template <auto method, typename Object, typename Given, auto... fixed> constexpr bool hasShape()
{
    using Method = decltype(method);
    using Requester = SigningRequester;
    if constexpr (std::is_void_v<typename ClassOf<Method>::type>)
        return std::is_invocable_v<Method, Given, decltype(fixed)...,
                   Requester> || std::is_invocable_v<Method, Given, decltype(fixed)...> || std::is_invocable_v<Method, decltype(fixed)..., Requester> || std::is_invocable_v<Method, decltype(fixed)...>;
    else
        return std::is_invocable_v<Method, Object&, Given, decltype(fixed)...,
                   Requester> || std::is_invocable_v<Method, Object&, Given, decltype(fixed)...> || std::is_invocable_v<Method, Object&, decltype(fixed)..., Requester> || std::is_invocable_v<Method, Object&, decltype(fixed)...>;
}

template <auto method, typename Object, typename Request, auto... fixed>
using Result = decltype(invoke<method, fixed...>(
    std::declval<Object*>(), std::declval<Given<method, Request>>(), std::declval<SigningRequester>()));

// The request read into what the handler takes: on a worker when the request is large, where the
// request is freed too (or kept in what is read of it).
template <typename Read, typename Request> QCoro::Task<Read> readOf(Request request, std::size_t announced)
{
    auto reading = [request = std::move(request)]() mutable {
        Request owned = std::move(request);
        return readRequest(std::type_identity<Read> {}, std::move(owned));
    };
    auto read = readExchange(announced, std::move(reading));
    co_return co_await std::move(read);
}

} // namespace entry

// A body as it came, unread (HTTP's): no handler takes it, each takes what is read from it (a type
// with its `readRequest`), so that the dispatcher alone decides where a large one is read.
template <typename Request> inline constexpr bool isUnreadBody = std::is_same_v<Request, std::optional<std::string>>;

// What the handler answers once it is done (its task's value, or the answer it gives at once).
template <auto method, typename Object, typename Request, auto... fixed>
using EntryAnswer = typename entry::Awaited<entry::Result<method, Object, Request, fixed...>>::type;

// Whether the handler answers as a task (rather than at once).
template <auto method, typename Object, typename Request, auto... fixed>
inline constexpr bool answersLater = entry::Awaited<entry::Result<method, Object, Request, fixed...>>::later;

// Whether the row of this handler answers at once: it waits for nothing (no dialog, no token, no
// worker). Such a row that asks nothing of the user takes no place among the requests waiting.
template <auto method, typename Request, auto... fixed>
inline constexpr bool answersAtOnce
    = !answersLater<method, typename ClassOf<decltype(method)>::type, Request, fixed...>;

// Whether a request of the row may wait, so needs a place among the requests waiting: every row
// but one that asks nothing and answers at once.
constexpr bool mayWait(const EntryPoint* row, bool atOnce)
{
    return row && (row->consent != Consent::none || !atOnce);
}

namespace entry
{

template <auto method, auto... fixed, typename Object, typename Request>
QCoro::Task<EntryAnswer<method, Object, Request, fixed...>> dispatch(
    Object* object, Request request, SigningRequester requester, std::size_t announced)
{
    using Taken = Given<method, Request>;
    if constexpr (std::is_same_v<Taken, Request>) {
        if constexpr (!takesRequest<method, Object, Request, fixed...>()) {
            // A handler that takes nothing of it does not keep it while it runs (or waits for the
            // user): it is freed first, where a large one is read.
            auto freeing = readExchange(announced, [owned = std::move(request)]() mutable {
                [[maybe_unused]] Request freed = std::move(owned);
                return true;
            });
            co_await std::move(freeing);
        }
        auto answer = invoke<method, fixed...>(object, std::move(request), std::move(requester));
        if constexpr (answersLater<method, Object, Request, fixed...>)
            co_return co_await std::move(answer);
        else
            co_return answer;
    } else {
        auto reading = readOf<Taken>(std::move(request), announced);
        Taken given = co_await std::move(reading);
        auto answer = invoke<method, fixed...>(object, std::move(given), std::move(requester));
        if constexpr (answersLater<method, Object, Request, fixed...>)
            co_return co_await std::move(answer);
        else
            co_return answer;
    }
}

// Stands for the answer of a handler refused below, so that the refusal is the only error.
struct Refused {
    template <typename Answer> [[noreturn]] operator Answer() const { std::terminate(); }
};

} // namespace entry

// The one dispatcher of every table: runs a row's handler, a method of `object` (or a function),
// with what it takes of the request, the row's fixed values and the requester, and answers what
// it answers, at once or as a task. A handler whose first parameter is a type the request is read
// into (see `entry::ReadFrom`) is given that, read off the main thread when the request's
// announced size is large (`largeExchangeBytes`): no handler decides it. A handler of any other
// shape does not compile, with one line saying why.
template <auto method, auto... fixed, typename Object, typename Request>
auto dispatchEntry(Object* object, Request request, SigningRequester requester, std::size_t announced)
{
    using First = typename entry::FirstParameter<decltype(method)>::type;
    using Taken = entry::Given<method, Request>;
    constexpr bool readsText = entry::Readable<First, Request> && entry::passesThrough<First, Request>;
    static_assert(!readsText,
        "a readRequest gives the handler what it decoded of the request, never the request or its text as it "
        "came (a string, a view, bytes, or a type holding only that), which the handler would decode on the "
        "main thread");
    constexpr bool takesBody = isUnreadBody<Request> && entry::takesRequest<method, Object, Request, fixed...>();
    static_assert(readsText || !takesBody,
        "a handler takes what is read of a body (a type with readRequest), never the body as it came");
    constexpr bool shaped = entry::hasShape<method, Object, Taken, fixed...>();
    static_assert(readsText || takesBody || shaped,
        "a handler takes, in this order and each only if it needs it: what is read of the request, the row's "
        "fixed values, the requester (SigningRequester)");
    if constexpr (!readsText && !takesBody && shaped)
        return entry::dispatch<method, fixed...>(object, std::move(request), std::move(requester), announced);
    else
        return entry::Refused {};
}

// The same for an HTTP body: the size it announced is its own, decided here for every row.
template <auto method, auto... fixed, typename Object>
auto dispatchEntry(Object* object, std::optional<std::string> body, SigningRequester requester)
{
    const std::size_t announced = body ? body->size() : 0;
    return dispatchEntry<method, fixed...>(object, std::move(body), std::move(requester), announced);
}

} // namespace orvo
