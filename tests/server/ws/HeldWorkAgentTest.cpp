// Pages that hold work cannot take the agent's memory nor lock the user's bank out: the running
// agent over SoftHSM2 with nobody answering its dialogs, an untrusted loopback origin holding large
// and many requests over python3-websockets, curl and headless Chromium, a trusted page and a local
// program signing meanwhile, the agent's resident memory read from /proc, and a page that names a
// certificate it guesses answered at the same step as one that names a held one.
#include "core/Conversions.h"
#include "core/JSONBounds.h"
#include "server/common/RequestRates.h"
#include "signing/X509CertificateParser.h"
#include "support/AgentProcess.h"
#include "support/BuildLocations.h"
#include "support/FreePort.h"
#include "support/Process.h"
#include "support/SoftHSMToken.h"
#include "support/TempDir.h"
#include "support/TestMain.h"
#include "support/TestPKI.h"
#include "support/TestTime.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <charconv>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace orvo::test
{
namespace
{

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* userPIN = "Held-pin-5150";
const std::string page = "http://127.0.0.1:7443"; // never trusted
const std::string bank = "https://bank.example"; // in trustedOrigins

SoftHSMKeyPair& signerKey()
{
    static SoftHSMKeyPair pair;
    return pair;
}

struct Reply {
    int connection = 0;
    std::string text;
};

// One run of ws_hold.py: its connections stay open until it is let go.
class Holder
{
public:
    Holder(const std::vector<std::string>& argv, const std::filesystem::path& log)
        : process_(argv, BackgroundOptions { .logFile = log, .input = true })
    {
    }
    ~Holder() { letGo(); }
    void letGo()
    {
        process_.closeInput();
        process_.waitForExit(scaled(20s));
    }
    // The replies received before it started holding; none when it never got there.
    std::optional<std::vector<Reply>> replies()
    {
        if (!process_.waitForLog("HOLDING ", scaled(240s)))
            return std::nullopt;
        std::vector<Reply> found;
        std::istringstream lines(process_.log());
        for (std::string line; std::getline(lines, line);) {
            std::smatch parts;
            if (std::regex_match(line, parts, std::regex(R"(REPLY (\d+) \S+ (.*))")))
                found.push_back({ std::stoi(parts[1]), parts[2] });
        }
        return found;
    }
    std::string log() const { return process_.log(); }

private:
    BackgroundProcess process_;
};

class HeldWorkAgentTest : public ::testing::Test
{
protected:
    void SetUp() override { startAgent(); }

    void startAgent(const std::string& trusted = bank, const std::string& dialogTimeoutSeconds = "180")
    {
        agent.reset();
        ports = { freePort(), freePort() };
        agent = std::make_unique<AgentProcess>(AgentProcess::Options {
            ORVO_AGENT_PATH,
            { { "wsPort", std::to_string(ports[0]) }, { "wsAdditionalPort", std::to_string(ports[1]) },
                { "trustedOrigins", trusted }, { "dialogTimeoutSeconds", dialogTimeoutSeconds } },
            { { "ORVO_PKCS11_MODULE", SoftHSMToken::modulePath() } },
        });
        const auto http = agent->waitForNumberAfter("HTTP Server started on port ");
        ASSERT_TRUE(http) << agent->log();
        httpPort = *http;
        ASSERT_TRUE(agent->waitForLog("WebSocket Server started on ports")) << agent->log();
    }

    std::string webSocketURL() const { return "ws://127.0.0.1:" + std::to_string(ports[0]); }
    std::string httpURL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(httpPort) + path; }

    // Holds until `expected` replies came (all by default) or the seconds passed.
    std::unique_ptr<Holder> hold(const std::string& origin, int connections, int messages, std::size_t size,
        int seconds, const json& extra = json::object(), int expected = 0)
    {
        return std::make_unique<Holder>(
            std::vector<std::string> { "/usr/bin/python3", std::string(ORVO_WS_CLIENTS_DIR) + "/ws_hold.py",
                webSocketURL(), origin, std::to_string(connections), std::to_string(messages), std::to_string(size),
                std::to_string(seconds), extra.dump(), std::to_string(expected) },
            folder / ("hold-" + std::to_string(++holders) + ".log"));
    }

    // A curl POST left running in the background, with the body from a file.
    std::unique_ptr<BackgroundProcess> post(
        const std::string& path, const std::string& body, const std::optional<std::string>& origin)
    {
        const auto file = folder / ("body-" + std::to_string(++bodies) + ".json");
        std::ofstream(file, std::ios::binary) << body;
        std::vector<std::string> argv = { "/usr/bin/curl", "-sS", "--max-time", scaledSeconds(120), "-w",
            "\nHTTP %{http_code}\n", "-H", "Content-Type: application/json", "--data-binary", "@" + file.string() };
        if (origin)
            argv.insert(argv.end(), { "-H", "Origin: " + *origin });
        argv.push_back(httpURL(path));
        return std::make_unique<BackgroundProcess>(argv, Environment {}, folder / ("curl-" + std::to_string(bodies)));
    }

    // Resident memory of the agent in MB.
    long residentMB() const
    {
        std::ifstream status("/proc/" + std::to_string(agent->pid()) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("VmRSS:"))
                return std::stol(line.substr(6)) / 1024;
        }
        return -1;
    }

    // The agent's peak resident memory in MB.
    long peakResidentMB() const
    {
        std::ifstream status("/proc/" + std::to_string(agent->pid()) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("VmHWM:"))
                return std::stol(line.substr(6)) / 1024;
        }
        return -1;
    }

    // The start of what one silent signing request with the PIN answers over the WebSocket.
    std::string signOverWebSocket(const std::string& origin, std::size_t size)
    {
        auto signer = hold(origin, 1, 1, size, 60, { { "silent", true }, { "pin", userPIN } });
        const auto replies = signer->replies();
        if (!replies || replies->size() != 1)
            return signer->log();
        return replies->front().text;
    }

    TempDir folder { "orvo-held-work" };
    std::vector<int> ports;
    int httpPort = 0;
    int holders = 0;
    int bodies = 0;
    std::unique_ptr<AgentProcess> agent;
};

