// Where an answer is written: the one decision of every transport and of the signing use case,
// as the dispatcher's is of where a request is read.
#pragma once

#include "core/ExchangeSize.h"
#include "platform/BackgroundCall.h"

#include <QCoro/QCoroTask>
#include <cstddef>
#include <type_traits>
#include <utility>

namespace orvo
{

namespace detail
{

// What a write makes: a write that takes a bool is told whether it runs on a worker.
template <typename Write> struct Written {
    using type = std::invoke_result_t<Write&>;
};
template <typename Write>
requires std::is_invocable_v<Write&, bool>
struct Written<Write> {
    using type = std::invoke_result_t<Write&, bool>;
};

} // namespace detail

// What `write` makes of an answer of `answerBytes` to a request that announced `announced`: on a
// worker when the answer is large (`isLargeAnswer`), else here.
template <typename Write>
QCoro::Task<typename detail::Written<Write>::type> writeAnswer(
    std::size_t announced, std::size_t answerBytes, Write write)
{
    const bool large = isLargeAnswer(announced, answerBytes);
    const auto run = [large, &write] {
        if constexpr (std::is_invocable_v<Write&, bool>)
            return write(large);
        else
            return write();
    };
    if (!large)
        co_return run();
    auto writing = backgroundCall(run);
    co_return co_await std::move(writing);
}

} // namespace orvo
