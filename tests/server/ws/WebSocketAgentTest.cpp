// The running agent, driven by real clients: python3-websockets on both ports with every native
// action, and headless Chromium on a page from another loopback origin. The agent's endpoint log
// is read back with the owner key the test gives it.
#include "WebSocketTestSupport.h"
#include "core/Conversions.h"
#include "support/AgentProcess.h"
#include "support/AnswerLog.h"
#include "support/BuildLocations.h"
#include "support/FreePort.h"
#include "support/Process.h"
#include "support/SoftHSMToken.h"
#include "support/TempDir.h"
#include "support/TestMain.h"
#include "support/TestTime.h"

#include <QSettings>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

namespace orvo::test
{
namespace
{

// A port free on both loopback addresses just now.
std::string withoutTimes(const std::string& text)
{
    return std::regex_replace(text, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"), "<time>");
}

class WebSocketAgentTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        owner = OwnerKeys::generate();
        ports = { freePort(), freePort() };
        {
            QSettings settings(QString::fromStdString((home / "settings.ini").string()), QSettings::IniFormat);
            settings.setValue("endpointLogOwnerPublicKey",
                QString::fromStdString(base64String(owner.publicKey.data(), owner.publicKey.size())));
            settings.setValue("wsPort", ports[0]);
            settings.setValue("wsAdditionalPort", ports[1]);
            // The HTTP server comes first and must start for the WebSocket server to follow.
            settings.setValue("httpPort", freePort());
            settings.setValue("httpsPort", freePort());
        }
        agent = std::make_unique<BackgroundProcess>(std::vector<std::string> { ORVO_AGENT_PATH },
            BackgroundOptions {
                .env = { { "XDG_CONFIG_HOME", (home / "config").string() },
                    { "XDG_DATA_HOME", (home / "data").string() }, { "XDG_STATE_HOME", (home / "state").string() },
                    { "ORVO_SETTINGS_FILE", (home / "settings.ini").string() }, { "QT_QPA_PLATFORM", "offscreen" } },
                .logFile = home / "agent.log" });
        ASSERT_TRUE(pumpUntil([&] { return RawClient(ports[1]).connected(); }, 15000)) << "the agent never listened\n"
                                                                                       << agent->log();
    }

    // SIGTERM, then SIGKILL when it has not ended after five seconds.
    void TearDown() override { agent.reset(); }

    // The records of the WebSocket connections the agent has written so far, leaving out the
    // probes that waited for it to listen (they never sent a byte: a CLOSE record alone).
    std::vector<LogRecord> records()
    {
        const auto logs = home / "state" / "OrvoTokenManager" / "Logs";
        std::vector<LogRecord> all;
        for (const auto& session : std::filesystem::directory_iterator(logs))
            all = webSocketRecords(session.path(), owner.privateKey);
        std::set<std::string> opened;
        for (const auto& record : all) {
            if (record.method == "OPEN")
                opened.insert(record.client);
        }
        std::erase_if(all, [&](const LogRecord& record) { return !opened.contains(record.client); });
        return all;
    }
    // Waits for the agent's logger thread to write at least `count` records.
    std::vector<LogRecord> waitForRecords(std::size_t count)
    {
        std::vector<LogRecord> found;
        pumpUntil([&] { return (found = records()).size() >= count; }, 10000);
        return found;
    }

