// The awaiters of background calls not yet resumed: whether any call still runs, for an owner that
// waits for them before it ends (settleBackgroundCalls).
#pragma once

#include <mutex>
#include <unordered_set>

namespace orvo
{

// A process that ends while a call runs never resumes its coroutines; kept here (and the set never
// freed), they are not reported as lost by a leak check.
class PendingCalls
{
public:
    static PendingCalls& shared();

    void add(const void* awaiter);
    void remove(const void* awaiter);
    bool empty();

private:
    std::mutex mutex_;
    std::unordered_set<const void*> awaiters_;
};

} // namespace orvo
