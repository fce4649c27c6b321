/*
 * Checks text entered as a web origin and rewrites it in the canonical form browsers send. It
 * trims and lower-cases the text, then splits it into scheme, host and optional port, returning
 * the first problem found as words for the settings screen. The canonical text is rebuilt from the
 * checked parts, so leading zeros and default ports fall away.
 */
#include "core/Origin.h"

#include "core/AsciiCase.h"

#include <algorithm>
#include <arpa/inet.h>
#include <charconv>

namespace orvo
{

namespace
{

bool isSchemeCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool isHostCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

OriginCheck refused(std::string problem)
{
    return { std::nullopt, std::move(problem) };
}

// When the text is nothing but blanks this returns an empty view, which checkOrigin then reports
// as "empty".
std::string_view trimmedBlanks(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

} // namespace

OriginCheck checkOrigin(std::string_view text)
{
    // Lower-casing first lets the scheme and host tests below accept only lower-case letters.
    const std::string origin = asciiLowercased(trimmedBlanks(text));
    if (origin.empty())
        return refused("empty");
    const auto separator = origin.find("://");
    if (separator == std::string::npos)
        return refused("no scheme: write it as https://host or https://host:port");
    const std::string scheme = origin.substr(0, separator);
    if (scheme.empty() || !(scheme.front() >= 'a' && scheme.front() <= 'z')
        || !std::all_of(scheme.begin(), scheme.end(), isSchemeCharacter)) {
        return refused("the scheme is not valid");
    }
    // separator + 3 skips the "://"; what remains must be the host and an optional port.
    std::string_view rest = std::string_view(origin).substr(separator + 3);
    if (rest.find_first_of("/?#") != std::string_view::npos)
        return refused("an origin has no path, query or fragment");
    if (rest.find('@') != std::string_view::npos)
        return refused("an origin has no user name");

    std::string_view host;
    std::string_view portText;
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        if (close == std::string_view::npos)
            return refused("the IPv6 address has no closing bracket");
        host = rest.substr(0, close + 1);
        // The brackets stay in host, so the canonical form keeps them, and only the address inside
        // is checked. close is at least 1 because rest starts with '[', and "[]" gives an empty
        // text that inet_pton refuses.
        const std::string inner(rest.substr(1, close - 1));
        in6_addr address {};
        if (inet_pton(AF_INET6, inner.c_str(), &address) != 1)
            return refused("the IPv6 address is not valid");
        rest.remove_prefix(close + 1);
        if (!rest.empty() && rest.front() != ':')
            return refused("only a port may follow the host");
        portText = rest.empty() ? std::string_view() : rest.substr(1);
        if (!rest.empty() && portText.empty())
            return refused("the port is empty");
    } else {
        // This is the first colon, so "host:80:90" leaves the port text "80:90". from_chars stops
        // before the second colon, and the text is refused below.
        const auto colon = rest.find(':');
        host = rest.substr(0, colon);
        if (colon != std::string_view::npos) {
            portText = rest.substr(colon + 1);
            if (portText.empty())
                return refused("the port is empty");
        }
        if (host.empty())
            return refused("the host is missing");
        // A trailing dot ("example.com.") passes these tests and stays in the canonical form.
        if (!std::all_of(host.begin(), host.end(), isHostCharacter) || host.front() == '.' || host.front() == '-'
            || host.find("..") != std::string_view::npos) {
            return refused("the host is not valid");
        }
    }
    if (!portText.empty()) {
        unsigned port = 0;
        const auto [end, error] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
        // Leading zeros pass the five-digit limit and vanish through to_string, so "0080" reads as
        // 80.
        if (error != std::errc() || end != portText.data() + portText.size() || portText.size() > 5 || port < 1
            || port > 65535) {
            return refused("the port must be a number from 1 to 65535");
        }
        const bool defaultPort = ((scheme == "http" || scheme == "ws") && port == 80)
            || ((scheme == "https" || scheme == "wss") && port == 443);
        if (!defaultPort)
            return { scheme + "://" + std::string(host) + ":" + std::to_string(port), {} };
    }
    return { scheme + "://" + std::string(host), {} };
}

std::optional<std::string> canonicalOrigin(std::string_view text)
{
    // The same rules apply as in checkOrigin, but the problem text is dropped.
    return checkOrigin(text).canonical;
}

} // namespace orvo
