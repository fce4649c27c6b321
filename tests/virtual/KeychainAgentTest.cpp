// The running agent's virtual tokens against a real gnome-keyring on a private session bus:
// locked, unlocked, absent, and one that would ask the user to create a keyring. A request that
// needs the installation key is answered within a second, on HTTP and WebSocket alike: the key,
// or a refusal that says to unlock the keychain.
#include "TestCA.h"
#include "core/Conversions.h"
#include "support/AgentProcess.h"
#include "support/BuildLocations.h"
#include "support/FreePort.h"
#include "support/KeyringSession.h"
#include "support/TempDir.h"
#include "support/TestTime.h"
#include "support/XvfbDisplay.h"

#include <cmath>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace orvo::test
{
namespace
{

using json = nlohmann::json;
using Keyring = KeyringSession::Keyring;

const std::string pin = "Strong*Pin1";
const std::string lockedText = "The keychain is locked: unlock it and try again";
const std::string unreachableText = "The keychain cannot be reached: make sure it is running, then try again";
const json subject = { { "commonName", "Keychain Person" }, { "street", "Amir Temur 1" }, { "locality", "Toshkent" },
    { "state", "Toshkent" }, { "country", "UZ" }, { "email", "k@bank.example" }, { "organisation", "Bank" },
    { "organisationUnit", "Retail" } };

// An answer and how long it took from the request to the answer.
struct Timed {
    json reply;
    std::chrono::milliseconds took {};
};

// The bound of an answer that needs the installation key, whatever the keychain does.
std::chrono::milliseconds keyAnswerBound()
{
    return scaled(std::chrono::seconds(1));
}

enum class Bus { keyring, none };

// One agent at a time on one data folder, on the keyring's bus or on no session bus at all.
class Agent
{
public:
    Agent(const KeyringSession& keyring, const TempDir& data, Bus bus = Bus::keyring)
        : port_(freePort())
        , wsPort_(freePort())
    {
        Environment env = bus == Bus::keyring ? keyring.environment() : Environment {};
        env.emplace_back("XDG_DATA_HOME", (data / "data").string());
        started_ = std::chrono::steady_clock::now();
        std::vector<std::string> unset;
        if (bus == Bus::none)
            unset = { "DBUS_SESSION_BUS_ADDRESS", "DISPLAY" };
        process_ = std::make_unique<AgentProcess>(AgentProcess::Options { ORVO_AGENT_PATH,
            { { "httpPort", std::to_string(port_) }, { "wsPort", std::to_string(wsPort_) } }, env, {}, unset });
    }

    // curl's own count from the connection to the last byte of the answer.
    Timed timedPost(const std::string& path, const json& body) const
    {
        const ProcessResult answer = runProcess({ "/usr/bin/curl", "-sS", "--max-time", scaledSeconds(60), "-w",
            "\n%{time_total}", "-H", "Content-Type: application/json", "--data-binary", body.dump(), url(path) });
        const auto split = answer.out.rfind('\n');
        Timed timed;
        timed.reply = json::parse(answer.out.substr(0, split == std::string::npos ? 0 : split), nullptr, false);
        EXPECT_FALSE(timed.reply.is_discarded()) << path << ": " << answer.out << answer.err;
        if (split != std::string::npos)
            timed.took = std::chrono::milliseconds(std::llround(std::stod(answer.out.substr(split + 1)) * 1000));
        return timed;
    }

    // One message on the agent's WebSocket port, timed by the client from its send to the reply.
    Timed timedWebSocket(const json& message) const
    {
        // The WebSocket server starts after the HTTP one, which answered first.
        EXPECT_TRUE(waitForLog("WebSocket Server started on ports", scaled(std::chrono::seconds(30))));
        const ProcessResult answer
            = runProcess({ "/usr/bin/python3", std::string(ORVO_WS_CLIENTS_DIR) + "/ws_client.py",
                             "ws://127.0.0.1:" + std::to_string(wsPort_), message.dump() },
                { .env = { { "ORVO_WS_REPLY_TIMES", "1" } } });
        EXPECT_EQ(answer.exitCode, 0) << answer.err;
        Timed timed;
        timed.reply = json::parse(answer.out, nullptr, false);
        EXPECT_FALSE(timed.reply.is_discarded()) << answer.out << answer.err;
        std::istringstream errors(answer.err);
        std::string word;
        long long milliseconds = -1;
        while (errors >> word)
            if (word == "reply-ms")
                errors >> milliseconds;
        EXPECT_GE(milliseconds, 0) << answer.err;
        timed.took = std::chrono::milliseconds(milliseconds);
        return timed;
    }

    json signMessage(const std::string& serial) const
    {
        return { { "function", "signMSG" }, { "obj", "keychain data" }, { "cert_sn", serial }, { "pin", pin },
            { "silent", true } };
    }

    // The getVersion answer, polled until the deadline counted from the agent's start.
    bool answersVersionWithin(std::chrono::milliseconds nominal) const
    {
        const auto deadline = started_ + scaled(nominal);
        do {
            const ProcessResult answer = runProcess({ "/usr/bin/curl", "-sS", "--max-time", "1",
                "http://127.0.0.1:" + std::to_string(port_) + "/crypto/getVersion" });
            if (answer.exitCode == 0 && !answer.out.empty())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (std::chrono::steady_clock::now() < deadline);
        return false;
    }

    json post(const std::string& path, const json& body) const
    {
        const ProcessResult answer = runProcess({ "/usr/bin/curl", "-sS", "--max-time", scaledSeconds(60), "-H",
            "Content-Type: application/json", "--data-binary", body.dump(), url(path) });
        const json parsed = json::parse(answer.out, nullptr, false);
        EXPECT_FALSE(parsed.is_discarded()) << path << ": " << answer.out << answer.err;
        return parsed;
    }

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    std::string log() const { return process_->log(); }
    bool waitForLog(std::string_view text, std::chrono::milliseconds timeout) const
    {
        return process_->waitForLog(text, timeout);
    }

    // A new pending request: its container and the certificate the CA issues for it.
    std::pair<std::string, std::string> request(const TestCA& ca, const std::string& serialHex) const
    {
        const json made = post("/crypto/getVirtualCSR", subject);
        EXPECT_EQ(made["status"], "success") << made.dump() << "\n" << log();
        if (made["status"] != "success")
            return {};
        const Bytes issued = ca.issue(*base64Data(made["var1"].get<std::string>()), serialHex);
        return { made["var2"].get<std::string>(), base64String(issued) };
    }

    json bind(const std::pair<std::string, std::string>& pending) const
    {
        return post("/crypto/certToDB", { { "container", pending.first }, { "obj", pending.second }, { "pin", pin } });
    }

    json sign(const std::string& serial) const
    {
        return post("/crypto/signMSG",
            { { "obj", "keychain data" }, { "cert_sn", serial }, { "pin", pin }, { "silent", true } });
    }

private:
    int port_;
    int wsPort_;
    std::chrono::steady_clock::time_point started_;
    std::unique_ptr<AgentProcess> process_;
};

// Refused at once on both transports with the keychain's text, the servers unblocked.
void expectRefusedAtOnce(const Agent& agent, const std::string& serial, const std::string& text)
{
    const Timed request = agent.timedPost("/crypto/getVirtualCSR", subject);
    EXPECT_EQ(request.reply["status"], "error") << request.reply.dump();
    EXPECT_EQ(request.reply["comments"], text) << request.reply.dump();
    EXPECT_LE(request.took, keyAnswerBound()) << "getVirtualCSR";
    if (serial.empty())
        return;
    const Timed http = agent.timedPost(
        "/crypto/signMSG", { { "obj", "keychain data" }, { "cert_sn", serial }, { "pin", pin }, { "silent", true } });
    EXPECT_EQ(http.reply["status"], "error") << http.reply.dump();
    EXPECT_EQ(http.reply["errorCode"], 500) << http.reply.dump();
    EXPECT_EQ(http.reply["comments"], "Signing failed: " + text) << http.reply.dump();
    EXPECT_LE(http.took, keyAnswerBound()) << "signMSG over HTTP";
    const Timed ws = agent.timedWebSocket(agent.signMessage(serial));
    EXPECT_EQ(ws.reply["status"], "error") << ws.reply.dump();
    EXPECT_EQ(ws.reply["errorCode"], 106) << ws.reply.dump();
    EXPECT_EQ(ws.reply["comments"], text) << ws.reply.dump();
    EXPECT_LE(ws.took, keyAnswerBound()) << "signMSG over WebSocket";
}

void expectSigns(const Agent& agent, const std::string& serial)
{
    const json signed_ = agent.sign(serial);
    EXPECT_EQ(signed_["status"], "success") << serial << ": " << signed_.dump() << "\n" << agent.log();
    EXPECT_FALSE(signed_.value("signedMsg", std::string {}).empty()) << serial;
}

class KeychainAgent : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!KeyringSession::available())
            GTEST_SKIP() << "dbus-daemon or gnome-keyring-daemon is not installed";
    }

    TempDir data { "orvo-keychain-agent" };
    TestCA ca;
};

