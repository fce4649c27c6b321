// The bank server client against a stub bank on loopback: the paths and JSON bodies it posts, and
// how each kind of answer, or no answer, comes back.
#include "virtual/BankServerClient.h"

#include "Await.h"
#include "StubBank.h"
#include "platform/KMSBank.h"
#include "support/AgentProcess.h"
#include "support/OpenSSLTool.h"
#include "support/TempDir.h"
#include "support/TestTime.h"
#include "virtual/BoundedReply.h"

#include <QFile>
#include <QNetworkProxy>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTest>
#include <fstream>
#include <gtest/gtest.h>

namespace orvo
{
namespace
{

using nlohmann::json;
using test::StubAnswer;
using test::StubRequest;
using test::StubTrickle;
using namespace std::chrono_literals;

const BankCertificateRequest person { .phone = "998901234567",
    .inn = "123456789",
    .pinfl = "12345678901234",
    .certSN = "0A",
    .password = "314159",
    .tokenType = "hard",
    .login = "user1",
    .channel = "web",
    .moduleCode = "m7" };

const std::string checkedUser
    = R"({"status":"success","user":{"user_id":7,"branch_user_id":9,"subject":{"commonName":"Ali"}}})";

TEST(BankServerClient, PostsEachCallToItsPathWithItsBody)
{
    test::StubBank bank;
    bank.on("/b/get_otp_sms", [](const StubRequest&) { return StubAnswer { 200, R"({"status":"success"})" }; });
    bank.on("/b/check_user", [](const StubRequest&) { return StubAnswer { 200, checkedUser }; });
    bank.on("/b/get_certificate_ibank", [](const StubRequest&) {
        return StubAnswer { 200, R"({"status":"success","certificate_base64":"QQ=="})" };
    });
    BankServerClient client;
    const std::string base = bank.url("/b");
    const std::string token = KMSBanks::sharedToken();

    auto sms = client.requestOtpSMS(base, { "01", "02" }, person);
    const auto sent = test::await(std::move(sms));
    ASSERT_TRUE(sent.value) << test::describe(sent.error);
    EXPECT_EQ(sent.value->status, 200);
    EXPECT_EQ(sent.value->body, R"({"status":"success"})");

    auto checking = client.checkUser(base, person);
    const auto user = test::await(std::move(checking));
    ASSERT_TRUE(user.value) << test::describe(user.error);
    EXPECT_EQ(user.value->userId, 7);
    EXPECT_EQ(user.value->branchUserId, 9);

    auto asking = client.getCertificate(base, *user.value, { "linux", "6.1", "CSR", { "0A1B2C3D4E5F" } }, person);
    const auto issued = test::await(std::move(asking));
    ASSERT_TRUE(issued.value) << test::describe(issued.error);
    EXPECT_EQ(issued.value->certificateBase64, "QQ==");

    const json expected[] = {
        { { "cert_sn", { "01", "02" } }, { "phone", "998901234567" }, { "inn", "123456789" }, { "token", token } },
        { { "phone", "998901234567" }, { "inn", "123456789" }, { "pinfl", "12345678901234" }, { "cert_sn", "0A" },
            { "password", "314159" }, { "token", token } },
        { { "platform", "linux" }, { "os_version", "6.1" }, { "csr", "CSR" }, { "cn", "Ali" }, { "user_id", 7 },
            { "branch_user_id", 9 }, { "macaddr", { "0A1B2C3D4E5F" } }, { "tokenType", "hard" }, { "login", "user1" },
            { "channel_code", "web" }, { "module_code", "m7" }, { "token", token } },
    };
    const char* paths[] = { "/b/get_otp_sms", "/b/check_user", "/b/get_certificate_ibank" };
    ASSERT_EQ(bank.requests().size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const StubRequest& request = bank.requests()[i];
        SCOPED_TRACE(request.path);
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.path, paths[i]);
        EXPECT_EQ(request.header("Content-Type"), "application/json");
        EXPECT_EQ(json::parse(request.body), expected[i]);
    }
}

// Only the answer of the SMS step passes through whatever its status; the user check and the
// issuance fail on anything but a 200 that reads.
TEST(BankServerClient, AnswersThatDoNotServe)
{
    struct Case {
        const char* name;
        StubAnswer answer;
        const char* serverError; // a BankServerError with this text; else a BankAnswerError
    };
    const Case cases[] = {
        { "a refusal", { 403, "{}" }, "The bank server answered with status 403" },
        { "a server error with a readable body", { 500, checkedUser }, "The bank server answered with status 500" },
        { "not JSON", { 200, "<html>" }, nullptr },
        { "a user without a subject", { 200, R"({"status":"success","user":{"user_id":7,"branch_user_id":9}})" },
            nullptr },
    };
    test::StubBank bank;
    BankServerClient client;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bank.on("/check_user", [&](const StubRequest&) { return c.answer; });
        bank.on("/get_otp_sms", [&](const StubRequest&) { return c.answer; });

        auto sms = client.requestOtpSMS(bank.url(""), {}, person);
        const auto sent = test::await(std::move(sms));
        ASSERT_TRUE(sent.value) << test::describe(sent.error);
        EXPECT_EQ(sent.value->status, c.answer.status);
        EXPECT_EQ(sent.value->body, c.answer.body);

        auto checking = client.checkUser(bank.url(""), person);
        const auto error = test::await(std::move(checking)).error;
        if (c.serverError) {
            const auto thrown = test::thrown<BankServerError>(error);
            ASSERT_TRUE(thrown) << test::describe(error);
            EXPECT_EQ(thrown->what(), std::string(c.serverError));
        } else {
            EXPECT_TRUE(test::thrown<BankAnswerError>(error)) << test::describe(error);
        }
    }
}

