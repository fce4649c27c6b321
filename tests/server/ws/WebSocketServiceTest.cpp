// The WebSocket server over real loopback sockets: handshakes accepted and refused, frames on the
// wire, routing, events, the endpoint-log records and the listeners' life.
#include "server/ws/WebSocketService.h"

#include "WebSocketTestSupport.h"
#include "platform/EndpointFileLogger.h"
#include "platform/SettingsStore.h"
#include "server/common/ConnectionStreams.h"
#include "server/common/LoopbackListenerFactory.h"
#include "server/common/OriginConsent.h"
#include "server/common/PageWorkBudget.h"
#include "server/common/RequestRates.h"
#include "server/ws/NativeActionHandler.h"
#include "server/ws/OrvoProtocolHandler.h"
#include "server/ws/WebSocketCommandHandler.h"
#include "server/ws/WebSocketConnection.h"
#include "support/ScriptedConsent.h"
#include "support/TempDir.h"
#include "support/TestMain.h"
#include "support/TestTime.h"
#include "token/RequestPeer.h"

#include <QCoro/QCoroFuture>
#include <QElapsedTimer>
#include <QFuture>
#include <QPromise>
#include <QTcpServer>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sys/socket.h>

namespace orvo::test
{
namespace
{

// The command protocol as a test sees it: echoes the request it was handed (as the message it
// decoded from, which the test's messages are written as) and keeps who asked.
class EchoCommands : public WebSocketCommandHandler
{
public:
    EchoCommands() { release.start(); }
    QCoro::Task<std::string> processRequest(OrvoRequest request, SigningRequester requester, std::size_t) override
    {
        requesters.push_back(requester);
        // Held at work until the test lets it go.
        if (request.obj == "hold") {
            QFuture<void> released = release.future();
            co_await released;
        }
        co_return R"({"echo":)" + echoed(request) + "}";
    }
    static std::string echoed(const OrvoRequest& request)
    {
        nlohmann::json message = nlohmann::json::object();
        if (request.function)
            message["function"] = *request.function;
        if (request.obj)
            message["obj"] = *request.obj;
        if (request.phone)
            message["phone"] = *request.phone;
        return message.dump();
    }
    std::vector<SigningRequester> requesters;
    QPromise<void> release;
};

class WebSocketServiceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SettingsStore::shared().useFile((dir / "settings.ini").string());
        owner = OwnerKeys::generate();
        EndpointFileLogger::Options options;
        options.baseDir = dir / "logs";
        options.ownerPublicKey = [key = owner.publicKey] { return std::optional(key); };
        endpointLog = std::make_unique<EndpointFileLogger>(options);
        service = std::make_unique<WebSocketService>(*endpointLog, native, &commands);
        service->setPort(0);
        service->setAdditionalPort(0);
        service->start();
        ports = service->listeningPorts();
        ASSERT_EQ(ports.size(), 2u);
    }

    void TearDown() override
    {
        service.reset();
        endpointLog.reset();
    }

    std::vector<LogRecord> records()
    {
        endpointLog->waitUntilIdle();
        return webSocketRecords(endpointLog->currentSessionDirectory(), owner.privateKey);
    }
    std::vector<LogRecord> recordsOf(const RawClient& client)
    {
        return test::recordsOf(records(), client.description());
    }

    // A client with its handshake done.
    std::unique_ptr<RawClient> openClient(const std::string& headers = {})
    {
        auto client = std::make_unique<RawClient>(ports[0]);
        EXPECT_TRUE(client->handshake(headers));
        return client;
    }

    TempDir dir { "orvo-ws-service" };
    OwnerKeys owner;
    std::unique_ptr<EndpointFileLogger> endpointLog;
    NativeActionHandler native { {} };
    EchoCommands commands;
    std::unique_ptr<WebSocketService> service;
    std::vector<quint16> ports;
};

