// Form bodies and exact Base64: what a request carries besides JSON.
#include "server/http/RequestContent.h"

#include "core/JSONBounds.h"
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
        // At most as many parts as a request holds values.
        { "obj=1" + std::string(requestJSONBounds.values - 1, '&'), Pairs { { "obj", "1" } } },
        { "obj=1" + std::string(requestJSONBounds.values, '&'), std::nullopt },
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
