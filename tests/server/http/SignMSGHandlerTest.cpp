// The decisions of signMSG without a token: what a body asks for and which certificate signs.
#include "server/http/SignMSGHandler.h"

#include <gtest/gtest.h>

using namespace orvo;

TEST(SignMSGDecisions, BodiesGiveRequests)
{
    struct Case {
        const char* name;
        std::optional<std::string> body;
        bool decodes;
        std::optional<std::string> obj;
        std::string certThumb;
        bool silent;
    };
    const Case cases[] = {
        { "JSON", R"({"obj":"abc","silent":true})", true, "abc", "", true },
        { "form", "obj=abc&silent=true&cert_thumb=AA%3ABB", true, "abc", "AA:BB", true },
        { "form with other names", "message=m&thumbprint=t", true, "m", "t", false },
        // A body that starts as JSON is JSON: it is never read again as a form.
        { "broken JSON with an equals sign", R"({"obj":"a=b)", false, std::nullopt, "", false },
        { "a flag of the wrong type", R"({"obj":"a=b","detached":1})", false, std::nullopt, "", false },
        { "no equals sign", "abc", false, std::nullopt, "", false },
        { "only a value", "=x", false, std::nullopt, "", false },
        { "no body", std::nullopt, false, std::nullopt, "", false },
        { "empty body", "", false, std::nullopt, "", false },
        // A JSON member of the wrong type fails the JSON and leaves no form either.
        { "wrong JSON type", R"({"objArray":[1]})", false, std::nullopt, "", false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto request = decodeSignRequestBody(c.body);
        ASSERT_EQ(request.has_value(), c.decodes);
        if (!request)
            continue;
        EXPECT_EQ(request->obj, c.obj);
        EXPECT_EQ(request->certThumb, c.certThumb);
        EXPECT_EQ(request->silent, c.silent);
        EXPECT_FALSE(request->objArray);
    }
}

// A form is read as a JSON body is: its long text stays in the body, decoded there, and the
// request holds a stand-in for it; a bad escape refuses it; a value that could pass for a stand-in
// leaves every value copied.
TEST(SignMSGDecisions, FormsKeepTheirLongTextsInTheBody)
{
    const std::string large(50'000, 'a');
    const struct {
        const char* name;
        std::string body;
        bool decodes;
        std::string obj; // the text signed
        std::string certThumb;
        bool inBody;
    } cases[] = {
        { "a long text with escapes", "obj=" + large + "%20b+c%2B&silent=true&cert_thumb=AA%3ABB", true,
            large + " b c+", "AA:BB", true },
        { "a short one", "obj=x%2By&silent=true", true, "x+y", "", false },
        { "a bad escape in the long text", "obj=" + large + "%2", false, "", "", false },
        { "a stand-in lookalike beside it", "obj=" + large + "&cert_thumb=%01%230%01", true, large, "\x01#0\x01",
            false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReadSignRequest read = readRequest(std::type_identity<ReadSignRequest> {}, std::optional(c.body));
        ASSERT_EQ(read.request.has_value(), c.decodes);
        if (!read.request)
            continue;
        ASSERT_TRUE(read.request->obj);
        EXPECT_EQ(read.request->certThumb, c.certThumb);
        EXPECT_EQ(read.body != nullptr, c.inBody);
        if (!read.body) {
            EXPECT_EQ(*read.request->obj, c.obj);
            continue;
        }
        const auto text = read.body->elided.standsFor(*read.request->obj);
        ASSERT_TRUE(text);
        EXPECT_EQ(*text, c.obj);
        const std::string& body = read.body->text;
        EXPECT_TRUE(text->data() >= body.data() && text->data() + text->size() <= body.data() + body.size())
            << "the text was copied out of the body";
    }
}

// The answer with the signatures written straight into it is the answer encoded the usual way:
// one signature or a list, "/" escaped, the certificate beside it; a failure as it always was.
TEST(SignMSGDecisions, SignaturesGoStraightIntoTheAnswer)
{
    // Every third byte makes a "/" or "+" somewhere in the Base64.
    Bytes large(200'000);
    for (std::size_t i = 0; i < large.size(); ++i)
        large[i] = std::uint8_t(i % 3 == 0 ? 0xFF : i * 7);
    CertificateInfo certificate;
    certificate.subject = "CN=\x01#0\x01 lookalike";
    const struct {
        const char* name;
        std::vector<Bytes> signatures;
        bool list;
        SigningResult::Kind kind;
    } cases[] = {
        { "one signature", { large }, false, SigningResult::Kind::signedAll },
        { "a list", { large, Bytes { 0xFB, 0xFF }, Bytes {} }, true, SigningResult::Kind::signedAll },
        { "a failure", {}, false, SigningResult::Kind::wrongPIN },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SigningResult result;
        result.kind = c.kind;
        result.message = "wrong";
        result.signatures = c.signatures;
        result.certificate = certificate;
        CryptoSignRequest request;
        if (c.list)
            request.objArray = std::vector<std::string>(c.signatures.size(), "x");
        const HTTPResponse answer = encodedSignAnswer(result, request);
        ASSERT_TRUE(answer.encodedBody);
        EXPECT_EQ(*answer.encodedBody, encodeJSON(encodeSignResult(result, request).toJSON()));
    }
}