// A keychain left locked (an auto-login desktop): nothing that needs the installation key is
// done, the answer says why, and nothing is lost; after the unlock the same agent goes on.
TEST_F(KeychainAgent, ALockedKeychainRefusesUntilUnlockedAndLosesNothing)
{
    KeyringSession keyring(Keyring::unlocked);
    std::pair<std::string, std::string> pendingRequest;
    {
        // Started unlocked: unchanged, and the key lives in the keychain, not in a file.
        Agent agent(keyring, data);
        ASSERT_TRUE(agent.answersVersionWithin(std::chrono::seconds(10)));
        const auto first = agent.request(ca, "7A01");
        ASSERT_EQ(agent.bind(first)["status"], "success");
        expectSigns(agent, "7A01");
        pendingRequest = agent.request(ca, "7A02");
        EXPECT_FALSE(std::filesystem::exists(data / "data" / "OrvoTokenManager" / "installation.key"));
    }

    keyring.restart(Keyring::locked);
    Agent agent(keyring, data);
    ASSERT_TRUE(agent.answersVersionWithin(std::chrono::seconds(10)));
    // Asked again and again, never the keyring's prompt: each answer comes at once.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        expectRefusedAtOnce(agent, "7A01", lockedText);
    }
    const json refusedRequest = agent.post("/crypto/getVirtualCSR", subject);
    EXPECT_EQ(refusedRequest["status"], "error") << refusedRequest.dump();
    EXPECT_EQ(refusedRequest["comments"], lockedText) << refusedRequest.dump();
    const json refusedBinding = agent.bind(pendingRequest);
    EXPECT_EQ(refusedBinding["status"], "error") << refusedBinding.dump();
    EXPECT_EQ(refusedBinding["comments"], lockedText) << refusedBinding.dump();
    // The earlier token is not lost, only waits: the refusal names the keychain.
    const json refusedSignature = agent.sign("7A01");
    EXPECT_EQ(refusedSignature["status"], "error") << refusedSignature.dump();
    EXPECT_NE(refusedSignature.dump().find(lockedText), std::string::npos) << refusedSignature.dump();
    EXPECT_EQ(agent.log().find("integrity"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(data / "data" / "OrvoTokenManager" / "installation.key"));

    // Unlocked while the agent runs: the next requests work, the earlier token still signs.
    keyring.unlock();
    expectSigns(agent, "7A01");
    const Timed overWebSocket = agent.timedWebSocket(agent.signMessage("7A01"));
    EXPECT_EQ(overWebSocket.reply["status"], "success") << overWebSocket.reply.dump();
    ASSERT_EQ(agent.bind(pendingRequest)["status"], "success");
    expectSigns(agent, "7A02");
    const auto third = agent.request(ca, "7A03");
    ASSERT_EQ(agent.bind(third)["status"], "success");
    expectSigns(agent, "7A03");
}

