// The running agent over a SoftHSM2 token, reached on every door (HTTP, HTTPS, both WebSocket
// ports, on 127.0.0.1 and ::1) by a program of another account on the same machine: it gets
// nothing, not even an answer, while the user's own programs still sign.
#include "support/AgentProcess.h"
#include "support/BuildLocations.h"
#include "support/FreePort.h"
#include "support/Process.h"
#include "support/SoftHSMToken.h"
#include "support/TempDir.h"
#include "support/TestMain.h"
#include "support/TestTime.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace orvo;
using namespace orvo::test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace
{

// The PIN the token is made with in testMain below, and the one logIn sends. If the two differed,
// the login would not answer 200 and every test would stop there.
constexpr const char* userPIN = "Peer-pin-4711";

// A status of 0 with a null body means curl printed no trailing status line, so no reply was
// parsed.
struct Reply {
    int status = 0;
    json body;
};

// One listening port and how a probe reaches it. The name only labels probes in results and
// failure messages.
struct Door {
    const char* name;
    const char* transport; // as the probe names it
    int port;
};

// Each test gets a fresh agent process on four free ports. The SoftHSM token is shared across
// tests through the TestMain environment.
class PeerAgent : public ::testing::Test
{
protected:
    static SoftHSMToken& token() { return SoftHSMEnvironment::token(); }

    void SetUp() override
    {
        // The ports are chosen before the agent starts and handed to it as settings, so the test
        // knows where each door is.
        httpPort = freePort();
        httpsPort = freePort();
        wsPort = freePort();
        wsAdditionalPort = freePort();
        // The ports go in as agent options. The PKCS#11 module path goes in through the
        // environment, so the agent loads the SoftHSM module.
        agent = std::make_unique<AgentProcess>(AgentProcess::Options { ORVO_AGENT_PATH,
            { { "httpPort", std::to_string(httpPort) }, { "httpsPort", std::to_string(httpsPort) },
                { "wsPort", std::to_string(wsPort) }, { "wsAdditionalPort", std::to_string(wsAdditionalPort) } },
            { { "ORVO_PKCS11_MODULE", SoftHSMToken::modulePath() } } });
        // Both start lines must appear before anything probes. Otherwise a later "closed" outcome
        // could come from a port nothing listens on yet, rather than from the agent refusing.
        ASSERT_TRUE(agent->waitForLog("HTTPS Server started on port")) << agent->log();
        ASSERT_TRUE(agent->waitForLog("WebSocket Server started on ports")) << agent->log();
    }

    // Runs curl as the test's own account against the HTTP door on 127.0.0.1. "-w" appends a
    // newline and the status code after the body, so an output of `{"status":"success"}` followed
    // by a newline and 200 yields status 200 and that object as the body.
    Reply send(const std::string& method, const std::string& path, const std::optional<std::string>& body = {})
    {
        // "--max-time" bounds a hung request. The limit goes through scaledSeconds, like the other
        // test timeouts.
        std::vector<std::string> argv
            = { "/usr/bin/curl", "-sS", "--max-time", scaledSeconds(60), "-X", method, "-w", "\n%{http_code}" };
        // Only with a body: a JSON content type is added, and "@-" makes curl read the body from
        // standard input, which runProcess fills from `.input`.
        if (body)
            argv.insert(argv.end(), { "-H", "Content-Type: application/json", "--data-binary", "@-" });
        argv.push_back("http://127.0.0.1:" + std::to_string(httpPort) + path);
        const auto result = runProcess(argv, { .input = body });
        Reply reply;
        // rfind takes the last newline, so newlines inside the body stay with the body. With no
        // newline at all, the reply keeps status 0.
        const auto split = result.out.rfind('\n');
        if (split == std::string::npos)
            return reply;
        reply.status = std::atoi(result.out.c_str() + split + 1);
        // With exceptions off, a body that is not JSON becomes a discarded value, so later
        // is_object checks fail instead of throwing.
        reply.body = json::parse(result.out.substr(0, split), nullptr, false);
        return reply;
    }

    // Finds the slot whose label matches the shared token, then opens a session with the PIN.
    // signsSilently only succeeds after this.
    void logIn()
    {
        const Reply tokens = send("GET", "/api/v1/tokens");
        std::optional<std::uint64_t> slot;
        // If several entries carried the same label, the last one would win.
        for (const auto& entry : tokens.body["tokens"]) {
            if (entry["label"] == token().label())
                slot = entry["slotID"].get<std::uint64_t>();
        }
        ASSERT_TRUE(slot) << tokens.body.dump();
        const Reply login = send("POST", "/api/v1/login", json({ { "slotID", *slot }, { "pin", userPIN } }).dump());
        ASSERT_EQ(login.status, 200) << login.body.dump();
    }

    // Silent signing, which only a local program of the user gets without a dialog.
    bool signsSilently()
    {
        // The request asks for signing without a dialog. Anything other than an object whose
        // status is "success" counts as false, including an unparsable body.
        const Reply signed_ = send("POST", "/crypto/signMSG", R"({"obj":"still mine","silent":true})");
        return signed_.body.is_object() && signed_.body.value("status", "") == "success";
    }

    // The probes run by the client in a folder every account may read; its lines by probe name.
    std::map<std::string, std::string> probe(const json& probes, bool asAnotherAccount)
    {
        // Everything the other account must read lives under the fixture's temporary folder.
        const fs::path shared = folder / "shared";
        fs::create_directories(shared);
        // probe runs twice in the test, so overwrite_existing lets the second call replace the
        // script copied by the first.
        fs::copy_file(std::string(ORVO_PEER_CLIENTS_DIR) + "/peer_probe.py", shared / "peer_probe.py",
            fs::copy_options::overwrite_existing);
        // The temporary stream is closed at the end of this statement, so the file is complete on
        // disk before python reads it.
        std::ofstream(shared / "probes.json") << probes.dump();
        ::chmod(folder.path().c_str(), 0755);
        ::chmod(shared.c_str(), 0755);
        ::chmod((shared / "peer_probe.py").c_str(), 0644);
        ::chmod((shared / "probes.json").c_str(), 0644);
        // The modes set above let another account enter the folders and read both files. With
        // asAnotherAccount, setpriv runs python as uid and gid 65534 with no supplementary groups,
        // which needs root.
        std::vector<std::string> argv;
        if (asAnotherAccount)
            argv = { "/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups" };
        argv.insert(
            argv.end(), { "/usr/bin/python3", (shared / "peer_probe.py").string(), (shared / "probes.json").string() });
        // 120 seconds leaves room for every connection the script opens.
        const auto result = runProcess(argv, { .timeout = std::chrono::seconds(120) });
        // EXPECT rather than ASSERT: whatever lines the script did print are still collected and
        // checked by the caller.
        EXPECT_EQ(result.exitCode, 0) << result.err;
        std::map<std::string, std::string> lines;
        std::istringstream out(result.out);
        // Each result line is "name", a tab, then the outcome. Lines without a tab are ignored,
        // and a repeated name overwrites the earlier one.
        for (std::string line; std::getline(out, line);) {
            const auto tab = line.find('\t');
            if (tab != std::string::npos)
                lines[line.substr(0, tab)] = line.substr(tab + 1);
        }
        return lines;
    }

    // The probe files are placed here, and its own mode is opened to 0755 in probe.
    TempDir folder { "orvo-peer-agent" };
    std::unique_ptr<AgentProcess> agent;
    int httpPort = 0;
    int httpsPort = 0;
    int wsPort = 0;
    int wsAdditionalPort = 0;
};

// Builds the raw HTTP/1.1 text that the probe sends as it stands, over plain HTTP or HTTPS. A body
// of "{}" adds "Content-Length: 2". An empty body adds no content headers at all.
std::string httpRequest(const std::string& method, const std::string& path, const std::string& body)
{
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
    if (!body.empty())
        request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    return request + "\r\n" + body;
}

} // namespace

