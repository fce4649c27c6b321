// /auth/status and /auth/request against a SoftHSM2 token, with the PIN dialog answered by a script.
#include "server/http/HTTPServerService.h"
#include "token/AuthenticationTestSupport.h"

#include <QTcpSocket>

using namespace orvo;
using namespace orvo::test;

namespace
{

// Sends one request to the server and waits for the whole answer's body.
QByteArray askBody(quint16 port, const QByteArray& request)
{
    // Each read appends to answer and the disconnected handler flips closed, so answer holds every
    // byte the server sent once waitUntil sees closed set.
    QTcpSocket socket;
    QByteArray answer;
    bool closed = false;
    QObject::connect(&socket, &QTcpSocket::readyRead, [&] { answer += socket.readAll(); });
    QObject::connect(&socket, &QTcpSocket::disconnected, [&] { closed = true; });
    socket.connectToHost(QHostAddress::LocalHost, port);
    // The answer is read until the server closes, which the request asks for.
    QByteArray closing = request;
    // The header goes right after the request line: for "GET /auth/status HTTP/1.1\r\n…" the first
    // "\r\n" is at 25, so it is inserted at 27, before Host. QByteArray::insert changes closing in
    // place and returns it, so the changed request is what gets written.
    socket.write(closing.insert(closing.indexOf("\r\n") + 2, "Connection: close\r\n"));
    waitUntil([&] { return closed; });
    // Skips the status line and headers: the body starts four bytes after the first blank line.
    return answer.mid(answer.indexOf("\r\n\r\n") + 4);
}

// Adds to AuthenticationTest a SigningPINPolicy over its auth, with prompt as the dialog, and an
// HTTP server using both. Each test sets prompt.answers to choose what the dialog returns.
class AuthHandlers : public AuthenticationTest
{
protected:
    void SetUp() override
    {
        AuthenticationTest::SetUp();
        policy = std::make_unique<SigningPINPolicy>(*auth);
        policy->setPINPrompt(&prompt);
        HTTPServerService::Options options;
        // Port 0 leaves the choice of a free port to the system, which is why every request reads
        // service->port().
        options.port = 0;
        service = std::make_unique<HTTPServerService>(options);
        // The server gets its authentication and PIN policy before start, so its handlers have
        // both from the first request.
        service->setup(auth.get());
        service->setPINPolicy(policy.get());
        // QCoro::waitFor drives the start coroutine to its end here; the assertion stops the test
        // if the server is not listening.
        QCoro::waitFor(service->start());
        ASSERT_TRUE(service->isRunning());
    }

    std::unique_ptr<SigningPINPolicy> policy;
    std::unique_ptr<HTTPServerService> service;
};

} // namespace

TEST_F(AuthHandlers, StatusFollowsTheLogin)
{
    const QByteArray status = "GET /auth/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // Before login the token is present but not logged in, so the result is "false".
    EXPECT_EQ(askBody(service->port(), status), R"({"status":"ok","result":"false","comment":"Not authenticated"})");
    login();
    ASSERT_TRUE(auth->isAuthenticated());
    EXPECT_EQ(askBody(service->port(), status), R"({"status":"ok","result":"true","comment":"Authenticated"})");
    // Only the start is compared because the answer goes on with a timestamp that changes with
    // each run.
    EXPECT_EQ(askBody(service->port(), "GET /api/v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                  .startsWith(R"({"service":"OrvoTokenManager","version":"1.0.0","isAuthenticated":true,)"
                              R"("tokenConnected":true,"timestamp":")"),
        true);
}

TEST_F(AuthHandlers, RequestAsksTheDialogAndChecksThePIN)
{
    struct Case {
        const char* name;
        PINInputResult answer;
        const char* body;
    };
    const Case cases[] = {
        { "right PIN", PINInputResult::success(goodPIN()),
            R"({"status":"ok","result":"true","comment":"Authenticated"})" },
        { "cancelled", PINInputResult::cancelled(),
            R"({"status":"error","result":"false","comment":"Authentication cancelled"})" },
        { "wrong PIN", PINInputResult::success("000000"),
            R"({"status":"error","result":"false","comment":"Wrong PIN"})" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One queued answer per case: the request opens the dialog once and gets that answer.
        prompt.answers = { c.answer };
        const QByteArray body = askBody(service->port(), "POST /auth/request HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        EXPECT_EQ(body, c.body);
        // The PIN is never part of the answer.
        EXPECT_FALSE(body.contains(QByteArray::fromStdString(goodPIN())));
    }

    // A page's request names its origin in the dialog.
    prompt.asked.clear();
    // asked was filled by the cases above; clearing it makes the single entry below come from this
    // request only.
    prompt.answers = { PINInputResult::cancelled() };
    askBody(service->port(), "POST /auth/request HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://shop.example\r\n\r\n");
    ASSERT_EQ(prompt.asked.size(), 1u);
    EXPECT_EQ(prompt.asked[0].origin, "https://shop.example");
}
