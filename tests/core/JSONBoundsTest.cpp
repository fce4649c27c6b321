/*
 * Checks that every reader of a request's JSON (the bound check alone, the in-place reader, the
 * whole-text reader, the reader keeping long strings and their throwing forms) reports the same
 * first bound passed, value count or depth, and otherwise yields exactly the library's tree. One
 * table of cases runs through each reader in turn; each case names the bound it must hit, or none,
 * and whether the text is JSON at all. A second test checks that the refusal text quotes both
 * numeric bounds.
 */
#include "core/JSONBounds.h"

#include "core/JSONInPlace.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace orvo
{
namespace
{

// Concatenates piece times times; reserving first keeps the 250'000-fold nesting case from
// regrowing the buffer, and zero times gives an empty text.
std::string repeated(std::string_view piece, std::size_t times)
{
    std::string text;
    text.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i)
        text += piece;
    return text;
}

// Every reading of a request's JSON stops at the first bound the text passes, before more of it is
// read, and says which; a text within them reads as the library reads it, long strings one value
// each.
TEST(JSONBounds, EveryReadingStopsAtTheFirstBoundPassed)
{
    // Containers count as values, object keys do not: "[" + (most-2)×"0," + "0]" holds most-1
    // zeros plus the array, exactly most values, and one more "0," passes the bound; the
    // empty-strings case holds most+1 strings plus array and object.
    const std::size_t most = requestJSONBounds.values;
    const std::size_t deepest = requestJSONBounds.depth;
    // A string of this length counts as one value however many bytes it has, so the case with
    // twenty of them stays within the bounds.
    const std::string longText(longJSONString, 'a');
    struct Case {
        const char* name;
        std::string text;
        std::optional<JSONBound> passed;
        // False only where a syntax error comes before the bound: then no bound is reported, yet
        // every reader still yields nothing.
        bool json = true; // within the bounds: whether it is JSON at all
    };
    const Case cases[] = {
        { "values up to the bound", "[" + repeated("0,", most - 2) + "0]", std::nullopt },
        { "one value more", "[" + repeated("0,", most - 1) + "0]", JSONBound::values },
        { "empty strings, three bytes each", R"({"objArray":[)" + repeated(R"("",)", most) + R"(""]})",
            JSONBound::values },
        // The batch a request may list, signed with every member a signing message may carry.
        { "a batch of the most documents, with its message's members",
            R"({"function":"signMSG","objArray":[)" + repeated(R"("Payment order",)", JSONBounds::batch - 1)
                + R"("Payment order"],"detached":false,"cms":false,"silent":true,"pin":"1234","codepage":1251,)"
                + R"("cert_thumb":"AB","cert_sn":"01","requestID":"r1","documentSize":9})",
            std::nullopt },
        { "members count by their values", "{" + repeated(R"("a":1,)", most - 2) + R"("b":2})", std::nullopt },
        { "one member more", "{" + repeated(R"("a":1,)", most - 1) + R"("b":2})", JSONBound::values },
        { "arrays as deep as the bound", repeated("[", deepest) + repeated("]", deepest), std::nullopt },
        { "one array deeper", repeated("[", deepest + 1) + repeated("]", deepest + 1), JSONBound::depth },
        { "objects nested past the bound, never closed", repeated(R"({"a":)", 250'000), JSONBound::depth },
        { "past the bound before it stops being JSON", "[" + repeated("0,", most + 1) + "x", JSONBound::values },
        { "no JSON before the bound", "[0,x," + repeated("0,", most + 1) + "0]", std::nullopt, false },
        { "long strings, one value each", "[" + repeated("\"" + longText + "\",", 20) + "1]", std::nullopt },
        { "every kind of value",
            R"({"n":-1.5e3,"u":18446744073709551615,"i":-9,"t":true,"f":false,"z":null,"s":"\u00e9\ud83d\ude00",)"
            R"("a":[[],{}],"o":{"k":"v"},"o":{"k":"w"}})",
            std::nullopt },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(passedJSONBound(c.text), c.passed);

        std::optional<JSONBound> passed;
        const nlohmann::json inPlace = parseJSONInPlace(c.text, passed);
        EXPECT_EQ(passed, c.passed);
        std::optional<JSONBound> passedWhole;
        const nlohmann::json whole = parseJSONWithinBounds(c.text, false, &passedWhole);
        EXPECT_EQ(passedWhole, c.passed);
        // A tree is expected only when no bound was passed and the text is JSON.
        const bool read = !c.passed && c.json;
        EXPECT_EQ(!inPlace.is_discarded(), read);
        EXPECT_EQ(!whole.is_discarded(), read);
        // The long-strings reader gives a value only when the text also holds a long string, so
        // among readable cases only the long-strings one expects it.
        EXPECT_EQ(parseJSONKeepingLongStrings(c.text).has_value(), read && c.text.find(longText) != std::string::npos);
        if (read) {
            // The tree is the library's.
            const nlohmann::json library = nlohmann::json::parse(c.text);
            EXPECT_EQ(inPlace, library);
            EXPECT_EQ(whole, library);
        }
        // Throwing forms: JSONBoundError for a passed bound, the library's parse_error for text
        // that is not JSON, nothing otherwise.
        if (c.passed) {
            EXPECT_THROW(parseJSONInPlaceOrThrow(c.text), JSONBoundError);
            EXPECT_THROW(parseJSONWithinBounds(c.text, true), JSONBoundError);
        } else if (!c.json) {
            EXPECT_THROW(parseJSONInPlaceOrThrow(c.text), nlohmann::json::parse_error);
        } else {
            EXPECT_NO_THROW(parseJSONInPlaceOrThrow(c.text));
        }
    }
}

// The words of a refusal name the bounds the readings keep to.
TEST(JSONBounds, TheRefusalNamesTheBounds)
{
    // Each bound must appear as " N values" and " N deep", with a leading space so a longer number
    // ending in N does not match.
    const std::string words(jsonBoundsText);
    EXPECT_NE(words.find(" " + std::to_string(requestJSONBounds.values) + " values"), std::string::npos) << words;
    EXPECT_NE(words.find(" " + std::to_string(requestJSONBounds.depth) + " deep"), std::string::npos) << words;
}

} // namespace
} // namespace orvo
