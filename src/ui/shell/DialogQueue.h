// A dialog that asks one question at a time: questions wait in its queue, the first is shown, and
// a question whose connection ended leaves the queue unanswered.
#pragma once

#include "token/RequestPeer.h"

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>
#include <QFuture>
#include <QObject>
#include <QPointer>
#include <algorithm>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <optional>

namespace orvo
{

// Waits for the connection's turn to show a dialog, one at a time per connection; a request with
// no connection takes no turn. Nothing when the connection ended first or `owner` went meanwhile:
// the caller asks nobody then. The turn is held until the value is dropped.
inline QCoro::Task<std::optional<RequestPeer::DialogTurn>> waitForDialogTurn(
    QPointer<QObject> owner, std::shared_ptr<RequestPeer> peer)
{
    RequestPeer::DialogTurn turn;
    if (peer) {
        auto taking = RequestPeer::takeDialogTurn(std::move(peer));
        turn = co_await std::move(taking);
        if (!turn)
            co_return std::nullopt;
    }
    if (!owner)
        co_return std::nullopt;
    co_return std::move(turn);
}

// Queues `question` (which holds the `QPromise<Answer> promise` its dialog fulfils) in `owner`'s
// `queue`, at `place` (the end by default; never before the open one), shows it at once when
// nothing else waits, withdraws it when `peer`'s connection ends, and hands back the answer:
// nothing when it ended without one. `changed` is told when the question waits behind the open
// one, so that the open window can say how many wait.
template <typename Answer, typename Owner, typename Question>
QCoro::Task<std::optional<Answer>> askInTurn(Owner* owner, std::deque<std::shared_ptr<Question>>& queue,
    std::shared_ptr<Question> question, std::shared_ptr<RequestPeer> peer,
    void (Owner::*show)(const std::shared_ptr<Question>&), void (Owner::*withdraw)(const std::shared_ptr<Question>&),
    void (Owner::*changed)(), std::size_t place = std::numeric_limits<std::size_t>::max())
{
    question->promise.start();
    QFuture<Answer> answer = question->promise.future();
    const std::size_t at = queue.empty() ? 0 : std::clamp(place, std::size_t(1), queue.size());
    queue.insert(queue.begin() + std::ptrdiff_t(at), question);
    QMetaObject::Connection leaving;
    if (peer) {
        std::weak_ptr<Question> waiting = question;
        leaving = QObject::connect(peer.get(), &RequestPeer::left, owner, [owner, waiting, withdraw] {
            if (const auto withdrawn = waiting.lock())
                (owner->*withdraw)(withdrawn);
        });
    }
    if (queue.size() == 1)
        (owner->*show)(question);
    else
        (owner->*changed)();
    co_await answer;
    QObject::disconnect(leaving);
    if (answer.resultCount() == 0)
        co_return std::nullopt;
    co_return answer.result();
}

} // namespace orvo
