/*
 * Checks the two-way lookup between distinguished-name short names and OIDs. Lookup by name
 * ignores case and accepts aliases, while the reverse lookup always gives one canonical short
 * name. Unknown names, the empty name and unlisted OIDs yield std::nullopt.
 */
#include "crypto/containers/NameAttributes.h"

#include <gtest/gtest.h>

using namespace orvo;

TEST(NameAttributes, OidAndShortNameBothWays)
{
    // `oid` and `shown` are nullopt when the written name must not be recognised at all.
    struct Case {
        std::string_view written; // a short name as a request writes it
        std::optional<std::string_view> oid;
        std::optional<std::string_view> shown; // the short name of that OID
    };
    const Case cases[] = {
        { "CN", "2.5.4.3", "CN" },
        { "cn", "2.5.4.3", "CN" },
        { "SERIALNUMBER", "2.5.4.5", "SERIALNUMBER" },
        { "PostalCode", "2.5.4.17", "PostalCode" },
        { "UZINN", "1.2.860.3.16.1.1", "uzINN" },
        { "UID", "0.9.2342.19200300.100.1.1", "UID" },
        { "uzPINFL", "1.2.860.3.16.1.2", "uzPINFL" },
        // Other names for a listed attribute.
        { "S", "2.5.4.8", "ST" },
        { "email", "1.2.840.113549.1.9.1", "E" },
        { "EmailAddress", "1.2.840.113549.1.9.1", "E" },
        { "Nick", std::nullopt, std::nullopt },
        { "", std::nullopt, std::nullopt },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.written));
        const auto oid = NameAttributes::oidOf(c.written);
        EXPECT_EQ(oid, c.oid);
        // The reverse lookup runs only on a found OID, so an alias such as "S" or "email" must
        // come back as its canonical name ("ST", "E").
        EXPECT_EQ(oid ? NameAttributes::shortNameOf(*oid) : std::nullopt, c.shown);
    }
    // A well-formed OID that is not in the table has no short name.
    EXPECT_EQ(NameAttributes::shortNameOf("1.2.3.4"), std::nullopt);
}
