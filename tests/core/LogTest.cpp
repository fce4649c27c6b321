/*
 * Tests the logging helpers and the conversions. Log joins its items into one entry and cuts a
 * long line at maxLineBytes on a character start, with a marker giving the bytes dropped;
 * AppLogger::format keeps only the file's base name. The Conversions tests cover hex, Base64
 * (whole and appended in pieces), UTF-8 validity and ISO time text. Log output is routed through
 * setTestSink into a shared vector, and the sink is reset to nullptr after each capture so no
 * later call writes into it.
 */
#include "core/Log.h"

#include "core/Base64Append.h"
#include "core/Conversions.h"
#include "core/LogLine.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{
// Shared by the Log tests; each clears it before capturing.
std::vector<std::string> entries;
void capture(std::string_view text)
{
    entries.emplace_back(text);
}
} // namespace

TEST(Log, JoinsItemsIntoOneEntry)
{
    entries.clear();
    orvo::Log::setTestSink(capture);
    // debug joins items with a space, debugSeparated with the given separator; no items still
    // gives one empty entry.
    orvo::Log::debug("a", 1, "b");
    orvo::Log::debugSeparated(",", "a", 1, "b");
    orvo::Log::debug();
    orvo::Log::setTestSink(nullptr);
    EXPECT_EQ(entries, (std::vector<std::string> { "a 1 b", "a,1,b", "" }));
}

// A line of the system log holds at most maxLineBytes of its text, cut where a character starts,
// however long the value a request put into it.
TEST(Log, LongLinesAreCutAtACharacter)
{
    constexpr std::size_t most = orvo::Log::maxLineBytes;
    const std::string two = "\xD0\xB0"; // one character of two bytes
    // Worked case: "inn=" plus 200'000 sevens is 200'004 bytes, so most bytes are kept ("inn=" and
    // most-4 sevens) and the marker reports 200'004 - most dropped; across the bound, the two-byte
    // character would end at most+1, so it goes whole and 2+1 bytes are dropped.
    const struct {
        const char* name;
        std::string text;
        std::string kept;
        std::size_t cut;
    } cases[] = {
        { "short", "inn=123", "inn=123", 0 },
        { "exactly the bound", std::string(most, 'a'), std::string(most, 'a'), 0 },
        { "one byte more", std::string(most + 1, 'a'), std::string(most, 'a'), 1 },
        { "a character across the bound", std::string(most - 1, 'a') + two + "b", std::string(most - 1, 'a'), 3 },
        { "a page's 200 KB value", "inn=" + std::string(200'000, '7'), "inn=" + std::string(most - 4, '7'),
            200'004 - most },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        entries.clear();
        orvo::Log::setTestSink(capture);
        orvo::Log::debug(c.text);
        orvo::Log::setTestSink(nullptr);
        // However long the text, it stays one entry.
        ASSERT_EQ(entries.size(), 1u);
        const std::string marker = c.cut ? "…[+" + std::to_string(c.cut) + " bytes]" : "";
        EXPECT_EQ(entries[0], c.kept + marker);
    }
}

TEST(AppLogger, FormatKeepsOnlyTheFileName)
{
    using L = orvo::AppLogger::Level;
    // Format is "[LEVEL] file:line function - message"; any directory part of the path is
    // stripped.
    EXPECT_EQ(orvo::AppLogger::format(L::Warning, "m", "/src/app/Main.cpp", "run", 12), "[WARN] Main.cpp:12 run - m");
    EXPECT_EQ(orvo::AppLogger::format(L::Error, "x", "a.cpp", "f", 1), "[ERROR] a.cpp:1 f - x");
    EXPECT_EQ(orvo::AppLogger::format(L::Debug, "x", "a.cpp", "f", 1), "[DEBUG] a.cpp:1 f - x");
    EXPECT_EQ(orvo::AppLogger::format(L::Info, "x", "a.cpp", "f", 1), "[INFO] a.cpp:1 f - x");
}

TEST(Conversions, HexAndBase64)
{
    const orvo::Bytes bytes = { 0x00, 0xAB, 0x10, 0xff };
    EXPECT_EQ(orvo::hexString(bytes), "00ab10ff");
    EXPECT_EQ(orvo::upperHexString(bytes.data(), bytes.size()), "00AB10FF");
    EXPECT_EQ(orvo::hexData("00ab10FF"), bytes);
    // An odd number of digits or a non-hex character gives none.
    EXPECT_EQ(orvo::hexData("0"), std::nullopt);
    EXPECT_EQ(orvo::hexData("zz"), std::nullopt);

    struct Case {
        std::string plain, encoded;
    };
    // Padding covers both cases: one leftover byte gives "==", two give "=".
    for (const Case& c : { Case { "", "" }, Case { "f", "Zg==" }, Case { "fo", "Zm8=" }, Case { "foo", "Zm9v" },
             Case { "foob", "Zm9vYg==" } }) {
        EXPECT_EQ(orvo::base64String(c.plain), c.encoded);
        EXPECT_EQ(orvo::base64Data(c.encoded), orvo::asData(c.plain));
    }
    // Appended to a text piece by piece: the same Base64 across the pieces' edges and the padding.
    for (const std::size_t size : { std::size_t(0), std::size_t(2), std::size_t(12287), std::size_t(12288),
             std::size_t(12289), std::size_t(3 * 12288 + 2) }) {
        SCOPED_TRACE(size);
        // Sizes leave 0, 2, 2, 0, 1 and 2 bytes over a multiple of three, so every padding length
        // is hit, and sizes at and around 12288 and past three times it cross the pieces' edges.
        orvo::Bytes data(size);
        for (std::size_t i = 0; i < size; ++i)
            data[i] = std::uint8_t(i * 131 + i / 977);
        std::string text = "head:";
        orvo::appendBase64(text, data.data(), data.size());
        EXPECT_EQ(text, "head:" + orvo::base64String(data));
    }
    // A line break inside the text is skipped; a character outside the alphabet or a length not a
    // multiple of four gives none.
    EXPECT_EQ(orvo::base64Data("Zm9v\nYg=="), orvo::asData("foob"));
    EXPECT_EQ(orvo::base64Data("Zm9*"), std::nullopt);
    EXPECT_EQ(orvo::base64Data("Zm9"), std::nullopt);
}

TEST(Conversions, Utf8Validity)
{
    EXPECT_TRUE(orvo::isValidUtf8("ascii"));
    EXPECT_TRUE(orvo::isValidUtf8("Ўзбек"));
    // Overlong forms, surrogates encoded in UTF-8 and cut sequences are all refused.
    EXPECT_FALSE(orvo::isValidUtf8("\xC0\xAF")); // overlong
    EXPECT_FALSE(orvo::isValidUtf8("\xED\xA0\x80")); // surrogate
    EXPECT_FALSE(orvo::isValidUtf8("\xE2\x82")); // truncated
}

TEST(Conversions, IsoString)
{
    // isoString drops the 900 ms and prints whole seconds; parsing yields the whole second, and a
    // date without a time gives none.
    const auto t = orvo::Clock::from_time_t(1'700'000'000) + std::chrono::milliseconds(900);
    EXPECT_EQ(orvo::isoString(t), "2023-11-14T22:13:20Z");
    EXPECT_EQ(orvo::parseIsoString("2023-11-14T22:13:20Z"), orvo::Clock::from_time_t(1'700'000'000));
    EXPECT_EQ(orvo::parseIsoString("2023-11-14"), std::nullopt);
}
