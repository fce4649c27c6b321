// Stored PIN verifiers: the salted form, the older bare SHA-1, and values that must never match.
#include "store/PINVerifier.h"

#include "support/ScopedEnvironment.h"

#include <gtest/gtest.h>
#include <numeric>

namespace orvo
{
namespace
{

using PINVerifier::Match;

// Builds a fixed 16-byte salt filled by std::iota with 0, 1, ..., 15, so a derivation made with it
// is deterministic and can be compared with a literal stored value.
std::vector<std::uint8_t> countingSalt()
{
    std::vector<std::uint8_t> salt(16);
    std::iota(salt.begin(), salt.end(), 0);
    return salt;
}

TEST(PINVerifier, TheSaltedFormMatchesAnIndependentDerivation)
{
    // Python: hashlib.pbkdf2_hmac('sha256', b'Abc-123', bytes(range(16)), 1000)
    EXPECT_EQ(PINVerifier::make("Abc-123", countingSalt(), 1000),
        "$pbkdf2-sha256$v1$1000$AAECAwQFBgcICQoLDA0ODw==$9nUi1GWxw4zU510ZJWg7R/HRgQ4V2/IhjxMQuRU+sw4=");
    // The product's count: the suites' lowered one is not in force here.
    const test::ScopedEnvironment productCount({ { "ORVO_TEST_PIN_ITERATIONS", std::nullopt } });
    // The one-argument make picks its own salt and takes its count from the environment; with
    // ORVO_TEST_PIN_ITERATIONS removed just above, it writes 100000 into the prefix, which the
    // next line pins.
    const std::string fresh = PINVerifier::make("Abc-123");
    EXPECT_TRUE(fresh.starts_with("$pbkdf2-sha256$v1$100000$"));
    EXPECT_NE(fresh, PINVerifier::make("Abc-123")); // a new salt each time
    // The wrong PIN differs from the right one by one trailing character, so Match::none here
    // comes from a key mismatch on a well-formed verifier, not from a parse failure.
    EXPECT_EQ(PINVerifier::check("Abc-123", fresh), Match::current);
    EXPECT_EQ(PINVerifier::check("Abc-124", fresh), Match::none);
}

// newVerifierIterations uses the variable's value as given for 1000 and 5000, while 999, 1000000,
// an empty text, trailing letters and a leading minus all fall back to defaultIterations, as does
// the unset variable.
TEST(PINVerifier, TheTestCountIsHonouredOnlyWithinTheProductBounds)
{
    struct Case {
        std::optional<std::string> value;
        int expected;
    };
    const Case cases[] = {
        { std::nullopt, PINVerifier::defaultIterations },
        { "1000", 1000 },
        { "5000", 5000 },
        { "999", PINVerifier::defaultIterations }, // below what a stored verifier may hold
        { "1000000", PINVerifier::defaultIterations }, // never above the product's count
        { "", PINVerifier::defaultIterations },
        { "1000x", PINVerifier::defaultIterations },
        { "-1000", PINVerifier::defaultIterations },
    };
    for (const Case& c : cases) {
        // Failures are labelled with the raw value, or "(unset)" for the case that removes the
        // variable.
        SCOPED_TRACE(c.value.value_or("(unset)"));
        // Declared inside the loop body, so it is destroyed before the next case sets its own
        // value.
        const test::ScopedEnvironment lowered({ { "ORVO_TEST_PIN_ITERATIONS", c.value } });
        EXPECT_EQ(PINVerifier::newVerifierIterations(), c.expected);
    }
    // Checks that make itself writes the lowered count into the verifier prefix, beyond what
    // newVerifierIterations reports.
    const test::ScopedEnvironment lowered({ { "ORVO_TEST_PIN_ITERATIONS", std::optional<std::string>("1000") } });
    EXPECT_TRUE(PINVerifier::make("Abc-123").starts_with("$pbkdf2-sha256$v1$1000$"));
}

// A stored value matches as current when it is a well-formed $pbkdf2-sha256$v1$count$salt$key
// verifier, and as legacy when it is the lowercase hex SHA-1 of the PIN's UTF-8 bytes; every other
// form in the table, from upper-case hex to a wrong version, a count of 999 or 10000001, a cut
// key, a non-Base64 salt, an extra field, the plain PIN or an empty string, gives Match::none
// rather than an error.
TEST(PINVerifier, StoredValuesAndWhatTheyMatch)
{
    // Same inputs as the first test, so this equals the literal checked there; its salt and key
    // tail is reused below to build verifiers differing only in the count or version field.
    const std::string salted = PINVerifier::make("Abc-123", countingSalt(), 1000);
    // Starts with the $ that separates count from salt, so appending it to "...$v1$count" gives a
    // complete verifier.
    const std::string saltPart = "$AAECAwQFBgcICQoLDA0ODw==$9nUi1GWxw4zU510ZJWg7R/HRgQ4V2/IhjxMQuRU+sw4=";
    struct Case {
        const char* what;
        std::string pin;
        std::string stored;
        Match expected;
    };
    const Case cases[] = {
        { "salted, right PIN", "Abc-123", salted, Match::current },
        { "salted, wrong PIN", "abc-123", salted, Match::none },
        { "bare SHA-1, right PIN", "Abc-123", "b86234f7dfdc68e85ee9ce1e406c5d27f856b365", Match::legacy },
        { "bare SHA-1 of UTF-8 text", "Пароль-1", "44545ba33e7e073933b37dc607530b07958d64c6", Match::legacy },
        { "bare SHA-1 in upper case never matches", "Abc-123", "B86234F7DFDC68E85EE9CE1E406C5D27F856B365",
            Match::none },
        { "bare SHA-1, wrong PIN", "Abc-12", "b86234f7dfdc68e85ee9ce1e406c5d27f856b365", Match::none },
        { "count below the floor", "Abc-123", "$pbkdf2-sha256$v1$999" + saltPart, Match::none },
        { "count above the ceiling", "Abc-123", "$pbkdf2-sha256$v1$10000001" + saltPart, Match::none },
        { "count not a number", "Abc-123", "$pbkdf2-sha256$v1$1e3" + saltPart, Match::none },
        { "unknown version", "Abc-123", "$pbkdf2-sha256$v2$1000" + saltPart, Match::none },
        { "key cut short", "Abc-123", "$pbkdf2-sha256$v1$1000$AAECAwQFBgcICQoLDA0ODw==$9nUi1GWxw4zU510Z", Match::none },
        { "salt not Base64", "Abc-123",
            "$pbkdf2-sha256$v1$1000$***$9nUi1GWxw4zU510ZJWg7R/HRgQ4V2/IhjxMQuRU+sw4=", Match::none },
        { "extra field", "Abc-123", salted + "$x", Match::none },
        { "the PIN itself", "Abc-123", "Abc-123", Match::none },
        { "empty", "Abc-123", "", Match::none },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(PINVerifier::check(c.pin, c.stored), c.expected);
    }
}

// For each PIN and verifier pair, the cache must give the same answer as a plain check, both
// before and after that pair has been accepted and while two verifiers alternate; the final case
// confirms that accepting under the second verifier leaves the first one's answer intact.
TEST(PINCheckCache, RemembersOnlyWhatTheSlowCheckAccepted)
{
    PINCheckCache cache;
    // Both verifiers share salt and count and differ only in the PIN, so a cache keyed on those
    // alone would mix them up.
    const std::string first = PINVerifier::make("Abc-123", countingSalt(), 1000);
    const std::string second = PINVerifier::make("Xyz-789", countingSalt(), 1000);
    struct Case {
        std::string pin;
        const std::string* stored;
        Match expected;
    };
    const Case cases[] = {
        { "Abc-124", &first, Match::none },
        { "Abc-123", &first, Match::current },
        { "Abc-123", &first, Match::current }, // remembered
        { "Abc-124", &first, Match::none }, // a remembered PIN vouches for no other
        { "Abc-123", &second, Match::none }, // nor under another verifier
        { "Xyz-789", &second, Match::current },
        { "Abc-123", &first, Match::current },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pin);
        EXPECT_EQ(cache.check(c.pin, *c.stored), c.expected);
    }
    // A bare SHA-1 verifier passes through the cache with the same Match::legacy result that check
    // gives.
    EXPECT_EQ(cache.check("Abc-123", "b86234f7dfdc68e85ee9ce1e406c5d27f856b365"), Match::legacy);
}

} // namespace
} // namespace orvo
