// The readers of the bank server's answers and the subject line of the request made on the token.
#include "virtual/BankProtocol.h"

#include <gtest/gtest.h>

using namespace orvo;

// A user check answer reads with the user id and subject either nested under "user" or at the top
// level. A body with nulls and no status reads as status "error", user id 0 and no subject. Wrong
// types, a user without a subject, or a body that is not an object throw BankAnswerError.
TEST(BankProtocol, UserCheckAnswers)
{
    struct Case {
        const char* body;
        bool reads;
        std::string status;
        std::int64_t userId;
        std::optional<std::string> commonName;
    };
    const Case cases[] = {
        { R"({"status":"success","user":{"user_id":7,"branch_user_id":9,"subject":{"commonName":"A"}}})", true,
            "success", 7, "A" },
        { R"({"status":"success","user_id":7,"branch_user_id":9,"subject":{"commonName":"A"}})", true, "success", 7,
            "A" },
        { R"({"user":null,"user_id":null,"subject":null})", true, "error", 0, std::nullopt },
        { R"({"status":"success","user":{"user_id":7,"branch_user_id":9}})", false, "", 0, std::nullopt },
        { R"({"status":1})", false, "", 0, std::nullopt },
        { R"({"status":"success","user_id":"7"})", false, "", 0, std::nullopt },
        { R"({"status":"success","subject":{"commonName":5}})", false, "", 0, std::nullopt },
        { R"([])", false, "", 0, std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // For answers that do not read, only the exception type is checked; the other fields of
        // the case are unused.
        if (!c.reads) {
            EXPECT_THROW(CheckUserResponse::decode(c.body), BankAnswerError);
            continue;
        }
        const CheckUserResponse answer = CheckUserResponse::decode(c.body);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.userId, c.userId);
        // An absent subject is mapped to nullopt, so it compares equal to a case expecting no
        // common name.
        EXPECT_EQ(answer.subject ? answer.subject->commonName : std::nullopt, c.commonName);
    }
}

// An error message reads either as a string or as the "text" of an object. A certificate_base64 or
// request_id of the wrong type, or text that is not JSON, throws BankAnswerError.
TEST(BankProtocol, IssuanceAnswers)
{
    struct Case {
        const char* body;
        bool reads;
        std::optional<std::string> message;
        std::optional<std::string> certificate;
    };
    const Case cases[] = {
        { R"({"status":"success","certificate_base64":"QQ==","request_id":3,"mode":"auto"})", true, std::nullopt,
            "QQ==" },
        { R"({"status":"error","message":"Limit"})", true, "Limit", std::nullopt },
        { R"({"status":"error","message":{"text":"Limit"}})", true, "Limit", std::nullopt },
        // A message of another shape is dropped, never a failure.
        { R"({"status":"error","message":{"text":5}})", true, std::nullopt, std::nullopt },
        { R"({"status":"error","message":[1]})", true, std::nullopt, std::nullopt },
        { R"({"status":"success","certificate_base64":5})", false, std::nullopt, std::nullopt },
        { R"({"status":"success","request_id":"3"})", false, std::nullopt, std::nullopt },
        { "not json", false, std::nullopt, std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        if (!c.reads) {
            EXPECT_THROW(GetCertificateApiResponse::decode(c.body), BankAnswerError);
            continue;
        }
        const auto answer = GetCertificateApiResponse::decode(c.body);
        EXPECT_EQ(answer.message, c.message);
        EXPECT_EQ(answer.certificateBase64, c.certificate);
    }
}

// A gateway answer never throws. It counts as sent only with status "success" or "queued" and a
// numeric result that is not 0, such as 1 or 2. A result of 0, a missing or string result, an
// "error" status or a missing status are refused. A body that is not a JSON object, including an
// empty one, gives notAnObject.
TEST(BankProtocol, GatewayAnswers)
{
    struct Case {
        const char* body;
        SMSGatewayAnswer answer;
    };
    const Case cases[] = {
        { R"({"status":"success","result":1})", SMSGatewayAnswer::sent },
        { R"({"status":"queued","result":2})", SMSGatewayAnswer::sent },
        { R"({"status":"success","result":0})", SMSGatewayAnswer::refused },
        { R"({"status":"success"})", SMSGatewayAnswer::refused },
        { R"({"status":"success","result":"1"})", SMSGatewayAnswer::refused },
        { R"({"status":"error","result":1})", SMSGatewayAnswer::refused },
        { R"({"result":1})", SMSGatewayAnswer::refused },
        { R"([1])", SMSGatewayAnswer::notAnObject },
        { "", SMSGatewayAnswer::notAnObject },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(readSMSGatewayAnswer(c.body), c.answer);
    }
}

TEST(BankProtocol, SubjectLine)
{
    // The line puts CN, C, OU, uzINN and uzPINFL in that order, separated by ", ". The empty email
    // does not appear, and a default subject gives an empty line.
    CertificateSubject subject;
    subject.uzPINFL = "12345678901234";
    subject.commonName = "Ali Valiyev";
    subject.email = "";
    subject.country = "UZ";
    subject.organisationUnit = "IT";
    subject.uzINN = "123456789";
    EXPECT_EQ(subject.distinguishedName(), "CN=Ali Valiyev, C=UZ, OU=IT, uzINN=123456789, uzPINFL=12345678901234");
    EXPECT_EQ(CertificateSubject {}.distinguishedName(), "");
}
