// The connection a request came by, as the dialogs shown for it see it: whether its peer left, and
// the one dialog the connection may have open or waiting at a time. On a connection that carries
// requests the peer can withdraw one by one (the extension's), each request has a peer of its own
// that shares the connection's turn.
#pragma once

#include "token/SigningWithdrawal.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPromise>
#include <QTimer>
#include <chrono>
#include <deque>
#include <memory>
#include <vector>

namespace orvo
{

// How long a request waits for the answer of its dialog (the PIN dialog, a consent question)
// unless the settings say otherwise (`dialogTimeoutSeconds`).
inline constexpr std::chrono::seconds defaultDialogTimeout { 180 };

class RequestPeer : public QObject
{
    Q_OBJECT
public:
    // The connection's one dialog, open or waiting in a dialog's queue; given back when dropped.
    class DialogTurn
    {
    public:
        DialogTurn() = default;
        DialogTurn(DialogTurn&& other) noexcept = default;
        DialogTurn& operator=(DialogTurn&& other) noexcept;
        ~DialogTurn();
        // Empty when the peer left before the turn came.
        explicit operator bool() const { return peer_ != nullptr; }

    private:
        friend class RequestPeer;
        explicit DialogTurn(std::shared_ptr<RequestPeer> peer);
        void giveBack();

        std::shared_ptr<RequestPeer> peer_;
    };

    // A request's own peer on `connection`: it leaves when the request is withdrawn or the
    // connection's peer leaves, and its dialogs take the connection's one turn.
    static std::shared_ptr<RequestPeer> forRequest(const std::shared_ptr<RequestPeer>& connection);

    bool hasLeft() const { return left_; }
    // The peer is gone and nobody reads the answer: dialogs shown for it close, and those waiting
    // for their turn are never shown, and a token not yet asked to sign for it is not asked. Later
    // calls do nothing.
    void markLeft();
    // Nobody answered its dialog in time: its dialogs end as for a peer that left, and the
    // transport answers that the time ran out (the peer still reads the answer).
    void markTimedOut();
    bool timedOut() const { return timedOut_; }

    // Ends the dialogs of `peer` that nobody answered within `after` (markTimedOut), from its
    // construction until it is destroyed: held by whoever waits for a dialog's answer. No peer
    // or no time (zero) sets nothing.
    class DialogDeadline
    {
    public:
        DialogDeadline(std::shared_ptr<RequestPeer> peer, std::chrono::milliseconds after);
        ~DialogDeadline();
        DialogDeadline(const DialogDeadline&) = delete;
        DialogDeadline& operator=(const DialogDeadline&) = delete;

    private:
        std::unique_ptr<QTimer> timer_;
    };

    // What the token's signing step asks, off the main thread, right before it signs.
    const std::shared_ptr<SigningWithdrawal>& withdrawal() const { return withdrawal_; }

    // Waits until no other dialog of the connection is open or waiting, then holds the turn.
    // A page that sends many requests at once queues one dialog, not one per request.
    static QCoro::Task<DialogTurn> takeDialogTurn(std::shared_ptr<RequestPeer> peer);

signals:
    void left();

private:
    // The connection's peer whose turn a request's peer takes; none for a connection's own.
    std::shared_ptr<RequestPeer> turnOwner_;
    bool left_ = false;
    bool timedOut_ = false;
    bool turnHeld_ = false;
    std::shared_ptr<SigningWithdrawal> withdrawal_ = std::make_shared<SigningWithdrawal>();
    // Answered true when the turn passes to them, false when the peer leaves first; one that was
    // answered already (its request withdrawn) is passed over.
    std::deque<std::shared_ptr<QPromise<bool>>> waiting_;
    // A request's peer: its places in the connection's queue, answered false when it leaves.
    std::vector<std::weak_ptr<QPromise<bool>>> waitingWithOwner_;
};

} // namespace orvo