bool saysBusy(const std::string& reply)
{
    return reply.find("Too many requests waiting") != std::string::npos;
}

// Large requests of one untrusted page, each waiting for a PIN dialog nobody answers: the budget
// takes four of 16 MB, the rest are refused at once with a text that says why, the agent's memory
// stays bounded, and a trusted page and a local program still sign.
TEST_F(HeldWorkAgentTest, LargeRequestsOfAPageStayWithinTheBudget)
{
    constexpr std::size_t large = 16'000'000;
    const struct {
        const char* name;
        bool webSocket;
        int connections;
        int messages;
    } cases[] = {
        // A message refused for want of room closes its connection: each connection sends one.
        { "WebSocket: 6 connections, one message each", true, 6, 1 },
        { "HTTP: 5 requests", false, 5, 1 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startAgent(); // each case measures the memory of its own agent
        ASSERT_FALSE(HasFatalFailure());
        std::size_t waiting = 0;
        std::size_t busy = 0;
        std::unique_ptr<Holder> holder;
        std::vector<std::unique_ptr<BackgroundProcess>> curls;
        if (c.webSocket) {
            // Every message beyond the four the budget holds is refused; the four wait.
            holder = hold(page, c.connections, c.messages, large, 180, json::object(), c.connections * c.messages - 4);
            const auto replies = holder->replies();
            ASSERT_TRUE(replies) << holder->log() << agent->log();
            for (const Reply& reply : *replies)
                busy += saysBusy(reply.text) ? 1 : 0;
            EXPECT_EQ(busy, replies->size()) << holder->log();
            waiting = std::size_t(c.connections * c.messages) - replies->size();
        } else {
            const std::string body = R"({"obj":")" + std::string(large, 'A') + R"(","silent":true})";
            for (int i = 0; i < c.connections; ++i)
                curls.push_back(post("/crypto/signMSG", body, page));
            // The refused one answers while the others wait for the dialog.
            const auto answered = [&] {
                return std::size_t(std::count_if(curls.begin(), curls.end(),
                    [](const auto& curl) { return curl->log().find("HTTP ") != std::string::npos; }));
            };
            const std::size_t refusals = curls.size() - 4;
            for (auto until = std::chrono::steady_clock::now() + scaled(60s);
                 answered() < refusals && std::chrono::steady_clock::now() < until;)
                std::this_thread::sleep_for(100ms);
            for (auto& curl : curls) {
                if (curl->log().find("HTTP 429") != std::string::npos) {
                    ++busy;
                    EXPECT_TRUE(saysBusy(curl->log())) << curl->log();
                }
            }
            EXPECT_EQ(answered(), busy) << "only refusals come before the dialog is answered";
            waiting = curls.size() - busy;
        }
        EXPECT_EQ(waiting, 4u) << agent->log();
        EXPECT_EQ(busy, std::size_t(c.connections * c.messages) - 4);
        const long resident = residentMB();
#if !defined(ORVO_TESTS_SANITIZED)
        // AddressSanitizer's redzones and its quarantine of freed memory make the agent's size
        // another figure there; the refusals above are the same.
        EXPECT_LT(resident, 300) << "resident memory with four 16 MB requests held";
#endif
        std::cout << c.name << ": " << resident << " MB resident while four requests are held\n";

        // The page's work leaves the bank and local programs their own budget.
        for (const std::string& origin : { bank, std::string("-") }) {
            SCOPED_TRACE(origin);
            const std::string signedReply = signOverWebSocket(origin, 1'000'000);
            EXPECT_NE(signedReply.find(R"("errorCode":0,)"), std::string::npos) << signedReply;
        }
        const auto trusted = post("/crypto/signMSG",
            R"({"obj":")" + std::string(1'000'000, 'B') + R"(","silent":true,"pin":")" + userPIN + "\"}", bank);
        ASSERT_TRUE(trusted->waitForLog("HTTP ", scaled(60s)));
        EXPECT_NE(trusted->log().find("\"status\":\"success\""), std::string::npos) << trusted->log().substr(0, 300);
        EXPECT_NE(trusted->log().find("HTTP 200"), std::string::npos);
        // Nothing of the page's waiting requests answered while the others signed.
        for (const auto& curl : curls) {
            if (curl->log().find("HTTP 429") == std::string::npos) {
                EXPECT_EQ(curl->log().find("HTTP "), std::string::npos) << curl->log().substr(0, 300);
            }
        }
        if (holder) {
            const auto later = holder->replies();
            ASSERT_TRUE(later);
            EXPECT_EQ(later->size(), std::size_t(c.connections * c.messages) - 4) << holder->log();
        }
    }
}

