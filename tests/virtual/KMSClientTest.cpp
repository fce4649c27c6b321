// The KMS client against a stub bank on loopback: exact bodies, URL rules, error mappings,
// time-outs and the background status report.
#include "virtual/KMSClient.h"

#include "Await.h"
#include "StubBank.h"
#include "platform/AppConfig.h"
#include "platform/SettingsStore.h"
#include "support/FreePort.h"
#include "support/LogCapture.h"
#include "support/Process.h"
#include "support/TestTime.h"

#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <gtest/gtest.h>

namespace orvo
{
namespace
{

using test::freePort;
using test::StubAnswer;
using test::StubRequest;

// A minimal check_user reply that passes: status "success" and a user object with user_id and
// subject.commonName, which the tests read back as "U-1" and "VALI".
const std::string userReply = R"({"status":"success","user":{"user_id":"U-1","subject":{"commonName":"VALI"}}})";

// Each test gets a fresh stub bank and client. SetUp points the configured bank URL at the stub
// and drops any stored token and extra banks, so every test starts from the shared token and the
// built-in bank list.
class KMSClientTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The settings store is shared, so keys an earlier test set would otherwise carry over;
        // each one a test may change is reset here.
        auto& settings = SettingsStore::shared();
        settings.setValue(Settings::kmsBankURL.key, QString::fromStdString(bank_.url("/")));
        settings.remove(Settings::kmsToken.key);
        settings.remove(Settings::kmsExtraBanks.key);
    }
    // Only the bank URL is removed on the way out; the token and extra-bank keys are cleared by
    // the next SetUp instead.
    void TearDown() override { SettingsStore::shared().remove(Settings::kmsBankURL.key); }

    // Members are destroyed in reverse order, so client_ goes before bank_ and the stub still
    // listens while the client shuts down.
    test::StubBank bank_;
    KMSClient client_;
};

// Every input carries a character that must be encoded (space, &, =, +, @), so the body shows
// per-value percent-encoding. It also shows the fixed field order inn, phone, password, token,
// whatever the order of the arguments.
TEST_F(KMSClientTest, CheckUserPostsTheExactForm)
{
    bank_.on("/api/check_user", [](const StubRequest&) { return StubAnswer { 200, userReply }; });
    // The arguments run base, token, phone, INN, password, yet the token ends up last in the body.
    auto task = client_.checkUser(bank_.url("/"), "tok en&=", "+998 90", "123", "p@ss w=rd");
    const auto result = test::await(std::move(task));
    ASSERT_TRUE(result.value) << test::describe(result.error);
    EXPECT_EQ(result.value->userID, "U-1");
    EXPECT_EQ(result.value->subject.commonName, "VALI");

    // Exactly one request reaches the stub: nothing is retried and nothing is sent first.
    ASSERT_EQ(bank_.requests().size(), 1u);
    const StubRequest& request = bank_.requests().front();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.header("Content-Type"), "application/x-www-form-urlencoded");
    // A space becomes %20, never "+", and "+" becomes %2B; for example "tok en&=" is sent as
    // "tok%20en%26%3D".
    EXPECT_EQ(request.body, "inn=123&phone=%2B998%2090&password=p%40ss%20w%3Drd&token=tok%20en%26%3D");
}

// Both calls use a base that already contains "api", so only the method name is appended to it.
TEST_F(KMSClientTest, CertificateAndSMSRequestsCarryTheirFields)
{
    bank_.on("/kms/api/get_certificate_ibank", [](const StubRequest&) {
        return StubAnswer { 200, R"({"status":"success","mode":"manual","request_id":31})" };
    });
    bank_.on("/kms/api/get_otp_sms", [](const StubRequest&) { return StubAnswer { 200, R"({"status":"success"})" }; });
    const std::string base = bank_.url("/kms/api/");

    // The arguments run base, token, CSR, common name, user ID, MAC address, OS version, platform;
    // "tokenType=virtual" is added by the client itself.
    auto issue
        = client_.getCertificateIbank(base, "T", "MIIB+/=", "ALIYEV", "U-1", "AABBCCDDEEFF", "Linux 6.1", "linux");
    const auto cert = test::await(std::move(issue));
    ASSERT_TRUE(cert.value) << test::describe(cert.error);
    // The fields are status, mode, certificate, serial number, request ID, message. The numeric
    // request_id 31 comes back as "31", and absent fields come back empty.
    EXPECT_EQ(*cert.value, (KMSClient::CertResult { "success", "manual", "", "", "31", "" }));
    auto sms = client_.requestOtpSMS(base, "T", "+99890", "123");
    // The OTP reply carries only a status, and finishing without an error is all this call
    // reports.
    EXPECT_TRUE(test::await(std::move(sms)).done);

    ASSERT_EQ(bank_.requests().size(), 2u);
    // The fields are compared as a map, so names and values are checked but not their order; the
    // CSR's "+", "/" and "=" arrive intact.
    EXPECT_EQ(bank_.requests()[0].formFields(),
        (std::map<std::string, std::string> { { "tokenType", "virtual" }, { "platform", "linux" }, { "csr", "MIIB+/=" },
            { "cn", "ALIYEV" }, { "user_id", "U-1" }, { "macaddr", "AABBCCDDEEFF" }, { "os_version", "Linux 6.1" },
            { "token", "T" } }));
    EXPECT_EQ(bank_.requests()[1].formFields(),
        (std::map<std::string, std::string> { { "inn", "123" }, { "phone", "+99890" }, { "token", "T" } }));
}

