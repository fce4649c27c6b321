// How often each requester may ask, whatever its requests cost: a bucket of tokens per untrusted
// site (an origin's registrable domain), filled at its fair share of the pages' rate, one that all
// untrusted pages share, and a larger one of their own for trusted pages and the user's programs,
// which no page can spend. A flood of small requests is then answered "busy"
// at once instead of keeping the main thread, and the user's own requests, waiting.
#pragma once

#include "server/common/FairShare.h"
#include "token/SigningPIN.h"

#include <chrono>
#include <cstddef>
#include <map>
#include <string>

namespace orvo
{

class RequestRates
{
public:
    using Clock = std::chrono::steady_clock;

    struct Limits {
        // One untrusted site's most, however few are active (the peer's address stands in for a
        // page that names none).
        double originPerSecond = 100;
        double originBurst = 200;
        // Untrusted pages, all sites together: the active sites divide it, so that a few flooding
        // ones leave the others their share of it.
        double pagesPerSecond = 400;
        double pagesBurst = 800;
        // One site's least, however many are active.
        double newcomerPerSecond = 5;
        double newcomerBurst = 10;
        // A site is active while it asked within this time.
        Clock::duration activeFor = std::chrono::seconds(2);
        // Trusted pages and local programs together.
        double trustedPerSecond = 5000;
        double trustedBurst = 10000;
        // Origins remembered at once; past it, a new origin has only the shared bucket.
        std::size_t originsKept = 4096;
    };

    RequestRates()
        : RequestRates(Limits {})
    {
    }
    explicit RequestRates(Limits limits);

    // Zero when the request may go on (its token is taken); otherwise how long until it could.
    Clock::duration take(const SigningRequester& requester, Clock::time_point now = Clock::now());

    // The whole seconds of a Retry-After header for a wait: at least one.
    static long retryAfterSeconds(Clock::duration wait);

    const Limits& limits() const { return limits_; }
    std::size_t originsKept() const { return origins_.size(); }
    // The rate and the burst one site is given while `sites` are active: their fair shares of the
    // pages' (so that what the sites may spend at once never drains the bucket all pages share).
    double siteRate(std::size_t sites) const;
    double siteBurst(std::size_t sites) const;

private:
    struct Bucket {
        double tokens = 0;
        Clock::time_point at {};
        Clock::time_point asked {};
    };
    // Fills the bucket for the time gone by; the wait until it holds one token (zero: it does).
    static Clock::duration refill(Bucket& bucket, double perSecond, double burst, Clock::time_point now);
    Bucket* originBucket(const std::string& site, Clock::time_point now);
    // Sites that asked within activeFor, counted again now and then.
    std::size_t activeSites(Clock::time_point now);

    Limits limits_;
    Bucket pages_;
    Bucket trusted_;
    std::map<std::string, Bucket, std::less<>> origins_; // by site
    std::size_t active_ = 0;
    Clock::time_point counted_ {};
};

} // namespace orvo