// Bytes announced but not yet sent take their place in the budget before they are read: raw
// clients of an untrusted page that announce 16 MiB each (bodies and frames sent in slices, whole
// messages at once) or send a head that never ends leave the agent's memory bounded, at most the
// budget's few requests kept, and getVersion and a trusted page's signature answered meanwhile.
TEST_F(HeldWorkAgentTest, AnnouncedBytesTakeTheirPlaceBeforeTheyAreRead)
{
    // Without the budget these rows passed 900 MB; a 16 MiB text that never ends cost several times
    // its size while it was read as JSON, until such a text was refused without the library.
    const struct {
        const char* mode;
        int connections;
        long peakMB;
    } cases[] = {
        { "http-body", 60, 300 },
        { "https-body", 40, 300 },
        { "ws-frame", 60, 300 },
        { "head", 40, 300 },
        { "ws-message", 64, 300 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
#if defined(ORVO_TESTS_SANITIZED)
        // Under the sanitizers what counts is that nothing breaks: a quarter of the clients still
        // announce several times what the budget holds, at a quarter of the cost.
        const int connections = c.connections / 4;
#else
        const int connections = c.connections;
#endif
        startAgent();
        ASSERT_FALSE(HasFatalFailure());
        int port = c.mode[0] == 'w' ? ports[0] : httpPort;
        if (std::string_view(c.mode) == "https-body") {
            const auto https = agent->waitForNumberAfter("HTTPS Server started on port ");
            ASSERT_TRUE(https) << agent->log();
            port = *https;
        }
        BackgroundProcess flood({ "/usr/bin/python3", std::string(ORVO_WS_CLIENTS_DIR) + "/raw_flood.py", c.mode,
                                    std::to_string(port), std::to_string(connections), page, "60" },
            BackgroundOptions { .env = { { "ORVO_TEST_TIME_SCALE", std::to_string(timeScale()) } },
                .logFile = folder / (std::string(c.mode) + ".log"),
                .input = true });
        ASSERT_TRUE(flood.waitForLog("OPEN ", scaled(60s))) << flood.log();
        // The clients are sending; the agent answers others meanwhile.
        ASSERT_TRUE(flood.waitForLog("SENDING ", scaled(60s))) << flood.log();
        auto slowestVersion = 0ms;
        for (int probe = 0; probe < 3; ++probe) {
            const auto started = std::chrono::steady_clock::now();
            const ProcessResult version
                = runProcess({ "/usr/bin/curl", "-sS", "--max-time", scaledSeconds(30), httpURL("/crypto/getVersion") },
                    { .timeout = 40s });
            slowestVersion = std::max(slowestVersion,
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started));
            EXPECT_NE(version.out.find("version"), std::string::npos) << version.out << version.err;
        }
#if !defined(ORVO_TESTS_SANITIZED)
        // The times are the normal agent's (this binary runs in both builds); under the sanitizers
        // a 16 MiB frame costs the agent many times more, and what counts there is that nothing
        // breaks while it reads them.
        EXPECT_LT(slowestVersion, scaled(2s));
#endif
        const auto started = std::chrono::steady_clock::now();
        const auto trusted = post(
            "/crypto/signMSG", R"({"obj":"from the bank","silent":true,"pin":")" + std::string(userPIN) + "\"}", bank);
        ASSERT_TRUE(trusted->waitForLog("HTTP ", scaled(60s))) << agent->log();
        const auto signedIn = std::chrono::steady_clock::now() - started;
        // An empty reply means the agent ended: its last words say why (a sanitizer's report).
        const std::string agentLog = agent->log();
        EXPECT_NE(trusted->log().find("\"status\":\"success\""), std::string::npos) << trusted->log().substr(
            0, 300) << agentLog.substr(agentLog.size() - std::min<std::size_t>(agentLog.size(), 8000));
#if !defined(ORVO_TESTS_SANITIZED)
        EXPECT_LT(signedIn, scaled(2s));
#endif

        // The agent decides on every connection past the four it may keep; on a loaded machine it
        // may still be reading some announcements when the measures above are done.
        const int kept = 4;
        if (connections > kept) {
            EXPECT_TRUE(flood.waitForLog("DECIDED " + std::to_string(connections - kept) + "\n", scaled(60s)))
                << flood.log();
        }
        // Measured: the clients let go, each says what became of its connection.
        flood.closeInput();
        ASSERT_TRUE(flood.waitForLog("RESULT ", scaled(60s))) << flood.log();
        std::smatch counts;
        const std::string result = flood.log();
        ASSERT_TRUE(std::regex_search(result, counts, std::regex(R"(RESULT refused=(\d+) closed=(\d+) open=(\d+))")));
        // At most the four 16 MiB requests one page may have waiting are kept; the rest are refused.
        EXPECT_LE(std::stoi(counts[3]), kept) << result;
        const long peak = peakResidentMB();
#if !defined(ORVO_TESTS_SANITIZED)
        EXPECT_LT(peak, c.peakMB) << "peak resident memory";
#endif
        std::cout << c.mode << ": " << result.substr(result.find("RESULT")) << "peak " << peak << " MB, getVersion "
                  << slowestVersion.count() << " ms, trusted signature "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(signedIn).count() << " ms\n";
    }
}

