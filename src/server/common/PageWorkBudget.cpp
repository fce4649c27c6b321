/*
 * Tracks how many bytes and how many queued requests pages and trusted requesters hold, and
 * refuses what would go past their limits. take books bytes and returns a Hold. The Hold's wait
 * books a queue place through enter, grow adds bytes through extend, and release gives both back
 * through give. Untrusted use is counted per site and admitted by FairShare, while trusted use has
 * its own fixed limits. When a site below its least share is refused a place, takeBack withdraws
 * the oldest place of the site holding the most and calls that place's withdraw callback.
 */
#include "server/common/PageWorkBudget.h"

#include "core/OriginDisplay.h"

namespace orvo
{

namespace
{

// Overflow-free form of used + more <= limit: used 10, more 5, limit 12 gives 10 <= 7, false.
bool fits(std::size_t used, std::size_t more, std::size_t limit)
{
    return more <= limit && used <= limit - more;
}

} // namespace

PageWorkBudget::Hold& PageWorkBudget::Hold::operator=(Hold&& other) noexcept
{
    if (this != &other) {
        // The target's own booking is returned first. Zeroing place_ and held_ in other makes its
        // later release do nothing, so nothing is given back twice.
        release();
        owner_ = std::move(other.owner_);
        trusted_ = other.trusted_;
        origin_ = std::move(other.origin_);
        site_ = std::move(other.site_);
        bytes_ = other.bytes_;
        place_ = std::exchange(other.place_, 0);
        held_ = std::exchange(other.held_, false);
    }
    return *this;
}

void PageWorkBudget::Hold::release()
{
    // Exchanging held_ makes release run its give at most once.
    if (!std::exchange(held_, false))
        return;
    const std::uint64_t place = std::exchange(place_, 0);
    // A budget already destroyed leaves nothing to give back to.
    if (const auto owner = owner_.lock())
        owner->give(trusted_, site_, bytes_, place);
}

bool PageWorkBudget::Hold::wait(std::function<void()> withdraw)
{
    if (!held_)
        return false;
    const auto owner = owner_.lock();
    if (!owner)
        return false;
    // A Hold already in the queue keeps its place instead of taking a second one.
    if (waiting())
        return true;
    place_ = owner->enter(trusted_, site_, std::move(withdraw));
    // Place numbers start at one, so zero means enter refused.
    return place_ != 0;
}

bool PageWorkBudget::Hold::waiting() const
{
    const auto owner = owner_.lock();
    // A place taken back by takeBack is no longer in places_, so this turns false although place_
    // is still set.
    return place_ != 0 && owner && owner->isPlaced(place_);
}

bool PageWorkBudget::Hold::grow(std::size_t more)
{
    if (!held_)
        return false;
    const auto owner = owner_.lock();
    if (!owner || !owner->extend(trusted_, site_, more))
        return false;
    // bytes_ grows only after extend booked the bytes, so release returns exactly what was booked.
    bytes_ += more;
    return true;
}

std::shared_ptr<PageWorkBudget> PageWorkBudget::make(Limits limits)
{
    std::shared_ptr<PageWorkBudget> budget(new PageWorkBudget(limits));
    // Holds copy this weak self_ as their owner_, so a Hold outliving the budget gives nothing
    // back.
    budget->self_ = budget;
    return budget;
}

std::shared_ptr<PageWorkBudget> PageWorkBudget::make()
{
    return make(Limits {});
}

FairShare PageWorkBudget::requestShares() const
{
    return { limits_.pageRequests, limits_.originRequests, limits_.newcomerRequests, limits_.spareRequests };
}

FairShare PageWorkBudget::byteShares() const
{
    return { limits_.pageBytes, limits_.originBytes, limits_.newcomerBytes, limits_.spareBytes };
}

std::optional<PageWorkBudget::Hold> PageWorkBudget::take(const SigningRequester& requester, std::size_t bytes)
{
    std::string site;
    if (requester.trusted) {
        if (!fits(trusted_.bytes, bytes, limits_.trustedBytes))
            return std::nullopt;
        trusted_.bytes += bytes;
    } else {
        site = pageSite(requester.origin);
        const auto found = origins_.find(site);
        const std::size_t held = found == origins_.end() ? 0 : found->second.bytes;
        // A site new to the budget counts in sites before it has an entry.
        const std::size_t sites = origins_.size() + (found == origins_.end() ? 1 : 0);
        if (!byteShares().admits(held, page_.bytes, bytes, sites))
            return std::nullopt;
        page_.bytes += bytes;
        origins_[site].bytes += bytes;
    }
    Hold hold;
    hold.owner_ = self_;
    hold.trusted_ = requester.trusted;
    hold.origin_ = requester.trusted ? std::string() : requester.origin;
    hold.site_ = std::move(site);
    hold.bytes_ = bytes;
    // The Hold carries bytes but no queue place until wait is called.
    hold.held_ = true;
    return hold;
}

std::uint64_t PageWorkBudget::enter(bool trusted, const std::string& site, std::function<void()> withdraw)
{
    if (trusted) {
        if (!fits(trusted_.requests, 1, limits_.trustedRequests))
            return 0;
        ++trusted_.requests;
    } else {
        for (;;) {
            const auto found = origins_.find(site);
            const std::size_t mine = found == origins_.end() ? 0 : found->second.requests;
            // sites counts only sites with requests queued (waitingSites_), not origins_.size(),
            // which also includes sites that hold only bytes.
            const std::size_t sites = waitingSites_ + (mine == 0 ? 1 : 0);
            if (requestShares().admits(mine, page_.requests, 1, sites))
                break;
            // Each takeBack frees one place of another site, and the loop tries again until this
            // site is admitted or nothing more can be taken.
            if (!takeBack(site, mine))
                return 0;
        }
        Use& use = origins_[site];
        // waitingSites_ counts a site on its first queued request.
        if (use.requests++ == 0)
            ++waitingSites_;
        ++page_.requests;
    }
    // Place numbers only increase, so places_ iterates from the oldest place.
    places_.emplace(++nextPlace_, Place { trusted, site, std::move(withdraw) });
    return nextPlace_;
}

bool PageWorkBudget::takeBack(const std::string& site, std::size_t mine)
{
    // Only a site under its least share may take a place back.
    if (mine >= limits_.newcomerRequests)
        return false;
    // The site holding the most; of sites holding alike, the one that came last, so that a site
    // waiting long is not the one to lose its place.
    struct Holding {
        std::size_t requests = 0;
        std::uint64_t oldest = 0;
    };
    std::map<std::string_view, Holding> held;
    for (const auto& [place, entry] : places_) {
        if (entry.trusted || entry.site == site)
            continue;
        Holding& holding = held[entry.site];
        // places_ runs in increasing order, so the first place seen for a site is its oldest.
        if (holding.requests++ == 0)
            holding.oldest = place;
    }
    const Holding* most = nullptr;
    for (const auto& [name, holding] : held) {
        if (!most || holding.requests > most->requests
            || (holding.requests == most->requests && holding.oldest > most->oldest))
            most = &holding;
    }
    // A site with nothing waiting takes from any that holds one; past that, only from a site that
    // would still hold more than it.
    if (!most || most->requests <= mine + (mine > 0 ? 1 : 0))
        return false;
    // Example: with mine 1, the other site must hold at least 3; with mine 0, one place is enough.
    // withdraw is moved out before leave erases the entry, and it runs afterwards, when the counts
    // already show the place gone.
    const auto taken = places_.find(most->oldest);
    std::function<void()> withdraw = std::move(taken->second.withdraw);
    leave(most->oldest);
    if (withdraw)
        withdraw();
    return true;
}

void PageWorkBudget::leave(std::uint64_t place)
{
    const auto found = places_.find(place);
    if (found == places_.end())
        return;
    const bool trusted = found->second.trusted;
    // The site is moved out before the erase ends the entry's life.
    const std::string site = std::move(found->second.site);
    places_.erase(found);
    if (trusted) {
        --trusted_.requests;
        return;
    }
    --page_.requests;
    const auto use = origins_.find(site);
    if (use == origins_.end())
        return;
    if (--use->second.requests == 0)
        --waitingSites_;
    forgetIfIdle(site);
}

void PageWorkBudget::forgetIfIdle(const std::string& site)
{
    const auto use = origins_.find(site);
    // A site is dropped only once it holds neither requests nor bytes, so origins_.size() counts
    // the sites holding anything.
    if (use != origins_.end() && use->second.requests == 0 && use->second.bytes == 0)
        origins_.erase(use);
}

std::size_t PageWorkBudget::originRequests(const std::string& origin) const
{
    // Counted by site, so two origins of one site report the same totals.
    const auto found = origins_.find(pageSite(origin));
    return found == origins_.end() ? 0 : found->second.requests;
}

std::size_t PageWorkBudget::originBytes(const std::string& origin) const
{
    const auto found = origins_.find(pageSite(origin));
    return found == origins_.end() ? 0 : found->second.bytes;
}

bool PageWorkBudget::extend(bool trusted, const std::string& site, std::size_t bytes)
{
    if (trusted) {
        if (!fits(trusted_.bytes, bytes, limits_.trustedBytes))
            return false;
        trusted_.bytes += bytes;
        return true;
    }
    const auto found = origins_.find(site);
    // The site is already in origins_ and already counted, so origins_.size() is passed as it is;
    // a site missing from origins_ is refused.
    if (found == origins_.end() || !byteShares().admits(found->second.bytes, page_.bytes, bytes, origins_.size()))
        return false;
    page_.bytes += bytes;
    found->second.bytes += bytes;
    return true;
}

void PageWorkBudget::give(bool trusted, const std::string& site, std::size_t bytes, std::uint64_t place)
{
    // leave ignores an unknown place, including 0, so a Hold that never waited only returns bytes.
    leave(place);
    if (trusted) {
        trusted_.bytes -= bytes;
        return;
    }
    page_.bytes -= bytes;
    const auto found = origins_.find(site);
    if (found == origins_.end())
        return;
    found->second.bytes -= bytes;
    forgetIfIdle(site);
}

} // namespace orvo