    TempDir home { "orvo-ws-agent" };
    OwnerKeys owner;
    std::vector<quint16> ports;
    std::unique_ptr<BackgroundProcess> agent;
};

TEST_F(WebSocketAgentTest, AnswersEveryNativeActionOnBothPorts)
{
    const std::string notAuthenticated
        = R"({"requestID":"%","type":"error","data":{"code":"NOT_AUTHENTICATED","message":"Please authenticate first"}})";
    const struct {
        std::string message;
        std::string reply; // timestamps as <time>; a trailing "..." compares only the start
        std::string record;
    } cases[] = {
        { R"({"action":"status","requestID":"1"})",
            R"({"requestID":"1","type":"status","data":{"isAuthenticated":"false","service":"OrvoTokenManager",)"
            R"("timestamp":"<time>","tokenConnected":"false","version":"1.0.0"}})",
            "NATIVE /status" },
        { R"({"action":"subscribe","params":{"events":["token_connected","token_disconnected"]}})",
            R"({"type":"subscribed","data":{"events":"token_connected,token_disconnected"}})", "NATIVE /subscribe" },
        { R"({"action":"unsubscribe"})", R"({"type":"unsubscribed","data":{"message":"Unsubscribed from events"}})",
            "NATIVE /unsubscribe" },
        { R"({"action":"getTokens"})", R"({"type":"tokens","data":{"count":"1","tokens":"[{\"id\":\"token_...)",
            "NATIVE /getTokens" },
        { R"({"action":"getSlots"})", R"({"type":"slots","data":{"count":"2","slot_0_desc":"SoftHSM slot ...)",
            "NATIVE /getSlots" },
        { R"({"action":"getCertificates","requestID":"%"})", notAuthenticated, "NATIVE /getCertificates" },
        { R"({"action":"sign","requestID":"%","params":{"data":"AQID"}})", notAuthenticated, "NATIVE /sign" },
        { R"({"action":"ping"})", R"({"type":"pong","data":{"timestamp":"<time>"}})", "NATIVE /ping" },
        { R"({"action":"GETTOKENS"})",
            R"({"type":"error","data":{"code":"UNKNOWN_ACTION","message":"Unknown action: GETTOKENS"}})",
            "NATIVE /GETTOKENS" },
        { "{}",
            R"({"certInfos":null,"comments":"No function specified","errorCode":108,"macaddresses":null,"result":108,)"
            R"("signedMsg":null,"signedMsgArray":null,"status":"error","tokenStatus":null,"var1":null,"var2":null,)"
            R"("var3":null,"version":null})",
            "ORVO /?" },
        { R"({"function":"getVersion"})",
            R"({"certInfos":null,"comments":null,"errorCode":0,"macaddresses":null,"result":0,"signedMsg":null,)"
            R"("signedMsgArray":null,"status":"success","tokenStatus":null,"var1":null,"var2":null,"var3":null,)"
            R"("version":"...)",
            "ORVO /getVersion" },
    };
    std::vector<std::string> arguments;
    for (const quint16 port : ports) {
        SCOPED_TRACE(port);
        std::vector<std::string> argv = { "/usr/bin/python3", std::string(ORVO_WS_CLIENTS_DIR) + "/ws_client.py",
            "ws://127.0.0.1:" + std::to_string(port) };
        for (const auto& c : cases)
            argv.push_back(c.message);
        const ProcessResult result = runProcess(argv);
        ASSERT_EQ(result.exitCode, 0) << result.err;
        std::istringstream lines(result.out);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.message);
            std::string line;
            ASSERT_TRUE(std::getline(lines, line));
            line = withoutTimes(line);
            if (c.reply.ends_with("...")) {
                EXPECT_TRUE(line.starts_with(c.reply.substr(0, c.reply.size() - 3))) << line;
            } else {
                EXPECT_EQ(line, c.reply);
            }
        }
    }
    // One OPEN, a record per message and one CLOSE for each connection.
    const auto all = waitForRecords(2 * (std::size(cases) + 2));
    ASSERT_EQ(all.size(), 2 * (std::size(cases) + 2));
    std::vector<std::string> expected = { "OPEN /" };
    for (const auto& c : cases)
        expected.push_back(c.record);
    expected.push_back("CLOSE /");
    std::set<std::string> clients;
    for (const auto& record : all)
        clients.insert(record.client);
    ASSERT_EQ(clients.size(), 2u);
    for (const std::string& client : clients) {
        SCOPED_TRACE(client);
        const auto mine = recordsOf(all, client);
        // The connection's own records open and close its channel; the sign and ping records
        // have channels of their own.
        std::vector<std::string> ws;
        for (const auto& record : mine) {
            if (record.channel == "ws")
                ws.push_back(record.method + " " + record.path);
        }
        ASSERT_FALSE(ws.empty());
        EXPECT_EQ(ws.front(), "OPEN /");
        EXPECT_EQ(ws.back(), "CLOSE /");
        std::vector<std::string> methods = methodsOf(mine);
        std::vector<std::string> wanted = expected;
        std::sort(methods.begin(), methods.end());
        std::sort(wanted.begin(), wanted.end());
        EXPECT_EQ(methods, wanted);
    }
}

