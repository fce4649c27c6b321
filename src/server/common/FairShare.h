// How a pool that pages share is divided among the sites using it: each site may use its fair
// share, which shrinks as more sites are active, and a newcomer always gets a small minimum.
#pragma once

#include <algorithm>
#include <cstddef>

namespace orvo
{

struct FairShare {
    std::size_t pool = 0; // what the active sites' shares divide
    std::size_t most = 0; // one site's most, however few are active
    std::size_t least = 0; // one site's least, however many are active
    std::size_t spare = 0; // room past the pool that only a site below its least may take

    // One site's share while `sites` are active (the asking one counted).
    std::size_t share(std::size_t sites) const
    {
        return std::min(most, std::max(least, pool / std::max<std::size_t>(sites, 1)));
    }

    // Whether a site holding `held` may take `asked` more while all sites hold `total`. A site past
    // its share (as it shrinks when others come) is refused first; within it, the pool is taken
    // while it lasts and the spare room only up to the least, so that a newcomer finds room that
    // the sites before it filled, without taking back what they already hold.
    bool admits(std::size_t held, std::size_t total, std::size_t asked, std::size_t sites) const
    {
        const std::size_t mine = share(sites);
        if (asked > mine || held > mine - asked)
            return false;
        if (asked <= pool && total <= pool - asked)
            return true;
        return held + asked <= least && asked <= pool + spare && total <= pool + spare - asked;
    }
};

} // namespace orvo
