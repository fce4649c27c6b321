// /crypto/getCertificate against a stub bank on loopback: the SMS step, the issuance step with a
// key pair and request made on the SoftHSM2 token, and every refusal on the way.
#include "BankServerStub.h"
#include "HandlerFixture.h"
#include "core/Conversions.h"
#include "platform/AppConfig.h"
#include "platform/KMSBank.h"
#include "platform/SettingsStore.h"
#include "support/OpenSSLTool.h"
#include "virtual/KMSClient.h"

#include <QTimer>

using namespace orvo;
using namespace orvo::test;
using nlohmann::json;

namespace
{

// Used as the issuance step's password, the field that sets the issuance step apart from the SMS
// step, and passed to usesSecret in SetUp.
const std::string smsCode = "sms-code-314";

// A HandlerTest with a stub bank on loopback whose address is the only extra bank in the settings.
// Requests are built by request() and refusals checked by expectFailure.
class BankIssuance : public HandlerTest
{
protected:
    void SetUp() override
    {
        HandlerTest::SetUp();
        // The stub is listed as a bank; nothing else is.
        SettingsStore::shared().setValue(
            Settings::kmsExtraBanks.key, QStringList { QString::fromStdString("Stub=" + bank.address() + "/") });
        usesSecret(smsCode);
    }
    void TearDown() override
    {
        // SettingsStore::shared() outlives the test, so the bank entry is removed or it would stay
        // in place for later tests.
        SettingsStore::shared().remove(Settings::kmsExtraBanks.key);
        HandlerTest::TearDown();
    }

    // Builds a body aimed at the stub with a phone and the first certificate's INN; members are
    // merged over it with update, which adds keys or replaces them. For example,
    // request({{"password", smsCode}}) is an issuance step body, and request({{"post_address",
    // "not a url"}}) replaces only the address.
    json request(json members = json::object()) const
    {
        json body = { { "post_address", bank.address() }, { "phone", "998901234567" }, { "inn", innOfFirst } };
        body.update(members);
        return body;
    }

    BankServerStub bank;
};

// Failures still come with HTTP status 200; the error is in the body. The body is compared as
// ordered_json text, so the key order result, status, errorCode, comments and the number types
// must match exactly.
void expectFailure(const Answer& answer, std::int64_t code, const std::string& text)
{
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body.dump(),
        nlohmann::ordered_json(
            { { "result", code }, { "status", "error" }, { "errorCode", code }, { "comments", text } })
            .dump());
}

} // namespace

