#include "core/JSONString.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace orvo
{
namespace
{

// What the library reads for a string with this content; nothing where it refuses it.
std::optional<std::string> libraryReading(const std::string& content)
{
    const nlohmann::json value = nlohmann::json::parse("\"" + content + "\"", nullptr, false);
    if (value.is_discarded())
        return std::nullopt;
    return value.get<std::string>();
}

// A string's content reads as the library reads it, into text or bytes alike, and is refused
// exactly where the library refuses it; what is read never needs more room than the content.
TEST(JSONString, ReadsAsTheLibraryReads)
{
    struct Case {
        const char* name;
        std::string content;
        std::optional<std::string> value;
    };
    const Case cases[] = {
        { "empty", "", "" },
        { "plain", "main road 42", "main road 42" },
        { "every short escape", R"(\"\\\/\b\f\n\r\t)", "\"\\/\b\f\n\r\t" },
        { "unicode escapes", R"(\u0041\u00e9\u00E9\u20AC)", "A\xC3\xA9\xC3\xA9\xE2\x82\xAC" },
        { "a NUL", R"(a\u0000b)", std::string("a\0b", 3) },
        { "a surrogate pair", R"(\ud83d\ude00!)", "\xF0\x9F\x98\x80!" },
        { "UTF-8 as it is", "\xD0\x9F\xD1\x80\xD0\xB8 \xE2\x82\xAC \xF0\x9F\x98\x80",
            "\xD0\x9F\xD1\x80\xD0\xB8 \xE2\x82\xAC \xF0\x9F\x98\x80" },
        { "DEL as it is", "a\x7F", "a\x7F" },
        { "an unknown escape", R"(a\x41)", std::nullopt },
        { "an escape cut at the end", "abc\\", std::nullopt },
        { "a unicode escape cut short", R"(\u00e)", std::nullopt },
        { "a unicode escape with no hex digit", R"(\u00g9)", std::nullopt },
        { "a lone high surrogate", R"(\ud83dx)", std::nullopt },
        { "a high surrogate at the end", R"(\ud83d)", std::nullopt },
        { "a high surrogate before another escape", R"(\ud83d\n)", std::nullopt },
        { "two high surrogates", R"(\ud83d\ud83d)", std::nullopt },
        { "a lone low surrogate", R"(\ude00)", std::nullopt },
        { "a quote not escaped", "a\"b", std::nullopt },
        { "a control character",
            "a\x01"
            "b",
            std::nullopt },
        { "a raw line break", "a\nb", std::nullopt },
        { "a cut UTF-8 sequence", "ab\xD0", std::nullopt },
        { "a stray continuation byte",
            "a\x80"
            "b",
            std::nullopt },
        { "an overlong form", "\xC0\xAF", std::nullopt },
        { "a surrogate in UTF-8", "\xED\xA0\x80", std::nullopt },
        { "past U+10FFFF", "\xF4\x90\x80\x80", std::nullopt },
        { "a byte never in UTF-8", "\xFF", std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(libraryReading(c.content), c.value);
        // After text already in the buffer, into room reserved for the content: never moved.
        std::string text = "before:";
        text.reserve(text.size() + c.content.size());
        const char* room = text.data();
        EXPECT_EQ(appendJSONStringContent(c.content, text), c.value.has_value());
        EXPECT_EQ(text.data(), room);
        if (c.value) {
            EXPECT_EQ(text, "before:" + *c.value);
        }
        std::vector<std::uint8_t> bytes;
        EXPECT_EQ(appendJSONStringContent(c.content, bytes), c.value.has_value());
        if (c.value) {
            EXPECT_EQ(std::string(bytes.begin(), bytes.end()), *c.value);
        }
        EXPECT_EQ(isJSONStringContent(c.content), c.value.has_value());
    }
}

// Runs are read eight bytes at a time: whatever stops one (an escape, a quote, other characters, a
// control character, DEL) is seen wherever it lies in a long text.
TEST(JSONString, EveryCharacterIsSeenWhereverItLies)
{
    const std::string plain(40, 'a');
    const struct {
        const char* name;
        std::string inserted;
    } kinds[] = {
        { "escape", R"(\n)" },
        { "unicode escape", R"(\u00e9)" },
        { "UTF-8", "\xC3\xA9" },
        { "quote", "\"" },
        { "control character", "\x1F" },
        { "DEL", "\x7F" },
        { "byte never in UTF-8", "\xFE" },
    };
    for (const auto& kind : kinds) {
        for (std::size_t at = 0; at <= 17; ++at) {
            SCOPED_TRACE(std::string(kind.name) + " at " + std::to_string(at));
            const std::string content = plain.substr(0, at) + kind.inserted + plain.substr(at);
            const auto expected = libraryReading(content);
            std::string read;
            ASSERT_EQ(appendJSONStringContent(content, read), expected.has_value());
            if (expected) {
                EXPECT_EQ(read, *expected);
            }
            EXPECT_EQ(endOfPlainJSONRun(content, 0), at);
        }
    }
}

} // namespace
} // namespace orvo