// No answer: an address the client does not send to, a bank that stays silent past the time-out,
// a redirect, to another server or the same (followed, it would carry the shared token and the
// user's data where the bank table never said), and an answer two readers could frame differently.
TEST(BankServerClient, NoAnswer)
{
    test::StubBank bank;
    test::StubBank elsewhere;
    bank.on("/silent/check_user", [](const StubRequest&) { return StubAnswer { .hang = true }; });
    bank.on("/moved/check_user", [&](const StubRequest&) {
        return StubAnswer { .status = 302, .headers = { { "Location", elsewhere.url("/check_user") } } };
    });
    bank.on("/here/check_user", [&](const StubRequest&) {
        return StubAnswer { .status = 302, .headers = { { "Location", bank.url("/b/check_user") } } };
    });
    bank.on("/smuggled/check_user", [](const StubRequest&) {
        return StubAnswer { .status = 200, .body = checkedUser, .headers = { { "Transfer-Encoding", "chunked" } } };
    });
    bank.on("/b/check_user", [](const StubRequest&) { return StubAnswer { 200, checkedUser }; });
    elsewhere.on("/check_user", [](const StubRequest&) { return StubAnswer { 200, checkedUser }; });
    BankServerClient client(std::chrono::milliseconds(300));

    struct Case {
        std::string baseURL;
        std::string text; // empty: any text
    };
    const Case cases[] = {
        { "http://bank.example", "bank URLs must use https: http://bank.example/check_user" },
        { "not a url", "bad URL: not a url/check_user" },
        { bank.url("/silent"), "The request timed out." },
        { bank.url("/moved"), "The bank server answered with status 302" },
        { bank.url("/here"), "The bank server answered with status 302" },
        { bank.url("/smuggled"), "The bank's server answered with data that is not valid." },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.baseURL);
        auto checking = client.checkUser(c.baseURL, person);
        const auto outcome = test::await(std::move(checking));
        EXPECT_FALSE(outcome.value);
        const auto thrown = test::thrown<BankServerError>(outcome.error);
        ASSERT_TRUE(thrown) << test::describe(outcome.error);
        if (!c.text.empty()) {
            EXPECT_EQ(thrown->what(), c.text);
        }
    }
    EXPECT_TRUE(elsewhere.requests().empty());
    for (const StubRequest& request : bank.requests())
        EXPECT_NE(request.path, "/b/check_user");
}

// A client that goes away ends its exchanges: the connection closes, and whoever awaits the answer
// learns there is none.
TEST(BankServerClient, AClientThatGoesAwayEndsItsExchanges)
{
    test::StubBank bank;
    bank.on("/check_user", [](const StubRequest&) { return StubAnswer { .hang = true }; });
    auto client = std::make_unique<BankServerClient>();
    auto checking = client->checkUser(bank.url(""), person);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !bank.requests().empty(); }, test::scaledMs(5000)));
    client.reset();
    const auto outcome = test::await(std::move(checking));
    const auto thrown = test::thrown<BankServerError>(outcome.error);
    ASSERT_TRUE(thrown) << test::describe(outcome.error);
    EXPECT_EQ(thrown->what(), std::string("The request was cancelled."));
}