TEST_F(BankIssuance, SMSThenIssuanceWritesTheCertificateToTheToken)
{
    login();
    // The serial numbers already on the token, which the SMS step must send to the bank as
    // cert_sn.
    std::vector<std::string> serials;
    for (const auto& certificate : tokenCertificates())
        serials.push_back(certificate.serialNumber);

    // A body without a password takes the SMS step, which sends one request, to /get_otp_sms.
    bank.answer("/get_otp_sms", 200, R"({"status":"success","result":1})");
    EXPECT_EQ(post("/crypto/getCertificate", request()).body.dump(),
        R"({"result":1,"status":"success","errorCode":0,"comments":"SMS sent"})");
    ASSERT_EQ(bank.received.size(), 1u);
    EXPECT_EQ(bank.received[0].first, "/get_otp_sms");
    EXPECT_EQ(bank.received[0].second,
        json({ { "cert_sn", serials }, { "phone", "998901234567" }, { "inn", innOfFirst },
            { "token", KMSBanks::sharedToken() } }));

    // The subject in user.subject is what the certificate request made on the token must carry.
    bank.answer("/check_user", 200,
        R"({"status":"success","user":{"user_id":7,"branch_user_id":9,)"
        R"("subject":{"commonName":"Issued Person","country":"UZ","uzINN":"123456789"}}})");
    std::string csr;
    std::string issued;
    // The handler keeps the request it received and the certificate the stub CA issues for it, so
    // both can be checked against the token afterwards.
    bank.answer("/get_certificate_ibank", [&](const json& body) {
        csr = body["csr"];
        issued = bank.issue(csr);
        return BankServerStub::Reply { 200,
            json({ { "status", "success" }, { "certificate_base64", issued } }).dump() };
    });
    // token_sn names the token being written to; a different serial is refused in
    // RefusalsAndFailures.
    const std::string serial = auth->currentToken()->serialNumber;
    const Answer answer = post("/crypto/getCertificate",
        request({ { "password", smsCode }, { "pinfl", pinflOfFirst }, { "cert_sn", "01" }, { "token_type", "hard" },
            { "login", "user1" }, { "channel", "web" }, { "module_code", "m7" }, { "token_sn", serial } }));
    ASSERT_EQ(answer.body["status"], "success") << answer.body.dump();
    EXPECT_EQ(answer.body["result"], 1);
    EXPECT_EQ(answer.body["comments"], "The certificate was successfully imported into the token!");
    EXPECT_EQ(answer.body["var1"], issued);

    // /get_otp_sms, then /check_user and /get_certificate_ibank from the issuance step, in that
    // order.
    ASSERT_EQ(bank.received.size(), 3u);
    EXPECT_EQ(bank.received[1].second,
        json({ { "phone", "998901234567" }, { "inn", innOfFirst }, { "pinfl", pinflOfFirst }, { "cert_sn", "01" },
            { "password", smsCode }, { "token", KMSBanks::sharedToken() } }));
    // os_version depends on the machine and csr is checked with openssl below, so both are removed
    // before the rest is compared exactly.
    json sent = bank.received[2].second;
    EXPECT_FALSE(sent["os_version"].get<std::string>().empty());
    sent.erase("os_version");
    sent.erase("csr");
    EXPECT_EQ(sent,
        json({ { "platform", "linux" }, { "cn", "Issued Person" }, { "user_id", 7 }, { "branch_user_id", 9 },
            { "macaddr", { "0A1B2C3D4E5F" } }, { "tokenType", "hard" }, { "login", "user1" }, { "channel_code", "web" },
            { "module_code", "m7" }, { "token", KMSBanks::sharedToken() } }));

    // The request was made on the token for the bank's subject, and signed by the new key.
    folder.write("request.der", *base64Data(csr));
    // openssl req -verify checks the request's signature with the public key it holds, so it
    // passes only if the new key signed it.
    const auto checked
        = runOpenSSL({ "req", "-inform", "DER", "-in", "request.der", "-verify", "-noout", "-subject" }, folder.path());
    EXPECT_NE(checked.out.find("CN = Issued Person"), std::string::npos) << checked.out;
    // The issued certificate is on the token now, beside the ones it had.
    const auto after = tokenCertificates();
    // Exactly one certificate is added and none of the earlier ones are lost.
    EXPECT_EQ(after.size(), serials.size() + 1);
    EXPECT_TRUE(
        std::any_of(after.begin(), after.end(), [&](const CertificateInfo& c) { return c.rawDataBase64 == issued; }));
}

// The key pair is made and signs its request under the login's lease: a PIN check holding the token
// alone (which logs the session out and in again) holds the issuance back until it ends.
TEST_F(BankIssuance, TheRequestIsMadeUnderTheLoginsLease)
{
    login();
    bank.answer("/check_user", 200,
        R"({"status":"success","user":{"user_id":7,"branch_user_id":9,)"
        R"("subject":{"commonName":"Issued Person","country":"UZ","uzINN":"123456789"}}})");
    bank.answer("/get_certificate_ibank", [&](const json& body) {
        return BankServerStub::Reply { 200,
            json({ { "status", "success" }, { "certificate_base64", bank.issue(body["csr"]) } }).dump() };
    });
    // The PIN check's hold on the token, taken before the issuance starts, so the issuance has to
    // wait for it.
    TokenHold check = QCoro::waitFor(auth->holdTokenAlone());
    bool waited = false;
    std::size_t reachedBankWhileHeld = 0;
    QTimer watch;
    // Every 5 ms the timer checks whether the issuance is queued for the token. At that moment it
    // records how many requests the bank has seen and releases the hold, which lets the issuance
    // go on.
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (!check.isHeld() || auth->tokenWaiters() == 0)
            return;
        waited = true;
        reachedBankWhileHeld = bank.received.size();
        check.release();
    });
    watch.start(5);
    const Answer answer = post("/crypto/getCertificate",
        request({ { "password", smsCode }, { "pinfl", pinflOfFirst }, { "cert_sn", "01" }, { "token_type", "hard" },
            { "login", "user1" }, { "channel", "web" }, { "module_code", "m7" },
            { "token_sn", auth->currentToken()->serialNumber } }));
    EXPECT_TRUE(waited) << "the request was made on the token while a PIN check held it";
    // One request means /check_user went out before the wait, and /get_certificate_ibank only
    // after the hold ended.
    EXPECT_EQ(reachedBankWhileHeld, 1u) << "only the user check went out before the request was made";
    EXPECT_EQ(answer.body["status"], "success") << answer.body.dump();
}