TEST_F(PeerAgent, AnotherAccountGetsNothingOnAnyDoorWhileTheUserSigns)
{
    // setpriv can only switch to another uid when run as root.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a client as another account (uid 65534)";
    // Signing must work before the probes, so that success afterwards shows the session survived
    // the logout requests among them.
    logIn();
    ASSERT_TRUE(signsSilently());

    // What a local program of the user would be answered at once, with no dialog.
    const struct {
        const char* method;
        const char* path;
        std::string body;
    } routes[] = {
        { "POST", "/crypto/signMSG", R"({"obj":"theirs","silent":true,"cert_thumb":"00"})" },
        { "POST", "/crypto/signMSG", R"({"obj":"theirs","silent":true})" },
        { "GET", "/crypto/certificates", "" },
        { "POST", "/crypto/getTokenSN", "{}" },
        { "GET", "/crypto/getTokenStatus", "" },
        { "GET", "/api/v1/tokens", "" },
        { "GET", "/api/v1/certificates", "" },
        { "POST", "/api/v1/logout", "{}" },
        { "GET", "/crypto/getVersion", "" },
    };
    // Both message shapes the WebSocket doors take: "function" commands, and "action" messages
    // with a requestID.
    const char* commands[] = {
        R"({"function":"signMSG","obj":"dGhlaXJz","silent":true})",
        R"({"function":"getTokenSN"})",
        R"({"function":"getCertAndTokenSN"})",
        R"({"function":"getVersion"})",
        R"({"action":"getCertificates","requestID":"r"})",
        R"({"action":"sign","requestID":"r","data":{"data":"dGhlaXJz"}})",
        R"({"action":"ping","requestID":"r"})",
    };
    const Door httpDoors[] = { { "HTTP", "http", httpPort }, { "HTTPS", "https", httpsPort } };
    const Door wsDoors[] = { { "WS", "ws", wsPort }, { "WS additional", "ws", wsAdditionalPort } };
    // 2 hosts × (2 HTTP doors × 9 routes + 2 WebSocket doors × 7 commands) = 2 × (18 + 14) = 64
    // probes.
    json probes = json::array();
    for (const char* host : { "127.0.0.1", "::1" }) {
        for (const Door& door : httpDoors) {
            for (const auto& route : routes) {
                // The body is part of the name because two routes share POST /crypto/signMSG. An
                // empty body leaves a trailing space in the name.
                probes.push_back({ { "name",
                                       std::string(door.name) + " " + host + " " + route.method + " " + route.path + " "
                                           + route.body },
                    { "host", host }, { "port", door.port }, { "transport", door.transport },
                    { "request", httpRequest(route.method, route.path, route.body) } });
            }
        }
        for (const Door& door : wsDoors) {
            for (const char* command : commands) {
                probes.push_back({ { "name", std::string(door.name) + " " + host + " " + command }, { "host", host },
                    { "port", door.port }, { "transport", door.transport }, { "request", command } });
            }
        }
    }

    const auto theirs = probe(probes, true);
    // The map drops duplicate names, so equal sizes mean every one of the 64 distinct probes
    // reported a result.
    ASSERT_EQ(theirs.size(), probes.size());
    for (const auto& [name, outcome] : theirs)
        EXPECT_EQ(outcome, "closed") << name;

    // Still logged in (the logouts never arrived); one line in the log for the account.
    EXPECT_TRUE(signsSilently());
    // The refusal must be logged once for the account, not once for each of the 64 closed
    // connections. Searching again from first + 1 must find nothing.
    const std::string log = agent->log();
    const std::string refused = "Closed a connection from a program of another account (uid 65534)";
    const auto first = log.find(refused);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(refused, first + 1), std::string::npos) << "logged more than once";

    // The user's own program on the same doors is answered.
    json mine = json::array();
    for (const Door& door : httpDoors) {
        mine.push_back({ { "name", door.name }, { "host", "127.0.0.1" }, { "port", door.port },
            { "transport", door.transport }, { "request", httpRequest("GET", "/crypto/getVersion", "") } });
    }
    for (const Door& door : wsDoors) {
        mine.push_back({ { "name", door.name }, { "host", "::1" }, { "port", door.port },
            { "transport", door.transport }, { "request", R"({"function":"getVersion"})" } });
    }
    for (const auto& [name, outcome] : probe(mine, false))
        EXPECT_TRUE(outcome.starts_with("answered ")) << name << ": " << outcome;
}

namespace orvo::test
{

const TestMain testMain({
    .softHSM = TestMainOptions::Token {
        .options = { .userPin = userPIN },
        .populate = [](SoftHSMToken& token) { token.addRSAKeyPair("01", "Peer Signer", "Peer Signer"); },
    },
});

} // namespace orvo::test
