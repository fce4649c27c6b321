// A web origin as a browser sends it in the Origin header: scheme "://" host [":" port], with no
// user, path, query or fragment. The `trustedOrigins` setting lists origins in this form.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvo
{

struct OriginCheck {
    std::optional<std::string> canonical; // set when the text is an origin
    std::string problem; // why it is not, in words for the settings screen
};

// Reads one origin. Scheme and host are lower-cased, and a default port (80 for http and ws, 443
// for https and wss) is dropped, the way browsers write the header. Blanks around it are ignored.
// A host is a DNS name or IPv4 address (letters, digits, '-', '.'), or an IPv6 address in brackets.
OriginCheck checkOrigin(std::string_view text);

// The canonical form, or none when the text is not an origin.
std::optional<std::string> canonicalOrigin(std::string_view text);

} // namespace orvo
