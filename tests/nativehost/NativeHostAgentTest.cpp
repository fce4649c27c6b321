// The native messaging host as the browser runs it, driven by a raw client on its standard
// streams, in front of the real agent: requests carry the origin the browser named, a large one
// comes in pieces each of which is acknowledged, replies come back in parts, a request the page
// withdrew is withdrawn at the agent and answered no more, a malformed or oversized frame (or
// pieces that do not add up) ends the host with its error and a log line while the agent serves on, a host with no
// agent to talk to starts one as the login does (no window), says at once when the agent cannot run and finds it once
// it is up, and a host the agent turns away answers busy.
#include "core/NativeMessaging.h"
#include "support/AgentProcess.h"
#include "support/BuildLocations.h"
#include "support/FreePort.h"
#include "support/Process.h"
#include "support/TempDir.h"
#include "support/TestTime.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace orvo::test
{
namespace
{

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace nm = nativemessaging;

const std::string bank = "https://bank.example"; // in trustedOrigins

// The agent's extension socket in the runtime folder `runtime`; empty when there is none.
std::filesystem::path extensionSocket(const std::filesystem::path& runtime)
{
    std::error_code failed;
    for (const auto& entry : std::filesystem::directory_iterator(runtime / "OrvoTokenManager", failed)) {
        if (entry.path().string().ends_with(".extension.sock"))
            return entry.path();
    }
    return {};
}

// A connection to the socket; -1 when nothing listens on it.
int connectTo(const std::filesystem::path& socket)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The command line of the process listening on the socket, its words joined by spaces.
std::string listenerCommandLine(const std::filesystem::path& socket)
{
    const int fd = connectTo(socket);
    if (fd < 0)
        return {};
    ucred peer {};
    socklen_t length = sizeof peer;
    ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length);
    ::close(fd);
    std::ifstream file("/proc/" + std::to_string(peer.pid) + "/cmdline");
    std::string words(std::istreambuf_iterator<char>(file), {});
    std::replace(words.begin(), words.end(), '\0', ' ');
    return words;
}

// The host with its standard input and output as pipes, as a browser starts it.
class HostClient
{
public:
    explicit HostClient(const Environment& env, const std::string& program = ORVO_HOST_PATH)
    {
        // A host that ended on a bad frame closes its input while the client still writes.
        std::signal(SIGPIPE, SIG_IGN);
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        errors_ = std::make_unique<TempDir>("orvo-host");
        const int errorFile = ::open((errors_->path() / "stderr").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        pid_ = spawnProcess(
            { program }, { .env = env, .descriptors = { { 0, in[0] }, { 1, out[1] }, { 2, errorFile } } });
        ::close(in[0]);
        ::close(out[1]);
        ::close(errorFile);
        input_ = in[1];
        output_ = out[0];
    }
    ~HostClient()
    {
        closeInput();
        if (output_ >= 0)
            ::close(output_);
        if (pid_ > 0 && !exitCode_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    void sendRaw(std::string_view bytes)
    {
        while (!bytes.empty()) {
            const ssize_t written = ::write(input_, bytes.data(), bytes.size());
            if (written <= 0)
                return;
            bytes.remove_prefix(std::size_t(written));
        }
    }
    void send(std::uint32_t id, const std::string& origin, const std::string& message)
    {
        sendRaw(nm::frame(json { { "id", id }, { "origin", origin }, { "message", message } }.dump()));
    }
    // The message in `parts` pieces, as the extension sends a large one; of them those from `first`
    // up to `end`.
    void sendInPieces(std::uint32_t id, const std::string& origin, const std::string& message, std::size_t parts,
        std::size_t first = 0, std::size_t end = SIZE_MAX)
    {
        const std::size_t length = (message.size() + parts - 1) / parts;
        for (std::size_t part = first; part < std::min(parts, end); ++part) {
            json piece = { { "id", id }, { "part", part }, { "data", message.substr(part * length, length) } };
            if (part == 0)
                piece.update({ { "origin", origin }, { "parts", parts }, { "bytes", message.size() } });
            sendRaw(nm::frame(piece.dump()));
        }
    }
    void cancel(std::uint32_t id) { sendRaw(nm::frame(json { { "id", id }, { "cancel", true } }.dump())); }
    void closeInput()
    {
        if (input_ >= 0)
            ::close(input_);
        input_ = -1;
    }

    // The next message the host writes; none by the deadline or at its end.
    std::optional<json> next(std::chrono::milliseconds timeout = 20s)
    {
        const auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
        while (true) {
            // A frame may already wait in what was read with the one before.
            std::string_view rest = pending_;
            while (!rest.empty() && !reader_.complete())
                rest.remove_prefix(reader_.feed(rest));
            pending_ = std::string(rest);
            if (reader_.complete()) {
                const std::string body = reader_.take();
                if (body.size() > nm::maxHostMessage)
                    ADD_FAILURE() << "a message of " << body.size() << " bytes";
                return json::parse(body, nullptr, false);
            }
            const auto left
                = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left <= 0ms)
                return std::nullopt;
            pollfd wait { output_, POLLIN, 0 };
            if (::poll(&wait, 1, int(left.count())) <= 0)
                continue;
            char buffer[65536];
            const ssize_t got = ::read(output_, buffer, sizeof buffer);
            if (got <= 0)
                return std::nullopt;
            pending_.append(buffer, std::size_t(got));
        }
    }
    // The reply to a request, its parts joined.
    std::optional<json> reply(std::uint32_t id)
    {
        std::string text;
        while (auto message = next()) {
            if ((*message)["id"] != id)
                continue;
            if (message->contains("error"))
                return message;
            text += (*message)["data"].get<std::string>();
            if ((*message)["part"].get<int>() + 1 == (*message)["parts"].get<int>())
                return json::parse(text, nullptr, false);
        }
        return std::nullopt;
    }

    std::optional<int> waitForExit(std::chrono::milliseconds timeout = 10s)
    {
        const auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                return exitCode_;
            }
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }
    std::string errors() const
    {
        std::ifstream file(errors_->path() / "stderr");
        return std::string(std::istreambuf_iterator<char>(file), {});
    }

private:
    std::unique_ptr<TempDir> errors_;
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::optional<int> exitCode_;
    nm::FrameReader reader_ { nm::maxHostMessage + 1 };
    std::string pending_;
};

class NativeHostAgentTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        agent = std::make_unique<AgentProcess>(AgentProcess::Options {
            .program = ORVO_AGENT_PATH, .settings = { { "trustedOrigins", bank } }, .env = {} });
        ASSERT_TRUE(agent->waitForLog("Extension channel listening", 30s)) << agent->log();
    }

    // What the browser would give the host: the agent's folders.
    Environment hostEnvironment() const
    {
        const auto base = agent->home();
        return { { "XDG_CONFIG_HOME", (base / "config").string() }, { "XDG_DATA_HOME", (base / "data").string() },
            { "XDG_STATE_HOME", (base / "state").string() }, { "XDG_RUNTIME_DIR", (base / "runtime").string() },
            { "ORVO_SETTINGS_FILE", (base / "settings.conf").string() } };
    }

    std::unique_ptr<AgentProcess> agent;
};

