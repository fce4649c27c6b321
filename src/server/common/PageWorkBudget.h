// What the loopback servers hold for requests still being answered (the bytes of each request, and
// a place among those waiting for a dialog, the user's consent or a token), counted across HTTP,
// WebSocket and the extension: pages the user did not trust share a small budget, each site (an
// origin's registrable domain, so that subdomains do not multiply a page's share) its fair share
// of it, and trusted pages and local programs have one of their own that no page can spend. A
// request that answers at once takes bytes only: it is never refused for want of a place.
#pragma once

#include "server/common/FairShare.h"
#include "token/SigningPIN.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace orvo
{

class PageWorkBudget
{
public:
    struct Limits {
        // Untrusted pages, all sites together: what their fair shares divide.
        std::size_t pageRequests = 16;
        std::size_t pageBytes = 96 * 1024 * 1024;
        // One untrusted site's most, however few are active.
        std::size_t originRequests = 8;
        std::size_t originBytes = 64 * 1024 * 1024;
        // A site's least, however many are active: it is taken past the pages' budget, up to its
        // spare room, when the sites before it filled that.
        std::size_t newcomerRequests = 2;
        std::size_t newcomerBytes = 4 * 1024 * 1024;
        std::size_t spareRequests = 16;
        std::size_t spareBytes = 32 * 1024 * 1024;
        // Trusted origins and local programs together.
        std::size_t trustedRequests = 64;
        std::size_t trustedBytes = 256 * 1024 * 1024;
    };

    // The answer's text when a request does not fit.
    static constexpr std::string_view refusedMessage = "Too many requests waiting; try again later";

    // A request's place in the budget, given back when it is destroyed (or released earlier).
    class Hold
    {
    public:
        Hold() = default;
        Hold(Hold&& other) noexcept { *this = std::move(other); }
        Hold& operator=(Hold&& other) noexcept;
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        ~Hold() { release(); }
        void release();
        explicit operator bool() const { return held_; }
        // Takes `more` bytes from the same pools for the same request (a message whose further
        // parts were announced); false, and nothing taken, when they do not fit.
        bool grow(std::size_t more);
        // Takes a place among the requests waiting, for a request that may wait (for a dialog,
        // the user or a token). A site holding fewer than its least takes room back when there is
        // none: the oldest waiting request of the site holding the most loses its place, and its
        // `withdraw` is called (its transport answers it busy and ends its dialog). False, and
        // nothing taken, when no room can be had.
        bool wait(std::function<void()> withdraw = {});
        // Whether it holds a place (taken, and not taken back since).
        bool waiting() const;
        std::size_t bytes() const { return bytes_; }
        bool trusted() const { return trusted_; }
        // The untrusted origin it was taken for; empty for a trusted one.
        const std::string& origin() const { return origin_; }

    private:
        friend class PageWorkBudget;
        std::weak_ptr<PageWorkBudget> owner_;
        bool trusted_ = false;
        std::string origin_;
        std::string site_; // what it counts against
        std::size_t bytes_ = 0;
        std::uint64_t place_ = 0; // its place among those waiting; 0 for none
        bool held_ = false;
    };

    static std::shared_ptr<PageWorkBudget> make(Limits limits);
    static std::shared_ptr<PageWorkBudget> make();

    // A hold of `bytes` for a request of the requester, or nothing when they do not fit. It takes
    // no place among those waiting until it waits (Hold::wait).
    std::optional<Hold> take(const SigningRequester& requester, std::size_t bytes);

    const Limits& limits() const { return limits_; }
    std::size_t pageRequests() const { return page_.requests; }
    std::size_t pageBytes() const { return page_.bytes; }
    std::size_t trustedRequests() const { return trusted_.requests; }
    std::size_t trustedBytes() const { return trusted_.bytes; }
    // What the site of `origin` holds.
    std::size_t originRequests(const std::string& origin) const;
    std::size_t originBytes(const std::string& origin) const;
    // Sites holding work now.
    std::size_t activeSites() const { return origins_.size(); }
    // Sites with requests waiting now.
    std::size_t waitingSites() const { return waitingSites_; }

private:
    struct Use {
        std::size_t requests = 0;
        std::size_t bytes = 0;
    };
    explicit PageWorkBudget(Limits limits)
        : limits_(limits)
    {
    }
    struct Place {
        bool trusted = false;
        std::string site;
        std::function<void()> withdraw;
    };
    void give(bool trusted, const std::string& site, std::size_t bytes, std::uint64_t place);
    bool extend(bool trusted, const std::string& site, std::size_t bytes);
    std::uint64_t enter(bool trusted, const std::string& site, std::function<void()> withdraw);
    bool isPlaced(std::uint64_t place) const { return places_.contains(place); }
    // Withdraws the oldest waiting request of the site holding the most for `site`, which holds
    // `mine`; false when none holds more than it would.
    bool takeBack(const std::string& site, std::size_t mine);
    void leave(std::uint64_t place);
    void forgetIfIdle(const std::string& site);
    FairShare requestShares() const;
    FairShare byteShares() const;

    Limits limits_;
    Use page_;
    Use trusted_;
    std::map<std::string, Use, std::less<>> origins_; // by site
    std::size_t waitingSites_ = 0; // sites with requests among origins_
    std::map<std::uint64_t, Place> places_; // the requests waiting, oldest first
    std::uint64_t nextPlace_ = 0;
    std::weak_ptr<PageWorkBudget> self_;
};

} // namespace orvo
