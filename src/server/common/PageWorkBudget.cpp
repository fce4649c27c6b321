#include "server/common/PageWorkBudget.h"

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
        owner->give(trusted_, origin_, bytes_);
}

bool PageWorkBudget::Hold::grow(std::size_t more)
{
    if (!held_)
        return false;
    const auto owner = owner_.lock();
    if (!owner || !owner->extend(trusted_, origin_, more))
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

std::optional<PageWorkBudget::Hold> PageWorkBudget::take(const SigningRequester& requester, std::size_t bytes)
{
    if (requester.trusted) {
        if (!fits(trusted_.requests, 1, limits_.trustedRequests) || !fits(trusted_.bytes, bytes, limits_.trustedBytes))
            return std::nullopt;
        ++trusted_.requests;
        trusted_.bytes += bytes;
    } else {
        const auto found = origins_.find(requester.origin);
        const Use origin = found == origins_.end() ? Use {} : found->second;
        if (!fits(page_.requests, 1, limits_.pageRequests) || !fits(page_.bytes, bytes, limits_.pageBytes)
            || !fits(origin.requests, 1, limits_.originRequests) || !fits(origin.bytes, bytes, limits_.originBytes))
            return std::nullopt;
        ++page_.requests;
        page_.bytes += bytes;
        Use& counted = origins_[requester.origin];
        ++counted.requests;
        counted.bytes += bytes;
    }
    Hold hold;
    hold.owner_ = self_;
    hold.trusted_ = requester.trusted;
    hold.origin_ = requester.trusted ? std::string() : requester.origin;
    hold.bytes_ = bytes;
    hold.held_ = true;
    return hold;
}

std::size_t PageWorkBudget::originRequests(const std::string& origin) const
{
    const auto found = origins_.find(origin);
    return found == origins_.end() ? 0 : found->second.requests;
}

bool PageWorkBudget::extend(bool trusted, const std::string& origin, std::size_t bytes)
{
    if (trusted) {
        if (!fits(trusted_.bytes, bytes, limits_.trustedBytes))
            return false;
        trusted_.bytes += bytes;
        return true;
    }
    const auto found = origins_.find(origin);
    if (found == origins_.end() || !fits(page_.bytes, bytes, limits_.pageBytes)
        || !fits(found->second.bytes, bytes, limits_.originBytes))
        return false;
    page_.bytes += bytes;
    found->second.bytes += bytes;
    return true;
}

void PageWorkBudget::give(bool trusted, const std::string& origin, std::size_t bytes)
{
    Use& use = trusted ? trusted_ : page_;
    --use.requests;
    use.bytes -= bytes;
    if (trusted)
        return;
    const auto found = origins_.find(origin);
    if (found == origins_.end())
        return;
    --found->second.requests;
    found->second.bytes -= bytes;
    if (found->second.requests == 0)
        origins_.erase(found);
}

} // namespace orvo
