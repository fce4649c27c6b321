#include "core/JSONInPlace.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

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
        // Long values with escapes or other characters are read through them, and refused where
        // the library refuses them, with its error.
        { "escapes of every kind in a long value", R"({"obj":"\n\"\u00e9\ud83d\ude00)" + longText + R"(\/"})", 0 },
        { "an unknown escape in a long value", R"({"obj":")" + longText + R"(\q"})", 0 },
        { "a lone surrogate in a long value", R"({"obj":")" + longText + R"(\udc00"})", 0 },
        { "a control character in a long value", "{\"obj\":\"" + longText + "\x02\"}", 0 },
        { "bytes not UTF-8 in a long value", "{\"obj\":\"" + longText + "\xC0\xAF\"}", 0 },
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

// A reader that writes long strings straight where they go gets the library's tree but for them,
// and each of them reads as the library reads it; nothing where the text is no JSON or a long string
// does not read.
TEST(JSONInPlace, LongStringsKeptForTheReader)
{
    const std::string longText(longJSONString, 'k');
    const std::string escaped = R"(\n\"\u00e9\ud83d\ude00 Ð)" + longText;
    struct Case {
        const char* name;
        std::string text;
        bool kept;
        std::size_t inTree; // stand-ins the tree holds (the library keeps the last of a member given twice)
    };
    const Case cases[] = {
        { "plain and escaped values", R"({"obj":")" + longText + R"(","objArray":[")" + escaped + R"(","s"],"n":1})",
            true, 2 },
        { "a value given twice", R"({"obj":")" + escaped + R"(","obj":")" + longText + R"("})", true, 1 },
        { "short values only", R"({"obj":"abc"})", false, 0 },
        { "a long value that does not read", R"({"obj":")" + longText + R"(\x"})", false, 0 },
        { "not JSON", R"({"obj":")" + longText + R"(",})", false, 0 },
        { "a form", "obj=" + longText, false, 0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto kept = parseJSONKeepingLongStrings(c.text);
        ASSERT_EQ(kept.has_value(), c.kept);
        if (!kept)
            continue;
        // Each stand-in of the tree, read into bytes, is the library's value there.
        const nlohmann::json expected = nlohmann::json::parse(c.text);
        std::size_t read = 0;
        const auto check = [&](const auto& self, const nlohmann::json& tree, const nlohmann::json& library) -> void {
            if (tree.is_string()) {
                const auto index = kept->elided.indexOf(tree.get<std::string>());
                if (!index) {
                    EXPECT_EQ(tree, library);
                    return;
                }
                std::vector<std::uint8_t> bytes;
                ASSERT_TRUE(kept->elided.appendValue(*index, bytes));
                EXPECT_EQ(std::string(bytes.begin(), bytes.end()), library.get<std::string>());
                ++read;
            } else if (tree.is_structured()) {
                ASSERT_EQ(tree.size(), library.size());
                for (auto it = tree.begin(), other = library.begin(); it != tree.end(); ++it, ++other) {
                    if (tree.is_object()) {
                        EXPECT_EQ(it.key(), other.key());
                    }
                    self(self, *it, *other);
                }
            } else {
                EXPECT_EQ(tree, library);
            }
        };
        check(check, kept->tree, expected);
        EXPECT_EQ(read, c.inTree);
    }
}

} // namespace
} // namespace orvo
