// The /api/v1 bodies: strict request decoding and the members of the replies.
#include "server/http/APIReplies.h"

#include <gtest/gtest.h>

using namespace orvo;

// LoginRequest::decode takes slotID only as a JSON integer from 0 to 4294967295, the whole uint32
// range, and pin only as a string, which may be empty; 4294967296, -1, a string, 1.5, a missing,
// null or numeric pin, an array or a form-encoded body each throw APIRequestError.
TEST(APIReplies, LoginRequests)
{
    struct Case {
        const char* body;
        std::optional<std::uint32_t> slotID;
    };
    const Case cases[] = {
        { R"({"slotID":1,"pin":"x"})", 1 },
        { R"({"slotID":4294967295,"pin":""})", 4294967295u },
        { R"({"slotID":4294967296,"pin":"x"})", std::nullopt },
        { R"({"slotID":-1,"pin":"x"})", std::nullopt },
        { R"({"slotID":"1","pin":"x"})", std::nullopt },
        { R"({"slotID":1.5,"pin":"x"})", std::nullopt },
        { R"({"slotID":1})", std::nullopt },
        { R"({"slotID":1,"pin":null})", std::nullopt },
        { R"({"slotID":1,"pin":1234})", std::nullopt },
        { R"([1,"x"])", std::nullopt },
        { "slotID=1&pin=x", std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        if (c.slotID) {
            EXPECT_EQ(LoginRequest::decode(c.body).slotID, *c.slotID);
        } else {
            EXPECT_THROW(LoginRequest::decode(c.body), APIRequestError);
        }
    }
}

TEST(APIReplies, SignAndVerifyRequests)
{
    // A mechanism given as null decodes as absent, while a number throws; data is required for
    // sign, and signature is required for verify.
    const SignRequest sign = SignRequest::decode(R"({"data":"QQ==","mechanism":null,"keyID":"k"})");
    EXPECT_EQ(sign.data, "QQ==");
    EXPECT_FALSE(sign.mechanism);
    EXPECT_EQ(sign.keyID, "k");
    EXPECT_THROW(SignRequest::decode(R"({"mechanism":"SHA256withRSA"})"), APIRequestError);
    EXPECT_THROW(SignRequest::decode(R"({"data":"QQ==","mechanism":5})"), APIRequestError);
    EXPECT_EQ(VerifyRequest::decode(R"({"data":"QQ==","signature":"Qg==","mechanism":"SHA1withRSA"})").mechanism,
        "SHA1withRSA");
    EXPECT_THROW(VerifyRequest::decode(R"({"data":"QQ=="})"), APIRequestError);
}

// Checks the exact serialised replies, with the token state written as text and the members in a
// fixed order.
TEST(APIReplies, Members)
{
    TokenInfo token;
    token.id = "token_3";
    token.label = "L";
    token.manufacturer = "M";
    token.model = "Mo";
    token.serialNumber = "S";
    token.slotID = 3;
    token.tokenState = TokenInfo::TokenState::connected;
    token.isLoggedIn = true;
    // The token appears nested under "token" between success and message.
    EXPECT_EQ(loginResponse(APITokenInfo::from(token), "Authentication successful").dump(),
        R"({"success":true,"token":{"id":"token_3","label":"L","manufacturer":"M","model":"Mo","serialNumber":"S",)"
        R"("slotID":3,"state":"connected","isLoggedIn":true},"message":"Authentication successful"})");
    // An absent token is left out, never written as null.
    EXPECT_EQ(loginResponse(std::nullopt, "m").dump(), R"({"success":true,"message":"m"})");

    CertificateInfo certificate;
    certificate.id = "c";
    certificate.serialNumber = "01";
    certificate.thumbprint = "AA";
    certificate.validFrom = wholeSeconds(TimePoint(std::chrono::seconds(1740821400)));
    // validTo is validFrom plus 10 days and now is validFrom plus 1 day, so 9 days remain, which
    // daysUntilExpiry reports; isValid is true because now lies between them, and the unset
    // subject and issuer are written as empty strings.
    certificate.validTo = wholeSeconds(certificate.validFrom + std::chrono::hours(24 * 10));
    const TimePoint now = certificate.validFrom + std::chrono::hours(24);
    EXPECT_EQ(apiCertificateList({ APICertificateInfo::from(certificate, now) }).dump(),
        R"({"certificates":[{"id":"c","subject":"","issuer":"","serialNumber":"01","validFrom":"2025-03-01T09:30:00Z",)"
        R"("validTo":"2025-03-11T09:30:00Z","thumbprint":"AA","isValid":true,"daysUntilExpiry":9}]})");
}
