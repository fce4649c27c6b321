// Form bodies, code pages and exact Base64: what a request carries besides JSON.
#include "server/http/RequestContent.h"

#include "support/Bytes.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace orvo;
using test::fromHex;

TEST(RequestContent, FormBodies)
{
    using Pairs = std::map<std::string, std::string>;
    struct Case {
        std::string body;
        std::optional<Pairs> pairs;
    };
    const Case cases[] = {
        { "obj=abc&silent=true&cert_thumb=AA%3ABB",
            Pairs { { "obj", "abc" }, { "silent", "true" }, { "cert_thumb", "AA:BB" } } },
        { "a+b=c+d", Pairs { { "a b", "c d" } } },
        // A malformed escape keeps the part as sent, plus sign included.
        { "x=%zz+1", Pairs { { "x", "%zz+1" } } },
        { "x=%4", Pairs { { "x", "%4" } } },
        { "x=%C3%A9", Pairs { { "x", "\xC3\xA9" } } },
        // Escapes that do not give UTF-8 are not decoded either.
        { "x=%FF", Pairs { { "x", "%FF" } } },
        { "obj=1&obj=2", Pairs { { "obj", "2" } } },
        { "==a=b=c&&", Pairs { { "a", "b=c" } } },
        { "a=&=b&c&d=1", Pairs { { "d", "1" } } },
        { "abc", std::nullopt },
        { "=x", std::nullopt },
        { "a=", std::nullopt },
        { "", std::nullopt },
        { "\xFF=1", std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(parseFormURLEncoded(c.body), c.pairs);
    }
}

TEST(RequestContent, FormAsSigningRequest)
{
    struct Case {
        std::map<std::string, std::string> form;
        std::string json;
    };
    const Case cases[] = {
        { { { "message", "m" }, { "thumbprint", "t" }, { "serial_number", "s" }, { "other", "o" } },
            R"({"obj":"m","cert_thumb":"t","cert_sn":"s"})" },
        { { { "message", "m" }, { "obj", "o" }, { "thumbprint", "t" }, { "cert_thumb", "c" } },
            R"({"obj":"o","cert_thumb":"c"})" },
        { { { "cms", "TRUE" }, { "detached", "1" }, { "silent", "true" }, { "pin", "p" }, { "pinfl", "f" },
              { "codepage", "1200" }, { "objArray", "x" } },
            R"({"cms":"TRUE","detached":"1","silent":true,"pin":"p","pinfl":"f"})" },
        { { { "cms", "false" }, { "detached", "true" } }, R"({"cms":false,"detached":true})" },
        { { { "unrelated", "1" } }, "{}" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(nlohmann::json::parse(signRequestJSONFromForm(c.form)), nlohmann::json::parse(c.json));
    }
}

TEST(RequestContent, CodePages)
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

TEST(RequestContent, ExactBase64)
{
    struct Case {
        const char* text;
        std::optional<const char*> hex;
    };
    const Case cases[] = {
        { "abcd", "69 b7 1d" },
        { "QQ==", "41" },
        { "QUI=", "41 42" },
        { "", "" },
        { "abc", std::nullopt },
        { "QQ==QQ==", std::nullopt },
        { "Q===", std::nullopt },
        { "YWJj\nZA==", std::nullopt },
        { "YWJj ZA==", std::nullopt },
        { "YW-j", std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto decoded = strictBase64Data(c.text);
        ASSERT_EQ(decoded.has_value(), c.hex.has_value());
        if (decoded) {
            EXPECT_EQ(*decoded, fromHex(*c.hex));
        }
    }
}
