// What the loopback servers hold for requests still being answered (the bytes of each request and
// the request itself, while it waits for a dialog, the user's consent or a token), counted across
// HTTP and WebSocket: pages the user did not trust share a small budget, each site (an origin's
// registrable domain, so that subdomains do not multiply a page's share) its fair share of it, and
// trusted pages and local programs have one of their own that no page can spend.
#pragma once

#include "server/common/FairShare.h"
#include "token/SigningPIN.h"

#include <cstddef>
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
        bool held_ = false;
    };

    static std::shared_ptr<PageWorkBudget> make(Limits limits);
    static std::shared_ptr<PageWorkBudget> make();

    // A hold for a request of `bytes` from the requester, or nothing when it does not fit.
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

private:
    struct Use {
        std::size_t requests = 0;
        std::size_t bytes = 0;
    };
    explicit PageWorkBudget(Limits limits)
        : limits_(limits)
    {
    }
    void give(bool trusted, const std::string& site, std::size_t bytes);
    bool extend(bool trusted, const std::string& site, std::size_t bytes);
    FairShare requestShares() const;
    FairShare byteShares() const;

    Limits limits_;
    Use page_;
    Use trusted_;
    std::map<std::string, Use, std::less<>> origins_; // by site
    std::weak_ptr<PageWorkBudget> self_;
};

} // namespace orvo
