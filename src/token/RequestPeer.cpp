#include "token/RequestPeer.h"

#include <QCoro/QCoroFuture>
#include <QFuture>

namespace orvo
{

namespace
{

void answer(QPromise<bool>& promise, bool value)
{
    promise.addResult(value);
    promise.finish();
}

} // namespace

RequestPeer::DialogTurn::DialogTurn(std::shared_ptr<RequestPeer> peer)
    : peer_(std::move(peer))
{
}

RequestPeer::DialogTurn& RequestPeer::DialogTurn::operator=(DialogTurn&& other) noexcept
{
    if (this != &other) {
        giveBack();
        peer_ = std::move(other.peer_);
    }
    return *this;
}

RequestPeer::DialogTurn::~DialogTurn()
{
    giveBack();
}

void RequestPeer::DialogTurn::giveBack()
{
    const std::shared_ptr<RequestPeer> peer = std::exchange(peer_, nullptr);
    if (!peer)
        return;
    if (peer->waiting_.empty()) {
        peer->turnHeld_ = false;
        return;
    }
    // Handed to the one waiting longest, who goes on from the event loop.
    const auto next = peer->waiting_.front();
    peer->waiting_.pop_front();
    answer(*next, true);
}

void RequestPeer::markLeft()
{
    if (left_)
        return;
    left_ = true;
    for (const auto& waiting : std::exchange(waiting_, {}))
        answer(*waiting, false);
    emit left();
}

QCoro::Task<RequestPeer::DialogTurn> RequestPeer::takeDialogTurn(std::shared_ptr<RequestPeer> peer)
{
    if (peer->left_)
        co_return DialogTurn {};
    if (!peer->turnHeld_) {
        peer->turnHeld_ = true;
        co_return DialogTurn(std::move(peer));
    }
    auto waiting = std::make_shared<QPromise<bool>>();
    waiting->start();
    QFuture<bool> passed = waiting->future();
    peer->waiting_.push_back(std::move(waiting));
    co_await passed;
    if (passed.resultCount() == 0 || !passed.result())
        co_return DialogTurn {};
    DialogTurn turn(std::move(peer)); // handed over held
    if (turn.peer_->left_)
        co_return DialogTurn {}; // left before this one went on: given back
    co_return std::move(turn);
}

} // namespace orvo

#include "moc_RequestPeer.cpp"
