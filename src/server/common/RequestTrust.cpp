#include "server/common/RequestTrust.h"

#include "core/AsciiCase.h"
#include "core/Log.h"
#include "core/Origin.h"
#include "platform/AppConfig.h"

#include <algorithm>
#include <arpa/inet.h>
#include <mutex>
#include <set>

namespace orvo
{

namespace
{

// Nothing, or ":" and a port of one to five digits.
bool isPortSuffix(std::string_view rest)
{
    if (rest.empty())
        return true;
    if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6)
        return false;
    return std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

bool isLoopbackAddress(std::string_view address)
{
    std::string text(address);
    // Qt writes IPv6 peers with a zone or in brackets now and then.
    if (text.size() > 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    in_addr v4 {};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6 {};
    if (inet_pton(AF_INET6, text.c_str(), &v6) != 1)
        return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6))
        return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

namespace
{

// An entry of trustedOrigins that is not an origin trusts nothing; the log says which and why, once
// per entry, rather than on every request.
void logUnusableEntries(const std::vector<std::string>& trustedOrigins)
{
    static std::mutex guard;
    static std::set<std::string> told;
    for (const std::string& entry : trustedOrigins) {
        const OriginCheck check = checkOrigin(entry);
        if (check.canonical)
            continue;
        const std::lock_guard lock(guard);
        if (told.size() < 256 && told.insert(entry).second)
            AppLogger::shared().warning(
                "trustedOrigins: \"" + entry + "\" trusts nothing: it is not an origin (" + check.problem + ")");
    }
}

} // namespace

SigningRequester requesterForRequest(std::string_view peerAddress, PeerOwner owner,
    const std::optional<std::string>& origin, const std::vector<std::string>& trustedOrigins)
{
    logUnusableEntries(trustedOrigins);
    // The dialog names who asks: the page's origin, or the peer when there is no header. An
    // empty header is what a page with no site of its own would send: "null", asked every time.
    const std::string shownOrigin = !origin ? std::string(peerAddress) : origin->empty() ? "null" : *origin;
    if (!isLoopbackAddress(peerAddress) || owner != PeerOwner::thisUser)
        return SigningRequester::untrusted(shownOrigin);
    if (!origin)
        return SigningRequester::local();
    // Both sides in the form browsers send: a listed "https://Bank.example:443" is the page
    // "https://bank.example". An entry that is not an origin trusts nothing.
    const std::optional<std::string> asked = canonicalOrigin(*origin);
    const bool listed = asked
        && std::any_of(trustedOrigins.begin(), trustedOrigins.end(),
            [&](const std::string& trustedOrigin) { return canonicalOrigin(trustedOrigin) == asked; });
    return listed ? SigningRequester { true, *origin } : SigningRequester::untrusted(shownOrigin);
}

SigningRequester requesterForRequest(
    std::string_view peerAddress, PeerOwner owner, const std::optional<std::string>& origin)
{
    // The setting is read only when it can decide: a page on the loopback that names itself.
    if (!origin || origin->empty() || !isLoopbackAddress(peerAddress) || owner != PeerOwner::thisUser)
        return requesterForRequest(peerAddress, owner, origin, {});
    return requesterForRequest(peerAddress, owner, origin, AppConfig::trustedOrigins());
}

bool isAllowedHostHeader(std::string_view host, bool allowRemote)
{
    if (allowRemote)
        return true;
    // Host names compare without case; the literal addresses have one spelling each.
    constexpr std::string_view localhost = "localhost";
    if (host.size() >= localhost.size() && equalsIgnoringASCIICase(host.substr(0, localhost.size()), localhost))
        return isPortSuffix(host.substr(localhost.size()));
    for (const std::string_view literal : { std::string_view("127.0.0.1"), std::string_view("[::1]") }) {
        if (host.substr(0, literal.size()) == literal)
            return isPortSuffix(host.substr(literal.size()));
    }
    return false;
}

} // namespace orvo