// The body compressed by the gzip program.
std::string gzipped(const std::string& text)
{
    // "-c" writes the result to standard output and "-n" leaves out the name and timestamp, so the
    // same text always gives the same bytes.
    const test::ProcessResult result = test::runProcess({ "/bin/gzip", "-c", "-n" }, { .input = text });
    EXPECT_EQ(result.exitCode, 0) << result.err;
    return result.out;
}

// What a bank answers reaches a window as text only: binary (compressed data sent unasked, or any
// other) is said to be so, never shown; an answer the bank compressed as announced is read.
TEST_F(KMSClientTest, RepliesMapToErrors)
{
    // The page is 6 + 400 + 7 = 413 characters, longer than the 300 characters a description
    // keeps, so the expected text is its first 300.
    const std::string page = "<html>" + std::string(400, 'p') + "</html>";
    // This is the fixed text that replaces a body which cannot be shown as text.
    const std::string notText = KMSProtocol::notTextAnswer;
    struct Case {
        const char* what;
        StubAnswer answer;
        KMSError::Kind kind;
        std::string description;
    };
    // Error statuses keep up to 300 characters of a text body; a body that is not UTF-8 or
    // contains escape codes is replaced. Compressed bytes are decoded only when Content-Encoding
    // says gzip. A message longer than 300 characters is cut. A message object's "text" is used,
    // and a refusal without one names the method and its status. A body over the size cap is
    // refused unread, and a number too large to be an identifier is refused.
    const Case cases[] = {
        { "HTTP 500 with a page", { 500, page, "text/html" }, KMSError::Kind::server,
            "HTTP 500: " + page.substr(0, 300) },
        { "HTTP 404 not UTF-8", { 404, "\xFF\xFEx", "text/plain" }, KMSError::Kind::server, "HTTP 404: " + notText },
        { "HTTP 500 with terminal escapes", { 500, "\x1B[2Jgone", "text/plain" }, KMSError::Kind::server,
            "HTTP 500: " + notText },
        { "gzip the bank did not announce", { 200, gzipped(R"({"status":"error"})") }, KMSError::Kind::badResponse,
            "Unexpected response: " + notText },
        { "gzip the bank announced",
            { .body = gzipped(R"({"status":"error","message":"Неверный пароль"})"),
                .headers = { { "Content-Encoding", "gzip" } } },
            KMSError::Kind::server, "Неверный пароль" },
        { "a message past the shown length",
            { 200, R"({"status":"error","message":")" + std::string(500, 'm') + R"("})" }, KMSError::Kind::server,
            std::string(300, 'm') },
        { "JSON array", { 200, "[1]" }, KMSError::Kind::badResponse, "Unexpected response: [1]" },
        { "refused status", { 200, R"({"status":"error"})" }, KMSError::Kind::server,
            "check_user failed (status=error)" },
        { "refused with a message", { 200, R"({"status":"error","message":{"text":"Неверный пароль"}})" },
            KMSError::Kind::server, "Неверный пароль" },
        { "no user", { 200, R"({"status":"success"})" }, KMSError::Kind::badResponse,
            "Unexpected response: check_user succeeded but returned no user" },
        { "an answer past the cap is not read whole",
            { 200, R"({"status":"success","pad":")" + std::string(2 * 1024 * 1024, 'a') + R"("})" },
            KMSError::Kind::badResponse, "Unexpected response: The bank's answer is too large." },
        { "a number out of range", { 200, R"({"status":"success","user":{"user_id":1e19}})" },
            KMSError::Kind::badResponse, "Unexpected response: number out of range: 1e+19" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The handler captures c by reference; this is valid because each task is awaited before
        // the loop moves to the next case.
        bank_.on("/api/check_user", [&c](const StubRequest&) { return c.answer; });
        // The form values do not matter here: every case fails on the reply alone.
        auto task = client_.checkUser(bank_.url("/"), "T", "1", "2", "3");
        // thrown<KMSError> yields nothing unless the error is a KMSError, which the assertion then
        // catches.
        const auto error = test::thrown<KMSError>(test::await(std::move(task)).error);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), c.kind);
        EXPECT_EQ(error->what(), c.description);
    }
}

