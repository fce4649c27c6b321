// The origin syntax of the trustedOrigins setting: what is an origin, and its canonical form.
#include "core/Origin.h"

#include <gtest/gtest.h>

using namespace orvo;

// These cases show the canonical form: scheme and host are lowercased, surrounding spaces are
// trimmed, and the default ports (443 for https, 80 for http) are dropped. A port other than a
// scheme's default, such as https on 80, is kept.
TEST(Origin, CanonicalFormsAndRefusals)
{
    // A null canonical marks a refusal. problem is a word that must occur in the refusal's text.
    struct Case {
        const char* text;
        const char* canonical; // nullptr: refused
        // This defaults to empty, so accepted cases need not name a problem.
        const char* problem = "";
    };
    // clang-format off
    const Case cases[] = {
        { "https://bank.example", "https://bank.example" },
        { "  HTTPS://Bank.Example  ", "https://bank.example" },
        { "https://bank.example:443", "https://bank.example" },
        { "http://bank.example:80", "http://bank.example" },
        { "https://bank.example:80", "https://bank.example:80" },
        { "http://127.0.0.1:8443", "http://127.0.0.1:8443" },
        { "https://[::1]:9443", "https://[::1]:9443" },
        { "https://[::1]", "https://[::1]" },
        { "chrome-extension://abcdefghijklmnop", "chrome-extension://abcdefghijklmnop" },
        { "https://bank.example/", nullptr, "path" },
        { "https://bank.example/pay", nullptr, "path" },
        { "https://bank.example?x=1", nullptr, "path" },
        { "https://bank.example#top", nullptr, "path" },
        { "https://user@bank.example", nullptr, "user" },
        { "bank.example", nullptr, "scheme" },
        { "://bank.example", nullptr, "scheme" },
        { "1http://bank.example", nullptr, "scheme" },
        { "https://", nullptr, "host" },
        { "https://:8443", nullptr, "host" },
        { "https://bank_example", nullptr, "host" },
        { "https://bank..example", nullptr, "host" },
        { "https://bank.example:", nullptr, "port" },
        { "https://bank.example:0", nullptr, "port" },
        { "https://bank.example:65536", nullptr, "port" },
        { "https://bank.example:84a3", nullptr, "port" },
        { "https://bank.example:-1", nullptr, "port" },
        { "https://[::1", nullptr, "bracket" },
        { "https://[zz::1]", nullptr, "IPv6" },
        { "https://[::1]x", nullptr, "port" },
        { "null", nullptr, "scheme" },
        { "", nullptr, "empty" },
    };
    // clang-format on
    for (const auto& c : cases) {
        // checkOrigin yields an optional canonical form and a problem text.
        const OriginCheck check = checkOrigin(c.text);
        if (c.canonical) {
            EXPECT_EQ(check.canonical, std::string(c.canonical)) << c.text;
            // An accepted origin must not also carry a problem.
            EXPECT_TRUE(check.problem.empty()) << c.text;
        } else {
            // value_or("") prints the form that was wrongly accepted, if any.
            EXPECT_FALSE(check.canonical) << c.text << " -> " << check.canonical.value_or("");
            EXPECT_NE(check.problem.find(c.problem), std::string::npos) << c.text << ": " << check.problem;
        }
    }
}
