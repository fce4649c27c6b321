/*
 * Counts open scopes per session in a map guarded by a mutex: a Scope's construction increments
 * its session's count, its release decrements it, and the session leaves the map at zero, so
 * isBusy is a lookup.
 */
#include "token/SessionActivity.h"

#include <utility>

namespace orvo
{

SessionActivity::Scope::Scope(SessionActivity& activity, std::uint64_t session)
    : activity_(&activity)
    , session_(session)
{
    activity_->enter(session_);
}

SessionActivity::Scope::~Scope()
{
    release();
}

// The moved-from scope is left with a null activity, so only one of the two ever calls leave.
SessionActivity::Scope::Scope(Scope&& other) noexcept
    : activity_(std::exchange(other.activity_, nullptr))
    , session_(other.session_)
{
}

SessionActivity::Scope& SessionActivity::Scope::operator=(Scope&& other) noexcept
{
    if (this != &other) {
        release();
        activity_ = std::exchange(other.activity_, nullptr);
        session_ = other.session_;
    }
    return *this;
}

void SessionActivity::Scope::release()
{
    // Nulled before leave, so a later release (the destructor after a move) does nothing.
    if (activity_)
        std::exchange(activity_, nullptr)->leave(session_);
}

bool SessionActivity::isBusy(std::uint64_t session) const
{
    std::lock_guard lock(mutex_);
    return running_.contains(session);
}

void SessionActivity::enter(std::uint64_t session)
{
    std::lock_guard lock(mutex_);
    ++running_[session];
}

void SessionActivity::leave(std::uint64_t session)
{
    std::lock_guard lock(mutex_);
    const auto found = running_.find(session);
    // Two scopes on session 5 give a count of 2; the first leave makes it 1, the second erases it.
    // An unknown session is ignored.
    if (found != running_.end() && --found->second == 0)
        running_.erase(found);
}

} // namespace orvo