// Each URL rule is enforced before any connection is made: the text must be a URL, the scheme must
// be http or https, a non-loopback host must use https, and the shared token may go only to a
// listed bank. Every failure is reported as a network error.
TEST_F(KMSClientTest, URLsThatAreRefusedBeforeAnythingIsSent)
{
    // Nothing listens there: no test hands the port out twice, and no outgoing connection takes it.
    const std::string closedURL = "http://127.0.0.1:" + std::to_string(freePort()) + "/";

    struct Case {
        std::string base;
        std::string token;
        std::string description; // empty: any network error
    };
    // The descriptions show that the full request URL is built first, as the base plus
    // "api/check_user" with no separator added, and that this built URL is what is judged.
    const Case cases[] = {
        { "not a url", "T", "Network error: bad URL: not a urlapi/check_user" },
        { "ftp://kms.bank.example/", "T", "Network error: bad URL: ftp://kms.bank.example/api/check_user" },
        { "http://kms.bank.example/", "T",
            "Network error: bank URLs must use https: http://kms.bank.example/api/check_user" },
        { "https://elsewhere.example/", KMSBanks::sharedToken(),
            "Network error: the shared token is sent only to a listed bank: https://elsewhere.example/api/check_user" },
        { closedURL, "T", "" }, // nothing listens: a transport error
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        auto task = client_.checkUser(c.base, c.token, "1", "2", "3");
        const auto error = test::thrown<KMSError>(test::await(std::move(task)).error);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), KMSError::Kind::network);
        if (!c.description.empty()) {
            EXPECT_EQ(error->what(), c.description);
        }
    }
    // The stub saw nothing: the refused URLs never connect, and the closed port is not the stub's.
    EXPECT_TRUE(bank_.requests().empty());
}

// Plain http is allowed to a loopback host. The shared token is allowed because the URL matches
// the configured bank, even when written with "localhost".
TEST_F(KMSClientTest, LoopbackHTTPAndTheSharedTokenToTheConfiguredBank)
{
    bank_.on("/api/check_user", [](const StubRequest&) { return StubAnswer { 200, userReply }; });
    // The stub is the configured bank, so the shared token may go there; localhost counts as loopback.
    std::string viaName = bank_.url("/");
    viaName.replace(viaName.find("127.0.0.1"), 9, "localhost");
    SettingsStore::shared().setValue(Settings::kmsBankURL.key, QString::fromStdString(viaName));
    // No token is stored, since SetUp removed it, and the final check shows the token sent is the
    // shared one.
    auto task = client_.checkUser(viaName, AppConfig::kmsToken(), "1", "2", "3");
    const auto result = test::await(std::move(task));
    ASSERT_TRUE(result.value) << test::describe(result.error);
    EXPECT_EQ(bank_.requests().front().formFields().at("token"), KMSBanks::sharedToken());
}

