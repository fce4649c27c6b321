/*
 * Decides whether a signing request is trusted: only a peer on a loopback address can be, and then
 * only with no Origin header at all or one on the trusted list, compared without regard to case.
 * The address is parsed with inet_pton rather than compared as text, so any 127.x.y.z, ::1 and an
 * IPv4-mapped ::ffff:127.x.y.z all count.
 */
#include "token/SigningPIN.h"

#include "platform/AppConfig.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>

namespace orvo
{

namespace
{

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    // Sizes are compared first, so std::equal never reads past the end of b.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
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
    // Bytes 12 to 15 of a mapped address hold the IPv4 address, byte 12 its first octet.
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

SigningRequester SigningRequester::forRequest(std::string_view peerAddress, const std::optional<std::string>& origin,
    const std::vector<std::string>& trustedOrigins)
{
    // The dialog names who asks: the page's origin, or the peer when the header says nothing.
    const std::string shownOrigin = origin && !origin->empty() ? *origin : std::string(peerAddress);
    if (!isLoopbackAddress(peerAddress))
        return untrusted(shownOrigin);
    // Only an absent header means a local program; an empty header is not absent and falls through
    // to the list, which then decides.
    if (!origin)
        return local();
    const bool listed = std::any_of(trustedOrigins.begin(), trustedOrigins.end(),
        [&](const std::string& trustedOrigin) { return equalsIgnoringCase(trustedOrigin, *origin); });
    // A trusted requester keeps the header's own text, not the peer address.
    return listed ? SigningRequester { true, *origin } : untrusted(shownOrigin);
}

SigningRequester SigningRequester::forRequest(std::string_view peerAddress, const std::optional<std::string>& origin)
{
    // The trusted list is read from the settings on every call.
    return forRequest(peerAddress, origin, AppConfig::trustedOrigins());
}

} // namespace orvo
