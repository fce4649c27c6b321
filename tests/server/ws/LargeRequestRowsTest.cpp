// Every row of every table (HTTP routes, commands, native actions) given a request of 15 MB over a
// real loopback socket to the running agent, while a second connection asks getVersion again and
// again: the large request is read, decoded and handled off the main thread, so each getVersion is
// answered within 100 ms (times the suite's factor) beside it. The rows come from the tables
// themselves: a new row is taken by this test as it is. The native signature goes further with a
// login over a SoftHSM2 token (into the use case, up to the PIN dialog nobody answers), and is
// measured so too.
#include "server/http/Routes.h"
#include "server/ws/NativeActionHandler.h"
#include "server/ws/OrvoProtocolHandler.h"
#include "support/AgentProcess.h"
#include "support/BuildLocations.h"
#include "support/FreePort.h"
#include "support/SoftHSMToken.h"
#include "support/TestMain.h"
#include "support/TestTime.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <gtest/gtest.h>
#include <map>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace orvo::test
{
namespace
{

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t largeText = 15'000'000;
constexpr const char* userPIN = "Large-pin-1500";

// A blocking loopback client.
class Client
{
public:
    explicit Client(int port)
        : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(std::uint16_t(port));
        inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Client() { ::close(fd_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return connected_; }
    // Ends both ways: a send blocked on it returns.
    void stop() { ::shutdown(fd_, SHUT_RDWR); }

    bool send(std::string_view bytes)
    {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            bytes.remove_prefix(std::size_t(n));
        }
        return true;
    }

    // Whether bytes (or the end of the stream) arrive within the time.
    bool readable(std::chrono::milliseconds within)
    {
        pollfd p { fd_, POLLIN, 0 };
        return ::poll(&p, 1, int(within.count())) > 0;
    }

    // Reads until `done` says the bytes hold what is awaited; false at the end of the stream or
    // after the time.
    template <typename Done> bool readUntil(std::string& bytes, Done done, std::chrono::milliseconds within)
    {
        const auto deadline = Clock::now() + within;
        char buffer[65536];
        while (!done(bytes)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left <= 0ms || !readable(left))
                return false;
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            bytes.append(buffer, std::size_t(n));
        }
        return true;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// Whether the bytes hold a whole HTTP answer (its head and Content-Length bytes of body).
std::size_t wholeAnswer(const std::string& bytes)
{
    const auto end = bytes.find("\r\n\r\n");
    if (end == std::string::npos)
        return 0;
    std::string head = bytes.substr(0, end);
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    const auto length = head.find("content-length:");
    const std::size_t body = length == std::string::npos ? 0 : std::stoul(head.substr(length + 15));
    return bytes.size() >= end + 4 + body ? end + 4 + body : 0;
}

// A WebSocket text frame of a client (masked with a zero key, which leaves the payload as it is).
std::string textFrame(const std::string& payload)
{
    std::string frame { char(0x81), char(0x80 | 127) };
    for (int shift = 56; shift >= 0; shift -= 8)
        frame += char((std::uint64_t(payload.size()) >> shift) & 0xFF);
    frame.append(4, '\0');
    return frame + payload;
}

// The member of a row's request that carries the large text: the one the row reads, "obj" for
// rows that read it or nothing.
const std::map<std::string_view, std::string_view> largeMember = {
    { "/crypto/getVirtualCSR", "cn" },
    { "/crypto/getCertificate", "post_address" },
    { "/crypto/deleteKey", "cert_sn" },
    { "/crypto/getTokenStatus", "cert_sn" },
    { "/crypto/getTokenSN", "token_type" },
    { "/api/v1/login", "pin" },
    { "/api/v1/sign", "data" },
    { "/api/v1/verify", "data" },
    { "/api/v1/verifyCMS", "cms" },
    { "getCertificate", "post_address" },
    { "sign", "data" },
    { "login", "pin" },
};

std::string largeJSON(std::string_view row, std::string prefix)
{
    const auto member = largeMember.find(row);
    std::string text
        = std::move(prefix) + "\"" + std::string(member == largeMember.end() ? "obj" : member->second) + "\":\"";
    text.append(largeText, 'A');
    return text + "\"}";
}

struct Row {
    std::string transport; // "HTTP", "command", "native"
    std::string name;
    std::string request; // the bytes sent after the connection opens (the handshake apart)
};

std::vector<Row> everyRow()
{
    std::vector<Row> rows;
    for (const RouteDescription& route : routeDescriptions()) {
        const std::string name(route.entry.name);
        const std::string body = largeJSON(name, "{");
        rows.push_back({ "HTTP", name,
            std::string(route.post ? "POST " : "GET ") + name + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                + "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"
                + body });
    }
    for (const EntryPoint& command : OrvoProtocolHandler::entryPoints()) {
        const std::string name(command.name);
        rows.push_back({ "command", name, textFrame(largeJSON(name, R"({"function":")" + name + R"(",)")) });
    }
    for (const EntryPoint& action : NativeActionHandler::entryPoints()) {
        const std::string name(action.name);
        rows.push_back({ "native", name,
            textFrame(largeJSON(name, R"({"action":")" + name + R"(","requestID":"large","params":{)") + "}") });
    }
    return rows;
}

class LargeRequestRows : public ::testing::Test
{
protected:
    // Without a token unless told: no row waits for a dialog.
    void startAgent(bool withToken = false)
    {
        httpPort = freePort();
        wsPort = freePort();
        Environment env;
        if (withToken)
            env.emplace_back("ORVO_PKCS11_MODULE", SoftHSMToken::modulePath());
        agent = std::make_unique<AgentProcess>(AgentProcess::Options {
            ORVO_AGENT_PATH, { { "httpPort", std::to_string(httpPort) }, { "wsPort", std::to_string(wsPort) } }, env });
        ASSERT_TRUE(agent->waitForLog("WebSocket Server started on ports", scaled(20s))) << agent->log();
    }

    // The body of a small HTTP exchange of a local program.
    nlohmann::json ask(const std::string& method, const std::string& path, const std::string& body = {})
    {
        Client client(httpPort);
        std::string answer;
        const bool answered = client.send(method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: "
                                  + std::to_string(body.size()) + "\r\n\r\n" + body)
            && client.readUntil(answer, wholeAnswer, scaled(30s));
        EXPECT_TRUE(answered) << method << " " << path << ": " << answer;
        const auto end = answer.find("\r\n\r\n");
        return nlohmann::json::parse(end == std::string::npos ? "" : answer.substr(end + 4), nullptr, false);
    }

    // The token's login, as a local program asks it.
    void logIn()
    {
        const nlohmann::json tokens = ask("GET", "/api/v1/tokens");
        ASSERT_TRUE(tokens.contains("tokens") && !tokens["tokens"].empty()) << tokens.dump();
        const nlohmann::json login = ask("POST", "/api/v1/login",
            nlohmann::json({ { "slotID", tokens["tokens"][0]["slotID"] }, { "pin", userPIN } }).dump());
        ASSERT_EQ(login.value("success", false), true) << login.dump();
    }

    // The longest getVersion answer while the row's request is sent and handled (until it is
    // answered, or for a while for a row that waits for the user).
    std::chrono::milliseconds worstBeside(const Row& row)
    {
        Client large(row.transport == "HTTP" ? httpPort : wsPort);
        EXPECT_TRUE(large.connected());
        if (row.transport != "HTTP") {
            large.send("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(wsPort)
                + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
            std::string head;
            EXPECT_TRUE(large.readUntil(
                head, [](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; }, scaled(5s)))
                << head;
        }
        std::atomic<bool> sent = false;
        std::thread sending([&] {
            large.send(row.request);
            sent = true;
        });
        const std::string ask = "GET /crypto/getVersion HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        std::chrono::milliseconds worst {};
        std::optional<Clock::time_point> allSent;
        // A row that shows a dialog waits for the user: its request was read and decoded by then.
        const auto afterSent = scaled(1s);
        while (!allSent || Clock::now() - *allSent < afterSent) {
            if (!allSent && sent)
                allSent = Clock::now();
            // The agent ends a connection after a thousand requests: the probe takes a new one first.
            if (!probe || ++asks % 500 == 0)
                probe = std::make_unique<Client>(httpPort);
            const auto asked = Clock::now();
            std::string answer;
            const bool answered = probe->send(ask) && probe->readUntil(answer, wholeAnswer, scaled(10s));
            if (!answered) {
                ADD_FAILURE() << "getVersion unanswered beside " << row.name << ": " << answer;
                probe.reset();
                break;
            }
            worst = std::max(worst, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked));
            if (allSent && large.readable(0ms))
                break;
            std::this_thread::sleep_for(5ms);
        }
        if (!sent)
            large.stop();
        sending.join();
        return worst;
    }

    std::unique_ptr<AgentProcess> agent;
    std::unique_ptr<Client> probe;
    std::size_t asks = 0;
    int httpPort = 0;
    int wsPort = 0;
};

TEST_F(LargeRequestRows, GetVersionIsAnsweredBesideEachRowsLargeRequest)
{
    startAgent();
    ASSERT_FALSE(HasFatalFailure());
    const auto bound = scaled(100ms);
    std::map<std::string, std::pair<std::chrono::milliseconds, std::string>> worstOf;
    for (const Row& row : everyRow()) {
        SCOPED_TRACE(row.transport + " " + row.name);
        const auto worst = worstBeside(row);
        EXPECT_LE(worst, bound) << "getVersion waited beside a 15 MB request to " << row.name;
        auto& kept = worstOf[row.transport];
        if (worst >= kept.first)
            kept = { worst, row.name };
    }
    for (const auto& [transport, worst] : worstOf)
        std::printf("worst getVersion beside a 15 MB %s request: %lld ms (%s)\n", transport.c_str(),
            static_cast<long long>(worst.first.count()), worst.second.c_str());
    EXPECT_TRUE(agent->isRunning()) << agent->log();
}

// Logged in, the native signature's 15 MB of data are read, decoded and taken to the PIN dialog
// without holding the agent's other requests: its data is read where the dispatcher reads every
// row's request.
TEST_F(LargeRequestRows, GetVersionIsAnsweredBesideALargeSignatureOfTheLogin)
{
    startAgent(true);
    ASSERT_FALSE(HasFatalFailure());
    logIn();
    ASSERT_FALSE(HasFatalFailure());
    const auto rows = everyRow();
    const auto sign
        = std::ranges::find_if(rows, [](const Row& row) { return row.transport == "native" && row.name == "sign"; });
    ASSERT_NE(sign, rows.end());
    const auto worst = worstBeside(*sign);
    EXPECT_LE(worst, scaled(100ms)) << "getVersion waited beside a 15 MB native signature of the login";
    EXPECT_TRUE(agent->waitForLog("PIN dialog shown", scaled(10s))) << "the signature never reached the dialog\n"
                                                                    << agent->log();
    std::printf("worst getVersion beside a 15 MB native signature, logged in: %lld ms\n",
        static_cast<long long>(worst.count()));
    EXPECT_TRUE(agent->isRunning()) << agent->log();
}

} // namespace

const TestMain testMain({
    .softHSM = TestMainOptions::Token {
        .options = { .userPin = userPIN },
        .populate = [](SoftHSMToken& token) { token.addRSAKeyPair("01", "Large Signer", "Large Signer"); },
    },
});

} // namespace orvo::test