// The agent's resident memory, from /proc; 0 when it cannot be read.
std::uint64_t residentBytes(qint64 pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:"))
            return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

// The flood must not grow the agent; under AddressSanitizer up to 256 MB of freed memory is kept
// in its quarantine, and counts as resident.
#if defined(ORVO_TESTS_SANITIZED)
constexpr std::uint64_t floodedResidentBound = (300u + 256u) * 1024 * 1024;
#else
constexpr std::uint64_t floodedResidentBound = 300u * 1024 * 1024;
#endif

TEST_F(WebSocketAgentTest, AClientThatNeverReadsHoldsUpOnlyItself)
{
    // 100,000 commands from a client whose replies are never taken: reading from it pauses once
    // its unsent replies pass the cap, so its own sends stall and the agent's memory stays put.
    BackgroundProcess flood(
        { "/usr/bin/python3", std::string(ORVO_WS_CLIENTS_DIR) + "/ws_flood.py",
            "ws://127.0.0.1:" + std::to_string(ports[0]), R"({"function":"getVersion"})", "100000", "20" },
        { .input = true });
    std::string progress;
    std::uint64_t peak = 0;
    const bool done = pumpUntil(
        [&] {
            peak = std::max(peak, residentBytes(agent->pid()));
            progress = flood.log();
            return progress.find("done") != std::string::npos;
        },
        60000);
    ASSERT_TRUE(done) << progress;
    EXPECT_LT(peak, floodedResidentBound) << "peak resident memory while flooded";

    // Another client meanwhile is served at once.
    RawClient other(ports[0]);
    ASSERT_TRUE(other.handshake());
    other.send(clientFrame(0x1, R"({"action":"ping"})"));
    const auto reply = other.nextFrame(2000);
    ASSERT_TRUE(reply) << "no answer within 2 s beside the flooding client";
    EXPECT_NE(reply->payload.find("pong"), std::string::npos);
    peak = std::max(peak, residentBytes(agent->pid()));
    EXPECT_LT(peak, floodedResidentBound);

    flood.closeInput();
    flood.waitForExit(std::chrono::seconds(5));
}

// A message over 16 MiB from a client that sends it whole, as a page's WebSocket does: the reply
// in the message's own protocol reaches it before the close (the agent drops the rest of the
// message meanwhile instead of ending the connection under the client's send).
TEST_F(WebSocketAgentTest, AMessageOverTheCapIsAnsweredInItsProtocol)
{
    const struct {
        const char* message;
        const char* says;
    } cases[] = {
        { R"(@oversize:{"function":"signMSG","obj":")", R"("comments":"The message is over 16 MiB","errorCode":-1)" },
        { R"(@oversize:{"action":"sign","requestID":"r-67","params":{"data":")",
            R"("code":"MESSAGE_TOO_LARGE","message":"The message is over 16 MiB")" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const ProcessResult result
            = runProcess({ "/usr/bin/python3", std::string(ORVO_WS_CLIENTS_DIR) + "/ws_client.py",
                "ws://127.0.0.1:" + std::to_string(ports[0]), c.message });
        ASSERT_EQ(result.exitCode, 0) << result.err;
        EXPECT_NE(result.out.find(c.says), std::string::npos) << result.out;
    }
}

// The handshakes refused with a status: the status of their row, no body, the connection closed,
// on both ports; nothing opens, so a message sent after the head is never read.
TEST_F(WebSocketAgentTest, RefusedHandshakesAnswerTheirStatusAlone)
{
    const auto head = [](const std::string& host, const std::string& version, const std::string& extra = {}) {
        return "GET / HTTP/1.1\r\nHost: " + host
            + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
            + version + extra + "\r\n";
    };
    struct Case {
        const char* name;
        std::string request;
        std::string statusLine;
    };
    const Case cases[] = {
        { "no Host",
            "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
            "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
            "HTTP/1.1 400 Bad Request\r\n" },
        { "Host twice", head("127.0.0.1", "Sec-WebSocket-Version: 13\r\n", "Host: evil.example\r\n"),
            "HTTP/1.1 400 Bad Request\r\n" },
        { "Origin twice",
            head("127.0.0.1", "Sec-WebSocket-Version: 13\r\n",
                "Origin: https://bank.example\r\nOrigin: https://evil.example\r\n"),
            "HTTP/1.1 400 Bad Request\r\n" },
        { "a rebound name in Host", head("evil.example:1234", "Sec-WebSocket-Version: 13\r\n"),
            "HTTP/1.1 403 Forbidden\r\n" },
        { "an older version", head("localhost", "Sec-WebSocket-Version: 8\r\n"),
            "HTTP/1.1 426 Upgrade Required\r\nSec-WebSocket-Version: 13\r\n" },
        { "no version", head("127.0.0.1", ""), "HTTP/1.1 426 Upgrade Required\r\nSec-WebSocket-Version: 13\r\n" },
    };
    for (const quint16 port : ports) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " on " + std::to_string(port));
            RawClient client(port);
            ASSERT_TRUE(client.connected());
            client.send(c.request + clientFrame(0x1, R"({"action":"ping"})"));
            ASSERT_TRUE(client.waitForEnd()) << client.received;
            recordHandshakeRefusal(c.request, client.received);
            EXPECT_EQ(client.received.substr(0, c.statusLine.size()), c.statusLine);
            const auto end = client.received.find("\r\n\r\n");
            ASSERT_NE(end, std::string::npos) << client.received;
            EXPECT_NE(client.received.find("Content-Length: 0\r\n"), std::string::npos) << client.received;
            EXPECT_EQ(client.received.substr(end + 4), "") << "a body, or a reply to the message";
        }
    }
}

