// How a pool that pages share is divided among the sites using it: each site may use its fair
// share, which shrinks as more sites are active, and a newcomer always gets a small minimum. The
// one formula of every such pool: waiting requests, their bytes, consent questions and rates.
#pragma once

#include <algorithm>
#include <cstddef>

namespace orvo
{

template <typename Amount> struct BasicFairShare {
    Amount pool {}; // what the active sites' shares divide
    Amount most {}; // one site's most, however few are active
    Amount least {}; // one site's least, however many are active
    Amount spare {}; // room past the pool that only a site below its least may take

    // One site's share while `sites` are active (the asking one counted).
    constexpr Amount share(std::size_t sites) const
    {
        return std::min(most, std::max(least, Amount(pool / Amount(std::max<std::size_t>(sites, 1)))));
    }

    // Whether a site holding `held` may take `asked` more while all sites hold `total`. A site past
    // its share (as it shrinks when others come) is refused first; within it, the pool is taken
    // while it lasts and the spare room only up to the least, so that a newcomer finds room that
    // the sites before it filled.
    constexpr bool admits(Amount held, Amount total, Amount asked, std::size_t sites) const
    {
        const Amount mine = share(sites);
        if (asked > mine || held > mine - asked)
            return false;
        if (asked <= pool && total <= pool - asked)
            return true;
        return held + asked <= least && asked <= pool + spare && total <= pool + spare - asked;
    }
};

using FairShare = BasicFairShare<std::size_t>;

} // namespace orvo