TEST_F(NativeHostAgentTest, ARequestReachesTheAgentWithTheBrowsersOrigin)
{
    HostClient host(hostEnvironment());
    // Two requests at once, answered each under its own id.
    host.send(1, bank, R"({"function":"getVersion"})");
    host.send(2, bank, R"({"function":"getVersion"})");
    for (const std::uint32_t id : { 1u, 2u }) {
        SCOPED_TRACE(id);
        const auto reply = host.reply(id);
        ASSERT_TRUE(reply) << host.errors() << agent->log();
        EXPECT_EQ((*reply)["status"], "success") << reply->dump();
        EXPECT_TRUE((*reply)["version"].is_string()) << reply->dump();
    }
    host.closeInput();
    EXPECT_EQ(host.waitForExit(), 0) << host.errors();
}

// The origin the host carries decides as an Origin header would: the trusted bank reads the token's
// serial at once (no token here: its error), another site waits for the user's consent.
TEST_F(NativeHostAgentTest, TheCarriedOriginDecidesTrust)
{
    HostClient host(hostEnvironment());
    host.send(1, "https://elsewhere.example", R"({"function":"getTokenSN"})");
    host.send(2, bank, R"({"function":"getTokenSN"})");
    const auto trusted = host.reply(2);
    ASSERT_TRUE(trusted) << host.errors();
    EXPECT_NE((*trusted)["errorCode"], 111) << trusted->dump();
    EXPECT_EQ((*trusted)["status"], "error") << trusted->dump(); // no token
    // The other page's question is still before the user.
    EXPECT_FALSE(host.next(1s)) << "answered without the user";
    // The page leaves: its question goes with it, and the host ends quietly.
    host.closeInput();
    EXPECT_EQ(host.waitForExit(), 0) << host.errors();
    EXPECT_TRUE(agent->isRunning());
}