// One GET over a connection of its own, read until the agent closes it: the status code, 0 when
// the connection failed or no status came.
int rawGet(int family, const std::string& address, int port, const std::string& head)
{
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    const timeval limit { 10, 0 };
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_storage storage {};
    socklen_t size = 0;
    if (family == AF_INET) {
        auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(std::uint16_t(port));
        ::inet_pton(AF_INET, address.c_str(), &v4.sin_addr);
        size = sizeof v4;
    } else {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(std::uint16_t(port));
        ::inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr);
        size = sizeof v6;
    }
    int status = 0;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), size) == 0
        && ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == ssize_t(head.size())) {
        std::string answer;
        char buffer[4096];
        for (ssize_t count; (count = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
            answer.append(buffer, std::size_t(count));
        if (answer.starts_with("HTTP/1.1 ") && answer.size() >= 12)
            std::from_chars(answer.data() + 9, answer.data() + 12, status);
    }
    ::close(fd);
    return status;
}

// Many small requests of pages neither starve the user nor keep the agent's memory: 64 raw
// connections asking getVersion as an untrusted page, and 18 more of another page through the
// three loopback names, for 20 s. The user's own program is answered within 200 ms (95 of 100),
// a trusted page still signs, the agent gives its memory back after the flood, and the pages are
// told to ask again later.
TEST_F(HeldWorkAgentTest, AFloodOfSmallRequestsLeavesTheUserServedAndTheMemoryGivenBack)
{
    const auto versionHead = [&](const std::string& host, const std::optional<std::string>& origin) {
        // A connection of its own for each request: the costlier flood, which a client may choose.
        return "GET /crypto/getVersion HTTP/1.1\r\nHost: " + host + ":" + std::to_string(httpPort)
            + "\r\nConnection: close\r\n" + (origin ? "Origin: " + *origin + "\r\n" : "") + "\r\n";
    };
    // Settled first: what the agent holds when idle after some requests of its own kind.
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(rawGet(AF_INET, "127.0.0.1", httpPort, versionHead("127.0.0.1", std::nullopt)), 200);
    std::this_thread::sleep_for(scaled(2s));
    const long idle = residentMB();

    struct Flooder {
        int family;
        std::string address;
        std::string host;
        std::string origin;
    };
    std::vector<Flooder> flooders;
    for (int i = 0; i < 64; ++i)
        flooders.push_back({ AF_INET, "127.0.0.1", "127.0.0.1", page });
    const std::string other = "https://ads.example";
    for (int i = 0; i < 6; ++i) {
        flooders.push_back({ AF_INET, "127.0.0.1", "127.0.0.1", other });
        flooders.push_back({ AF_INET, "127.0.0.1", "localhost", other });
        flooders.push_back({ AF_INET6, "::1", "[::1]", other });
    }
    std::atomic<bool> stop = false;
    std::atomic<long> served = 0, refused = 0, failed = 0, pageAsked = 0;
    std::vector<std::thread> threads;
    for (const Flooder& flooder : flooders) {
        threads.emplace_back([&, flooder, head = versionHead(flooder.host, flooder.origin)] {
            while (!stop) {
                const int status = rawGet(flooder.family, flooder.address, httpPort, head);
                (status == 200 ? served : status == 429 ? refused : failed) += 1;
                pageAsked += flooder.origin == page ? 1 : 0;
            }
        });
    }

    const auto floodStarted = std::chrono::steady_clock::now();
    const auto floodEnds = floodStarted + 20s;
    long peak = 0;
    std::vector<std::chrono::milliseconds> userTimes;
    std::vector<std::chrono::milliseconds> signatureTimes;
    std::unique_ptr<BackgroundProcess> signature;
    auto signatureStarted = floodStarted;
    while (std::chrono::steady_clock::now() < floodEnds) {
        peak = std::max(peak, residentMB());
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(rawGet(AF_INET, "127.0.0.1", httpPort, versionHead("127.0.0.1", std::nullopt)), 200);
        userTimes.push_back(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started));
        // The bank's page signs now and then meanwhile, one signature at a time.
        if (!signature && started > floodStarted + 3s) {
            signature = post("/crypto/signMSG",
                R"({"obj":"during the flood","silent":true,"pin":")" + std::string(userPIN) + "\"}", bank);
            signatureStarted = std::chrono::steady_clock::now();
        } else if (signature && signature->log().find("HTTP ") != std::string::npos) {
            signatureTimes.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - signatureStarted));
            EXPECT_NE(signature->log().find("\"status\":\"success\""), std::string::npos)
                << signature->log().substr(0, 300);
            signature.reset();
        }
        std::this_thread::sleep_for(50ms);
    }
    stop = true;
    for (auto& thread : threads)
        thread.join();
    const double floodSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - floodStarted).count();
    if (signature) {
        ASSERT_TRUE(signature->waitForLog("HTTP ", scaled(60s)));
        signatureTimes.push_back(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signatureStarted));
        EXPECT_NE(signature->log().find("\"status\":\"success\""), std::string::npos)
            << signature->log().substr(0, 300);
    }
    std::this_thread::sleep_for(5s);
    const long after = residentMB();

    ASSERT_GE(userTimes.size(), 20u);
    std::sort(userTimes.begin(), userTimes.end());
    const auto userP95 = userTimes[userTimes.size() * 95 / 100];
    ASSERT_FALSE(signatureTimes.empty());
    const auto slowestSignature = *std::max_element(signatureTimes.begin(), signatureTimes.end());
    std::cout << "flood: " << served << " served, " << refused << " refused (429), " << failed
              << " failed; user getVersion p95 " << userP95.count() << " ms of " << userTimes.size() << "; "
              << signatureTimes.size() << " signatures, slowest " << slowestSignature.count() << " ms; resident "
              << idle << " MB idle, " << peak << " MB peak, " << after << " MB 5 s after\n";
    // One page may ask 100 times a second after a burst of 200: past that it is told to wait. A
    // machine too slow to serve the flood that fast never brings it there.
    const RequestRates::Limits limits;
    if (double(pageAsked) > limits.originBurst + limits.originPerSecond * floodSeconds * 1.2) {
        EXPECT_GT(refused.load(), 0) << "the pages were never told to wait";
    }
    // Served, never starved: a stall of a second or more is a fault. How fast it is served under the
    // flood is measured by bench/http-getversion, not here, where neighbouring tests share the cores.
    EXPECT_LT(userP95, scaled(1s));
    // The bank's signatures succeed meanwhile (checked as each ends), each within its deadline:
    // the pages' connections never hold the agent's other work. The memory during the flood is
    // measured by bench/http-getversion.
    EXPECT_GE(signatureTimes.size(), 2u);
    EXPECT_LT(slowestSignature, scaled(2s));