TEST_F(WebSocketAgentTest, AnswersAPageInHeadlessChromium)
{
    if (!std::filesystem::exists("/usr/bin/chromium"))
        GTEST_SKIP() << "chromium is not installed";
    const quint16 pagePort = freePort();
    BackgroundProcess pages(
        { "/usr/bin/python3", std::string(ORVO_WS_CLIENTS_DIR) + "/ws_page_server.py", std::to_string(pagePort) });
    ASSERT_TRUE(pumpUntil([&] { return RawClient(pagePort).connected(); }, 10000));

    TempDir profile("orvo-chromium");
    const std::string url
        = "http://127.0.0.1:" + std::to_string(pagePort) + "/ws_page.html?port=" + std::to_string(ports[0]);
    const ProcessResult result = runProcess({ "/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu",
        "--user-data-dir=" + profile.path().string(), "--dump-dom", url });
    pages.terminate(SIGKILL);
    ASSERT_EQ(result.exitCode, 0) << result.err;

    std::smatch match;
    ASSERT_TRUE(std::regex_search(result.out, match, std::regex(R"(<pre id="reply">(.*)</pre>)"))) << result.out;
    const auto reply = nlohmann::json::parse(match[1].str(), nullptr, false);
    ASSERT_FALSE(reply.is_discarded()) << match[1].str();
    EXPECT_EQ(reply["requestID"], "from-browser");
    EXPECT_EQ(reply["type"], "status");
    EXPECT_EQ(reply["data"]["service"], "OrvoTokenManager");

    // The page's origin is on the record of its connection.
    const auto all = waitForRecords(3);
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all[0].method, "OPEN");
    EXPECT_EQ(all[0].origin, "http://127.0.0.1:" + std::to_string(pagePort));
    EXPECT_EQ(all[1].method + " " + all[1].path, "NATIVE /status");
}

} // namespace

const TestMain testMain({
    .application = TestMainOptions::Application::core,
    .softHSM = TestMainOptions::Token {},
});

} // namespace orvo::test
