// The command protocol's records: strict request decoding, the thirteen-key replies and their
// "result" rule, certificate entries with local dates, function names and result codes.
#include "server/ws/OrvoMessages.h"

#include "server/ws/OrvoProtocolHandler.h"
#include "support/ZoneScope.h"

#include <cstdlib>
#include <ctime>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace orvo
{
namespace
{

// Each text goes to OrvoRequest::decode, and the check runs only when it decodes, so failing cases
// carry an empty function. A null value gives an empty optional. Booleans refuse "true" and 1.
// Integers take the full signed 64-bit range but refuse a string, a fraction and one past
// INT64_MAX. Lists must hold only strings, though an empty string is fine. Unknown keys of any
// shape are skipped. An array, a bare string, truncated JSON, invalid UTF-8 and empty text all
// fail.
TEST(OrvoRequest, DecodesOnlyWhenEveryKnownKeyHoldsItsType)
{
    const struct {
        const char* text;
        bool decodes;
        std::function<bool(const OrvoRequest&)> check;
    } cases[] = {
        { R"({"function":"getVersion"})", true, [](const OrvoRequest& r) { return r.function == "getVersion"; } },
        { R"({"function":null})", true, [](const OrvoRequest& r) { return !r.function; } },
        { R"({"function":5})", false, {} },
        { R"({"detached":"true"})", false, {} },
        { R"({"detached":1})", false, {} },
        { R"({"silent":"false"})", false, {} },
        { R"({"cms":true,"silent":false,"detached":null})", true,
            [](const OrvoRequest& r) { return r.cms == true && r.silent == false && !r.detached; } },
        { R"({"status":"12"})", false, {} },
        { R"({"status":1.5})", false, {} },
        { R"({"status":-9223372036854775808,"type":9223372036854775807,"cng":0})", true,
            [](const OrvoRequest& r) { return r.status == INT64_MIN && r.type == INT64_MAX && r.cng == 0; } },
        { R"({"type":9223372036854775808})", false, {} },
        { R"({"objArray":["a",null]})", false, {} },
        { R"({"objArray":"a"})", false, {} },
        { R"({"objArray":["a",""]})", true,
            [](const OrvoRequest& r) {
                return r.objArray == std::vector<std::string> { "a", "" };
            } },
        { R"({"obj_array":["a"],"tokenSN":"x","token_sn":"y","certThumb":"z"})", true,
            [](const OrvoRequest& r) { return !r.objArray && r.tokenSN == "y" && !r.certThumb; } },
        { R"({"unheard":[1,{"a":2}],"obj":""})", true, [](const OrvoRequest& r) { return r.obj == ""; } },
        { R"({"subject":{"commonName":"A","uzINN":"123"}})", true,
            [](const OrvoRequest& r) {
                CertificateSubject expected;
                expected.commonName = "A";
                expected.uzINN = "123";
                return r.subject == expected;
            } },
        { R"({"subject":{"common_name":"A","uz_inn":"1"}})", true,
            [](const OrvoRequest& r) { return r.subject == CertificateSubject {}; } },
        { R"({"subject":"CN=A"})", false, {} },
        { R"({"subject":{"email":7}})", false, {} },
        { R"(["function"])", false, {} },
        { R"("getVersion")", false, {} },
        { R"({"function":"getVersion")", false, {} },
        { "{\"obj\":\"\xC3\x28\"}", false, {} },
        { "", false, {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto request = OrvoRequest::decode(c.text);
        // ASSERT_EQ ends the whole test at the first case whose decode outcome differs, so later
        // cases are not reached until it matches.
        ASSERT_EQ(request.has_value(), c.decodes);
        if (request && c.check) {
            EXPECT_TRUE(c.check(*request));
        }
    }
}

TEST(OrvoRequest, EveryTextKeyRefusesANumber)
{
    // A key no command reads is still checked, so a wrong type in it fails the whole request.
    for (const char* key : { "function", "login", "channel", "module_code", "sms_gateway", "post_address", "token_type",
             "token_sn", "cert_thumb", "cert_sn", "phone", "inn", "pinfl", "pin", "obj", "container", "password" }) {
        SCOPED_TRACE(key);
        // For key "pin" this builds {"pin":1}, and the next line builds {"pin":"1"}. The text form
        // must decode, which shows the number form fails on its type and not on the key.
        const std::string withNumber = std::string("{\"") + key + "\":1}";
        const std::string withText = std::string("{\"") + key + "\":\"1\"}";
        EXPECT_FALSE(OrvoRequest::decode(withNumber));
        EXPECT_TRUE(OrvoRequest::decode(withText));
    }
}

// isCommand matches exactly: a capital first letter, a trailing space or an empty name all fail.
TEST(OrvoCommands, MatchNamesExactly)
{
    const struct {
        const char* name;
        bool command;
    } cases[] = {
        { "getVersion", true },
        { "getCertAndTokenSN", true },
        { "cryptoSign", true },
        { "hashKeySign", true },
        { "GetVersion", false },
        { "signMSG ", false },
        { "", false },
        { "unknown", false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(OrvoProtocolHandler::isCommand(c.name), c.command);
    }
    // These thirteen names are all accepted as commands.
    for (const char* name :
        { "getVersion", "getTokenStatus", "getTokenSN", "clearToken", "getCertInfo", "getCertAndTokenSN",
            "getCertificate", "importCert", "signMSG", "cryptoSign", "verifyCMS", "hashKey", "hashKeySign" }) {
        EXPECT_TRUE(OrvoProtocolHandler::isCommand(name)) << name;
    }
    // A name that is no command asks nothing, even one that differs from an identifying command by case.
    EXPECT_EQ(OrvoProtocolHandler::consentOf("getCertInfo"), Consent::identify);
    // consentOf gives Consent::none for any name isCommand rejects. Here the only difference from
    // the identifying command is the case of one letter.
    EXPECT_EQ(OrvoProtocolHandler::consentOf("GetCertInfo"), Consent::none);
}

// orvoErrorCodeFromRaw returns a code only for protocol values, and rawValue maps it back to the
// same int. The rejected values include the neighbours 100 and 113 of the accepted edges 101 and
// 112.
TEST(OrvoErrorCode, OnlyTheProtocolsNumbersAreCodes)
{
    for (int value : { 0, -1, 101, 105, 112 }) {
        ASSERT_TRUE(orvoErrorCodeFromRaw(value)) << value;
        EXPECT_EQ(rawValue(*orvoErrorCodeFromRaw(value)), value);
    }
    for (int value : { 100, 113, 1, -2, 200 })
        EXPECT_FALSE(orvoErrorCodeFromRaw(value)) << value;
}

// encode writes all thirteen keys in alphabetical order, unset ones as null, and errorCode as 0
// when unset. The cases give the result rule. An explicit result wins. Otherwise status exactly
// "success" gives 0, "error" with a code gives that code (108), and anything else gives -1,
// including "Success" and an error with no code.
TEST(OrvoResponse, EncodesAllThirteenKeysSortedWithTheResultRule)
{
    const std::string nulls
        = R"("macaddresses":null,%s"signedMsg":null,"signedMsgArray":null,%s"tokenStatus":null,"var1":null,"var2":null,"var3":null,"version":null})";
    OrvoResponse wrongCase;
    wrongCase.status = "Success";
    // error(106, "x") would give result 106; setting result afterwards shows the explicit value
    // (7) overrides the code.
    OrvoResponse explicitResult = OrvoResponse::error(106, "x");
    explicitResult.result = 7;
    OrvoResponse plainError;
    plainError.status = "error";
    const struct {
        const char* name;
        OrvoResponse response;
        const char* text;
    } cases[] = {
        { "success", OrvoResponse::success(),
            R"({"certInfos":null,"comments":null,"errorCode":0,"macaddresses":null,"result":0,"signedMsg":null,)"
            R"("signedMsgArray":null,"status":"success","tokenStatus":null,"var1":null,"var2":null,"var3":null,)"
            R"("version":null})" },
        { "error", OrvoResponse::error(108, "No function specified"),
            R"({"certInfos":null,"comments":"No function specified","errorCode":108,"macaddresses":null,)"
            R"("result":108,"signedMsg":null,"signedMsgArray":null,"status":"error","tokenStatus":null,)"
            R"("var1":null,"var2":null,"var3":null,"version":null})" },
        { "error without code", plainError,
            R"({"certInfos":null,"comments":null,"errorCode":0,"macaddresses":null,"result":-1,"signedMsg":null,)"
            R"("signedMsgArray":null,"status":"error","tokenStatus":null,"var1":null,"var2":null,"var3":null,)"
            R"("version":null})" },
        { "status in another case", wrongCase,
            R"({"certInfos":null,"comments":null,"errorCode":0,"macaddresses":null,"result":-1,"signedMsg":null,)"
            R"("signedMsgArray":null,"status":"Success","tokenStatus":null,"var1":null,"var2":null,"var3":null,)"
            R"("version":null})" },
        { "result set", explicitResult,
            R"({"certInfos":null,"comments":"x","errorCode":106,"macaddresses":null,"result":7,"signedMsg":null,)"
            R"("signedMsgArray":null,"status":"error","tokenStatus":null,"var1":null,"var2":null,"var3":null,)"
            R"("version":null})" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.response.encode(), c.text);
        // Decoding the encoded text must give back the same resultValue, so the rule survives a
        // round trip.
        const auto back = OrvoResponse::decode(c.response.encode());
        ASSERT_TRUE(back);
        EXPECT_EQ(back->resultValue(), c.response.resultValue());
    }
}

// fail switches a success to an error in place. Fields set before it are kept, and the empty
// signedMsgArray is still written as [] rather than null. It sets both result and errorCode to the
// code's raw value, 106 for signingFailed, and comments to the message.
TEST(OrvoResponse, AFailureKeepsWhatWasFilled)
{
    OrvoResponse response = OrvoResponse::success();
    response.var1 = "digest";
    response.signedMsgArray = std::vector<std::string> {};
    response.fail(OrvoErrorCode::signingFailed, "no key");
    const auto json = nlohmann::json::parse(response.encode());
    EXPECT_EQ(json["var1"], "digest");
    EXPECT_EQ(json["signedMsgArray"], nlohmann::json::array()) << "an empty list stays a list, not null";
    EXPECT_EQ(json["result"], 106);
    EXPECT_EQ(json["errorCode"], 106);
    EXPECT_EQ(json["comments"], "no key");
}

// Signatures kept as bytes are written as the same Base64 texts would be: one in signedMsg, a list
// (empty too) in signedMsgArray.
TEST(OrvoResponse, SignaturesAsBytesAreWrittenAsTheirBase64)
{
    const Bytes first { 0xFB, 0xFF, 0x00, 0x3E }; // "+/8APg==": every symbol Base64 adds to the letters
    const Bytes second { 'o', 'k' };
    const struct {
        const char* name;
        // signaturesListed picks the key: false writes the single signature to signedMsg, true
        // writes every one to signedMsgArray.
        std::vector<Bytes> signatures;
        bool listed;
    } cases[] = {
        { "one", { first }, false },
        { "a list", { first, second }, true },
        { "an empty list", {}, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OrvoResponse asBytes = OrvoResponse::success();
        asBytes.signatures = c.signatures;
        asBytes.signaturesListed = c.listed;
        // asTexts is filled by hand with base64String of each signature, so equal encodings show
        // the byte form is converted the same way.
        OrvoResponse asTexts = OrvoResponse::success();
        std::vector<std::string> texts;
        for (const Bytes& signature : c.signatures)
            texts.push_back(base64String(signature));
        // Only the "one" case reaches texts.front(). The empty case is listed, so front() is never
        // taken on an empty vector.
        if (c.listed)
            asTexts.signedMsgArray = texts;
        else
            asTexts.signedMsg = texts.front();
        EXPECT_EQ(asBytes.encode(), asTexts.encode());
    }
    // signaturesListed is left at its default here, and the one signature lands in signedMsg as a
    // text.
    OrvoResponse one = OrvoResponse::success();
    one.signatures = std::vector<Bytes> { first };
    EXPECT_EQ(nlohmann::json::parse(one.encode())["signedMsg"], "+/8APg==");
}

TEST(OrvoResponse, DecodingNeedsAStatus)
{
    // Without "status" a reply is refused even if the other keys are valid, and text that is not
    // JSON is refused too.
    EXPECT_FALSE(OrvoResponse::decode(R"({"result":0})"));
    EXPECT_FALSE(OrvoResponse::decode("True"));
    const auto minimal = OrvoResponse::decode(R"({"status":"success"})");
    ASSERT_TRUE(minimal);
    // A reply holding only a status decodes, with errorCode left empty rather than 0.
    EXPECT_FALSE(minimal->errorCode);
}

// zonedDateTimeText writes the instant in the process's local zone with its offset, using Z only
// when the offset is zero. St_Johns checks a half-hour offset: -03:30 in winter and -02:30 in
// summer. London checks that the same zone gives Z in winter and +01:00 in summer.
TEST(OrvoCertInfo, WritesDatesInLocalTimeWithZForAZeroOffset)
{
    // 2030-01-01T00:00:00Z and 2029-07-01T12:30:45Z
    const TimePoint midnight = Clock::from_time_t(1893456000);
    const TimePoint summer = Clock::from_time_t(1877603445);
    const struct {
        const char* zone;
        const char* midnight;
        const char* summer;
    } cases[] = {
        { "UTC", "2030-01-01T00:00:00Z", "2029-07-01T12:30:45Z" },
        { "Asia/Tashkent", "2030-01-01T05:00:00+05:00", "2029-07-01T17:30:45+05:00" },
        { "America/St_Johns", "2029-12-31T20:30:00-03:30", "2029-07-01T10:00:45-02:30" },
        { "Europe/London", "2030-01-01T00:00:00Z", "2029-07-01T13:30:45+01:00" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zone);
        // Each case formats under the zone named in the case.
        test::ZoneScope zone(c.zone);
        EXPECT_EQ(zonedDateTimeText(midnight), c.midnight);
        // Adding 900 ms shows the seconds are truncated, not rounded: 45.9 s is still written 45.
        EXPECT_EQ(zonedDateTimeText(summer + std::chrono::milliseconds(900)), c.summer)
            << "fractions of a second are dropped";
    }
}

// OrvoCertInfo::from copies subject, issuer, serial number, thumbprint and both dates from the
// record. Its second argument becomes tokenSN, null for std::nullopt, and pubCert stays null until
// set.
TEST(OrvoCertInfo, TakesTheRecordsFieldsAndTheCallersSerial)
{
    // UTC is forced so the dates below end in Z whatever zone the machine uses.
    test::ZoneScope zone("UTC");
    CertificateInfo certificate;
    certificate.subject = "CN=Signer";
    certificate.issuer = "CN=CA";
    certificate.serialNumber = "0A1B";
    certificate.thumbprint = "ABCDEF";
    certificate.validFrom = wholeSeconds(Clock::from_time_t(0));
    certificate.validTo = wholeSeconds(Clock::from_time_t(1893456000));
    OrvoResponse response = OrvoResponse::success();
    response.certInfos = std::vector { OrvoCertInfo::from(certificate, std::nullopt),
        OrvoCertInfo::from(certificate, std::string("LocalPFX")) };
    // Only the second entry gets a pubCert, so the first must still show null.
    response.certInfos->back().pubCert = "MIIB";
    const std::string encoded = response.encode();
    // The first entry appears as a whole object with keys in alphabetical order, including the
    // lowercase notafter, notbefore and serialnumber. Epoch 0 is written as 1970-01-01T00:00:00Z.
    EXPECT_NE(encoded.find(R"({"issuer":"CN=CA","notafter":"2030-01-01T00:00:00Z","notbefore":"1970-01-01T00:00:00Z",)"
                           R"("pubCert":null,"serialnumber":"0A1B","subject":"CN=Signer","thumbprint":"ABCDEF",)"
                           R"("tokenSN":null})"),
        std::string::npos)
        << encoded;
    EXPECT_NE(encoded.find(R"("pubCert":"MIIB")"), std::string::npos);
    // The closing brace after "LocalPFX" shows tokenSN is the last key of the second entry.
    EXPECT_NE(encoded.find(R"("tokenSN":"LocalPFX"})"), std::string::npos);
}

} // namespace
} // namespace orvo