// Answers at the cap are read whole, with a declared length or none. Those no client should wait
// out fail as no answer, and early: larger than the cap, with a declared length or none; and one
// that keeps sending a byte at a time, so the silence the idle time-out waits for never comes. The
// answers past the cap stay open once sent, so only a client that judges them as they come sees
// them as too large; the trickle ends long after the total deadline, in an answer the SMS step
// would pass on.
TEST(BankServerClient, AnswersAgainstTheBounds)
{
    std::string atTheCap = checkedUser;
    atTheCap.resize(std::size_t(maxBankAnswerBytes), ' ');
    const std::string tooLarge = "The bank server's answer is larger than 1024 KiB";
    const std::string piece(64 * 1024, ' ');
    // Trickled well past the total deadline, and each byte long before the idle time-out.
    const int bytes = int(test::scaled(10s) / 50ms);
    struct Case {
        const char* name;
        StubAnswer answer;
        std::string text; // empty: read whole
    };
    const Case cases[] = {
        { "a declared length at the cap", { 200, atTheCap }, "" },
        { "no declared length, at the cap", { .body = atTheCap, .trickle = StubTrickle {} }, "" },
        { "a declared length past the cap", { 200, atTheCap + " " }, tooLarge },
        { "a declared length past the cap, and only a byte of it sent",
            { .body = "{",
                .headers = { { "Content-Length", std::to_string(1024 * maxBankAnswerBytes) } },
                .trickle = StubTrickle { .thenHang = true } },
            tooLarge },
        { "no declared length, past the cap",
            { .body = piece, .trickle = StubTrickle { .pieces = 32, .thenHang = true } }, tooLarge },
        { "chunked, at the cap", { .body = atTheCap, .trickle = StubTrickle { .chunked = true } }, "" },
        { "chunked, past the cap",
            { .body = piece, .trickle = StubTrickle { .pieces = 32, .thenHang = true, .chunked = true } }, tooLarge },
        { "a byte at a time past the total deadline", { .body = " ", .trickle = StubTrickle { 50ms, bytes } },
            "The request timed out." },
    };
    test::StubBank bank;
    BankServerClient client(test::scaled(30s), test::scaled(1s));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bank.on("/check_user", [&](const StubRequest&) { return c.answer; });
        bank.on("/get_otp_sms", [&](const StubRequest&) { return c.answer; });

        auto sms = client.requestOtpSMS(bank.url(""), {}, person);
        auto checking = client.checkUser(bank.url(""), person);
        const auto sent = test::await(std::move(sms));
        const auto user = test::await(std::move(checking));
        if (c.text.empty()) {
            ASSERT_TRUE(sent.value) << test::describe(sent.error);
            EXPECT_EQ(sent.value->body, c.answer.body);
            ASSERT_TRUE(user.value) << test::describe(user.error);
            EXPECT_EQ(user.value->userId, 7);
            continue;
        }
        for (const auto& error : { sent.error, user.error }) {
            const auto thrown = test::thrown<BankServerError>(error);
            ASSERT_TRUE(thrown) << test::describe(error);
            EXPECT_EQ(thrown->what(), c.text);
        }
    }
}

// A bank in a process of its own that sends a gigabyte in chunks as fast as the client takes them
// (a stub on the test's own thread could not outrun the client): the request fails with the cap's
// message, and the client should stop taking bytes near the cap, so the bank cannot make it hold
// more (what the bank got rid of includes the system's socket buffers, a few MiB).
TEST(BankServerClient, AChunkedGigabyteIsCutAtTheCap)
{
    test::TempDir folder("orvo-chunked-bank");
    {
        std::ofstream script(folder / "bank.py");
        script << R"(import socket, ssl, sys
server = socket.socket()
server.bind(("127.0.0.1", 0))
server.listen(1)
print("port", server.getsockname()[1], flush=True)
connection, _ = server.accept()
if len(sys.argv) > 1:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[1], sys.argv[2])
    connection = context.wrap_socket(connection, server_side=True)
request = b""
while b"\r\n\r\n" not in request:
    request += connection.recv(65536)
piece = b"x" * 65536
chunk = b"%x\r\n" % len(piece) + piece + b"\r\n"
sent = 0
try:
    connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n")
    while sent < 1 << 30:
        connection.sendall(chunk)
        sent += len(chunk)
    connection.sendall(b"0\r\n\r\n")
except OSError:
    pass
print("sent", sent, flush=True)
)";
    }
    // Over TLS as well: what the socket decrypts is bounded like what it reads.
    test::runOpenSSL({ "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "bank.key", "-out", "bank.pem",
                         "-subj", "/CN=Chunked Bank", "-days", "2", "-addext", "subjectAltName=IP:127.0.0.1" },
        folder.path());
    const QSslConfiguration system = QSslConfiguration::defaultConfiguration();
    QSslConfiguration trusting = system;
    trusting.addCaCertificate(QSslCertificate::fromPath(QString::fromStdString(folder / "bank.pem")).front());
    QSslConfiguration::setDefaultConfiguration(trusting);
    for (const bool tls : { false, true }) {
        SCOPED_TRACE(tls ? "https" : "http");
        std::vector<std::string> argv { "/usr/bin/python3", (folder / "bank.py").string() };
        if (tls)
            argv.insert(argv.end(), { (folder / "bank.pem").string(), (folder / "bank.key").string() });
        test::BackgroundProcess bank(argv);
        const auto port = bank.waitForNumberAfter("port ");
        ASSERT_TRUE(port) << bank.log();

        BankServerClient client(test::scaled(30s), test::scaled(60s));
        auto checking
            = client.checkUser(std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(*port), person);
        const auto error = test::await(std::move(checking)).error;
        const auto thrown = test::thrown<BankServerError>(error);
        ASSERT_TRUE(thrown) << test::describe(error);
        EXPECT_EQ(thrown->what(), std::string("The bank server's answer is larger than 1024 KiB"));
        const auto sent = bank.waitForNumberAfter("sent ");
        ASSERT_TRUE(sent) << bank.log();
        EXPECT_LT(*sent, 64 * 1024 * 1024);
    }
    QSslConfiguration::setDefaultConfiguration(system);
}