// Everything the locked run did not do was not done under a stand-in key: the next start signs
// with every token.
TEST_F(KeychainAgent, TokensMadeAfterAnUnlockSignAtTheNextStart)
{
    KeyringSession keyring(Keyring::locked);
    {
        Agent agent(keyring, data);
        ASSERT_TRUE(agent.answersVersionWithin(std::chrono::seconds(10)));
        EXPECT_EQ(agent.post("/crypto/getVirtualCSR", subject)["comments"], lockedText);
        keyring.unlock();
        const auto first = agent.request(ca, "7B01");
        ASSERT_EQ(agent.bind(first)["status"], "success");
        expectSigns(agent, "7B01");
    }
    Agent again(keyring, data);
    ASSERT_TRUE(again.answersVersionWithin(std::chrono::seconds(10)));
    expectSigns(again, "7B01");
}

// No Secret Service on the bus at all: the key is a private file, and it stays the key.
TEST_F(KeychainAgent, WithoutASecretServiceTheKeyIsAPrivateFile)
{
    KeyringSession keyring(Keyring::none);
    {
        Agent agent(keyring, data);
        ASSERT_TRUE(agent.answersVersionWithin(std::chrono::seconds(10)));
        const auto first = agent.request(ca, "7C01");
        ASSERT_EQ(agent.bind(first)["status"], "success");
        expectSigns(agent, "7C01");
    }
    const auto keyFile = data / "data" / "OrvoTokenManager" / "installation.key";
    struct stat facts {
    };
    ASSERT_EQ(::stat(keyFile.c_str(), &facts), 0);
    EXPECT_EQ(facts.st_mode & 0777, 0600u);
    Agent again(keyring, data);
    ASSERT_TRUE(again.answersVersionWithin(std::chrono::seconds(10)));
    expectSigns(again, "7C01");
}