#if !defined(ORVO_TESTS_SANITIZED)
    // Under the sanitizers every allocation carries redzones and freed memory waits in a
    // quarantine: the sizes are another figure there, and what counts is the service above.
    EXPECT_LT(after, idle + 30) << "resident memory 5 s after the flood";
#endif
}

namespace
{

// A connection that asks the same head again and again, each answer read by its Content-Length:
// a page's kept connection. Counts what it was answered, and each time the agent ended it.
struct KeptConnection {
    int fd = -1;
    ~KeptConnection() { end(); }
    void end()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    bool open(int port)
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const timeval limit { 10, 0 };
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_in v4 {};
        v4.sin_family = AF_INET;
        v4.sin_port = htons(std::uint16_t(port));
        ::inet_pton(AF_INET, "127.0.0.1", &v4.sin_addr);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&v4), sizeof v4) != 0) {
            end();
            return false;
        }
        return true;
    }
    // The status of one exchange, 0 when the connection ended before its answer.
    int ask(const std::string& head)
    {
        if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) != ssize_t(head.size()))
            return 0;
        std::string answer;
        char buffer[4096];
        std::size_t end = std::string::npos;
        std::size_t length = 0;
        while (end == std::string::npos || answer.size() < end + 4 + length) {
            const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
            if (count <= 0)
                return 0;
            answer.append(buffer, std::size_t(count));
            if (end == std::string::npos && (end = answer.find("\r\n\r\n")) != std::string::npos) {
                const auto at = answer.find("Content-Length: ");
                length = 0;
                if (at < end)
                    std::from_chars(answer.data() + at + 16, answer.data() + end, length);
            }
        }
        int status = 0;
        std::from_chars(answer.data() + 9, answer.data() + 12, status);
        if (answer.find("Connection: close") < end)
            this->end();
        return status;
    }
};

} // namespace

// A page's kept connections past its peer's share (140 of one address, each asking getVersion over
// and over) neither reset nor slow the user's own requests, nor a trusted page's signatures: the
// page's newest connections are refused (429) and closed instead.
TEST_F(HeldWorkAgentTest, KeptConnectionsOfAPageLeaveRoomForTheUser)
{
    const std::string pageHead = "GET /crypto/getVersion HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(httpPort)
        + "\r\nOrigin: " + page + "\r\n\r\n";
    std::atomic<bool> stop = false;
    std::atomic<long> answered = 0, refused = 0, ended = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 140; ++i) {
        threads.emplace_back([&] {
            KeptConnection connection;
            while (!stop) {
                if (connection.fd < 0 && !connection.open(httpPort)) {
                    std::this_thread::sleep_for(50ms);
                    continue;
                }
                const int status = connection.ask(pageHead);
                (status == 200 ? answered : status == 429 ? refused : ended) += 1;
                if (status != 200)
                    std::this_thread::sleep_for(20ms);
            }
        });
    }
    const auto userHead = "GET /crypto/getVersion HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(httpPort)
        + "\r\nConnection: close\r\n\r\n";
    std::this_thread::sleep_for(scaled(1s));
    std::vector<std::chrono::milliseconds> userTimes;
    int userFailures = 0;
    // Ten seconds of the flood, and longer on a slow machine until twenty requests made the measure.
    const auto floodStarted = std::chrono::steady_clock::now();
    const auto measured = [&] {
        const auto elapsed = std::chrono::steady_clock::now() - floodStarted;
        return (elapsed >= 10s && userTimes.size() >= 20) || elapsed >= scaled(10s);
    };
    std::unique_ptr<BackgroundProcess> signature = post("/crypto/signMSG",
        R"({"obj":"beside kept connections","silent":true,"pin":")" + std::string(userPIN) + "\"}", bank);
    while (!measured()) {
        const auto started = std::chrono::steady_clock::now();
        const int status = rawGet(AF_INET, "127.0.0.1", httpPort, userHead);
        userFailures += status == 200 ? 0 : 1;
        userTimes.push_back(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started));
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(signature->waitForLog("HTTP ", scaled(30s))) << signature->log();
    const std::string signed_ = signature->log();
    stop = true;
    for (auto& thread : threads)
        thread.join();

    ASSERT_GE(userTimes.size(), 20u);
    std::sort(userTimes.begin(), userTimes.end());
    const auto userP95 = userTimes[userTimes.size() * 95 / 100];
    std::cout << "kept connections: " << answered << " answered, " << refused << " refused (429), " << ended
              << " ended; user getVersion p95 " << userP95.count() << " ms of " << userTimes.size() << "\n";
    EXPECT_EQ(userFailures, 0) << "the user's requests were reset or refused";
#if !defined(ORVO_TESTS_SANITIZED)
    // Under the sanitizers, on loaded cores, what counts is that none was reset or refused.
    // Served, never starved: a stall of a second or more is a fault. How fast it is served under the
    // flood is measured by bench/http-getversion, not here, where neighbouring tests share the cores.
    EXPECT_LT(userP95, scaled(1s));
#endif
    EXPECT_NE(signed_.find("\"status\":\"success\""), std::string::npos) << signed_.substr(0, 300);
    EXPECT_GT(refused.load(), 0) << "the page was never told to wait";
}

