// The connection a request came by, as the dialogs shown for it see it: whether its peer left, and
// the one dialog the connection may have open or waiting at a time.
#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPromise>
#include <deque>
#include <memory>

namespace orvo
{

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

    bool hasLeft() const { return left_; }
    // The peer is gone and nobody reads the answer: dialogs shown for it close, and those waiting
    // for their turn are never shown. Later calls do nothing.
    void markLeft();

    // Waits until no other dialog of the connection is open or waiting, then holds the turn.
    // A page that sends many requests at once queues one dialog, not one per request.
    static QCoro::Task<DialogTurn> takeDialogTurn(std::shared_ptr<RequestPeer> peer);

signals:
    void left();

private:
    bool left_ = false;
    bool turnHeld_ = false;
    // Answered true when the turn passes to them, false when the peer leaves first.
    std::deque<std::shared_ptr<QPromise<bool>>> waiting_;
};

} // namespace orvo