TEST_F(BankIssuance, RefusalsAndFailures)
{
    login();
    const std::string serial = auth->currentToken()->serialNumber;
    // A /check_user answer with the user fields at the top level and the given subject.
    const auto checked = [](const json& subject) {
        return json({ { "status", "success" }, { "user_id", 1 }, { "branch_user_id", 2 }, { "subject", subject } })
            .dump();
    };
    struct Case {
        const char* name;
        std::optional<std::string> body;
        std::map<std::string, BankServerStub::Reply> replies;
        std::int64_t code;
        std::string text;
        // With 0 the refusal came before any bank contact; with 1 it came at the SMS request or
        // the user check; with 2 it came after the issuance request.
        std::size_t sent; // requests the bank got
    };
    // Having a password makes these the issuance step's cases, which first call /check_user.
    const json issuance = request({ { "password", smsCode } });
    const std::string issuanceBody = issuance.dump();
    // The same shape that checked builds, with subject {"commonName":"P"}; only the virtual-token
    // case uses it.
    const std::string ibank = R"({"status":"success","user_id":1,"branch_user_id":2,"subject":{"commonName":"P"}})";
    const Case cases[] = {
        { "no body", std::nullopt, {}, 100, "Invalid request body", 0 },
        { "no address", R"({"phone":"1"})", {}, 100, "post_address is required", 0 },
        { "an address outside the bank table", request({ { "post_address", "https://collector.example" } }).dump(), {},
            100, "post_address is not a known bank server", 0 },
        { "the same, for the issuance step",
            request({ { "post_address", "https://collector.example" }, { "password", smsCode } }).dump(), {}, 100,
            "post_address is not a known bank server", 0 },
        { "an address that is no URL", request({ { "post_address", "not a url" } }).dump(), {}, 500,
            "bad URL: not a url/get_otp_sms", 0 },
        { "the bank's status passes through", request().dump(), { { "/get_otp_sms", { 403, "{}" } } }, 403,
            "Server returned status 403", 1 },
        { "gateway answer not an object", request().dump(), { { "/get_otp_sms", { 200, "[1]" } } }, 500,
            "Invalid response format from SMS gateway", 1 },
        { "gateway without a result", request().dump(), { { "/get_otp_sms", { 200, R"({"status":"success"})" } } }, 1,
            "Error when authorizing with SMS gateway", 1 },
        { "user check refused by status", issuanceBody, { { "/check_user", { 403, "{}" } } }, 401,
            "Authorization error: The bank server answered with status 403", 1 },
        { "user check failed", issuanceBody, { { "/check_user", { 200, R"({"status":"fail"})" } } }, 401,
            "Authorization error", 1 },
        { "a user object without a subject", issuanceBody,
            { { "/check_user", { 200, R"({"status":"success","user":{"user_id":1,"branch_user_id":2}})" } } }, 401,
            "Authorization error: \"user\" has no \"subject\"", 1 },
        { "virtual tokens, after the user check",
            request({ { "password", smsCode }, { "token_type", "virtual" } }).dump(),
            { { "/check_user", { 200, ibank } } }, 501,
            "Virtual certificates are not supported on Linux. Please use physical token.", 1 },
        { "no subject for the request", issuanceBody,
            { { "/check_user", { 200, R"({"status":"success","user_id":1,"branch_user_id":2})" } } }, 500,
            "Subject information not provided", 1 },
        { "issuance refused with a message object", issuanceBody,
            { { "/check_user", { 200, checked({ { "commonName", "P" } }) } },
                { "/get_certificate_ibank", { 200, R"({"status":"error","message":{"text":"Limit reached"}})" } } },
            500, "Limit reached", 2 },
        { "no certificate in the answer", issuanceBody,
            { { "/check_user", { 200, checked({ { "commonName", "P" } }) } },
                { "/get_certificate_ibank", { 200, R"({"status":"success","message":[1]})" } } },
            500, "Certificate not received from server", 2 },
        { "another token's serial number", request({ { "password", smsCode }, { "token_sn", serial + "0" } }).dump(),
            { { "/check_user", { 200, checked({ { "commonName", "P" } }) } },
                { "/get_certificate_ibank", { 200, R"({"status":"success","certificate_base64":"QQ=="})" } } },
            500, "Token serial number mismatch", 2 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only received is cleared between cases; each case then sets the replies for the paths it
        // reaches.
        bank.received.clear();
        for (const auto& [path, reply] : c.replies)
            bank.answer(path, reply.status, reply.body);
        // For "no body", ask is given std::nullopt, so the request has no body at all.
        expectFailure(ask("POST", "/crypto/getCertificate", c.body), c.code, c.text);
        EXPECT_EQ(bank.received.size(), c.sent);
    }
}

// Whatever the bank sends that is not a certificate for the request's key, and any failure after
// the key pair was made, leaves the token as it was: nothing written, the new keys removed.
TEST_F(BankIssuance, AnUnusableAnswerLeavesTheTokenAsItWas)
{
    login();
    const std::string serial = auth->currentToken()->serialNumber;
    // Counts the certificates, private keys, public keys and data objects found in the current
    // session, up to 256 of each class. Any key pair or certificate left behind by a failed
    // issuance changes these counts.
    const auto objects = [&] {
        std::map<CK_OBJECT_CLASS, std::size_t> count;
        for (const CK_OBJECT_CLASS objectClass : { CK_OBJECT_CLASS(CKO_CERTIFICATE), CK_OBJECT_CLASS(CKO_PRIVATE_KEY),
                 CK_OBJECT_CLASS(CKO_PUBLIC_KEY), CK_OBJECT_CLASS(CKO_DATA) })
            count[objectClass]
                = manager
                      .findObjects(*auth->currentSessionID(), { PKCS11Attribute::ulong(CKA_CLASS, objectClass) }, 256)
                      .size();
        return count;
    };
    const auto before = objects();
    // A key pair made outside the token gives a request the stub CA can sign: a certificate that
    // is valid but holds a key the token does not have.
    runOpenSSL({ "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", "other.key", "-subj", "/CN=Other",
                   "-outform", "DER", "-out", "other.csr" },
        folder.path());
    const std::string otherKey = bank.issue(base64String(folder.read("other.csr")));
    bank.answer("/check_user", 200,
        R"({"status":"success","user_id":1,"branch_user_id":2,"subject":{"commonName":"P","country":"UZ"}})");

    struct Case {
        const char* name;
        std::string reply;
        std::string tokenSN;
        std::string text;
    };
    const auto issued = [](const std::string& certificate) {
        return json({ { "status", "success" }, { "certificate_base64", certificate } }).dump();
    };
    const Case cases[] = {
        { "not Base64", issued("%%%"), serial, "Invalid certificate data" },
        { "Base64 that is not a certificate", issued(base64String(asData("not a certificate"))), serial,
            "Invalid certificate data" },
        { "a certificate for another key", issued(otherKey), serial, "Invalid certificate data" },
        { "the bank refuses", R"({"status":"error","message":"Limit reached"})", serial, "Limit reached" },
        { "another token's serial number", "", serial + "0", "Token serial number mismatch" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bank.answer("/get_certificate_ibank", [&](const json& body) {
            // An empty reply means the stub issues a real certificate for the request. That case
            // fails only because token_sn names another token, which is checked after the key pair
            // was made.
            return BankServerStub::Reply { 200, c.reply.empty() ? issued(bank.issue(body["csr"])) : c.reply };
        });
        expectFailure(post("/crypto/getCertificate", request({ { "password", smsCode }, { "token_sn", c.tokenSN } })),
            500, c.text);
        // The same count for each class as before the first case shows nothing was written and the
        // new keys were removed.
        EXPECT_EQ(objects(), before);
    }
}
