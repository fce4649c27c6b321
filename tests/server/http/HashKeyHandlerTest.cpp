// HashKey's decisions without a token: the bytes a piece of data stands for, and whether the
// certificate belongs to the person the request names.
#include "server/http/HashKeyHandler.h"

#include "support/Bytes.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace orvo;
using test::fromHex;

// Data that is exact Base64 is decoded ("abcd" gives 69 b7 1d); otherwise its text bytes are
// signed. "abc" and the line-broken "YWJj\nZA==" stay raw.
TEST(HashKeyDecisions, DataAsSigned)
{
    struct Case {
        const char* text;
        std::optional<std::int64_t> codepage;
        const char* hex;
    };
    // Codepage 1200 widens each byte to two ("abc" becomes 61 00 62 00 63 00), and 1251 turns this
    // two-byte UTF-8 input into a single byte.
    const Case cases[] = {
        { "abcd", std::nullopt, "69 b7 1d" },
        { "abc", std::nullopt, "61 62 63" },
        { "abc", 1200, "61 00 62 00 63 00" },
        { "YWJj\nZA==", std::nullopt, "59 57 4a 6a 0a 5a 41 3d 3d" },
        { "\xD0\xAF", 1251, "df" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(hashKeyData(c.text, c.codepage), fromHex(c.hex));
    }
}

// The numbers are the subject's own attributes (read by OID from the DER, see the parser's tests),
// never text of the printed subject.
TEST(HashKeyDecisions, IdentityIsASubjectAttribute)
{
    // These are the OID strings under which the subject attributes are looked up.
    const std::string inn(uzINNOID), pinfl(uzPINFLOID);
    struct Case {
        const char* name;
        std::vector<SubjectAttribute> attributes;
        const char* inn;
        const char* pinfl;
        std::optional<std::string> message;
    };
    // A request field left empty is not compared: "another INN" sends no PINFL, so only the INN is
    // reported.
    const Case cases[] = {
        { "both match", { { "2.5.4.3", "Ali" }, { inn, "123456789" }, { pinfl, "12345678901234" } }, "123456789",
            "12345678901234", std::nullopt },
        { "another INN", { { inn, "123456789" } }, "123456780", "", "INN does not match to selected certificate" },
        { "no PINFL", { { inn, "123456789" } }, "", "12345678901234", "PINFL does not match to selected certificate" },
        // The number inside another attribute's text is no INN of the certificate.
        { "the INN in the CN's text", { { "2.5.4.3", "Mallory, UZINN=555555555" } }, "555555555", "",
            "INN does not match to selected certificate" },
        { "the PINFL as an OU", { { "2.5.4.11", "12345678901234" } }, "", "12345678901234",
            "PINFL does not match to selected certificate" },
        // A part of the attribute is not the attribute.
        { "a part of the INN", { { inn, "123456789" } }, "12345678", "", "INN does not match to selected certificate" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CertificateInfo certificate;
        // The printed subject names the INN 123456780, which "another INN" requests, yet that case
        // still fails because only the attribute 123456789 is compared.
        certificate.subject = "CN=Ali, uzINN=123456780, uzPINFL=12345678901234"; // never read
        certificate.subjectAttributes = c.attributes;
        CryptoHashKeyRequest request;
        request.inn = c.inn;
        request.pinfl = c.pinfl;
        const auto mismatch = identityMismatch(certificate, request);
        ASSERT_EQ(mismatch.has_value(), c.message.has_value());
        if (mismatch) {
            // INN and PINFL mismatches share code 102 and differ only in their message.
            EXPECT_EQ(mismatch->code, 102);
            EXPECT_EQ(mismatch->message, *c.message);
        }
    }
}

// Each outcome becomes an HTTP 200 response whatever its status. The plain shape adds SignedData
// or SignedDataArray only when present. The formatted shape always has the full key set, with
// nulls, and sets tokenStatus to "error" or "token present".
TEST(HashKeyDecisions, ReplyShapes)
{
    struct Case {
        HashKeyOutcome outcome;
        bool formatted;
        const char* json;
    };
    const Case cases[] = {
        { HashKeyOutcome::failure(111, "Authentication cancelled or failed"), false,
            R"({"Status":111,"Message":"Authentication cancelled or failed"})" },
        { HashKeyOutcome { 0, "success", "QUJD", std::nullopt }, false,
            R"({"Status":0,"Message":"success","SignedData":"QUJD"})" },
        { HashKeyOutcome { 0, "success", std::nullopt, std::vector<std::string> { "QQ==", "Qg==" } }, false,
            R"({"Status":0,"Message":"success","SignedDataArray":["QQ==","Qg=="]})" },
        { HashKeyOutcome::failure(102, "INN does not match to selected certificate"), true,
            R"({"result":102,"status":"error","errorCode":102,"comments":"INN does not match to selected certificate",)"
            R"("version":null,"signedMsg":null,"signedMsgArray":null,"tokenStatus":"error","macaddresses":null,)"
            R"("certInfos":null,"var1":null,"var2":null,"var3":null})" },
        { HashKeyOutcome { 0, "success", "QUJD", std::nullopt }, true,
            R"({"result":0,"status":"success","errorCode":0,"comments":null,"version":null,"signedMsg":"QUJD",)"
            R"("signedMsgArray":null,"tokenStatus":"token present","macaddresses":null,"certInfos":null,)"
            R"("var1":null,"var2":null,"var3":null})" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const HTTPResponse response = c.outcome.toResponse(c.formatted);
        EXPECT_EQ(response.statusCode, 200);
        // Both sides are dumped from ordered_json, so key order has to match as well.
        EXPECT_EQ(response.body.dump(), nlohmann::ordered_json::parse(c.json).dump());
    }
}
