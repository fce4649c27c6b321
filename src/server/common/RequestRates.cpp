/*
 * Limits request rates with token buckets. Trusted requesters draw one token from their own
 * bucket. Untrusted ones draw from the bucket all pages share and from their site's bucket, whose
 * rate and burst are the fair share for the number of recently active sites. take checks both
 * buckets before charging either, so a refused request costs no token. Site buckets are made on
 * first use; at originsKept, buckets that have refilled are dropped to make room, and a site left
 * without one is limited by the shared bucket alone.
 */
#include "server/common/RequestRates.h"

#include "core/OriginDisplay.h"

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
    // Adds elapsed seconds times the rate, then caps at the burst; a default time in `at` makes
    // the first refill fill the bucket.
    if (now > bucket.at) {
        const double elapsed = std::chrono::duration<double>(now - bucket.at).count();
        bucket.tokens += elapsed * perSecond;
        bucket.at = now;
    }
    // A site's burst shrinks as others come: what it saved beyond it goes.
    bucket.tokens = std::min(burst, bucket.tokens);
    if (bucket.tokens >= 1)
        return Clock::duration::zero();
    // Example: 0.25 tokens at 5 per second waits (1 − 0.25) / 5 = 0.15 s. A zero rate waits an
    // hour, and the wait is at least one clock tick, so zero keeps meaning "go on".
    const double seconds = perSecond > 0 ? (1 - bucket.tokens) / perSecond : 3600;
    return std::max<Clock::duration>(
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)), Clock::duration(1));
}

double RequestRates::siteRate(std::size_t sites) const
{
    return BasicFairShare<double> { limits_.pagesPerSecond, limits_.originPerSecond, limits_.newcomerPerSecond }.share(
        sites);
}

double RequestRates::siteBurst(std::size_t sites) const
{
    return BasicFairShare<double> { limits_.pagesBurst, limits_.originBurst, limits_.newcomerBurst }.share(sites);
}

std::size_t RequestRates::activeSites(Clock::time_point now)
{
    // Counted afresh four times a second at most, not for every request of a flood.
    if (now < counted_ || now - counted_ >= std::chrono::milliseconds(250)) {
        active_ = std::size_t(std::count_if(origins_.begin(), origins_.end(),
            [&](const auto& entry) { return now - entry.second.asked < limits_.activeFor; }));
        counted_ = now;
    }
    // The result is at least one, so one lone site gets the share for one active site.
    return std::max<std::size_t>(active_, 1);
}

RequestRates::Bucket* RequestRates::originBucket(const std::string& site, Clock::time_point now)
{
    if (const auto found = origins_.find(site); found != origins_.end()) {
        // A known site asking again after being idle counts as active at once, before the next
        // recount.
        if (now - found->second.asked >= limits_.activeFor)
            ++active_;
        return &found->second;
    }
    // Buckets are dropped only when full for the current share; resetting counted_ makes the next
    // activeSites recount, since erased sites may have been counted.
    if (origins_.size() >= limits_.originsKept) {
        // A bucket that has filled up again is the same as a new one: it is forgotten.
        const double rate = siteRate(active_);
        const double burst = siteBurst(active_);
        for (auto entry = origins_.begin(); entry != origins_.end();) {
            refill(entry->second, rate, burst, now);
            entry = entry->second.tokens >= burst ? origins_.erase(entry) : std::next(entry);
        }
        counted_ = {};
        // Every kept bucket still owes tokens: this site gets none and take limits it by the
        // pages' bucket only.
        if (origins_.size() >= limits_.originsKept)
            return nullptr;
    }
    ++active_;
    // A new site starts with the whole origin burst; take's refill then cuts it to the fair share
    // for the active sites.
    return &origins_.emplace(site, Bucket { limits_.originBurst, now, {} }).first->second;
}

RequestRates::Clock::duration RequestRates::take(const SigningRequester& requester, Clock::time_point now)
{
    if (requester.trusted) {
        const auto wait = refill(trusted_, limits_.trustedPerSecond, limits_.trustedBurst, now);
        if (wait == Clock::duration::zero())
            trusted_.tokens -= 1;
        return wait;
    }
    Bucket* origin = originBucket(pageSite(requester.origin), now);
    if (origin)
        origin->asked = now;
    // Counted after originBucket, so a new or returning site is part of the share it receives.
    const std::size_t sites = activeSites(now);
    auto wait = refill(pages_, limits_.pagesPerSecond, limits_.pagesBurst, now);
    if (origin)
        wait = std::max(wait, refill(*origin, siteRate(sites), siteBurst(sites), now));
    // Both buckets were refilled and the longer wait kept; nothing is charged unless both hold a
    // token.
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
    // Example: a 0.15 s wait gives 1, a 2.3 s wait gives 3.
    return std::max(1L, long(std::ceil(seconds)));
}

} // namespace orvo
