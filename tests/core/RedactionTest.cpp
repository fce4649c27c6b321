#include "core/Redaction.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>

namespace orvo
{
namespace
{

struct Case {
    const char* path;
    std::string text;
    std::string expected;
};

template <std::size_t N, typename Redact> void expectAll(const Case (&cases)[N], Redact redact)
{
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(redact(c.text, c.path), c.expected);
    }
}

TEST(Redaction, SecretMembersAndFieldsOfRequestBodies)
{
    const Case cases[] = {
        { "/crypto/signMSG", R"({"pin":"1234","data":"abc","pinfl":"30101"})",
            R"({"pin":"***","data":"abc","pinfl":"30101"})" },
        // A body with a secret is written back compactly.
        { "/auth/login", R"({ "slotID": 1, "PIN" : 123456 })", R"({"slotID":1,"PIN":"***"})" },
        { "/crypto/changePIN", R"({"oldPin":"Old*1","newPin":"New=2","confirm":true})",
            R"({"oldPin":"***","newPin":"***","confirm":true})" },
        { "/crypto/getCertificate", R"({"phone":"998","password":"sms 1\"2","inner":{"Password":null}})",
            R"({"phone":"998","password":"***","inner":{"Password":"***"}})" },
        { "/crypto/pfxToToken", R"({"obj":"MIIK...","password":"p","tokenSN":"1"})",
            R"({"obj":"***","password":"***","tokenSN":"1"})" },
        { "/crypto/certToDB", R"({"obj":"MIIC...","pin":"1"})", R"({"obj":"MIIC...","pin":"***"})" },
        { "/", R"({"function":"importCert","obj":"MIIK...","tokenSN":"1"})",
            R"({"function":"importCert","obj":"***","tokenSN":"1"})" },
        { "/x", R"({"privateKey":{"d":"secret","x":[1,2]},"pfx":"AAA","keep":"pin"})",
            R"({"privateKey":"***","pfx":"***","keep":"pin"})" },
        { "/x", R"({"params":"{\"pin\":\"4321\",\"data\":\"d\"}"})",
            R"({"params":"{\"pin\":\"***\",\"data\":\"d\"}"})" },
        { "/auth/login", "slot=1&pin=1234&password=a%26b&PIN=9", "slot=1&pin=***&password=***&PIN=***" },
        { "/auth/login", "p%69n=1234&x=2", "p%69n=***&x=2" },
        { "/crypto/verifyCMS", "plain text without secrets", "plain text without secrets" },
        { "/crypto/signMSG", "", "" },
        // A body without a secret stays exactly as it came.
        { "/crypto/signMSG", R"({ "data" : "a=b",  "n": 1.50 })", R"({ "data" : "a=b",  "n": 1.50 })" },
    };
    expectAll(cases, Redaction::requestBody);
}

// Each of these once let a secret through.
TEST(Redaction, BodiesThatHidTheirSecrets)
{
    const Case cases[] = {
        // An escaped quote inside a value of JSON carried in a string.
        { "/x", R"({"params":"{\"pin\":\"12\\\"34\",\"x\":1}"})", R"({"params":"{\"pin\":\"***\",\"x\":1}"})" },
        // JSON escaped twice.
        { "/x", R"({"a":"\"{\\\"pin\\\":\\\"1234\\\"}\""})", R"({"a":"\"{\\\"pin\\\":\\\"***\\\"}\""})" },
        // A secret member holding an object or an array: masked whole, the body stays JSON.
        { "/x", R"({"p":"{\"pin\":{\"d\":\"x\"},\"n\":1}"})", R"({"p":"{\"pin\":\"***\",\"n\":1}"})" },
        { "/x", R"({"pin":[1,2,{"d":"3"}],"n":1})", R"({"pin":"***","n":1})" },
        // Member names written with \u escapes.
        { "/x", R"({"\u0070in":"1234","\u0050assword":"p"})", R"({"pin":"***","Password":"***"})" },
        // A form field whose value is URL-encoded JSON.
        { "/x", "data=%7B%22pin%22%3A%221234%22%7D&x=1", "data=%7B%22pin%22%3A%22***%22%7D&x=1" },
        // Keys as the lenient form reader finds them.
        { "/crypto/signMSG", "==pin=1234&obj=abc", "==pin=***&obj=abc" },
        { "/crypto/signMSG", "{=&pin=1234", "{=&pin=***" },
        { "/crypto/signMSG", "pin = 1234&x=1", "pin =***&x=1" },
        { "/crypto/signMSG", "x=1&+pin+=1234", "x=1&+pin+=***" },
        // A JSON name that carries a form piece the form reader would split off.
        { "/crypto/signMSG", R"({"a&pin=1234":1})", R"({"a&pin=***":1})" },
        // Multipart bodies: a secret field, a key file, and JSON in another field.
        { "/x",
            "--XyZ\r\nContent-Disposition: form-data; name=\"pin\"\r\n\r\n1234\r\n"
            "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"key.PFX\"\r\n\r\nMIIK\x01\x02\r\n"
            "--XyZ\r\nContent-Disposition: form-data; name=data\r\n\r\n{\"password\":\"p\",\"n\":2}\r\n"
            "--XyZ\r\nContent-Disposition: form-data; name=\"slot\"\r\n\r\n1\r\n--XyZ--\r\n",
            "--XyZ\r\nContent-Disposition: form-data; name=\"pin\"\r\n\r\n***\r\n"
            "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"key.PFX\"\r\n\r\n***\r\n"
            "--XyZ\r\nContent-Disposition: form-data; name=data\r\n\r\n{\"password\":\"***\",\"n\":2}\r\n"
            "--XyZ\r\nContent-Disposition: form-data; name=\"slot\"\r\n\r\n1\r\n--XyZ--\r\n" },
        // Bodies that cannot be read and name a secret are masked whole.
        { "/x", R"({"pin":"1234")", "***" },
        { "/x", R"({"pin":"12=34")", "***" },
        { "/x", "pin 1234", "***" },
        { "/x", "note=forgot my pin&x=1", "***" },
        { "/x", "--XyZ\r\nContent-Disposition: form-data; name=\"pin\"\r\n1234", "***" },
        { "/x", R"({"a":"b",})", R"({"a":"b",})" },
    };
    expectAll(cases, Redaction::requestBody);
}

