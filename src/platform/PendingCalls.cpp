/*
 * A mutex-guarded set of awaiter addresses, answering whether any background call is still
 * pending.
 */
#include "platform/PendingCalls.h"

namespace orvo
{

PendingCalls& PendingCalls::shared()
{
    static auto* pending = new PendingCalls;
    return *pending;
}

void PendingCalls::add(const void* awaiter)
{
    std::lock_guard lock(mutex_);
    // Adding the same awaiter twice keeps one entry, and a single remove clears it.
    awaiters_.insert(awaiter);
}

void PendingCalls::remove(const void* awaiter)
{
    std::lock_guard lock(mutex_);
    awaiters_.erase(awaiter);
}

bool PendingCalls::empty()
{
    std::lock_guard lock(mutex_);
    return awaiters_.empty();
}

} // namespace orvo
