#include "core/OriginDisplay.h"

#include <gtest/gtest.h>
#include <string>
#include <utility>

namespace orvo
{
namespace
{

using Kind = OriginDisplay::Kind;

struct OriginCase {
    const char* origin;
    Kind kind;
    const char* scheme;
    const char* host;
    const char* asciiHost;
    const char* port;
    const char* subdomain;
    const char* registrable;
};

TEST(OriginDisplay, TakesOriginsApartAsAPersonMustReadThem)
{
    // clang-format off
    const OriginCase cases[] = {
        // Two lookalikes differ in the registrable domain, which is set apart whole.
        { "https://online-payments.very-long-subdomain.bank-of-the-region.example:8443", Kind::site, "https",
          "online-payments.very-long-subdomain.bank-of-the-region.example",
          "online-payments.very-long-subdomain.bank-of-the-region.example", "8443",
          "online-payments.very-long-subdomain.", "bank-of-the-region.example" },
        { "https://online-payments.very-long-subdomain.pank-of-the-region.example:8443", Kind::site, "https",
          "online-payments.very-long-subdomain.pank-of-the-region.example",
          "online-payments.very-long-subdomain.pank-of-the-region.example", "8443",
          "online-payments.very-long-subdomain.", "pank-of-the-region.example" },
        { "https://bank.example.verify-session.evil.example", Kind::site, "https",
          "bank.example.verify-session.evil.example", "bank.example.verify-session.evil.example", "",
          "bank.example.verify-session.", "evil.example" },
        // The public suffix list, not "the last two labels".
        { "https://online.bank.co.uk", Kind::site, "https", "online.bank.co.uk", "online.bank.co.uk", "",
          "online.", "bank.co.uk" },
        { "https://someone.github.io", Kind::site, "https", "someone.github.io", "someone.github.io", "",
          "", "someone.github.io" },
        { "HTTPS://Online.Bank.UZ", Kind::site, "https", "online.bank.uz", "online.bank.uz", "", "online.", "bank.uz" },
        // Unicode hosts in Unicode, with their punycode; either form may come.
        { "https://xn--e1afmkfd.xn--p1ai", Kind::site, "https", "пример.рф", "xn--e1afmkfd.xn--p1ai", "", "",
          "пример.рф" },
        { "https://online.пример.рф:444", Kind::site, "https", "online.пример.рф", "online.xn--e1afmkfd.xn--p1ai",
          "444", "online.", "пример.рф" },
        // A label that would turn the text around, or does not decode to itself, stays punycode.
        { "https://xn--paypalgro-lh0e.example", Kind::site, "https", "xn--paypalgro-lh0e.example",
          "xn--paypalgro-lh0e.example", "", "", "xn--paypalgro-lh0e.example" },
        { "https://xn--zz.example", Kind::site, "https", "xn--zz.example", "xn--zz.example", "", "", "xn--zz.example" },
        // Addresses and names nobody registers have no registrable domain.
        { "http://127.0.0.1:8080", Kind::address, "http", "127.0.0.1", "127.0.0.1", "8080", "127.0.0.1", "" },
        { "http://[::1]:3000", Kind::address, "http", "[::1]", "[::1]", "3000", "[::1]", "" },
        { "http://0x7f.1", Kind::address, "http", "0x7f.1", "0x7f.1", "", "0x7f.1", "" },
        { "http://localhost:3000", Kind::localName, "http", "localhost", "localhost", "3000", "localhost", "" },
        { "https://co.uk", Kind::localName, "https", "co.uk", "co.uk", "", "co.uk", "" },
        // What no browser sends as an origin is shown as it came.
        { "null", Kind::opaque, "", "", "", "", "", "" },
        { "bank.example", Kind::unreadable, "", "", "", "", "", "" },
        { "https://bank.example@evil.example", Kind::unreadable, "", "", "", "", "", "" },
        { "https://bank.example/evil", Kind::unreadable, "", "", "", "", "", "" },
        { "https://bank.example:84x", Kind::unreadable, "", "", "", "", "", "" },
        { "https://bank.example:", Kind::unreadable, "", "", "", "", "", "" },
        { "https://", Kind::unreadable, "", "", "", "", "", "" },
        { "https://bank..example", Kind::unreadable, "", "", "", "", "", "" },
        { "https://bank\u2024example.evil.example", Kind::unreadable, "", "", "", "", "", "" },
        { "http://[::1", Kind::unreadable, "", "", "", "", "", "" },
    };
    // clang-format on
    for (const OriginCase& c : cases) {
        SCOPED_TRACE(c.origin);
        const OriginDisplay shown = describeOrigin(c.origin);
        EXPECT_EQ(shown.kind, c.kind);
        EXPECT_EQ(shown.text, c.origin);
        EXPECT_EQ(shown.scheme, c.scheme);
        EXPECT_EQ(shown.host, c.host);
        EXPECT_EQ(shown.asciiHost, c.asciiHost);
        EXPECT_EQ(shown.port, c.port);
        EXPECT_EQ(shown.subdomain, c.subdomain);
        EXPECT_EQ(shown.registrableDomain, c.registrable);
        if (c.kind == Kind::site) {
            EXPECT_EQ(shown.subdomain + shown.registrableDomain, shown.host);
        }
    }
}

struct LabelCase {
    const char* origin;
    const char* host; // as drawn
    const char* registrable;
};

// A label is drawn in Unicode only when it could not pass for another name; otherwise its punycode
// is what the person reads, in the registrable domain too.
TEST(OriginDisplay, DrawsConfusableLabelsInTheirPunycode)
{
    // clang-format off
    const LabelCase cases[] = {
        // Latin with one Cyrillic letter: the genuine name's pixels, another site.
        { "https://online-payments.very-long-subdomain.xn--bnk-of-the-region-s4n.example:8443",
          "online-payments.very-long-subdomain.xn--bnk-of-the-region-s4n.example", "xn--bnk-of-the-region-s4n.example" },
        { "https://xn--ypal-43d9g.com", "xn--ypal-43d9g.com", "xn--ypal-43d9g.com" },
        { "https://xn--pple-43d.example", "xn--pple-43d.example", "xn--pple-43d.example" },
        // One script throughout, yet every letter a Latin lookalike: "аррӏе", "ѕсоре", "gıthub".
        { "https://xn--80ak6aa92e.com", "xn--80ak6aa92e.com", "xn--80ak6aa92e.com" },
        { "https://www.xn--e1argc3h.example", "www.xn--e1argc3h.example", "xn--e1argc3h.example" },
        { "https://xn--gthub-n4a.com", "xn--gthub-n4a.com", "xn--gthub-n4a.com" },
        // Sent in Unicode, a lookalike is still shown as punycode, not as it came.
        { "https://\xd0\xb0pple.example", "xn--pple-43d.example", "xn--pple-43d.example" },
        // Real names in their own scripts, and Latin with the scripts of Japanese.
        { "https://xn--bcher-kva.example", "bücher.example", "bücher.example" },
        { "https://xn--mnchen-3ya.example", "münchen.example", "münchen.example" },
        { "https://xn--hxargifdar.example", "ελληνικά.example", "ελληνικά.example" },
        { "https://xn--3b-ww4c5e180e575a65lsy2b.example", "3年b組金八先生.example", "3年b組金八先生.example" },
        { "https://xn--mgbh0fb.example", "مثال.example", "مثال.example" },
        { "https://xn--9dbne9b.example", "שלום.example", "שלום.example" },
    };
    // clang-format on
    for (const LabelCase& c : cases) {
        SCOPED_TRACE(c.origin);
        const OriginDisplay shown = describeOrigin(c.origin);
        EXPECT_EQ(shown.kind, Kind::site);
        EXPECT_EQ(shown.host, c.host);
        EXPECT_EQ(shown.registrableDomain, c.registrable);
    }
}

struct BrowserCase {
    const char* origin;
    bool unicodeInChromium; // what Chromium's address bar draws for this host
    const char* host; // as drawn here
};

// Chromium's decision for each host, as its address bar shows it; the agent draws the same form.
TEST(OriginDisplay, DrawsHostsInTheFormChromiumShows)
{
    // clang-format off
    const BrowserCase cases[] = {
        // "ṗaypal": p with a dot above, a mark no language writes on a plain Latin name.
        { "https://xn--aypal-to1b.com", false, "xn--aypal-to1b.com" },
        { "https://\xe1\xb9\x97" "aypal.com", false, "xn--aypal-to1b.com" },
        // "ροκοκο" in Greek, every letter a Latin one's twin; its skeleton is not plain Latin.
        { "https://xn--vxaanbbh.com", false, "xn--vxaanbbh.com" },
        { "https://online.xn--vxaanbbh.com", false, "online.xn--vxaanbbh.com" },
        // The same in Cyrillic, caught by its skeleton.
        { "https://xn--80ak6aa92e.com", false, "xn--80ak6aa92e.com" },
        { "https://xn--gthub-n4a.com", false, "xn--gthub-n4a.com" },
        // Names in the letters their languages write stay readable.
        { "https://xn--bcher-kva.de", true, "bücher.de" },
        { "https://xn--mnchen-3ya.de", true, "münchen.de" },
        { "https://xn--vit-5kz.vn", true, "việt.vn" },
        { "https://xn--jxalpdlp.gr", true, "δοκιμή.gr" },
        { "https://xn--hxargifdar.com", true, "ελληνικά.com" },
        { "https://xn--j1achbm.ru", true, "сокол.ru" },
        { "https://xn--e1afmkfd.xn--p1ai", true, "пример.рф" },
    };
    // clang-format on
    for (const BrowserCase& c : cases) {
        SCOPED_TRACE(c.origin);
        const OriginDisplay shown = describeOrigin(c.origin);
        EXPECT_EQ(shown.host, c.host);
        EXPECT_EQ(shown.host != shown.asciiHost, c.unicodeInChromium);
    }
}

TEST(OriginDisplay, RefusesHostsIDNAWouldChange)
{
    // Invisible, folded or direction-changing code points in a host sent in Unicode, and
    // punycode that does not decode to a name of its own.
    for (const char* origin : { "https://ba\xe2\x80\x8bnk.example",
             "https://BANK\xef\xbc\x8e"
             "example",
             "https://bank\xe2\x80\xae"
             "elpmaxe.example",
             "https://b\xc3\xa4nk_x.example" }) {
        SCOPED_TRACE(origin);
        EXPECT_EQ(describeOrigin(origin).kind, Kind::unreadable);
    }
    for (const char* origin : { "https://xn--abc-.example", "https://xn--a.example", "https://xn--ab--c.example" }) {
        SCOPED_TRACE(origin);
        const OriginDisplay shown = describeOrigin(origin);
        EXPECT_EQ(shown.host, std::string(origin).substr(8));
        EXPECT_FALSE(shown.hasPunycode());
    }
}

// This computer as browsers resolve it themselves, in every form a URL's host may write it.
TEST(OriginDisplay, KnowsThisComputersOwnHosts)
{
    const std::pair<const char*, bool> cases[] = {
        { "http://127.0.0.1:8080", true },
        { "http://127.255.0.9", true },
        { "http://0x7f.1", true },
        { "http://127.1", true },
        { "http://[::1]:3000", true },
        { "http://[0:0:0:0:0:0:0:1]", true },
        { "http://[::ffff:7f00:1]", true },
        { "http://localhost", true },
        { "http://LocalHost.:3000", true },
        { "http://online.localhost", true },
        { "http://128.0.0.1", false },
        { "http://192.168.1.20", false },
        { "http://[::2]", false },
        { "http://[::ffff:c0a8:114]", false },
        { "http://localhost.example", false },
        { "http://mylocalhost", false },
        { "http://bank.example", false },
        { "http://foo.1", false },
        { "null", false },
        { "http://bank.example/evil", false },
    };
    for (const auto& [origin, own] : cases) {
        SCOPED_TRACE(origin);
        EXPECT_EQ(describeOrigin(origin).onThisComputer(), own);
    }
}

// The key a page's shares are counted by: what one party can have many of for nothing (its
// subdomains, the addresses of its IPv6 network, a name written with or without its final dot)
// is one site; other parties stay apart.
TEST(OriginDisplay, PageSiteIsOnePerParty)
{
    const std::pair<const char*, const char*> cases[] = {
        { "https://online.bank.example:8443", "bank.example" },
        { "https://bank.example.", "bank.example" },
        { "https://Online.Bank.Example.:443", "bank.example" },
        { "http://localhost.", "localhost" },
        { "http://127.0.0.1.", "127.0.0.1" },
        { "http://[2001:db8:1:2:aaaa::1]", "[2001:db8:1:2::]/64" },
        { "http://[2001:DB8:1:2:ffff:ffff:ffff:ffff]:8080", "[2001:db8:1:2::]/64" },
        { "http://[2001:db8:1:3::1]", "[2001:db8:1:3::]/64" },
        { "http://[::ffff:c0a8:114]", "[::ffff:c0a8:114]" },
        { "http://[::1]", "[::]/64" },
        { "null", "null" },
        { "not an origin.", "not an origin." },
    };
    for (const auto& [origin, site] : cases) {
        SCOPED_TRACE(origin);
        EXPECT_EQ(pageSite(origin), site);
    }
}

TEST(OriginDisplay, HostPiecesBreakOnlyAfterDots)
{
    EXPECT_EQ(hostPieces("online.bank-of-the-region.example"),
        (std::vector<std::string> { "online.", "bank-of-the-region.", "example" }));
    EXPECT_EQ(hostPieces("localhost"), (std::vector<std::string> { "localhost" }));
    EXPECT_EQ(hostPieces("bank.example."), (std::vector<std::string> { "bank.", "example." }));
}

} // namespace
} // namespace orvo