TEST(Redaction, AnswersAndQueryStrings)
{
    const Case answers[] = {
        { "/crypto/exportPFX", R"({"result":0,"pfx":"MIIK","password":"p"})",
            R"({"result":0,"pfx":"***","password":"***"})" },
        { "/crypto/signMSG", R"({"result":0,"errorCode":0,"signedMsg":"MIAG"})",
            R"({"result":0,"errorCode":0,"signedMsg":"MIAG"})" },
        // Plain texts that only mention a PIN stay readable; one that gives it away does not.
        { "/auth/login", "Wrong PIN, 2 tries left", "Wrong PIN, 2 tries left" },
        { "/auth/login", R"({"comments":"Wrong PIN"})", R"({"comments":"Wrong PIN"})" },
        { "/auth/login", "PIN: 1234", "***" },
        { "/auth/login", "pin=1234", "pin=***" },
        // Escapes: "\/" as the server writes it leaves the names as they were, "\n" does not.
        { "/crypto/signMSG", R"({"signedMsg":"MIAG\/pin+x==","n":1})", R"({"signedMsg":"MIAG\/pin+x==","n":1})" },
        { "/x", R"({"a":"x\npin: 5"})", R"({"a":"***"})" },
    };
    expectAll(answers, Redaction::answer);

    const Case paths[] = {
        { "", "/auth/login?pin=1234&slot=1", "/auth/login?pin=***&slot=1" },
        { "", "/a?data=%7B%22password%22%3A%22x%22%7D#top", "/a?data=%7B%22password%22%3A%22***%22%7D#top" },
        { "", "/crypto/pfxToToken?obj=MIIK", "/crypto/pfxToToken?obj=***" },
        { "", "/crypto/certToDB?obj=MIIC", "/crypto/certToDB?obj=MIIC" },
        { "", "/crypto/signMSG", "/crypto/signMSG" },
        { "", "/q?search=pin", "/q?search=pin" },
    };
    expectAll(paths, [](const std::string& text, const char*) { return Redaction::path(text); });
}

// Shapes no reader takes apart: a secret they hold never reaches the log, and the walk stays shallow.
TEST(Redaction, HostileShapesKeepTheirSecrets)
{
    const auto escaped = [](const std::string& text) {
        std::string out = "\"";
        for (char c : text) {
            if (c == '"' || c == '\\')
                out.push_back('\\');
            out.push_back(c);
        }
        return out + "\"";
    };
    std::string manyTimes = R"({"pin":"4321"})";
    for (int i = 0; i < 12; ++i)
        manyTimes = escaped(manyTimes);
    struct Shape {
        const char* name;
        std::string body;
        bool keptWhole; // else the secret 4321 must be gone
    };
    const Shape shapes[] = {
        { "nesting too deep to parse, naming a secret", std::string(100000, '[') + R"("pin","4321")", false },
        { "nesting too deep to parse, no secret", std::string(100000, '[') + "1" + std::string(100000, ']'), true },
        { "JSON escaped more often than it is read", manyTimes, false },
        { "invalid UTF-8 around a secret", "{\"pin\":\"4321\xff\xfe\"}", false },
    };
    for (const auto& s : shapes) {
        SCOPED_TRACE(s.name);
        const std::string redacted = Redaction::requestBody(s.body, "/x");
        if (s.keptWhole) {
            EXPECT_EQ(redacted, s.body);
        } else {
            EXPECT_EQ(redacted.find("4321"), std::string::npos) << redacted;
            EXPECT_NE(redacted.find("***"), std::string::npos) << redacted;
        }
    }
}

