#include "core/OriginDisplay.h"

#include <gtest/gtest.h>
#include <string>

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
        { "https://xn--pple-43d.example", Kind::site, "https", "аpple.example", "xn--pple-43d.example", "", "",
          "аpple.example" },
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

TEST(OriginDisplay, PunycodeRoundTripsAndRefusesMalformedInput)
{
    // clang-format off
    const std::pair<const char*, std::u32string> vectors[] = {
        { "e1afmkfd", U"пример" }, { "p1ai", U"рф" }, { "bcher-kva", U"bücher" }, { "mnchen-3ya", U"münchen" },
        // RFC 3492 7.1 (L): Japanese with Latin letters.
        { "3B-ww4c5e180e575a65lsy2b", U"3年B組金八先生" },
    };
    // clang-format on
    for (const auto& [ascii, unicode] : vectors) {
        SCOPED_TRACE(ascii);
        std::u32string decoded;
        ASSERT_TRUE(decodePunycode(ascii, decoded));
        EXPECT_EQ(decoded, unicode);
        std::string expected(ascii);
        for (char& c : expected)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        std::string encoded = encodePunycode(unicode);
        for (char& c : encoded)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(encoded, expected);
    }
    for (const char* bad : { "zz", "99999999999", "a-!", "\xc3\xa9-abc" }) {
        SCOPED_TRACE(bad);
        std::u32string decoded;
        EXPECT_FALSE(decodePunycode(bad, decoded));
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
