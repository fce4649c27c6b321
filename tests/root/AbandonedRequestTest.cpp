// A page that asks and leaves, over real loopback sockets to the composition root's servers: the
// dialogs shown or queued for it go with it, and it never has more than one waiting. A connection
// that ends withdraws the request whose dialog is open, and the next request's dialog names the
// next document. Through the extension's channel a page withdraws one request of several on its
// connection: that request's dialog closes and the next one's is shown at once.
#include "core/NativeMessaging.h"
#include "platform/SettingsStore.h"
#include "root/Application.h"
#include "server/http/HTTPServerService.h"
#include "server/ws/NativeMessagingChannel.h"
#include "server/ws/WebSocketService.h"
#include "server/ws/WebSocketTestSupport.h"
#include "support/FreePort.h"
#include "support/TempDir.h"
#include "support/TestTime.h"
#include "ui/shell/ConsentDialogController.h"
#include "ui/shell/SignaturePINDialogController.h"

#include <QCoro/QCoroTask>
#include <QLabel>
#include <QLocalSocket>
#include <QPointer>
#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace orvo::test
{
namespace
{

constexpr const char* page = "https://shop.example";

struct Servers {
    Servers()
    {
        SettingsStore::shared().setValue(Settings::httpPort.key, int(freePort()));
        SettingsStore::shared().setValue("httpsPort", int(freePort()));
        SettingsStore::shared().remove(Settings::trustedOrigins.key);
        application = std::make_unique<Application>();
        QCoro::waitFor(application->httpServer().start());
        application->webSocketServer().setPort(0);
        application->webSocketServer().setAdditionalPort(0);
        application->webSocketServer().start();
    }
    ~Servers()
    {
        application->webSocketServer().stop();
        application->httpServer().stop();
    }
    quint16 httpPort() { return application->httpServer().port(); }
    quint16 webSocketPort() { return application->webSocketServer().listeningPorts().front(); }

    std::unique_ptr<Application> application;
};

std::string httpRequest(const std::string& path, const std::string& body)
{
    return "POST " + path + " HTTP/1.1\r\nHost: localhost\r\nOrigin: " + page
        + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Clients of one page: `count` HTTP connections with one request each, or one WebSocket
// connection with `count` messages.
using Asking = std::function<std::vector<std::unique_ptr<RawClient>>(Servers&, int count)>;

std::vector<std::unique_ptr<RawClient>> overHTTP(Servers& servers, int count, const std::string& path)
{
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < count; ++i) {
        clients.push_back(std::make_unique<RawClient>(servers.httpPort()));
        clients.back()->send(httpRequest(path, R"({"obj":"cGF5bWVudA=="})"));
    }
    return clients;
}

std::vector<std::unique_ptr<RawClient>> overWebSocket(Servers& servers, int count, const std::string& message)
{
    std::vector<std::unique_ptr<RawClient>> clients;
    clients.push_back(std::make_unique<RawClient>(servers.webSocketPort()));
    EXPECT_TRUE(clients.back()->handshake(std::string("Origin: ") + page + "\r\n"));
    for (int i = 0; i < count; ++i)
        clients.back()->send(clientFrame(0x1, message));
    return clients;
}

// The page goes: every connection ends at once.
void leave(std::vector<std::unique_ptr<RawClient>>& clients)
{
    for (auto& client : clients)
        client->socket.disconnectFromHost();
    pumpUntil([&] {
        return std::all_of(clients.begin(), clients.end(),
            [](const auto& client) { return client->socket.state() == QAbstractSocket::UnconnectedState; });
    });
}

TEST(AbandonedRequests, APageThatSendsFiveSignaturesAndLeavesLeavesNoPINDialog)
{
    const struct {
        const char* name;
        Asking ask;
        std::size_t queuedBehindTheOpenOne; // one window per origin: the others wait for its turn
        int mostShown; // a connection whose end is seen late may have its window shown meanwhile
    } cases[] = {
        { "HTTP, five connections", [](Servers& s, int count) { return overHTTP(s, count, "/crypto/signMSG"); }, 0, 5 },
        { "WebSocket, five messages on one connection",
            [](Servers& s, int count) {
                return overWebSocket(s, count, R"({"function":"signMSG","obj":"cGF5bWVudA=="})");
            },
            0, 1 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Servers servers;
        SignaturePINDialogController& dialog = servers.application->pinDialog();
        int shown = 0;
        QObject::connect(&dialog, &SignaturePINDialogController::dialogShown, [&shown] { ++shown; });

        auto clients = c.ask(servers, 5);
        ASSERT_TRUE(
            pumpUntil([&] { return dialog.currentWindow() && dialog.queuedRequests() == c.queuedBehindTheOpenOne; }));
        pumpFor(300); // nothing more joins the queue
        EXPECT_EQ(dialog.queuedRequests(), c.queuedBehindTheOpenOne);

        leave(clients);
        EXPECT_TRUE(pumpUntil([&] { return !dialog.currentWindow() && dialog.queuedRequests() == 0; }))
            << "open: " << bool(dialog.currentWindow()) << ", queued: " << dialog.queuedRequests();
        pumpFor(500); // none of the page's requests opens a window later
        EXPECT_EQ(dialog.currentWindow(), nullptr);
        EXPECT_LE(shown, c.mostShown);
        EXPECT_EQ(servers.application->httpServer().untrustedInFlight(), 0u);
    }
}

// A local program is asked in the PIN dialog as a page is, and its dialog goes with its connection
// as a page's does, within the 3 s a page's takes.
TEST(AbandonedRequests, ALocalProgramThatLeavesTakesItsPINDialogWithIt)
{
    Servers servers;
    SignaturePINDialogController& dialog = servers.application->pinDialog();
    std::vector<std::unique_ptr<RawClient>> clients;
    clients.push_back(std::make_unique<RawClient>(servers.httpPort()));
    const std::string body = R"({"obj":"cGF5bWVudA=="})";
    clients.back()->send("POST /crypto/signMSG HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                         "Content-Length: "
        + std::to_string(body.size()) + "\r\n\r\n" + body);
    ASSERT_TRUE(pumpUntil([&] { return dialog.currentWindow() != nullptr; }));
    leave(clients);
    EXPECT_TRUE(pumpUntil([&] { return dialog.currentWindow() == nullptr; }, scaledMs(3000)));
    pumpFor(500);
    EXPECT_EQ(dialog.currentWindow(), nullptr);
}

TEST(AbandonedRequests, TheQuestionOfAPageThatLeftCloses)
{
    const struct {
        const char* name;
        Asking ask;
        int mostShown;
    } cases[] = {
        { "HTTP, three connections", [](Servers& s, int count) { return overHTTP(s, count, "/crypto/getTokenSN"); },
            3 },
        { "WebSocket, three messages on one connection",
            [](Servers& s, int count) { return overWebSocket(s, count, R"({"function":"getTokenSN"})"); }, 1 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Servers servers;
        ConsentDialogController& dialog = servers.application->consentDialog();
        int shown = 0;
        QObject::connect(&dialog, &ConsentDialogController::dialogShown, [&shown] { ++shown; });

        auto clients = c.ask(servers, 3);
        ASSERT_TRUE(pumpUntil([&] { return dialog.currentWindow() != nullptr; }));
        leave(clients);
        EXPECT_TRUE(pumpUntil([&] { return dialog.currentWindow() == nullptr; }));
        pumpFor(500); // none of the page's questions is shown later
        EXPECT_EQ(dialog.currentWindow(), nullptr);
        EXPECT_FALSE(servers.application->originConsent().isAllowed(page));
        EXPECT_LE(shown, c.mostShown);
    }
}

// What a window says, all its labels' texts.
std::string shownText(const QWidget* window)
{
    std::string text;
    for (const QLabel* label : window->findChildren<QLabel*>())
        text += label->text().toStdString() + "\n";
    return text;
}

// The page gives up on "payment" (7 bytes) while its PIN dialog is open by ending its connection,
// the WebSocket or the HTTP request's (the client module's signal or close()): the dialog closes
// within 2 s, and "Payment order B" (15 bytes), asked on another connection meanwhile, gets a dialog
// of its own at once, which names it, so that the PIN typed there is for it.
TEST(AbandonedRequests, AConnectionThatEndsWithdrawsTheRequestWhoseDialogIsOpen)
{
    const struct {
        const char* name;
        std::function<std::vector<std::unique_ptr<RawClient>>(Servers&, const std::string& obj)> ask;
    } cases[] = {
        { "HTTP",
            [](Servers& s, const std::string& obj) {
                std::vector<std::unique_ptr<RawClient>> clients;
                clients.push_back(std::make_unique<RawClient>(s.httpPort()));
                clients.back()->send(httpRequest("/crypto/signMSG", R"({"obj":")" + obj + R"("})"));
                return clients;
            } },
        { "WebSocket",
            [](Servers& s, const std::string& obj) {
                return overWebSocket(s, 1, R"({"function":"signMSG","obj":")" + obj + R"("})");
            } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Servers servers;
        SignaturePINDialogController& dialog = servers.application->pinDialog();
        std::vector<QWidget*> shown;
        QObject::connect(
            &dialog, &SignaturePINDialogController::dialogShown, [&shown](QWidget* w) { shown.push_back(w); });

        auto givenUp = c.ask(servers, "payment");
        ASSERT_TRUE(pumpUntil([&] { return dialog.currentWindow() != nullptr; }));
        EXPECT_NE(shownText(dialog.currentWindow()).find("7 B"), std::string::npos)
            << shownText(dialog.currentWindow());
        auto next = c.ask(servers, "Payment order B");
        pumpFor(300); // one window per page: the next waits for its turn
        ASSERT_EQ(shown.size(), 1u);

        // Held by a guarded pointer: the next window may be made where the closed one was.
        const QPointer<QWidget> first(shown.front());
        leave(givenUp);
        EXPECT_TRUE(pumpUntil([&] { return shown.size() == 2; }, scaledMs(2000))) << "the next request was not asked";
        ASSERT_NE(dialog.currentWindow(), nullptr);
        EXPECT_TRUE(first.isNull() || first.data() != dialog.currentWindow()) << "the given-up request's window shows";
        EXPECT_NE(shownText(dialog.currentWindow()).find("15 B"), std::string::npos)
            << shownText(dialog.currentWindow());
        leave(next);
        EXPECT_TRUE(pumpUntil([&] { return dialog.currentWindow() == nullptr; }, scaledMs(2000)));
    }
}

// The page gives up on a request (the client module's time-out): the extension tells the agent,
// which closes that request's dialog within 2 s, as it does for a WebSocket that closed; the
// page's next request on the same connection is asked at once, not behind the old one.
TEST(AbandonedRequests, AWithdrawnExtensionRequestClosesItsDialogAndTheNextIsAsked)
{
    const struct {
        const char* name;
        const char* message;
        bool pin; // the PIN dialog, else the consent dialog
    } cases[] = {
        { "a signature", R"({"function":"signMSG","obj":"cGF5bWVudA=="})", true },
        { "a token's serial", R"({"function":"getTokenSN"})", false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Servers servers;
        TempDir folder("orvo-withdraw");
        ASSERT_TRUE(servers.application->extensionChannel().start(folder / "extension.sock"));
        int shown = 0;
        const auto window = [&]() -> QObject* {
            return c.pin ? static_cast<QObject*>(servers.application->pinDialog().currentWindow())
                         : static_cast<QObject*>(servers.application->consentDialog().currentWindow());
        };
        QObject::connect(
            &servers.application->pinDialog(), &SignaturePINDialogController::dialogShown, [&shown] { ++shown; });
        QObject::connect(
            &servers.application->consentDialog(), &ConsentDialogController::dialogShown, [&shown] { ++shown; });
        QLocalSocket host;
        host.connectToServer(QString::fromStdString((folder / "extension.sock").string()));
        ASSERT_TRUE(host.waitForConnected(scaledMs(5000)));
        const auto send = [&host](const std::string& body) {
            const std::string bytes = nativemessaging::frame(body);
            host.write(bytes.data(), qint64(bytes.size()));
            host.flush();
        };
        send(nativemessaging::encodeAgentRequest(1, page, c.message));
        ASSERT_TRUE(pumpUntil([&] { return window() != nullptr; }));
        send(nativemessaging::encodeAgentRequest(2, page, c.message));
        pumpFor(300); // the second waits for the connection's turn
        EXPECT_EQ(shown, 1);

        send(nativemessaging::encodeAgentCancel(1));
        EXPECT_TRUE(pumpUntil([&] { return shown == 2; }, scaledMs(2000))) << "the next request was not asked";
        EXPECT_NE(window(), nullptr);
        // Withdrawing the second closes its window too, and nothing else is asked.
        send(nativemessaging::encodeAgentCancel(2));
        EXPECT_TRUE(pumpUntil([&] { return window() == nullptr; }, scaledMs(2000)));
        pumpFor(300);
        EXPECT_EQ(window(), nullptr);
        EXPECT_EQ(shown, 2);
        EXPECT_EQ(host.bytesAvailable(), 0) << "a withdrawn request was answered";
        host.disconnectFromServer();
        servers.application->extensionChannel().stop();
    }
}

} // namespace
} // namespace orvo::test
