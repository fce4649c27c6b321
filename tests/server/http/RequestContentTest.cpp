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
        { "x=%2B%2b+%25", Pairs { { "x", "++ %" } } },
        { "a%3Db=c%26d&e=f", Pairs { { "a=b", "c&d" }, { "e", "f" } } },
        // A malformed escape refuses the form, as a JSON text that does not read is refused.
        { "x=%zz+1", std::nullopt },
        { "x=%4", std::nullopt },
        { "x=50%", std::nullopt },
        { "x%=1", std::nullopt },
        { "obj=abc&x=%G0", std::nullopt },
        { "x=%4z&y=1", std::nullopt },
        { "x=%C3%A9", Pairs { { "x", "\xC3\xA9" } } },
        { "x=%c3%a9", Pairs { { "x", "\xC3\xA9" } } },
        // So do escapes that do not give UTF-8.
        { "x=%FF", std::nullopt },
        { "x=%C3", std::nullopt },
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

// One part decoded: an escape needs two hexadecimal digits, both within the part (the bytes after
// a part are the next one's); what it decodes to must be UTF-8. Each refused row reads as text if
// that check is gone ("%4z" would give "?", a part cut after "%4" would take the next part's "1").
TEST(RequestContent, FormPartEscapes)
{
    const struct {
        const char* name;
        std::string buffer; // the part, then bytes that follow it in the body
        std::size_t length; // of the part
        std::optional<std::string> decoded;
    } cases[] = {
        { "plain", "abc", 3, "abc" },
        { "plus is a blank", "a+b", 3, "a b" },
        { "escapes in either case", "%41%3a%3A", 9, "A::" },
        { "an escaped percent and plus", "%25%2B", 6, "%+" },
        { "a payment order as a browser writes it", "No.+12%2C+sum%3A+100%25", 23, "No. 12, sum: 100%" },
        { "two-byte UTF-8", "%D0%B0", 6, "\xD0\xB0" },
        { "empty", "", 0, "" },
        { "a second digit that is not hex", "%4z", 3, std::nullopt },
        { "a first digit that is not hex", "%z4", 3, std::nullopt },
        { "low bytes from a bad digit", "x%2g", 4, std::nullopt },
        { "one digit, the next part's byte after it", "%41", 2, std::nullopt },
        { "no digit, hex after the part", "a%41", 2, std::nullopt },
        { "a percent at the end", "50%", 3, std::nullopt },
        { "a lone continuation byte", "%80", 3, std::nullopt },
        { "a lead byte without its continuation", "%D0", 3, std::nullopt },
        { "raw bytes that are not UTF-8", "\xFF", 1, std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string buffer = c.buffer;
        const auto written = decodeFormPart(std::string_view(buffer).substr(0, c.length), buffer.data());
        ASSERT_EQ(written.has_value(), c.decoded.has_value());
        if (written) {
            EXPECT_EQ(buffer.substr(0, *written), *c.decoded);
        }
    }
}

// Read in place, a form's values are views into the body it came in, decoded there: a value of
// megabytes is never copied, and what follows it is still read right.
TEST(RequestContent, FormsAreDecodedWhereTheyLie)
{
    const std::string large(100'000, 'x');
    const struct {
        const char* name;
        std::string body;
        std::string obj; // empty: refused
        std::string after;
    } cases[] = {
        { "escapes shrink each part", "obj=%41+%42&after=%7E", "A B", "~" },
        { "a large value", "obj=" + large + "%21&after=1", large + "!", "1" },
        { "a large value of escapes", "obj=" + std::string(30'000, '+') + "%C3%A9&after=%26",
            std::string(30'000, ' ') + "\xC3\xA9", "&" },
        { "a bad escape after a large value", "obj=" + large + "&after=%", "", "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string body = c.body;
        const char* const start = body.data();
        const auto form = readFormInPlace(body);
        ASSERT_EQ(form.has_value(), !c.obj.empty());
        if (!form)
            continue;
        EXPECT_EQ(body.data(), start);
        EXPECT_EQ(form->at("obj"), c.obj);
        EXPECT_EQ(form->at("after"), c.after);
        for (const auto& [key, value] : *form) {
            EXPECT_TRUE(key.data() >= start && key.data() + key.size() <= start + body.size());
            EXPECT_TRUE(value.data() >= start && value.data() + value.size() <= start + body.size());
        }
    }
}

// Whether a body is past what a request may hold: true only past the bounds, false within them
// and for what is no request at all (the routes refuse that themselves).
TEST(RequestContent, BodiesPastTheBounds)
{
    const auto list = [](std::size_t values) {
        std::string text = "[";
        for (std::size_t i = 0; i < values; ++i)
            text += i == 0 ? "0" : ",0";
        return text + "]";
    };
    const std::size_t most = requestJSONBounds.values;
    const std::size_t deepest = requestJSONBounds.depth;
    const struct {
        const char* name;
        std::string body;
        bool exceeds;
    } cases[] = {
        { "empty", "", false },
        { "blank", " \r\n", false },
        { "a small object", R"({"obj":"x"})", false },
        { "a list of as many values as a request may hold", list(most - 1), false },
        { "one value more", list(most), true },
        { "the same after blanks", "\n " + list(most), true },
        { "as deep as a request may nest", std::string(deepest, '[') + std::string(deepest, ']'), false },
        { "one level deeper", std::string(deepest + 1, '[') + std::string(deepest + 1, ']'), true },
        { "an object whose member is too deep",
            R"({"a":)" + std::string(deepest, '[') + std::string(deepest, ']') + "}", true },
        { "broken JSON within the bounds", R"({"obj":)", false },
        { "a small form", "obj=1&pin=2", false },
        { "a form of as many parts as values", "obj=1" + std::string(most - 1, '&'), false },
        { "a form of one part more", "obj=1" + std::string(most, '&'), true },
        { "a long text that is neither", std::string(200'000, 'a'), false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(exceedsRequestBounds(c.body), c.exceeds);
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
