#include "server/common/RequestRates.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace orvo
{

RequestRates::RequestRates(Limits limits)
    : limits_(limits)
{
    pages_.tokens = limits_.pagesBurst;
    trusted_.tokens = limits_.trustedBurst;
}

RequestRates::Clock::duration RequestRates::refill(
    Bucket& bucket, double perSecond, double burst, Clock::time_point now)
{
    if (now > bucket.at) {
        const double elapsed = std::chrono::duration<double>(now - bucket.at).count();
        bucket.tokens = std::min(burst, bucket.tokens + elapsed * perSecond);
        bucket.at = now;
    }
    if (bucket.tokens >= 1)
        return Clock::duration::zero();
    const double seconds = perSecond > 0 ? (1 - bucket.tokens) / perSecond : 3600;
    return std::max<Clock::duration>(
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)), Clock::duration(1));
}

RequestRates::Bucket* RequestRates::originBucket(const std::string& origin, Clock::time_point now)
{
    if (const auto found = origins_.find(origin); found != origins_.end())
        return &found->second;
    if (origins_.size() >= limits_.originsKept) {
        // A bucket that has filled up again is the same as a new one: it is forgotten.
        for (auto entry = origins_.begin(); entry != origins_.end();) {
            refill(entry->second, limits_.originPerSecond, limits_.originBurst, now);
            entry = entry->second.tokens >= limits_.originBurst ? origins_.erase(entry) : std::next(entry);
        }
        if (origins_.size() >= limits_.originsKept)
            return nullptr;
    }
    return &origins_.emplace(origin, Bucket { limits_.originBurst, now }).first->second;
}

RequestRates::Clock::duration RequestRates::take(const SigningRequester& requester, Clock::time_point now)
{
    if (requester.trusted) {
        const auto wait = refill(trusted_, limits_.trustedPerSecond, limits_.trustedBurst, now);
        if (wait == Clock::duration::zero())
            trusted_.tokens -= 1;
        return wait;
    }
    Bucket* origin = originBucket(requester.origin, now);
    auto wait = refill(pages_, limits_.pagesPerSecond, limits_.pagesBurst, now);
    if (origin)
        wait = std::max(wait, refill(*origin, limits_.originPerSecond, limits_.originBurst, now));
    if (wait != Clock::duration::zero())
        return wait;
    pages_.tokens -= 1;
    if (origin)
        origin->tokens -= 1;
    return wait;
}

long RequestRates::retryAfterSeconds(Clock::duration wait)
{
    const double seconds = std::chrono::duration<double>(wait).count();
    return std::max(1L, long(std::ceil(seconds)));
}

} // namespace orvo
