// What a signing request's texts become: the bytes in their code page, Base64 read strictly, long
// texts read from where they stand in the body, and when a payload is large.
#include "usecase/SignPayload.h"

#include "core/ExchangeSize.h"
#include "support/Bytes.h"

#include <functional>
#include <gtest/gtest.h>

using namespace orvo;
using test::fromHex;

namespace
{

Bytes bytes(std::string_view text)
{
    return Bytes(text.begin(), text.end());
}

// A payload whose texts are the members of a JSON body, its long ones left in the body.
SignPayload fromBody(std::string text, std::vector<std::string> members, std::optional<std::int64_t> codepage = {})
{
    auto body = std::make_shared<BodyTexts>();
    body->text = std::move(text);
    auto parsed = parseJSONKeepingLongStrings(body->text);
    EXPECT_TRUE(parsed);
    std::vector<std::string> texts;
    for (const std::string& member : members)
        texts.push_back(parsed->tree[member].get<std::string>());
    body->elided = std::move(parsed->elided);
    SignPayload payload = SignPayload::inBody(std::move(texts), std::move(body));
    payload.codepage = codepage;
    return payload;
}

} // namespace

TEST(SignPayload, CodePages)
{
    struct Case {
        const char* text;
        std::optional<std::int64_t> codepage;
        const char* hex;
    };
    const Case cases[] = {
        { "A\xC3\xA9", std::nullopt, "41 c3 a9" },
        { "A\xC3\xA9", 1200, "41 00 e9 00" },
        { "A\xC3\xA9", 1201, "00 41 00 e9" },
        // Outside the basic plane: a surrogate pair, low byte first.
        { "\xF0\x9F\x98\x80", 1200, "3d d8 00 de" },
        { "\xF0\x9F\x98\x80", 1201, "d8 3d de 00" },
        // Привет, ё, №, €
        { "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", 1251, "cf f0 e8 e2 e5 f2" },
        { "\xD1\x91\xE2\x84\x96\xE2\x82\xAC", 1251, "b8 b9 88" },
        // A character Windows-1251 has no place for: the whole text goes as UTF-8.
        { "a\xE4\xB8\xAD", 1251, "61 e4 b8 ad" },
        { "A\xC3\xA9", 65001, "41 c3 a9" },
        { "A\xC3\xA9", -1, "41 c3 a9" },
        // Text that already looks like Base64 is signed as its characters.
        { "YWJj", std::nullopt, "59 57 4a 6a" },
        { "", 1200, "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " / " + (c.codepage ? std::to_string(*c.codepage) : "none"));
        EXPECT_EQ(contentData(c.text, c.codepage), fromHex(c.hex));
    }
}

TEST(SignPayload, TextsBecomeTheBytesSigned)
{
    const std::string longText(5000, 'a');
    const std::string longEscaped = std::string(4999, 'b') + "\\u00e9";
    struct Case {
        const char* name;
        std::function<SignPayload()> payload;
        std::vector<Bytes> items;
        std::optional<std::size_t> notBase64;
        std::size_t bytes;
    };
    const Case cases[] = {
        { "texts",
            [] {
                return SignPayload::ofTexts({ "h\xC3\xA9llo", "" });
            },
            { bytes("h\xC3\xA9llo"), {} }, {}, 6 },
        { "Base64",
            [] {
                return SignPayload::ofTexts({ "QUJD", "QQ==" }, SignPayload::Form::base64);
            },
            { bytes("ABC"), bytes("A") }, {}, 8 },
        // The first entry that does not read is named, whatever follows it.
        { "not Base64",
            [] {
                return SignPayload::ofTexts({ "QUJD", "QQ", "!" }, SignPayload::Form::base64);
            },
            {}, 1, 7 },
        { "a line break in Base64", [] { return SignPayload::ofTexts({ "QUJD\nQUJD" }, SignPayload::Form::base64); },
            {}, 0, 9 },
        // Long texts are read from the body, through their escapes; short ones come from the tree.
        { "long texts in the body",
            [&] {
                return fromBody(R"({"obj":")" + longText + R"(","other":")" + longEscaped + R"(","short":"s"})",
                    { "obj", "other", "short" });
            },
            { bytes(longText), bytes(std::string(4999, 'b') + "\xC3\xA9"), bytes("s") }, {}, 5000 + 5005 + 1 },
        { "a long text in a code page",
            [&] { return fromBody(R"({"obj":")" + std::string(4999, 'b') + R"(\u0416"})", { "obj" }, 1251); }, { [] {
                Bytes cp1251(4999, 'b');
                cp1251.push_back(0xC6); // Zhe
                return cp1251;
            }() },
            {}, 5005 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SignPayload payload = c.payload();
        EXPECT_EQ(payload.bytes(), c.bytes);
        const SignItems read = signItemsOf(std::move(payload));
        EXPECT_EQ(read.items, c.items);
        EXPECT_EQ(read.notBase64, c.notBase64);
    }
}

TEST(SignPayload, LargeFromTheExchangeSizeOnCountingTextsInTheBody)
{
    const std::size_t half = largeExchangeBytes / 2;
    EXPECT_FALSE(SignPayload::ofTexts({ std::string(half, 'a'), std::string(half - 1, 'b') }).isLarge());
    EXPECT_TRUE(SignPayload::ofTexts({ std::string(half, 'a'), std::string(half, 'b') }).isLarge());
    // A text left in the body counts as it stands there, not as its short stand-in.
    const std::string body = R"({"obj":")" + std::string(largeExchangeBytes, 'c') + R"("})";
    EXPECT_TRUE(fromBody(body, { "obj" }).isLarge());
}