// A bank on TLS, its certificate issued by an authority of the test's own for one subject name,
// answering every request with the checked user.
class TLSBank
{
public:
    TLSBank(const test::TempDir& folder, const std::string& name, const std::string& subjectAltName)
    {
        const std::string key = name + ".key";
        const std::string certificate = name + ".pem";
        std::ofstream(folder / (name + ".ext")) << "subjectAltName=" << subjectAltName << "\n";
        test::runOpenSSL(
            { "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", name + ".csr", "-subj", "/CN=" + name },
            folder.path());
        test::runOpenSSL({ "x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-set_serial",
                             "1", "-days", "2", "-extfile", name + ".ext", "-out", certificate },
            folder.path());
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setLocalCertificate(
            QSslCertificate::fromPath(QString::fromStdString(folder / certificate)).front());
        QFile keyFile(QString::fromStdString(folder / key));
        keyFile.open(QIODevice::ReadOnly);
        configuration.setPrivateKey(QSslKey(&keyFile, QSsl::Rsa));
        configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
        server_.setSslConfiguration(configuration);
        server_.listen(QHostAddress::LocalHost);
        QObject::connect(&server_, &QTcpServer::pendingConnectionAvailable, [this] {
            while (QTcpSocket* socket = server_.nextPendingConnection()) {
                auto buffer = std::make_shared<QByteArray>();
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, buffer] {
                    *buffer += socket->readAll();
                    const qsizetype head = buffer->indexOf("\r\n\r\n");
                    const qsizetype length = buffer->indexOf("Content-Length: ");
                    if (head < 0 || length < 0 || buffer->size() < head + 4 + buffer->mid(length + 16).toLongLong())
                        return;
                    socket->write(QByteArray("HTTP/1.1 200 OK\r\nContent-Length: ")
                        + QByteArray::number(qsizetype(checkedUser.size())) + "\r\n\r\n"
                        + QByteArray::fromStdString(checkedUser));
                    socket->disconnectFromHost();
                });
            }
        });
    }

    std::string url() const { return "https://127.0.0.1:" + std::to_string(server_.serverPort()); }

private:
    QSslServer server_;
};

// TLS to a bank is verified as the system's configuration says: its authorities, and the name the
// URL gives against the certificate's.
TEST(BankServerClient, VerifiesTheBanksCertificate)
{
    test::TempDir folder("orvo-tls-bank");
    test::runOpenSSL({ "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-subj",
                         "/CN=Test Bank Authority", "-days", "2" },
        folder.path());
    const QSslCertificate authority = QSslCertificate::fromPath(QString::fromStdString(folder / "ca.pem")).front();
    TLSBank forThisAddress(folder, "here", "IP:127.0.0.1");
    TLSBank forAnotherName(folder, "elsewhere", "DNS:bank.example");

    const QSslConfiguration system = QSslConfiguration::defaultConfiguration();
    QSslConfiguration trusting = system;
    trusting.addCaCertificate(authority);
    struct Case {
        const char* name;
        const TLSBank& bank;
        bool trusted; // the authority is one the configuration trusts
        bool answered;
    };
    const Case cases[] = {
        { "an authority the configuration does not trust", forThisAddress, false, false },
        { "a trusted authority, for this address", forThisAddress, true, true },
        { "a trusted authority, for another name", forAnotherName, true, false },
    };
    BankServerClient client(test::scaled(10s), test::scaled(20s));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QSslConfiguration::setDefaultConfiguration(c.trusted ? trusting : system);
        auto checking = client.checkUser(c.bank.url(), person);
        const auto outcome = test::await(std::move(checking));
        if (c.answered) {
            ASSERT_TRUE(outcome.value) << test::describe(outcome.error);
            EXPECT_EQ(outcome.value->userId, 7);
            continue;
        }
        const auto thrown = test::thrown<BankServerError>(outcome.error);
        ASSERT_TRUE(thrown) << test::describe(outcome.error);
        EXPECT_STREQ(thrown->what(), "No secure connection to the bank's server could be made.");
    }
    QSslConfiguration::setDefaultConfiguration(system);
}