// Runs of name characters are read several bytes at a time: a secret name is found, and a longer
// run is not taken for one, wherever it starts and ends.
TEST(Redaction, NamesAreFoundWhereverTheirRunsLie)
{
    for (std::size_t padding = 0; padding <= 20; ++padding) {
        SCOPED_TRACE(padding);
        const std::string blanks(padding, ' ');
        EXPECT_EQ(Redaction::requestBody("{" + blanks + R"("password" : "abc" })", "/x"), R"({"password":"***"})");
        const std::string notSecret = "{" + blanks + R"("passwordx" : "abc", "xpin" : 1 })";
        EXPECT_EQ(Redaction::requestBody(notSecret, "/x"), notSecret);
        const std::string run(padding, 'b');
        EXPECT_EQ(Redaction::requestBody("a=" + run + "&pin=4321" + run, "/x"), "a=" + run + "&pin=***");
    }
}

// A long value that needs no redaction is kept as a view into the text: the pieces joined are
// exactly the whole redaction, whatever shape the text has.
TEST(Redaction, LongValuesAreKeptInPlace)
{
    const std::string longText(100000, 'a');
    const std::string base64 = [] {
        std::string text;
        for (int i = 0; i < 20000; ++i)
            text += "MIIK+ab/Q";
        return text;
    }();
    // As a browser writes a form: blanks as "+", punctuation escaped.
    std::string order;
    while (order.size() < 100000)
        order += "Payment+for+services%3A+invoice+No.+17%2C+sum+1%C2%A0200%2C00+UZS%3B+";
    struct Shape {
        const char* name;
        std::string text;
        bool answer;
        int views; // long values kept as views
    };
    const Shape shapes[] = {
        { "signing request with a PIN",
            R"({"function":"signMSG","obj":")" + longText + R"(","silent":true,"pin":"4321"})", false, 1 },
        { "two long values and an array",
            R"({"obj":")" + base64 + R"(","objArray":[")" + longText + R"(","x"],"password":"4321"})", false, 2 },
        { "long value of a secret member", R"({"pfx":")" + longText + R"(","pin":"4321"})", false, 0 },
        { "long value of a PFX request's obj", R"({"function":"importCert","obj":")" + base64 + R"(","pin":"1"})",
            false, 0 },
        { "long value naming a secret itself", R"({"data":")" + longText + R"( pin=4321","x":"pin"})", false, 0 },
        { "long value with escapes", R"({"data":")" + longText + R"(\n","pin":"4321"})", false, 0 },
        { "long value with other characters", R"({"data":")" + longText + "\xC3\xA9" + R"(","pin":"4321"})", false, 0 },
        { "long key", R"({")" + longText + R"(":1,"pin":"4321"})", false, 0 },
        { "a member given twice", R"({"obj":")" + longText + R"(","pin":"4321","obj":")" + base64 + R"("})", false, 1 },
        { "stand-in already in the text", R"({"obj":")" + longText + R"(","pin":"4321","s":"\u0001#0\u0001"})", false,
            0 },
        { "form body", "pin=4321&obj=" + longText, false, 1 },
        { "form as a browser writes it", "obj=" + order + "&pin=4321", false, 1 },
        { "the same with a malformed escape at the end", "obj=" + order + "%4&pin=4321", false, 1 },
        { "an escaped secret in a long form value", "x=" + longText + "%26p%69n%3D1", false, 0 },
        { "a secret escaped twice", "x=" + longText + "+%2570in%253D1&y=2", false, 0 },
        { "a key-file marker in a long form value, kept whole", "obj=" + order + "PKCS12", false, 1 },
        { "not JSON after all", R"({"obj":")" + longText + R"(","pin":"4321")", false, 0 },
        { "no secret at all", R"({"obj":")" + longText + R"("})", false, 1 },
        { "answer with a signature", R"({"pin":"4321","signedMsg":")" + base64 + R"("})", true, 1 },
    };
    for (const auto& s : shapes) {
        SCOPED_TRACE(s.name);
        const auto redacted
            = s.answer ? Redaction::answerInPlace(s.text, "/x") : Redaction::requestBodyInPlace(s.text, "/x");
        const std::string whole = s.answer ? Redaction::answer(s.text, "/x") : Redaction::requestBody(s.text, "/x");
        EXPECT_TRUE(redacted.joined() == whole);
        EXPECT_EQ(redacted.size(), whole.size());
        const auto views = std::count_if(redacted.pieces.begin(), redacted.pieces.end(), [&](std::string_view piece) {
            return piece.size() >= 4096 && piece.data() >= s.text.data()
                && piece.data() < s.text.data() + s.text.size();
        });
        EXPECT_EQ(views, s.views);
    }
}

} // namespace
} // namespace orvo