TEST_F(WebSocketServiceTest, RefusesHandshakesAndLogsWhy)
{
    const std::string tooLong = "GET / HTTP/1.1\r\nX-Pad: " + std::string(17'000, 'p') + "\r\n\r\n";
    const auto versioned = [](const std::string& versionLine) {
        return "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: https://a.example\r\n"
            + versionLine + "\r\n";
    };
    const std::string upgradeRequired = "HTTP/1.1 426 Upgrade Required\r\nSec-WebSocket-Version: 13\r\n"
                                        "Content-Length: 0\r\nConnection: close\r\n\r\n";
    const struct {
        const char* name;
        std::string bytes;
        bool clientCloses; // the client gives up; otherwise the server must close
        std::string answer; // what the server writes before closing
        std::string reason;
        std::string request;
        std::string origin = {};
    } cases[] = {
        { "TLS ClientHello on the plain port", std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", 11), false,
            "", "TLS ClientHello — client used wss:// on a plain ws:// port", "bytes: 16 03 01 00 a5 01 00 00" },
        { "binary", std::string("\x00\xff\x10\x20", 4), false, "", "binary, not a WebSocket handshake",
            "bytes: 00 ff 10 20" },
        { "plain HTTP GET", "GET /crypto/getVersion HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://a.example\r\n\r\n",
            false, "", "plain HTTP request (no Upgrade headers)",
            "first-line: GET /crypto/getVersion HTTP/1.1   bytes: 47 45 54 20 2f 63 72 79", "https://a.example" },
        { "not HTTP at all", "HELLO\r\n\r\n", false, "", "unrecognised, not a WebSocket handshake",
            "first-line: HELLO   bytes: 48 45 4c 4c 4f 0d 0a 0d" },
        { "a rebound DNS name in Host", upgradeRequest("Origin: http://evil.example\r\n", "evil.example:8181"), false,
            "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
            "Host header not allowed (DNS rebinding guard)",
            "first-line: GET / HTTP/1.1   bytes: 47 45 54 20 2f 20 48 54", "http://evil.example" },
        // RFC 6455 4.2.2: another version, or none, is told the one this server speaks.
        { "version 8", versioned("Sec-WebSocket-Version: 8\r\n"), false, upgradeRequired,
            "Sec-WebSocket-Version missing or not 13", "first-line: GET / HTTP/1.1   bytes: 47 45 54 20 2f 20 48 54",
            "https://a.example" },
        { "no version", versioned(""), false, upgradeRequired, "Sec-WebSocket-Version missing or not 13",
            "first-line: GET / HTTP/1.1   bytes: 47 45 54 20 2f 20 48 54", "https://a.example" },
        { "a head over 16 KiB", tooLong, false, "", "handshake larger than 16384 bytes",
            "first-line: GET / HTTP/1.1   bytes: 47 45 54 20 2f 20 48 54" },
        { "the client leaves in the middle of its head", "GET / HTTP/1.1\r\nHost: 127.", true, "",
            "stream ended before the handshake was complete",
            "first-line: GET / HTTP/1.1   bytes: 47 45 54 20 2f 20 48 54" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(ports[1]);
        ASSERT_TRUE(client.connected());
        const std::string description = client.description();
        client.send(c.bytes);
        if (c.clientCloses) {
            pumpFor(50);
            client.close();
        }
        ASSERT_TRUE(client.waitForEnd());
        EXPECT_EQ(client.received, c.answer);
        ASSERT_TRUE(pumpUntil([&] { return service->connectedClients() == 0; }));

        const auto mine = test::recordsOf(records(), description);
        ASSERT_EQ(methodsOf(mine), (std::vector<std::string> { "REJECT /", "CLOSE /" }));
        EXPECT_EQ(mine[0].response, c.reason);
        EXPECT_EQ(mine[0].request, c.request);
        EXPECT_EQ(mine[0].origin, c.origin);
        EXPECT_EQ(mine[1].response, "disconnected");
    }
}

TEST_F(WebSocketServiceTest, RefusesAHandshakeThatStalls)
{
    // The server's connections wait 30 s; one of its own here waits 100 ms.
    QTcpServer listener;
    ASSERT_TRUE(listener.listen(QHostAddress::LocalHost));
    RawClient client(listener.serverPort());
    ASSERT_TRUE(pumpUntil([&] { return listener.hasPendingConnections(); }));
    WebSocketConnection connection(std::make_unique<SocketStream>(listener.nextPendingConnection()), *endpointLog,
        { false, std::chrono::milliseconds(100) });
    bool closed = false;
    QObject::connect(&connection, &WebSocketConnection::closed, [&] { closed = true; });
    connection.start();
    const std::string description = client.description();
    client.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    ASSERT_TRUE(client.waitForEnd());
    EXPECT_TRUE(closed);
    const auto mine = test::recordsOf(records(), description);
    ASSERT_EQ(methodsOf(mine), std::vector<std::string> { "REJECT /" });
    EXPECT_EQ(mine[0].response, "handshake not complete in time");
    EXPECT_EQ(mine[0].request, "first-line: GET / HTTP/1.1   bytes: 47 45 54 20 2f 20 48 54");
}

TEST_F(WebSocketServiceTest, AcceptsHandshakesInChunksOnEveryListener)
{
    const struct {
        const char* name;
        std::string bytes;
        std::size_t chunk;
    } cases[] = {
        { "whole", upgradeRequest(), 0 },
        { "byte by byte", upgradeRequest("Origin: https://bank.example\r\n"), 1 },
        { "cut inside a header", upgradeRequest("", "localhost:8181"), 41 },
        { "[::1] as Host, lenient header lines",
            "GET / HTTP/1.1\nhost:[::1]\nSEC-WEBSOCKET-KEY:dGhlIHNhbXBsZSBub25jZQ==\nsec-websocket-version:13\n\n",
            13 },
    };
    const QHostAddress hosts[] = { QHostAddress(QHostAddress::LocalHost), QHostAddress(QHostAddress::LocalHostIPv6) };
    for (const quint16 port : ports) {
        for (const auto& host : hosts) {
            for (const auto& c : cases) {
                SCOPED_TRACE(std::string(c.name) + " on " + host.toString().toStdString() + ":" + std::to_string(port));
                RawClient client(port, host);
                ASSERT_TRUE(client.connected());
                client.sendInChunks(c.bytes, c.chunk ? c.chunk : c.bytes.size(), 1);
                ASSERT_TRUE(client.waitForBytes(acceptAnswer.size()));
                EXPECT_EQ(client.received, acceptAnswer);
                client.received.clear();
                const auto reply = client.request(R"({"action":"status","requestID":"p"})");
                ASSERT_TRUE(reply);
                EXPECT_TRUE(reply->starts_with(R"({"requestID":"p","type":"status")")) << *reply;
                const std::string description = client.description();
                client.close();
                ASSERT_TRUE(pumpUntil([&] { return service->connectedClients() == 0; }));
                EXPECT_EQ(methodsOf(test::recordsOf(records(), description)),
                    (std::vector<std::string> { "OPEN /", "NATIVE /status", "CLOSE /" }));
            }
        }
    }
}

TEST_F(WebSocketServiceTest, HandlesFramesOnTheWire)
{
    const std::string status = R"({"action":"status","requestID":"s"})";
    const struct {
        const char* name;
        std::string bytes;
        std::size_t chunk; // 0: at once
        std::vector<std::string> frames; // expected server frames: hex of the first byte, then the payload start
    } cases[] = {
        { "ping with three bytes", clientFrame(0x9, "abc"), 0, { "8a:abc" } },
        { "a request in a text frame and two continuations",
            clientFrame(0x1, status.substr(0, 10), false) + clientFrame(0x0, status.substr(10, 10), false)
                + clientFrame(0x0, status.substr(20)),
            0, { R"(81:{"requestID":"s","type":"status")" } },
        { "a masked request split across reads", clientFrame(0x1, status), 3,
            { R"(81:{"requestID":"s","type":"status")" } },
        // Both protocols are text: a binary message is data the agent does not take (RFC 6455 7.4.1).
        { "a request in a binary frame", clientFrame(0x2, status), 0, { "88:\x03\xeb" } },
        { "a request in a binary frame and a continuation",
            clientFrame(0x2, status.substr(0, 10), false) + clientFrame(0x0, status.substr(10)), 0, { "88:\x03\xeb" } },
        { "pongs are ignored", clientFrame(0xA, "y") + clientFrame(0x9, "z"), 0, { "8a:z" } },
        { "a ping between fragments is answered first",
            clientFrame(0x1, status.substr(0, 5), false) + clientFrame(0x9, "p") + clientFrame(0x0, status.substr(5)),
            1, { "8a:p", R"(81:{"requestID":"s","type":"status")" } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = openClient();
        client->sendInChunks(c.bytes, c.chunk ? c.chunk : c.bytes.size(), 1);
        for (const std::string& expected : c.frames) {
            const auto frame = client->nextFrame();
            ASSERT_TRUE(frame);
            char first[3];
            std::snprintf(first, sizeof first, "%02x", frame->first);
            EXPECT_EQ(std::string(first) + ":" + frame->payload.substr(0, expected.size() - 3), expected);
        }
        pumpFor(30);
        EXPECT_TRUE(client->received.empty());
    }

    // A close frame with a status code is answered with that code (RFC 6455 5.5.1), then the end.
    auto client = openClient();
    client->send(clientFrame(0x8, std::string("\x03\xe8", 2)));
    ASSERT_TRUE(client->waitForEnd());
    EXPECT_EQ(client->received, std::string("\x88\x02\x03\xe8", 4));
}

TEST_F(WebSocketServiceTest, FramesRepliesOfEveryLength)
{
    auto client = openClient();
    const auto shortest = client->request(R"({"action":"ping","requestID":""})");
    ASSERT_TRUE(shortest);
    const std::size_t fixed = shortest->size();
    const struct {
        std::size_t length;
        std::uint8_t lengthByte;
        std::size_t headerSize;
    } cases[] = {
        { 125, 125, 2 },
        { 126, 126, 4 },
        { 65'535, 126, 4 },
        { 65'536, 127, 10 },
        { 300'000, 127, 10 },
        // Handed to the socket in many slices.
        { 3'000'000, 127, 10 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        client->send(
            clientFrame(0x1, R"({"action":"ping","requestID":")" + std::string(c.length - fixed, 'r') + "\"}"));
        const auto frame = client->nextFrame();
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->first, 0x81);
        EXPECT_EQ(frame->lengthByte, c.lengthByte);
        EXPECT_EQ(frame->headerSize, c.headerSize);
        EXPECT_EQ(frame->payload.size(), c.length);
    }
}

// A message of megabytes is read (and its reply sent) off the main thread: it arrives whole
// however it is sent, and a peer that stalls or resets gives its place in the budget back.
TEST_F(WebSocketServiceTest, LargeMessagesAndRepliesArriveWhole)
{
    // The agent stretches it by the time factor itself.
    service->setFramePace(std::chrono::milliseconds(500), 1024 * 1024);
    std::string obj(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < obj.size(); ++i)
        obj[i] = char('a' + (i * 7 + i / 4096) % 26);
    const std::string message = R"({"function":"signMSG","obj":")" + obj + R"("})";
    const std::string reply = R"({"echo":{"function":"signMSG","obj":")" + obj + R"("}})";
    const std::string whole = clientFrame(0x1, message);
    const std::size_t third = message.size() / 3;
    const std::string fragmented = clientFrame(0x1, message.substr(0, third), false)
        + clientFrame(0x0, message.substr(third, third), false) + clientFrame(0x9, "p")
        + clientFrame(0x0, message.substr(2 * third));
    const std::string part = whole.substr(0, 1024 * 1024 + 5);
    // Large enough to be read straight into its payload, too small for the transfer thread.
    const std::string mediumMessage = R"({"function":"signMSG","obj":")" + obj.substr(0, 200 * 1024) + R"("})";
    const std::string mediumReply = R"({"echo":)" + mediumMessage + "}";

    // A first fragment that takes a place in the budget, and the small ones that may follow it.
    const std::string firstFragment = clientFrame(0x1, message.substr(0, 100 * 1024), false);
    const std::string smallFragment = clientFrame(0x0, std::string(1024, 'f'), false);

    enum class Send {
        whole,
        inPieces,
        mediumInPieces,
        inFragments,
        stall,
        reset,
        stallBetweenFragments,
        trickleFragments,
        stallPingingUnread
    };
    const struct {
        const char* name;
        Send send;
    } cases[] = {
        { "sent whole", Send::whole },
        { "sent in pieces, with pauses", Send::inPieces },
        { "a smaller one in small pieces", Send::mediumInPieces },
        { "in three fragments with a ping between", Send::inFragments },
        { "stopped after part of it", Send::stall },
        { "reset after part of it", Send::reset },
        { "stopped between its fragments", Send::stallBetweenFragments },
        { "its fragments trickled below the pace", Send::trickleFragments },
        { "stopped between its fragments, pinging without reading the pongs", Send::stallPingingUnread },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Room to pile up unread pongs well before the message's deadline.
        service->setFramePace(std::chrono::milliseconds(c.send == Send::stallPingingUnread ? 4000 : 500), 1024 * 1024);
        auto client = openClient();
        switch (c.send) {
        case Send::whole:
            client->send(whole);
            break;
        case Send::inPieces:
            client->sendInChunks(whole, 700 * 1024, 30);
            break;
        case Send::mediumInPieces:
            client->sendInChunks(clientFrame(0x1, mediumMessage), 9000, 2);
            break;
        case Send::inFragments:
            client->sendInChunks(fragmented, 1024 * 1024 + 3, 10);
            break;
        case Send::stall:
        case Send::reset:
            client->send(part);
            ASSERT_TRUE(pumpUntil([&] { return client->socket.bytesToWrite() == 0; }));
            pumpFor(50);
            if (c.send == Send::reset)
                client->socket.abort();
            break;
        case Send::stallBetweenFragments:
            client->send(firstFragment + smallFragment);
            break;
        case Send::trickleFragments: {
            client->send(firstFragment);
            // 20 KB a second, each fragment whole: only the message's pace is not kept.
            const auto until = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(30));
            while (!client->ended && std::chrono::steady_clock::now() < until) {
                client->send(smallFragment);
                pumpFor(50);
            }
            break;
        }
        case Send::stallPingingUnread: {
            // Nothing read past a few KiB: the pongs pile up until the agent stops reading.
            client->socket.disconnect(SIGNAL(readyRead()));
            client->socket.setReadBufferSize(4096);
            client->send(firstFragment);
            std::string pings;
            for (int i = 0; i < 1000; ++i)
                pings += clientFrame(0x9, std::string(125, 'p'));
            const auto until = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(20));
            while (service->connectedClients() > 0 && client->socket.bytesToWrite() < 1024 * 1024
                && std::chrono::steady_clock::now() < until) {
                client->send(pings);
                pumpFor(5);
            }
            break;
        }
        }
        switch (c.send) {
        case Send::whole:
        case Send::inPieces:
        case Send::mediumInPieces:
        case Send::inFragments: {
            if (c.send == Send::inFragments) {
                const auto pong = client->nextFrame();
                ASSERT_TRUE(pong);
                EXPECT_EQ(pong->first, 0x8a);
            }
            const std::string& expected = c.send == Send::mediumInPieces ? mediumReply : reply;
            const auto frame = client->nextFrame(15000);
            ASSERT_TRUE(frame);
            EXPECT_EQ(frame->payload.size(), expected.size());
            EXPECT_TRUE(frame->payload == expected) << frame->payload.substr(0, 100);
            client->close();
            break;
        }
        case Send::stall:
        case Send::stallBetweenFragments:
        case Send::trickleFragments:
            ASSERT_TRUE(client->waitForEnd(15000));
            EXPECT_TRUE(client->received.empty()) << client->received.substr(0, 100);
            break;
        case Send::stallPingingUnread:
            EXPECT_TRUE(pumpUntil([&] { return service->connectedClients() == 0; }, 20000))
                << "the message's clock stopped while its pongs were unread";
            break;
        case Send::reset:
            break;
        }
        EXPECT_TRUE(pumpUntil([&] {
            return service->budget()->trustedBytes() == 0 && service->connectedClients() == 0;
        })) << "every place is given back";
    }
}

// What RFC 6455 forbids closes the connection with the code that says why, from a raw client: 1002
// for a frame that breaks the framing, 1007 for a text that is not UTF-8, and 1009 for a message
// over 16 MiB, after a reply in the message's own protocol that says it is too large.
TEST_F(WebSocketServiceTest, ClosesWithTheCodeThatSaysWhy)
{
    const std::string sixteen = "0123456789abcdef";
    const std::string continuationOverCap
        = std::string("\x00\xff\x00\x00\x00\x00\x00\xff\xff\xf1", 10) + std::string("\x11\x22\x33\x44", 4);
    // A single frame announced at 16 MiB and one byte, with the start of its message.
    const auto overCap = [](std::string start) {
        static constexpr std::uint8_t mask[4] = { 0x11, 0x22, 0x33, 0x44 };
        start.resize(WebSocketFrameReader::refusalPrefix, 'x');
        std::string bytes("\x81\xff\x00\x00\x00\x00\x01\x00\x00\x01", 10);
        bytes.append(reinterpret_cast<const char*>(mask), 4);
        for (std::size_t i = 0; i < start.size(); ++i)
            bytes += char(std::uint8_t(start[i]) ^ mask[i % 4]);
        return bytes;
    };
    const std::string protocolError("\x88\x02\x03\xea", 4);
    const std::string invalidPayload("\x88\x02\x03\xef", 4);
    const std::string tooBig("\x88\x02\x03\xf1", 4);
    const struct {
        const char* name;
        std::string bytes;
        std::string close;
        std::vector<std::string> replySays; // empty: the close frame is all that comes
    } cases[] = {
        { "a command of 16 MiB and one byte", overCap(R"({"function":"signMSG","obj":")"), tooBig,
            { "The message is over 16 MiB", "\"errorCode\":-1" } },
        { "a native action of 16 MiB and one byte", overCap(R"({"action":"sign","requestID":"r-7","data":")"), tooBig,
            { "The message is over 16 MiB", "MESSAGE_TOO_LARGE", "\"requestID\":\"r-7\"" } },
        { "fragments passing 16 MiB", clientFrame(0x1, sixteen, false) + continuationOverCap, tooBig,
            { "MESSAGE_TOO_LARGE" } },
        // A client must mask every frame (RFC 6455 5.1).
        { "an unmasked text frame", std::string("\x81\x02hi", 4), protocolError, {} },
        { "an unmasked frame after a masked fragment", clientFrame(0x1, sixteen, false) + std::string("\x80\x01x", 3),
            protocolError, {} },
        { "RSV1 without an extension", std::string(1, char(0xC1)) + clientFrame(0x1, "{}").substr(1), protocolError,
            {} },
        { "a reserved opcode", clientFrame(0x3, "x"), protocolError, {} },
        { "a fragmented ping", clientFrame(0x9, "p", false), protocolError, {} },
        { "a ping of 126 bytes", clientFrame(0x9, std::string(126, 'p')), protocolError, {} },
        { "a continuation of no message", clientFrame(0x0, "x"), protocolError, {} },
        { "a text that is not UTF-8", clientFrame(0x1, "{\"function\":\"\xff\"}"), invalidPayload, {} },
        // Checked off the main thread, before the command it holds runs.
        { "a text of 100 KB that is not UTF-8",
            clientFrame(0x1, "{\"function\":\"getVersion\",\"obj\":\"" + std::string(100'000, 'a') + "\xff\"}"),
            invalidPayload, {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = openClient();
        client->send(c.bytes);
        ASSERT_TRUE(client->waitForEnd());
        ASSERT_TRUE(client->received.ends_with(c.close)) << client->received;
        if (c.replySays.empty()) {
            EXPECT_EQ(client->received, c.close);
            continue;
        }
        EXPECT_EQ(client->received.front(), '\x81') << "a text frame first";
        for (const std::string& said : c.replySays)
            EXPECT_NE(client->received.find(said), std::string::npos) << said << " in " << client->received;
    }
}

TEST_F(WebSocketServiceTest, EndOfStreamClosesOnce)
{
    const struct {
        const char* name;
        std::function<void(RawClient&)> end;
    } cases[] = {
        { "the client closes", [](RawClient& client) { client.close(); } },
        { "the client only shuts its sending side",
            [](RawClient& client) { ::shutdown(int(client.socket.socketDescriptor()), SHUT_WR); } },
        { "the client resets", [](RawClient& client) { client.socket.abort(); } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = openClient();
        ASSERT_TRUE(pumpUntil([&] { return service->connectedClients() == 1; }));
        const std::string description = client->description();
        c.end(*client);
        ASSERT_TRUE(pumpUntil([&] { return service->connectedClients() == 0; }));
        pumpFor(50);
        EXPECT_EQ(
            methodsOf(test::recordsOf(records(), description)), (std::vector<std::string> { "OPEN /", "CLOSE /" }));
    }
}

TEST_F(WebSocketServiceTest, RoutesMessagesAndLogsEachOnce)
{
    const struct {
        const char* name;
        std::string message;
        std::string reply;
        std::string record; // method and path
        std::optional<std::string> loggedRequest;
        std::string loggedResponse;
    } cases[] = {
        { "a command", R"({"function":"getVersion"})", R"({"echo":{"function":"getVersion"}})", "ORVO /getVersion",
            R"({"function":"getVersion"})", R"({"echo":{"function":"getVersion"}})" },
        // It does not decode: the protocol's own answer, no command runs.
        { "a command whose name is not a text", R"({"function":5,"action":"ping"})",
            OrvoProtocolHandler::invalidRequestReply(), "ORVO /?", R"({"function":5,"action":"ping"})",
            OrvoProtocolHandler::invalidRequestReply() },
        { "a native request", R"({"action":"unsubscribe","requestID":"7"})",
            R"({"requestID":"7","type":"unsubscribed","data":{"message":"Unsubscribed from events"}})",
            "NATIVE /unsubscribe", R"({"action":"unsubscribe","requestID":"7"})",
            R"({"requestID":"7","type":"unsubscribed","data":{"message":"Unsubscribed from events"}})" },
        // Only an object with "action" and no "function" is native; every other message is the command
        // protocol's, and answered in its shape.
        { "an object without function", "{}", R"({"echo":{}})", "ORVO /?", "{}", R"({"echo":{}})" },
        { "an array", R"([{"action":"ping"}])", OrvoProtocolHandler::invalidRequestReply(), "ORVO /?",
            R"([{"action":"ping"}])", OrvoProtocolHandler::invalidRequestReply() },
        { "an identifier does not come back on an invalid request", R"({"requestID":"9","action":7})",
            R"({"type":"error","data":{"code":"INVALID_REQUEST","message":"Invalid message format"}})", "NATIVE /?",
            R"({"requestID":"9","action":7})", "INVALID_REQUEST" },
        // An identifier of another type is not read, so it is not echoed either.
        { "an identifier that is not a text", R"({"requestID":7,"action":"ping"})",
            R"({"type":"error","data":{"code":"INVALID_REQUEST","message":"Invalid message format"}})", "NATIVE /?",
            R"({"requestID":7,"action":"ping"})", "INVALID_REQUEST" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = openClient();
        EXPECT_EQ(client->request(c.message), c.reply);
        const auto mine = recordsOf(*client);
        ASSERT_EQ(methodsOf(mine), (std::vector<std::string> { "OPEN /", c.record }));
        EXPECT_EQ(mine[1].request, c.loggedRequest);
        EXPECT_EQ(mine[1].response, c.loggedResponse);
    }
}

TEST_F(WebSocketServiceTest, TrustsOnlyLocalProgramsAndListedOrigins)
{
    SettingsStore::shared().setValue(Settings::trustedOrigins.key, QString("https://bank.example"));
    const struct {
        const char* name;
        std::string headers;
        SigningRequester requester;
    } cases[] = {
        { "no Origin: a local program", "", SigningRequester::local() },
        { "a listed origin", "Origin: https://BANK.example\r\n", { true, "https://BANK.example" } },
        { "any other page", "Origin: https://shop.example\r\n", SigningRequester::untrusted("https://shop.example") },
        { "any other page, the header's name in lower case", "origin: https://shop.example\r\n",
            SigningRequester::untrusted("https://shop.example") },
        // An empty Origin names no site: the opaque origin, as over HTTP.
        { "an empty Origin", "Origin: \r\n", SigningRequester::untrusted("null") },
        { "an empty Origin without a space", "Origin:\r\n", SigningRequester::untrusted("null") },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        commands.requesters.clear();
        auto client = openClient(c.headers);
        ASSERT_TRUE(client->request(R"({"function":"signMSG"})"));
        ASSERT_EQ(commands.requesters.size(), 1u);
        EXPECT_EQ(commands.requesters[0].trusted, c.requester.trusted);
        EXPECT_EQ(commands.requesters[0].origin, c.requester.origin);
    }
}

// What a page the user has not trusted needs the user's word for, by the name of a command or a
// native action, and what its message carries besides its name. A row of either table missing
// here, or one here missing from its table, fails by name.
struct RowExpected {
    std::optional<ConsentRequest::Kind> asks; // none: runs without a question
    std::string_view members = {};
};
const std::map<std::string_view, RowExpected> commandsAsked = {
    { "getVersion", {} },
    { "getTokenStatus", { Consent::identify } },
    { "getTokenSN", { Consent::identify } },
    { "clearToken", {} },
    { "getCertInfo", { Consent::identify } },
    { "getCertAndTokenSN", { Consent::identify } },
    { "getCertificate", { Consent::act, R"(,"phone":"1")" } },
    { "importCert", { Consent::act, R"(,"obj":"AA==")" } },
    { "signMSG", { std::nullopt, R"(,"obj":"AA==")" } },
    { "cryptoSign", {} },
    { "verifyCMS", {} },
    { "hashKey", {} },
    { "hashKeySign", {} },
};
const std::map<std::string_view, RowExpected> actionsAsked = {
    { "status", {} },
    { "subscribe", {} },
    { "unsubscribe", {} },
    { "getTokens", { Consent::identify } },
    { "getSlots", { Consent::identify } },
    { "getCertificates", { Consent::identify } },
    { "sign", {} },
    { "login", {} },
    { "logout", { Consent::act } },
    { "ping", {} },
};

// The commands and native actions that read who the user is or act ask an untrusted page's user
// first, as the HTTP routes do; a "Deny" answers each protocol's cancelled reply and the command
// never runs. Every row of both tables is tried, as are names no row has.
TEST_F(WebSocketServiceTest, UntrustedPagesNeedTheUsersWordToIdentifyOrAct)
{
    using Kind = ConsentRequest::Kind;
    const std::string page = "Origin: https://shop.example\r\n";
    // The protocol's answer to a cancelled request, with the consent's text.
    const auto deniedCommand = [](const std::string& reply, const std::string& text = "Denied by the user") {
        const auto json = nlohmann::json::parse(reply, nullptr, false);
        return json.is_object() && json.value("status", "") == "error" && json.value("errorCode", 0) == 111
            && json.value("result", 0) == 111 && json.value("comments", "") == text
            && json.value("signedMsg", nlohmann::json()).is_null() && json.value("var1", nlohmann::json()).is_null();
    };
    const std::string deniedNative
        = R"({"requestID":"r","type":"error","data":{"code":"AUTH_CANCELLED","message":"Denied by the user"}})";
    struct Case {
        std::string message;
        std::optional<Kind> asks; // none: runs without a question
        std::string action;
    };
    // Every row of both tables, each with its message, and names no row has.
    std::vector<Case> cases;
    const auto takeRows = [&cases](const std::vector<EntryPoint>& rows, const char* table,
                              const std::map<std::string_view, RowExpected>& expectations,
                              const std::function<std::string(std::string_view, std::string_view)>& message) {
        std::set<std::string_view> listed;
        for (const EntryPoint& row : rows) {
            const auto expected = expectations.find(row.name);
            if (expected == expectations.end()) {
                ADD_FAILURE() << "the " << table << " " << row.name << " has no expectation in this test";
                continue;
            }
            listed.insert(row.name);
            const std::optional<Kind> asks = expected->second.asks;
            cases.push_back(
                { message(row.name, expected->second.members), asks, asks ? std::string(row.name) : std::string() });
        }
        for (const auto& [name, expected] : expectations) {
            if (!listed.contains(name))
                ADD_FAILURE() << "the " << table << " " << name << " expected here is not in its table";
        }
    };
    takeRows(OrvoProtocolHandler::entryPoints(), "command", commandsAsked,
        [](std::string_view name, std::string_view members) {
            return R"({"function":")" + std::string(name) + "\"" + std::string(members) + "}";
        });
    takeRows(NativeActionHandler::entryPoints(), "native action", actionsAsked,
        [](std::string_view name, std::string_view members) {
            return R"({"action":")" + std::string(name) + R"(","requestID":"r")" + std::string(members) + "}";
        });
    cases.push_back({ R"({"function":"noSuchFunction"})", std::nullopt, "" });
    cases.push_back({ R"({"function":7})", std::nullopt, "" });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const bool command = c.message.find("\"function\"") != std::string::npos;
        // What the command answers when it runs: the echo of the test's command handler, or the
        // native action's own reply.
        const auto ran = [&](const std::string& reply) {
            // A command that does not decode is answered by the protocol, not run.
            const std::string echo = OrvoRequest::decode(c.message) ? R"({"echo":)" + c.message + "}"
                                                                    : OrvoProtocolHandler::invalidRequestReply();
            return command ? reply == echo
                           : reply != deniedNative && reply.find(R"("requestID":"r")") != std::string::npos;
        };
        const auto denied = [&](const std::string& reply, const std::string& text = "Denied by the user") {
            return command ? deniedCommand(reply, text)
                           : reply
                    == R"({"requestID":"r","type":"error","data":{"code":"AUTH_CANCELLED","message":")" + text + "\"}}";
        };

        // A page, "Deny": asked once with what it wants, refused, and the command never ran.
        ScriptedConsent prompt;
        OriginConsent consent(&prompt);
        service->setConsent(&consent);
        commands.requesters.clear();
        auto client = openClient(page);
        const auto refused = client->request(c.message);
        ASSERT_TRUE(refused);
        if (c.asks) {
            EXPECT_TRUE(denied(*refused)) << *refused;
            ASSERT_EQ(prompt.asked.size(), 1u);
            EXPECT_EQ(prompt.asked[0].kind, *c.asks);
            EXPECT_EQ(prompt.asked[0].origin, "https://shop.example");
            EXPECT_EQ(prompt.asked[0].action, c.action);
            EXPECT_TRUE(prompt.asked[0].peer) << "the question goes with the connection";
            EXPECT_TRUE(commands.requesters.empty());
        } else {
            EXPECT_TRUE(ran(*refused)) << *refused;
            EXPECT_TRUE(prompt.asked.empty());
        }

        // The "Deny" is kept for the page: refused again without asking, until the user forgets it.
        if (c.asks) {
            const auto again = client->request(c.message);
            ASSERT_TRUE(again);
            EXPECT_TRUE(denied(*again)) << *again;
            EXPECT_EQ(prompt.asked.size(), 1u);
        }
        consent.forgetAnswers();

        // "Allow": the command runs.
        prompt.answers = { true };
        const auto allowed = client->request(c.message);
        ASSERT_TRUE(allowed);
        EXPECT_TRUE(ran(*allowed)) << *allowed;

        // A local program is never asked; with nobody to ask, a page is refused.
        prompt.asked.clear();
        EXPECT_TRUE(ran(*openClient()->request(c.message)));
        EXPECT_TRUE(prompt.asked.empty());
        service->setConsent(nullptr);
        const auto alone = openClient(page)->request(c.message);
        ASSERT_TRUE(alone);
        if (c.asks) {
            EXPECT_TRUE(denied(*alone, "Not confirmed by the user")) << *alone;
        } else {
            EXPECT_TRUE(ran(*alone)) << *alone;
        }
    }
}

TEST_F(WebSocketServiceTest, SendsEventsOnlyAfterTheHandshake)
{
    auto ready = openClient();
    RawClient pending(ports[0]);
    const std::string request = upgradeRequest();
    pending.send(request.substr(0, 30));
    ASSERT_TRUE(pumpUntil([&] { return service->connectedClients() == 2; }));

    service->handleTokenConnected();
    const auto event = ready->nextFrame();
    ASSERT_TRUE(event);
    const auto json = nlohmann::json::parse(event->payload);
    EXPECT_EQ(json["type"], "token_connected");
    EXPECT_EQ(json["data"], nlohmann::json({ { "message", "Token connected" } }));

    // The half-way client gets its 101 answer and nothing before or after it.
    pending.send(request.substr(30));
    ASSERT_TRUE(pending.waitForBytes(acceptAnswer.size()));
    pumpFor(50);
    EXPECT_EQ(pending.received, acceptAnswer);

    pending.received.clear();
    service->handleTokenDisconnected();
    for (RawClient* client : { ready.get(), &pending }) {
        const auto next = client->nextFrame();
        ASSERT_TRUE(next);
        EXPECT_EQ(nlohmann::json::parse(next->payload)["type"], "token_disconnected");
    }
}

// Token events tell a page when the user inserts or pulls a token, so they go where the status tells
// the login state: to local programs, trusted pages and pages the user allowed to identify them in
// this session. Any other page may subscribe and hears nothing, until the user allows it.
TEST_F(WebSocketServiceTest, TellsTokenEventsOnlyToThoseTheStatusTellsTheLoginState)
{
    SettingsStore::shared().setValue(Settings::trustedOrigins.key, QString("https://bank.example"));
    ScriptedConsent prompt;
    OriginConsent consent(&prompt);
    service->setConsent(&consent);
    const struct {
        const char* name;
        std::string headers;
        std::optional<bool> identify; // the user's answer to the page's getTokens, when it asks
        bool hears;
    } cases[] = {
        { "a local program", "", std::nullopt, true },
        { "a trusted page", "Origin: https://bank.example\r\n", std::nullopt, true },
        { "a page that never asked", "Origin: https://shop.example\r\n", std::nullopt, false },
        { "a page the user allowed", "Origin: https://allowed.example\r\n", true, true },
        { "a page the user denied", "Origin: https://denied.example\r\n", false, false },
        { "a page with no site of its own", "Origin: null\r\n", std::nullopt, false },
    };
    std::vector<std::unique_ptr<RawClient>> clients;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clients.push_back(openClient(c.headers));
        const auto subscribed = clients.back()->request(R"({"action":"subscribe","requestID":"s"})");
        ASSERT_TRUE(subscribed);
        EXPECT_EQ(nlohmann::json::parse(*subscribed)["type"], "subscribed");
        if (c.identify) {
            prompt.answers = { *c.identify };
            ASSERT_TRUE(clients.back()->request(R"({"action":"getTokens","requestID":"t"})"));
        }
    }
    // Each client hears the event, or (once those that hear it have) has nothing at all.
    const auto heard = [&](const std::string& type, const auto& hears) {
        for (std::size_t i = 0; i < clients.size(); ++i) {
            SCOPED_TRACE(cases[i].name);
            if (!hears(i))
                continue;
            const auto event = clients[i]->nextFrame();
            ASSERT_TRUE(event);
            EXPECT_EQ(nlohmann::json::parse(event->payload)["type"], type);
        }
        pumpFor(100);
        for (std::size_t i = 0; i < clients.size(); ++i) {
            SCOPED_TRACE(cases[i].name);
            if (!hears(i)) {
                EXPECT_EQ(clients[i]->received, "");
            }
        }
    };
    service->handleTokenConnected();
    heard("token_connected", [&](std::size_t i) { return cases[i].hears; });

    // Once the user allows it, a page that heard nothing hears the next event; a page whose "Allow"
    // the user took back hears no more.
    const std::size_t shop = 2;
    const std::size_t allowed = 3;
    prompt.answers = { true };
    ASSERT_TRUE(clients[shop]->request(R"({"action":"getTokens","requestID":"t"})"));
    consent.forgetOrigin("https://allowed.example");
    service->handleTokenDisconnected();
    heard("token_disconnected", [&](std::size_t i) { return i == shop || (i != allowed && cases[i].hears); });
}

// A requester that sends more often than its share is answered busy for each message past it, in its
// protocol, at once and without running it; its connection stays open and is served again once its
// bucket refills. One origin's bucket is the same on every connection of it; another page has its own,
// and trusted pages and local programs share one no page can spend.
TEST_F(WebSocketServiceTest, AnswersMessagesPastTheirRateBusyAndKeepsServing)
{
    SettingsStore::shared().setValue(Settings::trustedOrigins.key, QString("https://bank.example"));
    constexpr double perSecond = 0.5;
    constexpr int burst = 5;
    service->setRates(std::make_shared<RequestRates>(RequestRates::Limits {
        .originPerSecond = perSecond, .originBurst = burst, .pagesPerSecond = 1000, .pagesBurst = 1000 }));
    struct Answers {
        int served = 0;
        int refused = 0;
        std::set<std::string> ids; // the native requests' identifiers that came back
    };
    // Sends `count` messages in one write, native pings and command getVersions in turn, and sorts
    // every reply.
    const auto flood = [](RawClient& client, int count) {
        std::string frames;
        for (int i = 0; i < count; ++i)
            frames += clientFrame(0x1,
                i % 2 == 0 ? R"({"action":"ping","requestID":")" + std::to_string(i) + "\"}"
                           : std::string(R"({"function":"getVersion"})"));
        client.send(frames);
        Answers answers;
        for (int i = 0; i < count; ++i) {
            const auto frame = client.nextFrame();
            if (!frame) {
                ADD_FAILURE() << "message " << i << " of " << count << " unanswered";
                break;
            }
            const auto reply = nlohmann::json::parse(frame->payload);
            const bool command = !reply.contains("type");
            const bool refused = command
                ? reply.value("errorCode", 0) == -1 && reply.value("comments", "") == PageWorkBudget::refusedMessage
                : reply["type"] == "error" && reply["data"]["code"] == "SERVICE_UNAVAILABLE"
                    && reply["data"]["message"] == PageWorkBudget::refusedMessage;
            EXPECT_TRUE(refused || (command ? reply.contains("echo") : reply["type"] == "pong")) << frame->payload;
            ++(refused ? answers.refused : answers.served);
            if (!command)
                answers.ids.insert(reply.value("requestID", ""));
        }
        std::set<std::string> sent;
        for (int i = 0; i < count; i += 2)
            sent.insert(std::to_string(i));
        EXPECT_EQ(answers.ids, sent) << "each native request is answered under its own identifier";
        return answers;
    };

    QElapsedTimer clock;
    clock.start();
    // What refills while the test runs, at most.
    const auto refilled = [&] { return int(double(clock.elapsed()) / 1000 * perSecond) + 1; };
    const struct {
        const char* name;
        std::string headers;
        int messages;
        int servedAtLeast; // past it, those the page's bucket refilled meanwhile
        bool pageBucket; // refused but for its burst and what refilled
    } cases[] = {
        { "an untrusted page's flood", "Origin: https://shop.example\r\n", 40, burst, true },
        { "the same page on another connection", "Origin: https://shop.example\r\n", 6, 0, true },
        { "another untrusted page", "Origin: https://other.example\r\n", burst, burst, true },
        { "a trusted page", "Origin: https://bank.example\r\n", 40, 40, false },
        { "a local program", "", 40, 40, false },
    };
    std::vector<std::unique_ptr<RawClient>> clients;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clients.push_back(openClient(c.headers));
        const Answers answers = flood(*clients.back(), c.messages);
        EXPECT_EQ(answers.served + answers.refused, c.messages);
        EXPECT_GE(answers.served, c.servedAtLeast);
        if (c.pageBucket) {
            EXPECT_LE(answers.served, c.servedAtLeast + refilled());
        }
    }

    // The flooding page's connection is open, and served once its bucket holds a token again.
    RawClient& page = *clients.front();
    EXPECT_FALSE(page.ended);
    pumpFor(int(1000 / perSecond) + 200);
    const auto again = page.request(R"({"action":"ping","requestID":"again"})");
    ASSERT_TRUE(again);
    EXPECT_EQ(nlohmann::json::parse(*again)["type"], "pong") << *again;
}

// A page keeps at most a few connections at work, whatever subdomains it opens them from; a
// message that would make one more is answered busy at once, and other sites keep theirs.
TEST_F(WebSocketServiceTest, ASiteKeepsAFewConnectionsAtWorkWhateverItsSubdomains)
{
    static_assert(WebSocketService::maxBusyConnectionsPerOrigin == 4, "four of the site's connections at work");
    const struct {
        const char* origin;
        bool held; // else answered busy at once
    } cases[] = {
        { "https://evil.example", true },
        { "https://www.evil.example", true },
        { "http://one.evil.example:8080", true },
        { "https://evil.example.", true },
        { "https://two.evil.example", false },
        { "https://evil.example", false },
        { "https://bank.example", true },
    };
    const std::string hold = R"({"function":"getVersion","obj":"hold"})";
    std::vector<std::unique_ptr<RawClient>> held;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin);
        auto client = openClient(std::string("Origin: ") + c.origin + "\r\n");
        const std::size_t asked = commands.requesters.size();
        client->send(clientFrame(0x1, hold));
        if (c.held) {
            EXPECT_TRUE(pumpUntil([&] { return commands.requesters.size() == asked + 1; }));
            EXPECT_TRUE(client->received.empty());
            held.push_back(std::move(client));
            continue;
        }
        const auto refused = client->nextFrame();
        ASSERT_TRUE(refused);
        EXPECT_EQ(nlohmann::json::parse(refused->payload).value("comments", ""), PageWorkBudget::refusedMessage)
            << refused->payload;
        EXPECT_EQ(commands.requesters.size(), asked);
    }
    commands.release.finish();
    for (const auto& client : held) {
        const auto answer = client->nextFrame();
        ASSERT_TRUE(answer);
        EXPECT_NE(answer->payload.find("echo"), std::string::npos) << answer->payload;
    }
}

TEST_F(WebSocketServiceTest, StartsOnceStopsAndStartsAgain)
{
    EXPECT_TRUE(service->isRunning());
    EXPECT_EQ(service->listenerCount(), 4u);
    service->start();
    EXPECT_EQ(service->listenerCount(), 4u);
    EXPECT_EQ(service->listeningPorts(), ports);

    auto client = openClient();
    const std::string description = client->description();
    service->stop();
    EXPECT_FALSE(service->isRunning());
    EXPECT_EQ(service->connectedClients(), 0);
    ASSERT_TRUE(client->waitForEnd());
    EXPECT_EQ(methodsOf(test::recordsOf(records(), description)), (std::vector<std::string> { "OPEN /", "CLOSE /" }));
    for (const quint16 port : ports) {
        RawClient refused(port);
        EXPECT_FALSE(refused.connected());
    }
    service->stop();
    EXPECT_FALSE(service->isRunning());

    service->start();
    EXPECT_TRUE(service->isRunning());
    ports = service->listeningPorts();
    EXPECT_TRUE(openClient()->request(R"({"action":"ping"})"));
}

TEST_F(WebSocketServiceTest, FailsToStartWhenThePortIsTakenAndLeavesNothingListening)
{
    service->stop();
    // Both loopback addresses of one port taken by another program.
    auto taken = LoopbackListenerFactory::make(0, false);
    service->setAdditionalPort(taken.front()->serverPort());
    try {
        service->start();
        FAIL() << "start() did not throw";
    } catch (const WebSocketError& error) {
        EXPECT_TRUE(std::string(error.what()).starts_with("Failed to start WebSocket server: ")) << error.what();
    }
    EXPECT_FALSE(service->isRunning());
    EXPECT_EQ(service->listenerCount(), 0u);
}

TEST_F(WebSocketServiceTest, RestartReplacesTheListenersOfAFailedStart)
{
    // A listener that fails stops the server while its siblings still listen.
    emit service->listeners().front()->acceptError(QAbstractSocket::SocketResourceError);
    EXPECT_FALSE(service->isRunning());
    EXPECT_TRUE(openClient()->request(R"({"action":"ping"})"));

    const auto oldPorts = ports;
    std::vector<QPointer<LoopbackListener>> old;
    for (const auto& listener : service->listeners())
        old.emplace_back(listener.get());
    service->start();
    EXPECT_TRUE(service->isRunning());
    EXPECT_EQ(service->listenerCount(), 4u);
    for (const auto& listener : old)
        EXPECT_TRUE(listener.isNull());
    ports = service->listeningPorts();
    for (const quint16 port : oldPorts) {
        if (std::find(ports.begin(), ports.end(), port) != ports.end())
            continue; // the system handed the same free port out again
        RawClient refused(port);
        EXPECT_FALSE(refused.connected()) << port;
    }
    EXPECT_TRUE(openClient()->request(R"({"action":"ping"})"));
}

TEST_F(WebSocketServiceTest, RemoteModeServesEveryInterfaceAndAnyHost)
{
    service->stop();
    SettingsStore::shared().setValue(Settings::allowRemoteConnections.key, true);
    service->start();
    EXPECT_EQ(service->listenerCount(), 2u);
    ports = service->listeningPorts();
    RawClient client(ports[0]);
    client.send(upgradeRequest({}, "agent.lan:8181"));
    ASSERT_TRUE(client.waitForBytes(acceptAnswer.size()));
    EXPECT_EQ(client.received, acceptAnswer);
}

// A question nobody answers ends after the time-out, and each protocol says so in its own reply;
// the connection stays open and serves its next message.
TEST_F(WebSocketServiceTest, AQuestionNobodyAnswersEndsWithTheTimeOutReply)
{
    // The window nobody answers: as the real one, it ends once its request's peer leaves.
    struct Unanswered : ConsentPrompt {
        QCoro::Task<ConsentAnswer> askConsent(ConsentRequest request) override
        {
            auto promise = std::make_shared<QPromise<ConsentAnswer>>();
            promise->start();
            QFuture<ConsentAnswer> future = promise->future();
            QObject::connect(request.peer.get(), &RequestPeer::left, [promise] {
                promise->addResult(ConsentAnswer::unanswered);
                promise->finish();
            });
            co_await future;
            co_return future.result();
        }
    } prompt;
    OriginConsent consent(&prompt);
    consent.setDialogTimeout(std::chrono::milliseconds(300));
    service->setConsent(&consent);
    const std::string text = "Timed out: nobody answered the dialog in time; nothing was done";
    auto client = openClient("Origin: https://shop.example\r\n");
    const auto command = client->request(R"({"function":"getTokenSN"})");
    ASSERT_TRUE(command);
    const auto reply = nlohmann::json::parse(*command, nullptr, false);
    EXPECT_EQ(reply.value("errorCode", 0), 111) << *command;
    EXPECT_EQ(reply.value("comments", ""), text) << *command;
    const auto native = client->request(R"({"action":"getTokens","requestID":"r"})");
    ASSERT_TRUE(native);
    EXPECT_EQ(*native, R"({"requestID":"r","type":"error","data":{"code":"TIMED_OUT","message":")" + text + "\"}}");
    const auto version = client->request(R"({"function":"getVersion"})");
    ASSERT_TRUE(version);
    EXPECT_NE(version->find("getVersion"), std::string::npos) << *version;
    service->setConsent(nullptr);
}

} // namespace

const TestMain testMain({
    .application = TestMainOptions::Application::core,
});

} // namespace orvo::test
