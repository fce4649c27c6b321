// Who may use the login's session on the token at a time. Signatures share it; a login, a logout
// or a PIN check (which logs the session out and in again, making every private-key handle found
// before it stale) holds it alone. A key handle is therefore only ever used inside the lease it
// was found in.
#pragma once

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>
#include <QFuture>
#include <QPromise>
#include <cstddef>
#include <deque>
#include <memory>
#include <utility>

namespace orvo
{

// A shared/exclusive lock for coroutines of the main thread: waiting never blocks the thread.
// Waiters are served in arrival order, so a re-login is not starved by a stream of signatures and
// a signature never overtakes a re-login that asked first.
class TokenAccessLock
{
public:
    QCoro::Task<> acquireShared()
    {
        if (!exclusive_ && waiters_.empty()) {
            ++sharers_;
            co_return;
        }
        co_await enqueue(false);
    }

    QCoro::Task<> acquireExclusive()
    {
        if (!exclusive_ && sharers_ == 0 && waiters_.empty()) {
            exclusive_ = true;
            co_return;
        }
        co_await enqueue(true);
    }

    void releaseShared()
    {
        if (sharers_ > 0)
            --sharers_;
        admit();
    }

    void releaseExclusive()
    {
        exclusive_ = false;
        admit();
    }

    // The exclusive holder keeps the token as one of its sharers, with no other exclusive holder
    // able to come between.
    void downgrade()
    {
        exclusive_ = false;
        ++sharers_;
        admit();
    }

    int sharers() const { return sharers_; }
    bool isExclusive() const { return exclusive_; }
    std::size_t waiting() const { return waiters_.size(); }

private:
    struct Waiter {
        bool exclusive;
        QPromise<void> turn;
    };

    QFuture<void> enqueue(bool exclusive)
    {
        QPromise<void> turn;
        turn.start();
        QFuture<void> ready = turn.future();
        waiters_.push_back({ exclusive, std::move(turn) });
        return ready;
    }

    // Hands the token to the waiters at the front that may have it now; ownership is taken here,
    // before they resume.
    void admit()
    {
        while (!waiters_.empty() && !exclusive_) {
            Waiter& next = waiters_.front();
            if (next.exclusive) {
                if (sharers_ > 0)
                    return;
                exclusive_ = true;
            } else {
                ++sharers_;
            }
            QPromise<void> turn = std::move(next.turn);
            waiters_.pop_front();
            turn.finish();
        }
    }

    int sharers_ = 0;
    bool exclusive_ = false;
    std::deque<Waiter> waiters_;
};

// A hold on the token, given back through `giveBack` when dropped (on the main thread).
template <void (TokenAccessLock::*giveBack)()> class TokenHoldOf
{
public:
    TokenHoldOf() = default;
    explicit TokenHoldOf(std::shared_ptr<TokenAccessLock> lock)
        : lock_(std::move(lock))
    {
    }
    ~TokenHoldOf() { release(); }
    TokenHoldOf(TokenHoldOf&& other) noexcept
        : lock_(std::exchange(other.lock_, nullptr))
    {
    }
    TokenHoldOf& operator=(TokenHoldOf&& other) noexcept
    {
        if (this != &other) {
            release();
            lock_ = std::exchange(other.lock_, nullptr);
        }
        return *this;
    }
    TokenHoldOf(const TokenHoldOf&) = delete;
    TokenHoldOf& operator=(const TokenHoldOf&) = delete;

    bool isHeld() const { return lock_ != nullptr; }
    void release()
    {
        if (auto lock = std::exchange(lock_, nullptr))
            ((*lock).*giveBack)();
    }

    // The login just checked by the holder alone stays as it is for the signature that follows.
    TokenHoldOf<&TokenAccessLock::releaseShared> downgrade() requires(giveBack == &TokenAccessLock::releaseExclusive)
    {
        auto lock = std::exchange(lock_, nullptr);
        lock->downgrade();
        return TokenHoldOf<&TokenAccessLock::releaseShared>(std::move(lock));
    }

private:
    std::shared_ptr<TokenAccessLock> lock_;
};

// A shared hold on the token for one signature.
using TokenLease = TokenHoldOf<&TokenAccessLock::releaseShared>;
// The token held alone, for a step that logs the login's session in or out; handed on to a
// signature as its lease with downgrade().
using TokenHold = TokenHoldOf<&TokenAccessLock::releaseExclusive>;

} // namespace orvo
