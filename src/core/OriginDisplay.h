// An origin taken apart for a person deciding whether to trust it: the host as they read it (never
// a lookalike of another name), its punycode form, and the registrable domain (by the public suffix list) that says
// whose site it is.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvo
{

struct OriginDisplay {
    enum class Kind {
        site, // a host name under a public suffix: registrableDomain is set
        address, // an IPv4 or IPv6 literal
        localName, // a name with no registrable domain: localhost, a single label, a bare suffix
        opaque, // "null": a sandboxed frame, a file: or data: page
        unreadable // not scheme://host[:port]; shown as it came, whole
    };

    Kind kind = Kind::unreadable;
    std::string text; // the origin as it came
    std::string scheme; // lower case, without "://"
    // Unicode where a label decodes cleanly and could not pass for another name (ICU's spoof
    // checker, as browsers' address bars); else the label's punycode (lower case)
    std::string host;
    std::string asciiHost; // the host's punycode form
    std::string port; // digits only, empty when the origin names none
    // The part of `host` before the registrable domain, with its final dot ("online.branch.");
    // the whole host when there is no registrable domain.
    std::string subdomain;
    std::string registrableDomain; // the last labels of `host` one registers, empty unless `site`

    // Whether the host is shown in two forms (Unicode and punycode).
    bool hasPunycode() const { return !asciiHost.empty() && asciiHost != host; }
    // Whether the host is this computer itself: a loopback address (127.0.0.0/8, ::1, ::1's
    // IPv4-mapped twins), localhost or a name under it, which browsers never look up elsewhere.
    // A page of such a host never crossed the network; any other host's may have.
    bool onThisComputer() const;
};

// Never throws: what cannot be read is `unreadable`, shown as it came.
OriginDisplay describeOrigin(std::string_view origin);

// The site a page's origin belongs to, as a budget shares work out: the registrable domain
// ("online.bank.example" and "bank.example" are one site, whatever their scheme or port), the host
// of an address or a local name, "null" for an opaque origin, and any other text as it came.
std::string pageSite(std::string_view origin);

// The labels of a host name, each with the dot that follows it ("a.", "b.", "c"): the only places
// where a host may be broken across lines.
std::vector<std::string> hostPieces(std::string_view host);

} // namespace orvo
