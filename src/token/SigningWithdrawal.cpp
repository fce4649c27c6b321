/*
 * Settles the race between a withdrawal and the token's signature with one atomic word of two
 * bits: each side sets its own bit with fetch_or and wins only when the other's bit was still
 * clear, so of withdraw and beginSigning exactly the first one wins. A Scope binds the request to
 * the thread for beforeSigning and restores the previous binding when it ends.
 */
#include "token/SigningWithdrawal.h"

namespace orvo
{

namespace
{

// One per thread, so requests signing on different threads each see their own withdrawal.
thread_local SigningWithdrawal* current = nullptr;

} // namespace

RequestWithdrawn::RequestWithdrawn()
    : std::runtime_error("The page withdrew the request before the token signed")
{
}

bool SigningWithdrawal::withdraw()
{
    // Whichever of the two bits is set first decides, on every thread alike.
    return (state_.fetch_or(withdrawnBit) & signingBit) == 0;
}

bool SigningWithdrawal::beginSigning()
{
    return (state_.fetch_or(signingBit) & withdrawnBit) == 0;
}

SigningWithdrawal::Scope::Scope(std::shared_ptr<SigningWithdrawal> withdrawal)
    : withdrawal_(std::move(withdrawal))
    , previous_(current)
{
    current = withdrawal_.get();
}

SigningWithdrawal::Scope::~Scope()
{
    current = previous_;
    // Only the signing bit is cleared: a withdrawn request stays withdrawn, and a withdrawal after
    // the scope ends wins.
    if (withdrawal_)
        withdrawal_->state_.fetch_and(~signingBit);
}

void SigningWithdrawal::beforeSigning()
{
    // No request bound to this thread: nothing is checked.
    if (current && !current->beginSigning())
        throw RequestWithdrawn();
}

} // namespace orvo