namespace
{

// One request of a page over a connection of its own, and what the agent first answers: an HTTP
// answer's body, or a WebSocket message's first reply; empty when none came.
std::string firstAnswer(int port, const std::string& origin, const std::string& body, bool webSocket)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const timeval limit { 60, 0 };
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in v4 {};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(std::uint16_t(port));
    ::inet_pton(AF_INET, "127.0.0.1", &v4.sin_addr);
    std::string received;
    const auto sendAll = [fd](std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent <= 0)
                return false;
            bytes.remove_prefix(std::size_t(sent));
        }
        return true;
    };
    // Reads until `whole` tells how long the answer is and that much came.
    const auto readUntil = [&](const auto& whole) {
        char buffer[65536];
        for (ssize_t count; !whole(received) && (count = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
            received.append(buffer, std::size_t(count));
        return whole(received);
    };
    const auto headEnd = [](const std::string& bytes) { return bytes.find("\r\n\r\n"); };
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&v4), sizeof v4) != 0) {
        ::close(fd);
        return answer;
    }
    if (!webSocket) {
        const bool read
            = sendAll("POST /crypto/signMSG HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + origin
                  + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n")
            && sendAll(body) && readUntil([&](const std::string& bytes) {
                   const auto end = headEnd(bytes);
                   const auto length = bytes.find("Content-Length: ");
                   return end != std::string::npos && length < end
                       && bytes.size() >= end + 4 + std::stoul(bytes.substr(length + 16));
               });
        if (read)
            answer = received.substr(0, received.find("\r\n")) + "\n" + received.substr(headEnd(received) + 4);
    } else {
        // Masked with a zero key, which leaves the payload as it is.
        std::string frame { char(0x81), char(0x80 | 127) };
        for (int shift = 56; shift >= 0; shift -= 8)
            frame += char((std::uint64_t(body.size()) >> shift) & 0xFF);
        frame.append(4, '\0');
        const bool open = sendAll("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nOrigin: " + origin
                              + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
                                "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
            && readUntil([&](const std::string& bytes) { return headEnd(bytes) != std::string::npos; });
        if (open) {
            received.erase(0, headEnd(received) + 4);
            // The first server frame: a text frame of the reply.
            const auto frameLength
                = [](const std::string& bytes) -> std::optional<std::pair<std::size_t, std::size_t>> {
                if (bytes.size() < 2)
                    return std::nullopt;
                const std::size_t length = std::uint8_t(bytes[1]) & 0x7F;
                if (length < 126)
                    return std::pair { std::size_t(2), length };
                if (length == 126 && bytes.size() >= 4)
                    return std::pair { std::size_t(4),
                        (std::size_t(std::uint8_t(bytes[2])) << 8) | std::uint8_t(bytes[3]) };
                return std::nullopt;
            };
            const bool read = sendAll(frame) && sendAll(body) && readUntil([&](const std::string& bytes) {
                const auto length = frameLength(bytes);
                return length && bytes.size() >= length->first + length->second;
            });
            if (read) {
                const auto length = *frameLength(received);
                answer = received.substr(length.first, length.second);
            }
        }
    }
    ::close(fd);
    return answer;
}

} // namespace

// What a page's request makes once read is bounded, not only its bytes: four bodies of 11 MB of the
// smallest values a list holds, or nested as deep as they go, from one untrusted page, each within
// every cap and the page's budget, are refused at the documented bound as they are read, over
// HTTP and the WebSocket, in each protocol's words; the agent's memory stays near their bytes and
// the user's getVersion is answered meanwhile. (Read as trees, they took the agent from 56 to
// 1,634 MB and held its main thread for seconds.)
TEST_F(HeldWorkAgentTest, DenseBodiesAreRefusedAtTheirBoundAsTheyAreRead)
{
    constexpr std::size_t size = 11'000'000;
    const auto listOf = [](std::string_view before, std::string_view item, std::string_view after) {
        std::string body(before);
        body.reserve(size + 64);
        while (body.size() + item.size() + after.size() < size)
            body += item;
        body.pop_back(); // the last separator
        return body + std::string(after);
    };
    const auto nestedIn
        = [](std::string_view before, std::string_view open, std::string_view close, std::string_view after) {
              const std::size_t levels = (size - before.size() - after.size()) / (open.size() + close.size());
              std::string body(before);
              for (std::size_t i = 0; i < levels; ++i)
                  body += open;
              body += "1";
              for (std::size_t i = 0; i < levels; ++i)
                  body += close;
              return body + std::string(after);
          };
    const std::string words(jsonBoundsText);
    const struct {
        const char* name;
        bool webSocket;
        std::string body;
        std::string answer; // what the answer holds
    } cases[] = {
        { "HTTP signMSG, a list of empty texts", false, listOf(R"({"objArray":[)", R"("",)", "]}"),
            "HTTP/1.1 400 Bad Request\n" + json({ { "code", "ERROR" }, { "message", words } }).dump() },
        { "HTTP signMSG, objects in objects", false, nestedIn("", R"({"a":)", "}", ""),
            "HTTP/1.1 400 Bad Request\n" + json({ { "code", "ERROR" }, { "message", words } }).dump() },
        { "a command, a list of numbers", true, listOf(R"({"function":"signMSG","objArray":[)", "0,", "]}"),
            R"("comments":")" + words + R"(","errorCode":108,)" },
        { "a native action, arrays in arrays", true,
            nestedIn(R"({"action":"sign","requestID":"dense","params":{"data":)", "[", "]", "}}"),
            R"({"requestID":"dense","type":"error","data":{"code":"INVALID_REQUEST","message":")" + words + R"("}})" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startAgent(); // each case measures the memory of its own agent
        ASSERT_FALSE(HasFatalFailure());
        const long idle = residentMB();
        const int port = c.webSocket ? ports[0] : httpPort;
        std::vector<std::string> answers(4);
        std::atomic<int> done = 0;
        std::vector<std::thread> senders;
        for (std::string& answer : answers) {
            senders.emplace_back([&, port] {
                answer = firstAnswer(port, page, c.body, c.webSocket);
                ++done;
            });
        }
        const auto userHead = "GET /crypto/getVersion HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(httpPort)
            + "\r\nConnection: close\r\n\r\n";
        std::vector<std::chrono::milliseconds> userTimes;
        long peak = idle;
        const auto until = std::chrono::steady_clock::now() + scaled(120s);
        while ((done < int(answers.size()) || userTimes.size() < 20) && std::chrono::steady_clock::now() < until) {
            peak = std::max(peak, residentMB());
            const auto started = std::chrono::steady_clock::now();
            EXPECT_EQ(rawGet(AF_INET, "127.0.0.1", httpPort, userHead), 200);
            userTimes.push_back(
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started));
            std::this_thread::sleep_for(50ms);
        }
        for (auto& sender : senders)
            sender.join();
        peak = std::max(peak, peakResidentMB());
        for (const std::string& answer : answers)
            EXPECT_NE(answer.find(c.answer), std::string::npos) << "expected " << c.answer << "\n"
                                                                << answer.substr(0, 500);
        std::sort(userTimes.begin(), userTimes.end());
        const auto userP95 = userTimes[userTimes.size() * 95 / 100];
        std::cout << c.name << ": resident " << idle << " MB idle, " << peak << " MB peak; user getVersion p95 "
                  << userP95.count() << " ms of " << userTimes.size() << "\n";
#if !defined(ORVO_TESTS_SANITIZED)
        // Under the sanitizers the sizes and times are another figure; the refusals above are the same.
        EXPECT_LT(peak, 300) << "peak resident memory";
        // Served, never starved: a stall of a second or more is a fault. How fast it is served under the
        // flood is measured by bench/http-getversion, not here, where neighbouring tests share the cores.
        EXPECT_LT(userP95, scaled(1s));
#endif
    }
}

