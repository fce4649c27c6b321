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
        { "broken JSON with an equals sign", R"({"obj":"a=b)", true, std::nullopt, "", false },
        { "no equals sign", "abc", false, std::nullopt, "", false },
        { "only a value", "=x", false, std::nullopt, "", false },
        { "no body", std::nullopt, false, std::nullopt, "", false },
        { "empty body", "", false, std::nullopt, "", false },
        // A JSON member of the wrong type fails the JSON and leaves no form.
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

TEST(SignMSGDecisions, CertificateChoice)
{
    const auto certificate = [](std::string thumbprint, std::string serial, std::string subject) {
        CertificateInfo c;
        c.thumbprint = std::move(thumbprint);
        c.serialNumber = std::move(serial);
        c.subject = std::move(subject);
        return c;
    };
    const std::vector<CertificateInfo> list = {
        certificate("AABB01", "01", "CN=First"),
        certificate("CCDD02", "0A:FF", "CN=Second, uzPINFL=12345678901234"),
        certificate("EEFF03", "7F", "CN=Third, uzPINFL=12345678901234"),
    };
    const ActiveCertificateTest activeIsThird = [](const CertificateInfo& c) { return c.serialNumber == "7F"; };
    const ActiveCertificateTest activeElsewhere = [](const CertificateInfo&) { return false; };

    struct Case {
        const char* name;
        std::string certThumb;
        std::string certSN;
        std::optional<std::string> pinfl;
        ActiveCertificateTest active;
        std::optional<std::string> chosen; // serial number
    };
    const Case cases[] = {
        { "thumbprint in any case, with colons", "cc:dd:02", "", std::nullopt, activeIsThird, "0A:FF" },
        { "thumbprint not on the token, active stored", "9999", "", std::nullopt, activeIsThird, std::nullopt },
        { "thumbprint wins over serial", "AABB01", "7F", std::nullopt, {}, "01" },
        { "serial as given", "", "0A:FF", std::nullopt, {}, "0A:FF" },
        { "serial in normal form", "", "0aff", std::nullopt, {}, "0A:FF" },
        { "serial field holding a thumbprint", "", "eeff03", std::nullopt, {}, "7F" },
        { "serial not on the token, active stored", "", "99", std::nullopt, activeIsThird, std::nullopt },
        { "PINFL in the subject, first in list order", "", "", "12345678901234", activeIsThird, "0A:FF" },
        { "PINFL nowhere", "", "", "99999999999999", {}, std::nullopt },
        { "empty PINFL falls to the active one", "", "", "", activeIsThird, "7F" },
        { "active one", "", "", std::nullopt, activeIsThird, "7F" },
        { "active one not on the token", "", "", std::nullopt, activeElsewhere, std::nullopt },
        { "none stored: the first", "", "", std::nullopt, {}, "01" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CryptoSignRequest request;
        request.certThumb = c.certThumb;
        request.certSN = c.certSN;
        request.pinfl = c.pinfl;
        const auto chosen = chooseSigningCertificate(list, request, c.active);
        ASSERT_EQ(chosen.has_value(), c.chosen.has_value());
        if (chosen) {
            EXPECT_EQ(chosen->serialNumber, *c.chosen);
        }
    }
    EXPECT_FALSE(chooseSigningCertificate({}, CryptoSignRequest {}, {}));
}
