/*
 * Grants each connection one dialog at a time. A connection peer holds a turnHeld_ flag and a
 * first-in-first-out queue of promises; takeDialogTurn takes a free turn at once or queues a
 * promise and awaits it. A request's peer uses its connection's peer (turnOwner_) as owner and
 * keeps weak links to its own queued promises, so leaving fails just those. Giving a turn back
 * hands it straight to the next unanswered promise or clears turnHeld_ when none is left. markLeft
 * fires the withdrawal, fails every wait and emits left, which forRequest forwards from the
 * connection to each request's peer.
 */
#include "token/RequestPeer.h"

#include "core/Log.h"

#include <QCoro/QCoroFuture>
#include <QFuture>

namespace orvo
{

namespace
{

// False when the promise was answered already: a request's peer answers its own place when it
// leaves, while the place stays in the connection's queue.
bool answer(QPromise<bool>& promise, bool value)
{
    // Finished already means a request's peer answered this place false when it left; giveBack
    // then skips it.
    if (promise.future().isFinished())
        return false;
    promise.addResult(value);
    promise.finish();
    return true;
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
    // Exchanging to null makes a second giveBack, as from the destructor after a move-assignment,
    // do nothing.
    const std::shared_ptr<RequestPeer> peer = std::exchange(peer_, nullptr);
    if (!peer)
        return;
    // Handed to the one waiting longest, who goes on from the event loop.
    while (!peer->waiting_.empty()) {
        const auto next = peer->waiting_.front();
        peer->waiting_.pop_front();
        // turnHeld_ stays true: the turn passes directly, so no new caller can take it in between.
        if (answer(*next, true))
            return;
    }
    peer->turnHeld_ = false;
}

std::shared_ptr<RequestPeer> RequestPeer::forRequest(const std::shared_ptr<RequestPeer>& connection)
{
    auto peer = std::make_shared<RequestPeer>();
    peer->turnOwner_ = connection;
    // A connection that left already will not emit left again, so the request's peer is marked at
    // once.
    if (connection->hasLeft())
        peer->markLeft();
    else
        connect(connection.get(), &RequestPeer::left, peer.get(), &RequestPeer::markLeft);
    return peer;
}

void RequestPeer::markTimedOut()
{
    // A peer that left for another reason is not reported as timed out.
    if (left_)
        return;
    timedOut_ = true;
    markLeft();
}

RequestPeer::DialogDeadline::DialogDeadline(std::shared_ptr<RequestPeer> peer, std::chrono::milliseconds after)
{
    if (!peer || after <= std::chrono::milliseconds::zero())
        return;
    timer_ = std::make_unique<QTimer>();
    timer_->setSingleShot(true);
    // A weak pointer keeps the timer from holding the peer alive; destroying the deadline destroys
    // the timer and its timeout.
    std::weak_ptr<RequestPeer> waiting = peer;
    QObject::connect(timer_.get(), &QTimer::timeout, [waiting] {
        if (const auto peer = waiting.lock())
            peer->markTimedOut();
    });
    timer_->start(after);
}

RequestPeer::DialogDeadline::~DialogDeadline() = default;

void RequestPeer::markLeft()
{
    if (left_)
        return;
    left_ = true;
    // withdraw returns false when beginSigning already won the race.
    if (!withdrawal_->withdraw())
        AppLogger::shared().warning("A page withdrew a request while the token was already asked to sign for it: "
                                    "that signature is dropped");
    // The queues are swapped out empty before answering, so the members hold no place that was
    // answered.
    for (const auto& waiting : std::exchange(waiting_, {}))
        answer(*waiting, false);
    for (const auto& place : std::exchange(waitingWithOwner_, {})) {
        if (const auto waiting = place.lock())
            answer(*waiting, false);
    }
    emit left();
}

QCoro::Task<RequestPeer::DialogTurn> RequestPeer::takeDialogTurn(std::shared_ptr<RequestPeer> peer)
{
    // A request's peer takes its connection's turn.
    const std::shared_ptr<RequestPeer> owner = peer->turnOwner_ ? peer->turnOwner_ : peer;
    if (peer->left_ || owner->left_)
        co_return DialogTurn {};
    if (!owner->turnHeld_) {
        owner->turnHeld_ = true;
        co_return DialogTurn(owner);
    }
    auto waiting = std::make_shared<QPromise<bool>>();
    waiting->start();
    QFuture<bool> passed = waiting->future();
    owner->waiting_.push_back(waiting);
    if (owner != peer) {
        // Expired places are pruned here, so the vector does not grow with every dialog of a
        // long-lived request.
        std::erase_if(peer->waitingWithOwner_, [](const auto& place) { return place.expired(); });
        peer->waitingWithOwner_.push_back(waiting);
    }
    co_await passed;
    // No result or false: the peer left while this one waited.
    if (passed.resultCount() == 0 || !passed.result())
        co_return DialogTurn {};
    // Built before the check so that, if the peer left meanwhile, this turn's destructor passes it
    // on to the next one waiting.
    DialogTurn turn(owner); // handed over held
    if (owner->left_ || peer->left_)
        co_return DialogTurn {}; // left before this one went on: given back
    co_return std::move(turn);
}

} // namespace orvo

#include "moc_RequestPeer.cpp"
