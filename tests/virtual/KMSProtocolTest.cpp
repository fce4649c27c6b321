// The KMS protocol without a network: URLs, encodings and the reading of replies.
#include "virtual/KMSProtocol.h"

#include <gtest/gtest.h>

namespace orvo
{
namespace
{

using namespace KMSProtocol;
using json = nlohmann::json;

// requestURL appends "api/" unless the base already contains "api" anywhere, matched with case,
// and then appends the method. No slash is ever inserted, so a base without a trailing slash runs
// straight into "api/".
TEST(KMSProtocol, RequestURLs)
{
    struct Case {
        const char* base;
        const char* expected;
    };
    const Case cases[] = {
        { "https://kms.bank.example/api/", "https://kms.bank.example/api/check_user" },
        { "https://kms.bank.example/", "https://kms.bank.example/api/check_user" },
        { "https://kms.bank.example", "https://kms.bank.exampleapi/check_user" }, // not repaired
        { "https://capital.example/", "https://capital.example/check_user" }, // "api" anywhere counts
        { "https://kms.bank.example/API/", "https://kms.bank.example/API/api/check_user" }, // case counts
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        EXPECT_EQ(requestURL(c.base, "check_user"), c.expected);
    }
}

TEST(KMSProtocol, PercentEncodingKeepsOnlyUnreservedCharacters)
{
    struct Case {
        std::string text;
        const char* expected;
    };
    // Only ASCII letters, digits and "-._~" are kept. Every other byte, including each byte of a
    // UTF-8 character and an embedded NUL, becomes "%" and two upper-case hex digits. Empty text
    // stays empty.
    const Case cases[] = {
        { "Az09-._~", "Az09-._~" },
        { "a b&c=d+e", "a%20b%26c%3Dd%2Be" },
        { "Hx4!pW9=zR#mT2^vB8&kN5*qL7(cF3)gJ6+dS1%e", "Hx4%21pW9%3DzR%23mT2%5EvB8%26kN5%2AqL7%28cF3%29gJ6%2BdS1%25e" },
        { "Ёж/?", "%D0%81%D0%B6%2F%3F" },
        { std::string("a\0b", 3), "a%00b" },
        { "", "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(percentEncode(c.text), c.expected);
    }
    // Names are encoded as well as values, pairs are joined with "&" in the given order, and an
    // empty value still writes "name=".
    EXPECT_EQ(
        encodeForm({ { "inn", "123" }, { "pass word", "p&w" }, { "token", "" } }), "inn=123&pass%20word=p%26w&token=");
}

TEST(KMSProtocol, MultipartBodyBytes)
{
    // Each part is the boundary line, one Content-Disposition header, a blank line, the value and
    // a CRLF; the body closes with "--B-1--" and a CRLF.
    EXPECT_EQ(multipartBody("B-1", { { "cert_sn", "0A1B" }, { "action", "revoke" }, { "token", "t" } }),
        "--B-1\r\nContent-Disposition: form-data; name=\"cert_sn\"\r\n\r\n0A1B\r\n"
        "--B-1\r\nContent-Disposition: form-data; name=\"action\"\r\n\r\nrevoke\r\n"
        "--B-1\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\nt\r\n"
        "--B-1--\r\n");
}

TEST(KMSProtocol, ValuesAndMessagesOfReplies)
{
    struct ValueCase {
        json value;
        const char* expected;
    };
    // Strings are returned as they are and integers in decimal. A float with a whole value loses
    // its ".0", so 12.0 gives "12". Booleans, null, arrays and objects give empty text.
    const ValueCase values[] = {
        { "text", "text" },
        { 42, "42" },
        { -7, "-7" },
        { 12.0, "12" },
        { 1.5, "1.5" },
        { true, "" },
        { nullptr, "" },
        { json::array({ 1 }), "" },
        { json::object(), "" },
    };
    for (const auto& c : values) {
        SCOPED_TRACE(c.value.dump());
        EXPECT_EQ(stringValue(&c.value), c.expected);
    }
    // A null pointer gives empty text, the same as an absent field.
    EXPECT_EQ(stringValue(nullptr), "");

    struct MessageCase {
        const char* reply;
        std::optional<std::string> expected;
    };
    // An object "message" is read only through its "text", and a number there is converted. An
    // empty or missing text yields nothing without ever looking at "error". A string message is
    // used when it is not empty; otherwise a non-empty "error" is used.
    const MessageCase messages[] = {
        { R"({"message":{"text":"Bad PIN"},"error":"E"})", "Bad PIN" },
        { R"({"message":{"text":7}})", "7" },
        { R"({"message":{"text":""},"error":"E"})", std::nullopt }, // an empty text hides "error"
        { R"({"message":{},"error":"E"})", std::nullopt },
        { R"({"message":"Plain"})", "Plain" },
        { R"({"message":"","error":"E"})", "E" },
        { R"({"message":5,"error":"E"})", "E" },
        { R"({"error":""})", std::nullopt },
        { R"({})", std::nullopt },
    };
    for (const auto& c : messages) {
        SCOPED_TRACE(c.reply);
        EXPECT_EQ(message(json::parse(c.reply)), c.expected);
    }
}

TEST(KMSProtocol, RepliesThatAreNotObjectsOrNotSuccess)
{
    struct Case {
        std::string body;
        KMSError::Kind kind;
        std::string what;
    };
    const std::string longPage = "<html>" + std::string(400, 'x');
    // A non-object body is shown up to 300 characters; longPage has 406. Bytes other than CR, LF
    // and tab that cannot be shown become notTextAnswer. Status matches "success" exactly, so
    // "SUCCESS" is refused with its message. A non-string status shows as empty, and a "user" that
    // is not an object counts as no user.
    const Case cases[] = {
        { "[1,2]", KMSError::Kind::badResponse, "Unexpected response: [1,2]" },
        { longPage, KMSError::Kind::badResponse, "Unexpected response: " + longPage.substr(0, 300) },
        { std::string("\x1F\x8B\x08\0\0\0\0\0", 8) + "\x02\x03", KMSError::Kind::badResponse,
            std::string("Unexpected response: ") + notTextAnswer },
        { "text with a \x07 bell", KMSError::Kind::badResponse, std::string("Unexpected response: ") + notTextAnswer },
        { "lines\r\n\tand tabs", KMSError::Kind::badResponse, "Unexpected response: lines\r\n\tand tabs" },
        { R"({"status":"fail"})", KMSError::Kind::server, "check_user failed (status=fail)" },
        { R"({"status":1})", KMSError::Kind::server, "check_user failed (status=)" },
        { R"({"status":"SUCCESS","message":{"text":"Wrong password"}})", KMSError::Kind::server, "Wrong password" },
        { R"({"status":"success"})", KMSError::Kind::badResponse,
            "Unexpected response: check_user succeeded but returned no user" },
        { R"({"status":"success","user":"u"})", KMSError::Kind::badResponse,
            "Unexpected response: check_user succeeded but returned no user" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 40));
        // The three steps run in the order the client uses; whichever throws first decides the
        // case.
        try {
            const json reply = parseReply(c.body);
            requireSuccess(reply, "check_user");
            readCheckUser(reply);
            ADD_FAILURE() << "nothing thrown";
        } catch (const KMSError& error) {
            EXPECT_EQ(error.kind(), c.kind);
            EXPECT_EQ(error.what(), c.what);
        }
    }
}

TEST(KMSProtocol, CheckUserAndCertificateReplies)
{
    const json user = json::parse(R"({"status":"success","user":{"user_id":901,"subject":{
        "commonName":"ALIYEV VALI","surName":"ALIYEV","locality":"Tashkent","state":"TK","country":"UZ",
        "street":"Navoi 1","email":"v@x.example","organisation":"Org","organisationUnit":"Unit",
        "uzINN":"123456789","uzPINFL":12345678901234}}})");
    requireSuccess(user, "check_user");
    // The numeric user_id and uzPINFL come back as decimal strings, and the subject fields in
    // declared order.
    EXPECT_EQ(readCheckUser(user),
        (CheckUserResult { "901",
            { "ALIYEV VALI", "ALIYEV", "Tashkent", "TK", "UZ", "Navoi 1", "v@x.example", "Org", "Unit", "123456789",
                "12345678901234" } }));
    // A reply without status or subject still reads; the subject fields are left empty.
    EXPECT_EQ(readCheckUser(json::parse(R"({"user":{"user_id":"u7"}})")), (CheckUserResult { "u7", {} }));

    EXPECT_EQ(readCertResult(json::parse(R"({"status":"success","mode":"auto","certificate_base64":"MII=",
        "serialnumber":"0A1B","request_id":77,"message":"ok"})")),
        (CertResult { "success", "auto", "MII=", "0A1B", "77", "ok" }));
    // A non-string status and a numeric serial number are read as empty, while a string request_id
    // is kept.
    EXPECT_EQ(readCertResult(json::parse(R"({"status":1,"serialnumber":123,"request_id":"r-1"})")),
        (CertResult { "", "", "", "", "r-1", "" }));

    // Numbers no identifier can be are the bank's error, never converted out of range.
    for (const char* body : { R"({"request_id":1e19})", R"({"request_id":-1e300})", R"({"request_id":1e15})" }) {
        SCOPED_TRACE(body);
        try {
            readCertResult(json::parse(body));
            ADD_FAILURE() << "nothing thrown";
        } catch (const KMSError& error) {
            EXPECT_EQ(error.kind(), KMSError::Kind::badResponse);
            EXPECT_TRUE(std::string(error.what()).starts_with("Unexpected response: number out of range: "));
        }
    }
    EXPECT_EQ(readCertResult(json::parse(R"({"request_id":12.0})")).requestID, "12");
    // The same range rule applies to user_id in check_user replies.
    EXPECT_THROW(readCheckUser(json::parse(R"({"user":{"user_id":1e19}})")), KMSError);
}

TEST(KMSProtocol, PrefixCountsCharactersNotBytes)
{
    // Each Cyrillic letter is two bytes, so three characters take six bytes.
    EXPECT_EQ(prefixCharacters("абвгд", 3), "абв");
    // A limit past the end returns the whole text.
    EXPECT_EQ(prefixCharacters("ab", 5), "ab");
    // An invalid byte counts as one character and is kept as it is.
    EXPECT_EQ(prefixCharacters("a\xFF"
                               "bc",
                  2),
        "a\xFF");
}

} // namespace
} // namespace orvo
