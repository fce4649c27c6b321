// Runs a blocking token call on a worker thread and resumes the awaiting coroutine on its own
// thread with the value, or with the exception the call threw.
#pragma once

#include "platform/PendingCalls.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QEvent>
#include <QFuture>
#include <QMetaObject>
#include <QObject>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace orvo
{

namespace detail
{

// An object of the calling thread, for resuming coroutines there. Never destroyed: a call still
// running when the thread ends (the process quitting) posts to it all the same.
inline QObject* threadAnchor()
{
    static thread_local QObject* const anchor = new QObject;
    return anchor;
}

// Runs the call through QtConcurrent, then posts the resumption to the awaiting thread itself:
// one event per call. Watching the future instead costs a watcher and several posted events,
// each a wake-up of the awaiting thread.
template <typename Fn> class BackgroundAwaiter
{
public:
    using Result = std::invoke_result_t<Fn>;

    explicit BackgroundAwaiter(Fn fn)
        : fn_(std::move(fn))
    {
    }

    bool await_ready() const noexcept { return false; }

    void await_suspend(std::coroutine_handle<> awaiting)
    {
        QObject* anchor = threadAnchor();
        PendingCalls::shared().add(this);
        // The awaiter lives in the suspended coroutine's frame until the posted resumption runs.
        [[maybe_unused]] const QFuture<void> running = QtConcurrent::run([this, awaiting, anchor] {
            try {
                if constexpr (std::is_void_v<Result>)
                    fn_();
                else
                    value_.emplace(fn_());
            } catch (...) {
                error_ = std::current_exception();
            }
            QMetaObject::invokeMethod(
                anchor,
                [this, awaiting] {
                    PendingCalls::shared().remove(this);
                    awaiting.resume();
                },
                Qt::QueuedConnection);
        });
    }

    Result await_resume()
    {
        if (error_)
            std::rethrow_exception(error_);
        if constexpr (!std::is_void_v<Result>)
            return std::move(*value_);
    }

private:
    Fn fn_;
    std::conditional_t<std::is_void_v<Result>, bool, std::optional<Result>> value_ {};
    std::exception_ptr error_;
};

} // namespace detail

// Waits for every background call, then resumes this thread's coroutines that awaited them, for
// an owner about to destroy what those coroutines use: resumed later, from a loop that outlives
// the owner, they would run on freed objects. A resumed coroutine may start another call, hence
// the rounds; one that keeps starting calls is left suspended after the last round.
inline void settleBackgroundCalls()
{
    constexpr int rounds = 8;
    for (int round = 0; round < rounds; ++round) {
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::sendPostedEvents(detail::threadAnchor(), QEvent::MetaCall);
        if (PendingCalls::shared().empty())
            return;
    }
}

namespace detail
{

template <typename Fn> QCoro::Task<std::invoke_result_t<Fn>> backgroundCallOwned(std::shared_ptr<Fn> fn)
{
    auto call = [fn = std::move(fn)] { return (*fn)(); };
    BackgroundAwaiter<decltype(call)> awaiter(std::move(call));
    co_return co_await awaiter;
}

} // namespace detail

// GCC 12 destroys a lambda temporary inside a co_await expression twice, so callers name the task
// first:  auto call = backgroundCall([..] { .. });  auto value = co_await std::move(call);
// The call is shared, not held by value: GCC copies the awaiter of a co_await, and a request of
// 16 MB captured by the call would be copied with it on the calling thread.
template <typename Fn> QCoro::Task<std::invoke_result_t<Fn>> backgroundCall(Fn fn)
{
    return detail::backgroundCallOwned(std::make_shared<Fn>(std::move(fn)));
}

} // namespace orvo
