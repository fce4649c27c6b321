// Runs a task to its end from a test and keeps what it threw: QCoro::waitFor alone never returns
// when the task throws.
#pragma once

#include <QCoro/QCoroTask>
#include <exception>
#include <optional>
#include <string>

namespace orvo::test
{

template <typename T> struct Awaited {
    std::optional<T> value;
    std::exception_ptr error;
};
template <> struct Awaited<void> {
    bool done = false;
    std::exception_ptr error;
};

template <typename T> QCoro::Task<Awaited<T>> capture(QCoro::Task<T> task)
{
    Awaited<T> out;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            out.done = true;
        } else {
            out.value = co_await std::move(task);
        }
    } catch (...) {
        out.error = std::current_exception();
    }
    co_return out;
}

template <typename T> Awaited<T> await(QCoro::Task<T> task)
{
    auto captured = capture(std::move(task));
    return QCoro::waitFor(std::move(captured));
}

// The thrown error as E, or none when the task threw nothing or something else.
template <typename E> std::optional<E> thrown(const std::exception_ptr& error)
{
    if (!error)
        return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const E& e) {
        return e;
    } catch (...) {
        return std::nullopt;
    }
}

inline std::string describe(const std::exception_ptr& error)
{
    if (!error)
        return "<nothing thrown>";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "<not a std::exception>";
    }
}

} // namespace orvo::test