// An installation whose key is in the keychain, started once with no session bus: nothing is made
// or sealed under a key of a file that the keychain's would not replace. Every request that needs
// the key is refused in words, no key file is written, and with the keychain back the tokens sign.
TEST_F(KeychainAgent, AKeychainInstallationStartedWithoutABusRefusesToMakeSecrets)
{
    KeyringSession keyring(Keyring::unlocked);
    const auto keyFile = data / "data" / "OrvoTokenManager" / "installation.key";
    std::pair<std::string, std::string> pendingRequest;
    {
        Agent agent(keyring, data);
        ASSERT_TRUE(agent.answersVersionWithin(std::chrono::seconds(10)));
        const auto first = agent.request(ca, "7E01");
        ASSERT_EQ(agent.bind(first)["status"], "success");
        expectSigns(agent, "7E01");
        pendingRequest = agent.request(ca, "7E02");
    }
    {
        Agent agent(keyring, data, Bus::none);
        ASSERT_TRUE(agent.answersVersionWithin(std::chrono::seconds(10)));
        expectRefusedAtOnce(agent, "7E01", unreachableText);
        const json refusedBinding = agent.bind(pendingRequest);
        EXPECT_EQ(refusedBinding["status"], "error") << refusedBinding.dump();
        EXPECT_EQ(refusedBinding["comments"], unreachableText) << refusedBinding.dump();
        EXPECT_FALSE(std::filesystem::exists(keyFile));
    }
    Agent again(keyring, data);
    ASSERT_TRUE(again.answersVersionWithin(std::chrono::seconds(10)));
    expectSigns(again, "7E01");
    ASSERT_EQ(again.bind(pendingRequest)["status"], "success");
    expectSigns(again, "7E02");
    EXPECT_FALSE(std::filesystem::exists(keyFile));
}

// A keychain with no keyring yet would ask the user, in a window of its own, to create one: the
// agent never asks it so. The request is refused at once, no key is made anywhere, the servers
// answer meanwhile; once the user has a keyring, the same agent makes its key there.
TEST_F(KeychainAgent, AKeychainThatWouldPromptIsNotAskedAndTheRequestIsRefusedAtOnce)
{
    if (!XvfbDisplay::available())
        GTEST_SKIP() << "Xvfb is not installed";
    XvfbDisplay display;
    KeyringSession keyring(Keyring::fresh, display.environment());
    Agent agent(keyring, data);
    ASSERT_TRUE(agent.answersVersionWithin(std::chrono::seconds(10)));

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        expectRefusedAtOnce(agent, "", lockedText);
        const ProcessResult version
            = runProcess({ "/usr/bin/curl", "-sS", "--max-time", scaledSeconds(5), agent.url("/crypto/getVersion") });
        EXPECT_EQ(version.exitCode, 0) << version.err;
        EXPECT_FALSE(version.out.empty());
    }
    EXPECT_FALSE(std::filesystem::exists(data / "data" / "OrvoTokenManager" / "installation.key"));

    keyring.restart(Keyring::unlocked);
    const auto first = agent.request(ca, "7D01");
    ASSERT_EQ(agent.bind(first)["status"], "success") << agent.log();
    expectSigns(agent, "7D01");
    EXPECT_FALSE(std::filesystem::exists(data / "data" / "OrvoTokenManager" / "installation.key"));
}

} // namespace
} // namespace orvo::test