// A page that opens every connection the server allows, each with a request waiting, neither keeps
// the bank's page nor a local program out: it is refused past a few busy connections, and the
// newcomers take the place of its idle ones.
TEST_F(HeldWorkAgentTest, ManyBusyConnectionsOfAPageLeaveRoomForTrustedPeers)
{
    // Sixty refusals are expected; the four waiting requests are counted again at the end.
    auto holder = hold(page, 64, 1, 16, 10, json::object(), 60);
    const auto replies = holder->replies();
    ASSERT_TRUE(replies) << holder->log() << agent->log();
    std::size_t busy = 0;
    for (const Reply& reply : *replies)
        busy += saysBusy(reply.text) ? 1 : 0;
    EXPECT_EQ(busy, 60u) << holder->log();
    EXPECT_EQ(replies->size(), 60u) << "four connections of the page keep a request waiting";
    for (const std::string& origin : { bank, std::string("-") }) {
        SCOPED_TRACE(origin);
        const std::string signedReply = signOverWebSocket(origin, 64);
        EXPECT_NE(signedReply.find(R"("errorCode":0,)"), std::string::npos) << signedReply << agent->log();
    }
    // The page's four requests still wait while the others signed.
    const auto later = holder->replies();
    ASSERT_TRUE(later);
    EXPECT_EQ(later->size(), 60u) << holder->log();
    // One PIN dialog for the page, however many of its requests wait.
    const std::string log = agent->log();
    std::size_t dialogs = 0;
    for (auto at = log.find("PIN dialog shown for " + page); at != std::string::npos;
         at = log.find("PIN dialog shown for " + page, at + 1))
        ++dialogs;
    EXPECT_EQ(dialogs, 1u) << log;
}

