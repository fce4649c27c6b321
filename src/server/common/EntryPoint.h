// One row per way in (an HTTP route, a WebSocket command, a native action): its name, what a page
// the user has not trusted needs first and the words the consent dialog shows, the summary of the
// API reference, and its handler; with the one dispatcher its handlers go through and the checks
// every table of rows passes when it compiles.
#pragma once

#include "core/ClassOf.h"
#include "server/common/Consent.h"
#include "token/SigningPIN.h"

#include <QCoro/QCoroTask>
#include <cstddef>
#include <functional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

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
template <typename Row, std::size_t size> const Row* rowNamed(const Row (&table)[size], std::string_view name)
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

// Calls the handler with the arguments it takes, in this order: the request, the row's fixed
// values, the requester. A member function is called on `object`; anything else without it.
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
        else
            return std::invoke(method, fixed...);
    } else {
        if constexpr (std::is_invocable_v<Method, Object&, Request, decltype(fixed)..., SigningRequester>)
            return std::invoke(method, *object, std::forward<Request>(request), fixed..., std::move(requester));
        else if constexpr (std::is_invocable_v<Method, Object&, Request, decltype(fixed)...>)
            return std::invoke(method, *object, std::forward<Request>(request), fixed...);
        else
            return std::invoke(method, *object, fixed...);
    }
}

template <auto method, typename Object, typename Request, auto... fixed>
using Result = decltype(invoke<method, fixed...>(
    std::declval<Object*>(), std::declval<Request>(), std::declval<SigningRequester>()));

} // namespace entry

// What the handler answers once it is done (its task's value, or the answer it gives at once).
template <auto method, typename Object, typename Request, auto... fixed>
using EntryAnswer = typename entry::Awaited<entry::Result<method, Object, Request, fixed...>>::type;

// Whether the handler answers as a task (rather than at once).
template <auto method, typename Object, typename Request, auto... fixed>
inline constexpr bool answersLater = entry::Awaited<entry::Result<method, Object, Request, fixed...>>::later;

// The one dispatcher of every table: runs a row's handler, a method of `object` (or a function),
// with what it takes of the request, the row's fixed values and the requester, and answers what
// it answers, at once or as a task.
template <auto method, auto... fixed, typename Object, typename Request>
QCoro::Task<EntryAnswer<method, Object, Request, fixed...>> dispatchEntry(
    Object* object, Request request, SigningRequester requester)
{
    auto answer = entry::invoke<method, fixed...>(object, std::move(request), std::move(requester));
    if constexpr (answersLater<method, Object, Request, fixed...>)
        co_return co_await std::move(answer);
    else
        co_return answer;
}

} // namespace orvo