TEST_F(NativeHostAgentTest, ABadFrameEndsTheHostWithItsErrorAndTheAgentServesOn)
{
    struct Case {
        const char* name;
        std::string bytes;
        const char* code;
        const char* logLine;
    };
    std::string tooLarge(4, '\0');
    const std::uint32_t sixteenMiB = 16 * 1024 * 1024 + 64;
    std::memcpy(tooLarge.data(), &sixteenMiB, 4);
    // A 16 MiB message announced, and its first MiB really sent.
    tooLarge += std::string(1024 * 1024, 'x');
    const auto pieces = [](std::initializer_list<const char*> records) {
        std::string bytes;
        for (const char* record : records)
            bytes += nm::frame(record);
        return bytes;
    };
    const Case cases[] = {
        { "16 MiB", tooLarge, "MESSAGE_TOO_LARGE", "refused a message of 16777280 bytes" },
        { "not JSON", nm::frame("{\"id\":"), "INVALID_MESSAGE", "malformed message from the browser" },
        { "origin not a text", nm::frame(R"({"id":1,"origin":7,"message":"{}"})"), "INVALID_MESSAGE",
            "\"origin\" is not a text" },
        // Pieces count as announced, before they come, and must add up to it.
        { "16 MiB in pieces", pieces({ R"({"id":1,"origin":"x","part":0,"parts":2,"bytes":16777217,"data":"{"})" }),
            "MESSAGE_TOO_LARGE", "refused a message of 16777217 bytes in pieces" },
        { "a piece out of its turn",
            pieces({ R"({"id":1,"origin":"x","part":0,"parts":3,"bytes":3,"data":"{"})",
                R"({"id":1,"part":2,"data":"}"})" }),
            "INVALID_MESSAGE", "a piece out of its turn" },
        { "more than announced",
            pieces({ R"({"id":1,"origin":"x","part":0,"parts":2,"bytes":2,"data":"{"})",
                R"({"id":1,"part":1,"data":"}}"})" }),
            "INVALID_MESSAGE", "longer than it was announced" },
        { "less than announced",
            pieces({ R"({"id":1,"origin":"x","part":0,"parts":2,"bytes":9,"data":"{"})",
                R"({"id":1,"part":1,"data":"}"})" }),
            "INVALID_MESSAGE", "shorter than it was announced" },
        { "two at once",
            pieces({ R"({"id":1,"origin":"x","part":0,"parts":2,"bytes":2,"data":"{"})",
                R"({"id":2,"origin":"x","part":0,"parts":2,"bytes":2,"data":"{"})" }),
            "INVALID_MESSAGE", "another was in pieces" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostClient host(hostEnvironment());
        host.sendRaw(c.bytes);
        auto message = host.next();
        // The pieces the host took before the fault.
        while (message && message->contains("received"))
            message = host.next();
        ASSERT_TRUE(message) << host.errors();
        EXPECT_EQ((*message)["error"]["code"], c.code) << message->dump();
        EXPECT_EQ(host.waitForExit(), 1) << host.errors();
        EXPECT_NE(host.errors().find(c.logLine), std::string::npos) << host.errors();
    }
    // The agent took none of it amiss.
    HostClient host(hostEnvironment());
    host.send(9, bank, R"({"function":"getVersion"})");
    const auto reply = host.reply(9);
    ASSERT_TRUE(reply) << host.errors();
    EXPECT_EQ((*reply)["status"], "success");
    EXPECT_TRUE(agent->isRunning());
}

// A message of megabytes comes from the browser in pieces: the host says it took each, joins them
// and hands the agent the whole, whose reply comes back in parts as any other.
TEST_F(NativeHostAgentTest, ALargeRequestComesInPiecesAndIsAnsweredWhole)
{
    HostClient host(hostEnvironment());
    const std::string message = R"({"function":"getVersion","note":")" + std::string(3 * 1024 * 1024, 'n') + "\"}";
    host.sendInPieces(4, bank, message, 12);
    for (int part = 0; part < 12; ++part) {
        const auto taken = host.next();
        ASSERT_TRUE(taken) << host.errors();
        EXPECT_EQ(*taken, json({ { "id", 4 }, { "received", part } }));
    }
    const auto reply = host.reply(4);
    ASSERT_TRUE(reply) << host.errors() << agent->log();
    EXPECT_EQ((*reply)["status"], "success") << reply->dump();
    host.closeInput();
    EXPECT_EQ(host.waitForExit(), 0) << host.errors();
}

// The page stops waiting: the agent withdraws the request (its question leaves the user) and
// nothing more is answered for it; one withdrawn while in pieces never reaches the agent. The
// page's next requests are served.
TEST_F(NativeHostAgentTest, AWithdrawnRequestIsWithdrawnAtTheAgentAndAnsweredNoMore)
{
    HostClient host(hostEnvironment());
    // Waits for the user's consent until withdrawn.
    host.send(1, "https://elsewhere.example", R"({"function":"getTokenSN"})");
    EXPECT_FALSE(host.next(1s));
    host.cancel(1);
    EXPECT_TRUE(agent->waitForLog("the page withdrew its request 1", 10s)) << agent->log();
    // Withdrawn with half of its pieces sent: the host drops the rest. (Withdrawn once whole, its
    // answer may cross the withdrawal, which the page then ignores.)
    const std::string inPieces = R"({"function":"getVersion","note":")" + std::string(1000, 'n') + "\"}";
    host.sendInPieces(2, bank, inPieces, 4, 0, 2);
    host.cancel(2);
    host.sendInPieces(2, bank, inPieces, 4, 2);
    host.send(3, bank, R"({"function":"getVersion"})");
    std::vector<json> seen;
    while (auto message = host.next(5s)) {
        seen.push_back(*message);
        if ((*message)["id"] == 3 && message->contains("parts"))
            break;
    }
    ASSERT_FALSE(seen.empty()) << host.errors();
    EXPECT_EQ(seen.back()["id"], 3) << seen.back().dump();
    // Of the second, only the pieces sent before its withdrawal were taken.
    std::size_t taken = 0;
    for (const json& message : seen) {
        EXPECT_NE(message["id"], 1) << message.dump();
        EXPECT_FALSE(message["id"] == 2 && !message.contains("received")) << message.dump();
        taken += message["id"] == 2 ? 1 : 0;
    }
    EXPECT_EQ(taken, 2u);
    // Nothing comes for the first later either.
    EXPECT_FALSE(host.next(1s));
    host.closeInput();
    EXPECT_EQ(host.waitForExit(), 0) << host.errors();
}

TEST_F(NativeHostAgentTest, TheAgentsSocketClosesOnAFrameOverItsCap)
{
    const auto found = extensionSocket(agent->home() / "runtime");
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(std::filesystem::status(found.parent_path()).permissions() & std::filesystem::perms::all,
        std::filesystem::perms::owner_all);
    const int fd = connectTo(found);
    ASSERT_GE(fd, 0);
    const std::uint32_t announced = std::uint32_t(nm::maxAgentFrame + 1);
    ASSERT_EQ(::write(fd, &announced, 4), 4);
    pollfd wait { fd, POLLIN, 0 };
    ASSERT_EQ(::poll(&wait, 1, scaledMs(10000)), 1);
    char byte = 0;
    EXPECT_EQ(::read(fd, &byte, 1), 0); // closed, nothing answered
    ::close(fd);
    EXPECT_TRUE(agent->waitForLog("Extension channel: a frame of", 5s)) << agent->log();
    EXPECT_TRUE(agent->isRunning());
}

// The agent serves as many hosts as it takes: one more hears busy for each request it has or gets,
// not that it is missing, and is served on a later request once there is room.
TEST_F(NativeHostAgentTest, AHostTurnedAwayAnswersBusyAndIsServedOnceThereIsRoom)
{
    const auto socket = extensionSocket(agent->home() / "runtime");
    ASSERT_FALSE(socket.empty());
    std::vector<int> others;
    for (int i = 0; i < 64; ++i) {
        others.push_back(connectTo(socket));
        ASSERT_GE(others.back(), 0);
    }
    HostClient host(hostEnvironment());
    host.send(1, bank, R"({"function":"getVersion"})");
    host.send(2, bank, R"({"function":"getVersion"})");
    for (const std::uint32_t id : { 1u, 2u }) {
        SCOPED_TRACE(id);
        const auto answer = host.reply(id);
        ASSERT_TRUE(answer) << host.errors() << agent->log();
        EXPECT_EQ((*answer)["error"]["code"], "BUSY") << answer->dump();
    }
    EXPECT_TRUE(agent->waitForLog("too many hosts connected", 5s)) << agent->log();

    for (const int fd : others)
        ::close(fd);
    // The agent sees the others leave in its own time: a request that still finds no room is busy.
    std::optional<json> answer;
    const auto deadline = std::chrono::steady_clock::now() + scaled(10s);
    for (std::uint32_t id = 3; std::chrono::steady_clock::now() < deadline; ++id) {
        host.send(id, bank, R"({"function":"getVersion"})");
        answer = host.reply(id);
        ASSERT_TRUE(answer) << host.errors();
        if (!answer->contains("error"))
            break;
        EXPECT_EQ((*answer)["error"]["code"], "BUSY") << answer->dump();
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ((*answer)["status"], "success") << answer->dump();
    host.closeInput();
    EXPECT_EQ(host.waitForExit(), 0) << host.errors();
}

// The agent's program cannot run: the host says so at once, not after waiting for the agent; once
// an agent is up, the next request of the same page reaches it.
TEST_F(NativeHostAgentTest, AnAgentThatCannotRunIsToldAtOnceAndFoundOnceUp)
{
    struct Case {
        const char* name;
        std::optional<std::filesystem::perms> agentFile; // none: no file
        const char* why;
    };
    const Case cases[] = {
        { "no agent installed", std::nullopt, "No such file or directory" },
        { "not executable", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
            "Permission denied" },
    };
    ASSERT_EQ(agent->terminate(SIGTERM), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The host finds the agent beside itself.
        TempDir installed("orvo-host-alone");
        std::filesystem::copy_file(ORVO_HOST_PATH, installed / "orvo-native-host");
        if (c.agentFile) {
            std::ofstream(installed / "OrvoTokenManager") << "#!/bin/sh\n";
            std::filesystem::permissions(installed / "OrvoTokenManager", *c.agentFile);
        }
        HostClient host(hostEnvironment(), (installed / "orvo-native-host").string());
        host.send(1, bank, R"({"function":"getVersion"})");
        // At once: 2 s is the most a page waits for it.
        const auto unavailable = host.next(2s);
        ASSERT_TRUE(unavailable) << host.errors();
        EXPECT_EQ(*unavailable,
            json::parse(R"({"id":1,"error":{"code":"AGENT_UNAVAILABLE",)"
                        R"("message":"The agent is not running"}})"));
        EXPECT_NE(host.errors().find(std::string("cannot start the agent ") + (installed / "OrvoTokenManager").string()
                      + ": " + c.why),
            std::string::npos)
            << host.errors();

        const auto up = agent->startAgain();
        ASSERT_TRUE(up->waitForLog("Extension channel listening", 30s)) << up->log();
        host.send(2, bank, R"({"function":"getVersion"})");
        const auto reply = host.reply(2);
        ASSERT_TRUE(reply) << host.errors();
        EXPECT_EQ((*reply)["status"], "success") << reply->dump();
        // The agent quits under the page: its next request looks for it again, and finds none.
        EXPECT_EQ(up->terminate(SIGTERM), 0);
        host.send(3, bank, R"({"function":"getVersion"})");
        const auto again = host.next();
        ASSERT_TRUE(again) << host.errors();
        EXPECT_EQ((*again)["id"], 3) << again->dump();
        EXPECT_EQ((*again)["error"]["code"], "AGENT_UNAVAILABLE") << again->dump();
        host.closeInput();
        EXPECT_EQ(host.waitForExit(), 0) << host.errors();
    }
}

// No agent running: the host starts the one installed beside it, as the login starts it (in the
// tray: a page never opens its window), and hands it the request.
TEST(NativeHostStartTest, AHostWithNoAgentStartsOne)
{
    TempDir base("orvo-host-start");
    for (const char* folder : { "config", "data", "state", "runtime" })
        std::filesystem::create_directories(base / folder);
    std::filesystem::permissions(base / "runtime", std::filesystem::perms::owner_all);
    {
        std::ofstream settings(base / "settings.conf");
        settings << "[General]\nbrowserTrustOffered=true\ntrustedOrigins=" << bank << "\n";
        for (const char* key : { "httpPort", "httpsPort", "wsPort", "wsAdditionalPort" })
            settings << key << "=" << freePort() << "\n";
    }
    const Environment env = { { "XDG_CONFIG_HOME", (base / "config").string() },
        { "XDG_DATA_HOME", (base / "data").string() }, { "XDG_STATE_HOME", (base / "state").string() },
        { "XDG_RUNTIME_DIR", (base / "runtime").string() }, { "ORVO_SETTINGS_FILE", (base / "settings.conf").string() },
        { "ORVO_PKCS11_MODULE", (base / "no-module.so").string() }, { "QT_QPA_PLATFORM", "offscreen" } };
    // The agent the host starts outlives the host; it is asked to quit however the test ends.
    struct QuitAgent {
        Environment env;
        ~QuitAgent() { runProcess({ ORVO_AGENT_PATH, "--quit" }, { .env = env }); }
    } quitAgent { env };
    std::optional<json> reply;
    std::string errors;
    {
        HostClient host(env);
        host.send(3, bank, R"({"function":"getVersion"})");
        reply = host.reply(3);
        errors = host.errors();
    }
    EXPECT_NE(errors.find("starting"), std::string::npos) << errors;
    ASSERT_TRUE(reply) << errors;
    EXPECT_EQ((*reply)["status"], "success") << reply->dump();
    EXPECT_EQ(listenerCommandLine(extensionSocket(base / "runtime")), std::string(ORVO_AGENT_PATH) + " --background ");
}

} // namespace
} // namespace orvo::test