// An HTTP proxy that tunnels every CONNECT to one port on loopback, whatever host it names, and
// records what it was asked.
class TunnelProxy
{
public:
    explicit TunnelProxy(quint16 target)
    {
        server_.listen(QHostAddress::LocalHost);
        QObject::connect(&server_, &QTcpServer::newConnection, [this, target] {
            while (QTcpSocket* client = server_.nextPendingConnection()) {
                auto* upstream = new QTcpSocket(client);
                auto head = std::make_shared<QByteArray>();
                QObject::connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
                QObject::connect(upstream, &QTcpSocket::disconnected, client, &QTcpSocket::disconnectFromHost);
                QObject::connect(upstream, &QTcpSocket::readyRead, client,
                    [client, upstream] { client->write(upstream->readAll()); });
                QObject::connect(client, &QTcpSocket::readyRead, client, [this, client, upstream, head, target] {
                    if (upstream->state() == QAbstractSocket::ConnectedState) {
                        upstream->write(client->readAll());
                        return;
                    }
                    *head += client->readAll();
                    const qsizetype end = head->indexOf("\r\n\r\n");
                    if (end < 0)
                        return;
                    asked.push_back(head->left(head->indexOf("\r\n")).toStdString());
                    QObject::connect(upstream, &QTcpSocket::connected, client, [client, upstream, head, end] {
                        client->write("HTTP/1.1 200 Connection established\r\n\r\n");
                        upstream->write(head->mid(end + 4));
                    });
                    upstream->connectToHost(QHostAddress::LocalHost, target);
                });
            }
        });
    }

    quint16 port() const { return server_.serverPort(); }
    std::vector<std::string> asked; // the request lines

private:
    QTcpServer server_;
};

// The system's proxy for the bank's address carries the connection (a tunnel: the TLS inside it is
// still verified against the bank's name); loopback addresses never go through it.
TEST(BankServerClient, ReachesTheBankThroughTheSystemsProxy)
{
    test::TempDir folder("orvo-proxied-bank");
    test::runOpenSSL({ "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-subj",
                         "/CN=Test Bank Authority", "-days", "2" },
        folder.path());
    TLSBank bank(folder, "bank", "DNS:bank.example");
    const QSslConfiguration system = QSslConfiguration::defaultConfiguration();
    QSslConfiguration trusting = system;
    trusting.addCaCertificate(QSslCertificate::fromPath(QString::fromStdString(folder / "ca.pem")).front());
    QSslConfiguration::setDefaultConfiguration(trusting);
    const std::string port = bank.url().substr(bank.url().rfind(':') + 1);
    TunnelProxy proxy(quint16(std::stoi(port)));
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", proxy.port()));

    BankServerClient client(test::scaled(10s), test::scaled(20s));
    auto checking = client.checkUser("https://bank.example:" + port, person);
    const auto outcome = test::await(std::move(checking));
    auto direct = client.checkUser(bank.url(), person);
    const auto directOutcome = test::await(std::move(direct));
    QNetworkProxy::setApplicationProxy(QNetworkProxy::DefaultProxy);
    QSslConfiguration::setDefaultConfiguration(system);

    ASSERT_TRUE(outcome.value) << test::describe(outcome.error);
    EXPECT_EQ(outcome.value->userId, 7);
    // The certificate names bank.example, not 127.0.0.1: reached directly, it is refused.
    EXPECT_TRUE(test::thrown<BankServerError>(directOutcome.error));
    ASSERT_EQ(proxy.asked.size(), 1u);
    EXPECT_EQ(proxy.asked.front(), "CONNECT bank.example:" + port + " HTTP/1.1");
}

} // namespace
} // namespace orvo
