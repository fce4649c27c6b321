// Runs a blocking token call on a worker thread and resumes the awaiting coroutine on its own
// thread with the value, or with the exception the call threw.
#pragma once

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>
#include <QFuture>
#include <QtConcurrent/QtConcurrentRun>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace orvo
{

namespace detail
{

template <typename R> using BackgroundAnswer = std::pair<std::optional<R>, std::exception_ptr>;

template <typename R> QCoro::Task<R> awaitBackground(QFuture<BackgroundAnswer<R>> future)
{
    BackgroundAnswer<R> answer = co_await future;
    if (answer.second)
        std::rethrow_exception(answer.second);
    co_return std::move(*answer.first);
}

inline QCoro::Task<> awaitBackground(QFuture<std::exception_ptr> future)
{
    const std::exception_ptr error = co_await future;
    if (error)
        std::rethrow_exception(error);
}

} // namespace detail

// QtConcurrent only carries QException subclasses across threads, so the call's exception is
// caught on the worker and thrown again in the caller.
//
// GCC 12 destroys a lambda temporary inside a co_await expression twice, so callers name the task
// first:  auto call = backgroundCall([..] { .. });  auto value = co_await std::move(call);
template <typename Fn> QCoro::Task<std::invoke_result_t<Fn>> backgroundCall(Fn fn)
{
    using R = std::invoke_result_t<Fn>;
    if constexpr (std::is_void_v<R>) {
        return detail::awaitBackground(QtConcurrent::run([fn = std::move(fn)]() mutable {
            try {
                fn();
                return std::exception_ptr {};
            } catch (...) {
                return std::current_exception();
            }
        }));
    } else {
        using Answer = detail::BackgroundAnswer<R>;
        return detail::awaitBackground<R>(QtConcurrent::run([fn = std::move(fn)]() mutable -> Answer {
            try {
                return { fn(), nullptr };
            } catch (...) {
                return { std::nullopt, std::current_exception() };
            }
        }));
    }
}

} // namespace orvo