// The same from a real browser: a page in headless Chromium opens 64 WebSockets, each with a
// signMSG waiting for the PIN dialog nobody answers, then opens a trusted page in a window of its
// own while its sockets stay open; that page still connects and signs.
TEST_F(HeldWorkAgentTest, ABrowserPageOfManyBusySocketsLeavesATrustedPageSigning)
{
    if (!std::filesystem::exists("/usr/bin/chromium"))
        GTEST_SKIP() << "chromium is not installed";
    // The page's load is held open until the trusted page answered, as long as the test waits.
    BackgroundProcess pages({ "/usr/bin/python3", std::string(ORVO_WS_CLIENTS_DIR) + "/ws_page_server.py", "0" },
        Environment { { "ORVO_TEST_TIME_SCALE", std::to_string(timeScale()) } }, folder / "pages.log");
    const auto pagePort = pages.waitForNumberAfter("port ", scaled(10s));
    ASSERT_TRUE(pagePort) << pages.log();
    // Another host of the same server, so another origin: the untrusted page is 127.0.0.1's.
    const std::string trusted = "http://localhost:" + std::to_string(*pagePort);
    startAgent(trusted);
    ASSERT_FALSE(HasFatalFailure());

    TempDir profile("orvo-chromium");
    const std::string url = "http://127.0.0.1:" + std::to_string(*pagePort)
        + "/ws_busy_page.html?port=" + std::to_string(ports[0]) + "&count=64&held=4&wait=" + scaledSeconds(30)
        + "&pin=" + userPIN + "&trusted=" + trusted;
    const ProcessResult browser
        = runProcess({ "/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-popup-blocking",
                         "--user-data-dir=" + profile.path().string(), "--dump-dom", url },
            { .env = { { "HOME", profile.path().string() } }, .timeout = 120s });
    pages.terminate(SIGKILL);
    ASSERT_EQ(browser.exitCode, 0) << browser.err;

    std::smatch busy;
    ASSERT_TRUE(std::regex_search(browser.out, busy, std::regex(R"(<pre id="busy">(.*)</pre>)"))) << browser.out;
    EXPECT_EQ(busy[1].str(), "opened 64 busy 60 other 0 closed 0") << "four sockets of the page keep a request waiting";
    std::smatch reply;
    ASSERT_TRUE(std::regex_search(browser.out, reply, std::regex(R"(<pre id="trusted">(.*)</pre>)"))) << browser.out;
    const json signedReply = json::parse(reply[1].str(), nullptr, false);
    ASSERT_TRUE(signedReply.is_object()) << reply[1].str() << agent->log();
    ASSERT_EQ(signedReply["errorCode"], 0) << signedReply.dump();
    ASSERT_TRUE(signedReply["signedMsg"].is_string()) << signedReply.dump();
    const auto verified = opensslVerifyCMS(base64Data(signedReply["signedMsg"].get<std::string>()).value_or(Bytes {}));
    ASSERT_TRUE(verified) << signedReply.dump();
    const std::string text = "from the trusted page";
    EXPECT_EQ(verified->content, std::vector<std::uint8_t>(text.begin(), text.end()));
    EXPECT_EQ(verified->signerCertificateDER, signerKey().certificateDER);
}

// Whether the user holds a certificate is not told to a page before the dialog: a serial the token
// holds and one it does not both wait for the PIN dialog, over both transports, and so does a
// virtual token named for deletion.
TEST_F(HeldWorkAgentTest, NamedCertificatesAreLookedUpAfterTheDialog)
{
    const std::string held = X509CertificateParser::parseSerialNumber(signerKey().certificateDER).value_or("?");
    const struct {
        const char* name;
        std::string path; // empty: over the WebSocket
        json request;
    } cases[] = {
        { "WebSocket signMSG, held serial", "", { { "certSN", held } } },
        { "WebSocket signMSG, unknown serial", "", { { "certSN", "0badc0ffee" } } },
        { "WebSocket signMSG, unknown thumbprint", "", { { "certThumb", std::string(40, 'a') } } },
        { "HTTP signMSG, held serial", "/crypto/signMSG", { { "obj", "x" }, { "certSN", held } } },
        { "HTTP signMSG, unknown serial", "/crypto/signMSG", { { "obj", "x" }, { "certSN", "0badc0ffee" } } },
        { "HTTP deleteKey, unknown serial", "/crypto/deleteKey", { { "cert_sn", "0badc0ffee" } } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every request of the page waits behind its first dialog; each is taken alone here.
        const std::string origin = "http://127.0.0.1:745" + std::to_string(&c - cases);
        // A lookup before the dialog would answer at once and show no dialog; with the dialog
        // shown, the request is still unanswered.
        if (c.path.empty()) {
            auto holder = hold(origin, 1, 1, 8, 120, c.request);
            ASSERT_TRUE(agent->waitForLog("PIN dialog shown for " + origin)) << agent->log() << holder->log();
            holder->letGo();
            const auto replies = holder->replies();
            ASSERT_TRUE(replies) << holder->log();
            EXPECT_TRUE(replies->empty()) << "answered before the dialog: " << replies->front().text;
        } else {
            auto request = post(c.path, c.request.dump(), origin);
            ASSERT_TRUE(agent->waitForLog("PIN dialog shown for " + origin)) << agent->log() << request->log();
            EXPECT_EQ(request->log().find("HTTP "), std::string::npos)
                << "answered before the dialog: " << request->log();
        }
    }
}

// With nobody at the keyboard, a page's signature ends after the setting's time-out with the answer
// that says so, over HTTP and the WebSocket, and the page's next request is asked again.
TEST_F(HeldWorkAgentTest, ADialogNobodyAnswersEndsWithItsTimeOutAnswer)
{
    startAgent(bank, "2");
    const std::string origin = "https://hurried.example";
    const auto request = post("/crypto/signMSG", R"({"obj":"x"})", origin);
    ASSERT_TRUE(agent->waitForLog("PIN dialog shown for " + origin)) << agent->log() << request->log();
    ASSERT_TRUE(request->waitForExit(scaled(30s))) << request->log();
    EXPECT_NE(request->log().find("HTTP 200"), std::string::npos) << request->log();
    EXPECT_NE(request->log().find(R"("errorCode":111)"), std::string::npos) << request->log();
    EXPECT_NE(request->log().find("Timed out: nobody answered the dialog in time"), std::string::npos)
        << request->log();

    auto holder = hold(origin, 1, 1, 8, 60, json::object(), 1);
    const auto replies = holder->replies();
    ASSERT_TRUE(replies) << holder->log();
    ASSERT_EQ(replies->size(), 1u) << holder->log();
    EXPECT_NE(replies->front().text.find("Timed out: nobody answered the dialog in time"), std::string::npos)
        << replies->front().text;
}

} // namespace

const TestMain testMain({
    .softHSM = TestMainOptions::Token {
        .options = { .userPin = userPIN },
        .populate = [](SoftHSMToken& token) { signerKey() = token.addRSAKeyPair("01", "Held Signer", "Held Signer"); },
    },
});

} // namespace orvo::test