TEST_F(KMSClientTest, TimeOuts)
{
    // By default a form request allows 30 s and a status report 15 s. The status request carries a
    // multipart type with the boundary it is given.
    const QUrl url(QString::fromStdString(bank_.url("/api/x")));
    EXPECT_EQ(client_.formRequest(url).transferTimeout(), 30'000);
    EXPECT_EQ(client_.statusRequest(url, "B").transferTimeout(), 15'000);
    EXPECT_EQ(client_.statusRequest(url, "B").header(QNetworkRequest::ContentTypeHeader).toString(),
        "multipart/form-data; boundary=B");

    // The same rule with short time-outs against a bank that never answers.
    bank_.on("/api/check_user", [](const StubRequest&) { return StubAnswer { .hang = true }; });
    bank_.on("/api/set_cert_status", [](const StubRequest&) { return StubAnswer { .hang = true }; });
    // Both idle time-outs are well under a second here. Against a stub that never answers, either
    // kind of request fails with the same "timed out" text.
    KMSClient impatient(nullptr, { std::chrono::milliseconds(300), std::chrono::milliseconds(200) });
    auto form = impatient.checkUser(bank_.url("/"), "T", "1", "2", "3");
    const auto formError = test::thrown<KMSError>(test::await(std::move(form)).error);
    ASSERT_TRUE(formError);
    EXPECT_EQ(formError->what(), std::string("Network error: The request timed out."));
    auto status = impatient.setCertStatus(bank_.url("/"), "T", "0A", "revoke");
    const auto statusError = test::thrown<KMSError>(test::await(std::move(status)).error);
    ASSERT_TRUE(statusError);
    EXPECT_EQ(statusError->what(), std::string("Network error: The request timed out."));

    // A bank that keeps the connection busy past the total deadline, however long the idle one.
    KMSClient bounded(nullptr, { std::chrono::seconds(30), std::chrono::seconds(30), std::chrono::milliseconds(300) });
    auto slow = bounded.checkUser(bank_.url("/"), "T", "1", "2", "3");
    const auto slowError = test::thrown<KMSError>(test::await(std::move(slow)).error);
    ASSERT_TRUE(slowError);
    EXPECT_EQ(slowError->what(), std::string("Network error: The request timed out."));
}

TEST_F(KMSClientTest, StatusReportSendsTheExactMultipartBody)
{
    // A 200 answer counts as done even when its body is not JSON: the report's reply is not
    // parsed.
    bank_.on("/api/set_cert_status", [](const StubRequest&) { return StubAnswer { 200, "ignored, not JSON" }; });
    auto task = client_.setCertStatus(bank_.url("/"), "Tk", "0A1B", "temporary_block");
    const auto done = test::await(std::move(task));
    EXPECT_TRUE(done.done) << test::describe(done.error);

    ASSERT_EQ(bank_.requests().size(), 1u);
    const StubRequest& request = bank_.requests().front();
    // The boundary is "OrvoBoundary-" followed by upper-case hex grouped 8-4-4-4-12, so it is
    // taken from the header before the body is compared.
    const QRegularExpression form("^multipart/form-data; boundary=(OrvoBoundary-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-"
                                  "[0-9A-F]{4}-[0-9A-F]{12})$");
    const auto match = form.match(QString::fromStdString(request.header("Content-Type")));
    ASSERT_TRUE(match.hasMatch()) << request.header("Content-Type");
    const std::string boundary = match.captured(1).toStdString();
    // The parts come in a fixed order: cert_sn, action, token. The body ends with the closing
    // boundary and a CRLF.
    EXPECT_EQ(request.body,
        "--" + boundary + "\r\nContent-Disposition: form-data; name=\"cert_sn\"\r\n\r\n0A1B\r\n--" + boundary
            + "\r\nContent-Disposition: form-data; name=\"action\"\r\n\r\ntemporary_block\r\n--" + boundary
            + "\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\nTk\r\n--" + boundary + "--\r\n");

    // The stub has no handler under this path and answers 404. A failed report is described by its
    // status code alone.
    auto missing = client_.setCertStatus(bank_.url("/nowhere/"), "Tk", "0A1B", "revoke");
    const auto error = test::thrown<KMSError>(test::await(std::move(missing)).error);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->what(), std::string("HTTP 404"));
}

TEST_F(KMSClientTest, FireAndForgetReportsUseTheConfiguredBankAndToken)
{
    // The counter runs across all the cases, so only the third report gets a 500; the cases depend
    // on their order.
    int calls = 0;
    bank_.on("/api/set_cert_status", [&calls](const StubRequest&) {
        return ++calls == 3 ? StubAnswer { 500, "down" } : StubAnswer { 200, "" };
    });
    struct Case {
        const char* storedToken;
        std::string sentToken;
        bool ok;
        std::string log;
    };
    // An empty stored token falls back to the shared token; a stored one is sent as it is.
    const Case cases[] = {
        { "", KMSBanks::sharedToken(), true, "[VBLOCK] set_cert_status ok cert_sn=0C action=revoke" },
        { "mine", "mine", true, "[VBLOCK] set_cert_status ok cert_sn=0C action=revoke" },
        { "mine", "mine", false, "[VBLOCK] set_cert_status failed cert_sn=0C action=revoke: HTTP 500" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log);
        SettingsStore::shared().setValue(Settings::kmsToken.key, QString(c.storedToken));
        // Requests are cleared for each case, so each case sees only its own report.
        bank_.clearRequests();
        test::LogCapture log;
        // The spy is created before the call so that it catches the signal. Its argument at index
        // 2 is the success flag.
        QSignalSpy finished(&client_, &KMSClient::certStatusReported);
        client_.notifyCertStatusFireAndForget("0C", "revoke");
        // The call returns before anything is sent; the request goes out while the spy's wait runs
        // the event loop.
        EXPECT_TRUE(bank_.requests().empty()); // returned at once
        ASSERT_TRUE(finished.wait(orvo::test::scaledMs(5000)));
        EXPECT_EQ(finished.front().at(2).toBool(), c.ok);
        ASSERT_EQ(bank_.requests().size(), 1u);
        // The token is found as its own multipart part, with its exact value between the part
        // headers and the CRLF.
        EXPECT_NE(
            bank_.requests().front().body.find("name=\"token\"\r\n\r\n" + c.sentToken + "\r\n"), std::string::npos);
        // The log line names the serial number and the action and, on failure, the error
        // description.
        EXPECT_TRUE(log.contains(c.log));
    }
}

// A bank that never answers: a client that goes away takes its background report with it, with
// nothing left waiting (the sanitizer run sees a report that never ends as a leak).
TEST_F(KMSClientTest, AClientThatGoesAwayEndsItsBackgroundReport)
{
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    QTcpSocket* peer = nullptr;
    // The accepted socket is kept so the test can see the request arrive and then the connection
    // close.
    QObject::connect(&silent, &QTcpServer::newConnection, [&] { peer = silent.nextPendingConnection(); });
    SettingsStore::shared().setValue(
        Settings::kmsBankURL.key, QString("http://127.0.0.1:%1/").arg(silent.serverPort()));

    test::LogCapture log;
    auto client = std::make_unique<KMSClient>();
    client->notifyCertStatusFireAndForget("0D", "block");
    // The test waits until request bytes arrive, so the report is in flight when the client is
    // destroyed.
    ASSERT_TRUE(QTest::qWaitFor([&] { return peer && peer->bytesAvailable() > 0; }, orvo::test::scaledMs(5000)));
    // Destroying the client must abort the pending request; the peer then sees its connection
    // closed.
    client.reset();

    // A report that outlived the client would leave this socket connected until the wait runs out.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return peer->state() == QAbstractSocket::UnconnectedState; }, orvo::test::scaledMs(5000)));
    // No success is logged for a request that was cut off.
    EXPECT_FALSE(log.contains("set_cert_status ok"));
}

TEST_F(KMSClientTest, ASettingAddsBanks)
{
    // Entries are "Name=URL". Both the http entry and the entry without "=" are dropped, so only
    // Realbank is added, after the built-in banks.
    SettingsStore::shared().setValue(Settings::kmsExtraBanks.key,
        QStringList { "Realbank=https://kms.realbank.example/", "Plain=http://kms.plain.example/", "broken" });
    const auto banks = KMSClient::banks();
    ASSERT_EQ(banks.size(), KMSBanks::banks().size() + 1);
    EXPECT_EQ(banks.back(), (KMSBank { "Realbank", "https://kms.realbank.example/" }));

    // A configured URL with a path matches only at a path boundary: "/kms/..." matches and
    // "/kmsx/..." does not. Hosts must match exactly, so a known host followed by another domain
    // is unknown. An http URL is never known, and the velmorabank host comes from the built-in
    // list.
    SettingsStore::shared().setValue(Settings::kmsBankURL.key, "https://configured.example/kms");
    struct Case {
        const char* url;
        bool known;
    };
    const Case cases[] = {
        { "https://kms.realbank.example/api/x", true },
        { "https://kms-test.velmorabank.example/api/check_user", true },
        { "https://kms.realbank.example.evil.example/", false },
        { "https://configured.example/kms/api/x", true },
        { "https://configured.example/kmsx/api/x", false },
        { "http://kms.plain.example/api/x", false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(KMSClient::isKnownBankURL(c.url), c.known);
    }
}

} // namespace
} // namespace orvo
