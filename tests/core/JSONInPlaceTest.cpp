#include "core/JSONInPlace.h"

#include <gtest/gtest.h>
#include <string>

namespace orvo
{
namespace
{

// Whatever the text, the tree read in place is the one the library reads, and it fails where the
// library fails; long plain values are the only ones kept out of the lexer.
TEST(JSONInPlace, ReadsAsTheLibraryReads)
{
    const std::string longText(longJSONString, 'a');
    const std::string base64 = [] {
        std::string text;
        for (int i = 0; i < 1000; ++i)
            text += "MIIK+ab/Q";
        return text;
    }();
    struct Case {
        const char* name;
        std::string text;
        std::size_t elided;
    };
    const Case cases[] = {
        { "signing request", R"({"function":"signMSG","obj":")" + longText + R"(","silent":true})", 1 },
        { "array of long values", R"( [")" + base64 + R"(", ")" + longText + R"(", {"n":1.5}] )", 2 },
        { "nested member", R"({"a":{"b":[")" + longText + R"("]},"c":null})", 1 },
        { "short values only", R"({"obj":"abc","n":[1,2]})", 0 },
        { "one byte short", R"({"obj":")" + longText.substr(1) + R"("})", 0 },
        { "long member name", R"({")" + longText + R"(" : 1})", 0 },
        { "escape in a long value", R"({"obj":")" + longText + R"(\"x"})", 0 },
        { "other characters in a long value", R"({"obj":")" + longText + "\xD0\x96" + R"("})", 0 },
        { "a member given twice", R"({"obj":")" + longText + R"(","obj":")" + base64 + R"("})", 2 },
        { "a stand-in sent by the peer", R"({"obj":")" + longText + R"(","s":"\u0001#0\u0001"})", 0 },
        { "a stand-in escaped twice", R"({"obj":")" + longText + R"(","s":"\\u0001#0\\u0001"})", 0 },
        { "a string", "\"" + longText + "\"", 0 },
        { "not closed", R"({"obj":")" + longText + R"(")", 1 },
        { "a long value never closed", R"({"function":"signMSG","obj":")" + longText, 0 },
        { "a long value ending in an escape", R"({"obj":")" + longText + "\\", 0 },
        { "a long value, then one never closed", R"({"obj":")" + longText + R"(","s":"ab\"c)", 1 },
        { "a quote escaped inside a long value never closed", R"({"obj":"a\")" + longText, 0 },
        { "trailing garbage", R"({"obj":")" + longText + R"("} x)", 1 },
        { "control character", "{\"obj\":\"" + longText + "\",\"x\":\"\x02\"}", 1 },
        { "empty", "", 0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto elided = elideLongJSONStrings(c.text);
        EXPECT_EQ(elided ? elided->strings.size() : 0, c.elided);
        const nlohmann::json expected = nlohmann::json::parse(c.text, nullptr, false);
        const nlohmann::json read = parseJSONInPlace(c.text);
        EXPECT_EQ(read.is_discarded(), expected.is_discarded());
        if (!expected.is_discarded()) {
            EXPECT_TRUE(read == expected);
        }
        std::string expectedError;
        try {
            // GCC keeps the library's warn_unused_result through a cast to void.
            [[maybe_unused]] const nlohmann::json parsed = nlohmann::json::parse(c.text);
        } catch (const nlohmann::json::parse_error& error) {
            expectedError = error.what();
        }
        std::string error;
        try {
            (void)parseJSONInPlaceOrThrow(c.text);
        } catch (const nlohmann::json::parse_error& thrown) {
            error = thrown.what();
        }
        EXPECT_EQ(error, expectedError);
    }
}

// Plain runs are skipped several bytes at a time: a quote, an escape or another character ends a
// long value's plain run wherever it lies, and the value's end is found after it.
TEST(JSONInPlace, StringsEndWhereverTheirCharactersLie)
{
    const std::string longText(longJSONString, 'a');
    for (std::size_t at = 0; at <= 17; ++at) {
        SCOPED_TRACE(at);
        const std::string before = longText.substr(0, at);
        const struct {
            std::string text;
            std::size_t elided;
        } cases[] = {
            { R"({"obj":")" + longText + before + R"(","n":1})", 1 },
            { R"({"obj":")" + before + R"(\")" + longText + R"(","n":1})", 0 },
            { R"({"obj":")" + before + R"(\\",")" + longText + R"(":")" + longText + R"("})", 1 },
            { R"({"obj":")" + before + R"(\u00e9)" + longText + R"(","n":1})", 0 },
            { R"({"obj":")" + before + "\xC3\xA9" + longText + R"(","n":1})", 0 },
        };
        for (const auto& c : cases) {
            const auto elided = elideLongJSONStrings(c.text);
            EXPECT_EQ(elided ? elided->strings.size() : 0, c.elided) << c.text.substr(0, 40);
            const nlohmann::json expected = nlohmann::json::parse(c.text, nullptr, false);
            EXPECT_TRUE(parseJSONInPlace(c.text) == expected) << c.text.substr(0, 40);
        }
    }
}

} // namespace
} // namespace orvo
