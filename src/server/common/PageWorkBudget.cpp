#include "server/common/PageWorkBudget.h"

#include "core/OriginDisplay.h"

namespace orvo
{

namespace
{

bool fits(std::size_t used, std::size_t more, std::size_t limit)
{
    return more <= limit && used <= limit - more;
}

} // namespace

PageWorkBudget::Hold& PageWorkBudget::Hold::operator=(Hold&& other) noexcept
{
    if (this != &other) {
        release();
        owner_ = std::move(other.owner_);
        trusted_ = other.trusted_;
        origin_ = std::move(other.origin_);
        site_ = std::move(other.site_);
        bytes_ = other.bytes_;
        held_ = std::exchange(other.held_, false);
    }
    return *this;
}

void PageWorkBudget::Hold::release()
{
    if (!std::exchange(held_, false))
        return;
    if (const auto owner = owner_.lock())
        owner->give(trusted_, site_, bytes_);
}

bool PageWorkBudget::Hold::grow(std::size_t more)
{
    if (!held_)
        return false;
    const auto owner = owner_.lock();
    if (!owner || !owner->extend(trusted_, site_, more))
        return false;
    bytes_ += more;
    return true;
}

std::shared_ptr<PageWorkBudget> PageWorkBudget::make(Limits limits)
{
    std::shared_ptr<PageWorkBudget> budget(new PageWorkBudget(limits));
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
        if (!fits(trusted_.requests, 1, limits_.trustedRequests) || !fits(trusted_.bytes, bytes, limits_.trustedBytes))
            return std::nullopt;
        ++trusted_.requests;
        trusted_.bytes += bytes;
    } else {
        site = pageSite(requester.origin);
        const auto found = origins_.find(site);
        const Use held = found == origins_.end() ? Use {} : found->second;
        const std::size_t sites = origins_.size() + (found == origins_.end() ? 1 : 0);
        if (!requestShares().admits(held.requests, page_.requests, 1, sites)
            || !byteShares().admits(held.bytes, page_.bytes, bytes, sites))
            return std::nullopt;
        ++page_.requests;
        page_.bytes += bytes;
        Use& counted = origins_[site];
        ++counted.requests;
        counted.bytes += bytes;
    }
    Hold hold;
    hold.owner_ = self_;
    hold.trusted_ = requester.trusted;
    hold.origin_ = requester.trusted ? std::string() : requester.origin;
    hold.site_ = std::move(site);
    hold.bytes_ = bytes;
    hold.held_ = true;
    return hold;
}

std::size_t PageWorkBudget::originRequests(const std::string& origin) const
{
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
    if (found == origins_.end() || !byteShares().admits(found->second.bytes, page_.bytes, bytes, origins_.size()))
        return false;
    page_.bytes += bytes;
    found->second.bytes += bytes;
    return true;
}

void PageWorkBudget::give(bool trusted, const std::string& site, std::size_t bytes)
{
    Use& use = trusted ? trusted_ : page_;
    --use.requests;
    use.bytes -= bytes;
    if (trusted)
        return;
    const auto found = origins_.find(site);
    if (found == origins_.end())
        return;
    --found->second.requests;
    found->second.bytes -= bytes;
    if (found->second.requests == 0)
        origins_.erase(found);
}

} // namespace orvo
