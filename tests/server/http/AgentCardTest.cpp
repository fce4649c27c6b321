// The running agent over a card in a reader (support/VirtualCard.h: pcscd, vpcd and an emulated card),
// the path a user's USB token takes, through both drivers: OpenSC's PKCS#11 module and PKCS#15 read
// directly through libopensc, each signing with the card's key. The token and its certificate as the
// card names them, the login, a wrong PIN, signatures over HTTP and the WebSocket that openssl
// verifies against the card's certificate, and the card taken away as users do it: pulled while idle, pulled for half a
// second and put back, and pulled during a signature; and pcscd stopped under a login. No answer is a 500 (but
// /api/v1's own signing-failure row) or carries a module's number.
#include "support/AgentProcess.h"
#include "support/BuildLocations.h"
#include "support/FreePort.h"
#include "support/PKCS11SpyRecord.h"
#include "support/Process.h"
#include "support/TestTime.h"
#include "support/VirtualCard.h"
#include "support/XvfbDisplay.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <thread>

using namespace orvo::test;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace
{

const std::string openscModule = "/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so";
const std::string openscLibrary = "/usr/lib/x86_64-linux-gnu/libopensc.so.8";
// OpenSC's module that records every call it passes on (PKCS11SPY names the module behind it).
const std::string pkcs11Spy = "/usr/lib/x86_64-linux-gnu/pkcs11/pkcs11-spy.so";
const std::string lockedText
    = "The token's PIN is locked. Unlock it with its PUK, or ask your administrator or bank to unlock it.";

// The card's PIN counter taken away when a test ends, however it ends.
struct CounterCleared {
    VirtualCard* card;
    ~CounterCleared() { card->clearPINCounter(); }
};

struct Reply {
    int status = 0;
    json body = json::object();
    std::string text;
};

class AgentCard : public ::testing::TestWithParam<std::string>
{
protected:
    void SetUp() override
    {
        if (const auto why = VirtualCard::unavailable())
            GTEST_SKIP() << "no virtual card: " << *why;
        card = &VirtualCard::shared();
        card->ready();
    }

    void startAgent(const Environment& extra = {})
    {
        httpPort = freePort();
        wsPort = freePort();
        const std::vector<std::pair<std::string, std::string>> settings = { { "httpPort", std::to_string(httpPort) },
            { "httpsPort", std::to_string(freePort()) }, { "wsPort", std::to_string(wsPort) },
            { "wsAdditionalPort", std::to_string(freePort()) }, { "httpIdleTimeoutSeconds", "5" } };
        Environment env = card->environment();
        env.emplace_back("ORVO_PKCS11_MODULE", GetParam());
        // Later entries win: a test may put a module of its own (pkcs11-spy) in front of the driver.
        env.insert(env.end(), extra.begin(), extra.end());
        agent = std::make_unique<AgentProcess>(AgentProcess::Options { ORVO_AGENT_PATH, settings, env });
        ASSERT_TRUE(agent->waitForLog("WebSocket Server started on ports", scaled(60s))) << agent->log();
    }

    // Every answer is checked for what no page may get: a 500, or a module's number in its text.
    // `signErrorRow`: /api/v1's SIGN_ERROR, a 500 of its own table, may be the answer.
    Reply send(const std::string& method, const std::string& path, const std::optional<std::string>& body = {},
        const std::string& origin = {}, bool signErrorRow = false)
    {
        std::vector<std::string> argv
            = { "/usr/bin/curl", "-sS", "--max-time", scaledSeconds(60), "-X", method, "-w", "\n%{http_code}" };
        if (!origin.empty())
            argv.insert(argv.end(), { "-H", "Origin: " + origin });
        if (body)
            argv.insert(argv.end(), { "-H", "Content-Type: application/json", "--data-binary", *body });
        argv.push_back("http://127.0.0.1:" + std::to_string(httpPort) + path);
        const ProcessResult result = runProcess(argv);
        Reply reply;
        const auto split = result.out.rfind('\n');
        if (split == std::string::npos)
            return reply;
        reply.status = static_cast<int>(std::strtol(result.out.c_str() + split + 1, nullptr, 10));
        reply.text = result.out.substr(0, split);
        reply.body = objectOf(reply.text);
        const bool signError = signErrorRow && reply.body.value("code", "") == "SIGN_ERROR";
        expectPresentable(signError ? 200 : reply.status, reply.text, method + " " + path);
        return reply;
    }

    json sendWS(const json& message, const std::string& origin = {})
    {
        Environment env;
        if (!origin.empty())
            env.emplace_back("ORVO_WS_ORIGIN", origin);
        const ProcessResult result
            = runProcess({ "/usr/bin/python3", std::string(ORVO_WS_CLIENTS_DIR) + "/ws_client.py",
                             "ws://127.0.0.1:" + std::to_string(wsPort), message.dump() },
                { .env = env });
        EXPECT_EQ(result.exitCode, 0) << result.err;
        expectPresentable(200, result.out, "WebSocket " + message.value("function", std::string()));
        return objectOf(result.out);
    }

    // The answer's object; an empty one for anything else, so that a missing field is a failure,
    // never an exception.
    static json objectOf(const std::string& text)
    {
        json parsed = json::parse(text, nullptr, false);
        return parsed.is_object() ? parsed : json::object();
    }

    static void expectPresentable(int status, const std::string& text, const std::string& what)
    {
        EXPECT_NE(status, 500) << what << ": " << text;
        // A signature's Base64 may hold "0x" by chance; the texts around it may not.
        static const std::regex moduleNumber(R"((^|[^A-Za-z0-9+/])0x[0-9A-Fa-f]+)");
        static const std::regex signatures(R"("signedMsg(Array)?":(\[[^\]]*\]|"[^"]*"))");
        const std::string texts = std::regex_replace(text, signatures, "");
        EXPECT_FALSE(std::regex_search(texts, moduleNumber)) << what << ": " << text;
    }

    std::uint64_t cardSlot() { return slotOf(card->commonName()); }

    std::uint64_t slotOf(const std::string& label)
    {
        // The reader may take a moment to be listed after pcscd or the card came.
        const auto until = std::chrono::steady_clock::now() + scaled(10s);
        do {
            const Reply tokens = send("GET", "/api/v1/tokens");
            for (const auto& token : tokens.body.value("tokens", json::array())) {
                if (token.value("label", "") == label)
                    return token["slotID"].get<std::uint64_t>();
            }
            std::this_thread::sleep_for(200ms);
        } while (std::chrono::steady_clock::now() < until);
        ADD_FAILURE() << "the card is not listed: " << agent->log();
        return 0;
    }

    Reply logIn(const std::string& pin)
    {
        return send("POST", "/api/v1/login", json({ { "slotID", cardSlot() }, { "pin", pin } }).dump());
    }

    bool loggedIn() { return send("GET", "/api/v1/status").body.value("isAuthenticated", false); }

    // Waits for the status to say `wanted`; false at the deadline.
    bool statusBecomes(bool wanted, std::chrono::milliseconds deadline)
    {
        const auto until = std::chrono::steady_clock::now() + deadline;
        do {
            if (loggedIn() == wanted)
                return true;
            std::this_thread::sleep_for(100ms);
        } while (std::chrono::steady_clock::now() < until);
        return false;
    }

    json signMSG(const std::string& text, std::optional<std::string> pin, bool detached = false)
    {
        json body = { { "obj", text }, { "silent", true } };
        if (pin)
            body["pin"] = *pin;
        if (detached)
            body["detached"] = true;
        return send("POST", "/crypto/signMSG", body.dump()).body;
    }

    // Whether openssl verifies the CMS against the card's certificate, with the content attached or
    // given apart.
    bool verifies(const std::string& base64, const std::string& content, bool detached, std::string certificate = {})
    {
        if (certificate.empty())
            certificate = card->certificatePath();
        const auto der = runProcess(
            { "/usr/bin/openssl", "base64", "-d", "-A", "-out", (folder / "cms.der").string() }, { .input = base64 });
        if (der.exitCode != 0)
            return false;
        std::ofstream(folder / "content.txt", std::ios::binary) << content;
        std::vector<std::string> argv
            = { "/usr/bin/openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", (folder / "cms.der").string(),
                  "-CAfile", certificate, "-purpose", "any", "-out", (folder / "out.txt").string() };
        if (detached)
            argv.insert(argv.end(), { "-content", (folder / "content.txt").string() });
        const ProcessResult result = runProcess(argv, { .mergeErrors = true });
        if (result.exitCode != 0) {
            ADD_FAILURE() << result.out;
            return false;
        }
        const auto out = folder.read("out.txt");
        return std::string(out.begin(), out.end()) == content;
    }

    void expectSigns(const std::string& text, const std::optional<std::string>& pin)
    {
        const json signed_ = signMSG(text, pin);
        ASSERT_EQ(signed_.value("status", ""), "success") << signed_.dump() << agent->log();
        EXPECT_TRUE(verifies(signed_["signedMsg"], text, false));
    }

    // A refusal says why in words.
    static void expectWords(const json& refused)
    {
        EXPECT_NE(refused.value("status", ""), "success") << refused.dump();
        const json comments = refused.value("comments", json());
        ASSERT_TRUE(comments.is_string()) << refused.dump();
        EXPECT_TRUE(std::regex_search(comments.get<std::string>(), std::regex("[A-Za-z]{3,} [A-Za-z]{2,}")))
            << refused.dump();
    }

    // A refusal with this code and text, whichever envelope carries it.
    static void says(const json& answer, const json& code, const std::string& text, const std::string& what)
    {
        const json& where = answer.contains("data") ? answer["data"] : answer;
        const bool byNumber = where.contains("errorCode");
        EXPECT_EQ(byNumber ? where["errorCode"] : where.value("code", json()), code) << what << ": " << answer.dump();
        EXPECT_EQ(where.value(byNumber ? "comments" : "message", json()), json(text)) << what << ": " << answer.dump();
    }

    // After the card came back: a signature with the PIN logs in afresh and is made.
    void expectWorksAgain(const std::string& text)
    {
        expectSigns(text, card->pin());
        EXPECT_TRUE(loggedIn());
    }

    VirtualCard* card = nullptr;
    TempDir folder { "orvo-agent-card" };
    std::unique_ptr<AgentProcess> agent;
    int httpPort = 0;
    int wsPort = 0;
};

TEST_P(AgentCard, ListsLogsInAndSignsWithTheCard)
{
    startAgent();
    const Reply tokens = send("GET", "/api/v1/tokens");
    ASSERT_EQ(tokens.status, 200) << tokens.text;
    json listed;
    for (const auto& token : tokens.body.value("tokens", json::array())) {
        if (token.value("label", "") == card->commonName())
            listed = token;
    }
    ASSERT_TRUE(listed.is_object()) << tokens.text;
    EXPECT_EQ(listed.value("manufacturer", ""), "Common Access Card") << listed.dump();
    EXPECT_EQ(listed.value("model", ""), "PKCS#15 emulated") << listed.dump();
    EXPECT_EQ(listed.value("serialNumber", "").size(), 16u) << listed.dump();

    // A wrong PIN is refused in words; the card never locks, so the right one goes on.
    const Reply wrong = logIn("0000");
    EXPECT_EQ(wrong.status, 401) << wrong.text;
    EXPECT_FALSE(loggedIn());
    const Reply login = logIn(card->pin());
    ASSERT_EQ(login.status, 200) << login.text << agent->log();

    const Reply certificates = send("GET", "/api/v1/certificates");
    ASSERT_EQ(certificates.status, 200) << certificates.text;
    EXPECT_NE(certificates.text.find(card->commonName()), std::string::npos) << certificates.text;

    expectSigns("attached through the card", std::nullopt);
    const json detached = signMSG("detached through the card", std::nullopt, true);
    ASSERT_EQ(detached.value("status", ""), "success") << detached.dump();
    EXPECT_TRUE(verifies(detached["signedMsg"], "detached through the card", true));

    const json overWebSocket
        = sendWS({ { "function", "signMSG" }, { "obj", "over the WebSocket" }, { "silent", true } });
    ASSERT_TRUE(overWebSocket.contains("signedMsg") && overWebSocket["signedMsg"].is_string()) << overWebSocket.dump();
    EXPECT_TRUE(verifies(overWebSocket["signedMsg"], "over the WebSocket", false));

    // A wrong PIN with a signature ends the login, in words.
    expectWords(signMSG("never signed", std::string("0000")));
    expectSigns("signed after the wrong PIN", card->pin());
}

// The card goes away and comes back while the user is logged in: the login ends at once, a silent
// request is told it is not logged in, and a request with the right PIN logs in afresh and signs.
TEST_P(AgentCard, TheCardTakenAwayEndsTheLogin)
{
    struct Case {
        const char* name;
        std::function<void(VirtualCard&)> takeAway;
        // Whoever asks hears the login has ended within this time of the card going.
        std::chrono::milliseconds endsWithin;
        // The agent finds a restarted pcscd's reader at its next listing, as a user's window does;
        // a signature asked before that hears that no token is there.
        bool listedFirst = false;
    };
    const Case cases[] = {
        { "pulled for half a second and put back",
            [](VirtualCard& c) {
                c.pull();
                std::this_thread::sleep_for(500ms);
                c.insert();
            },
            2s },
        { "pulled while idle",
            [](VirtualCard& c) {
                c.pull();
                std::this_thread::sleep_for(2s);
                c.insert();
            },
            2s },
        { "reset by another program", [](VirtualCard& c) { c.reset(); }, 2s },
        // pcscd takes about a second to end its readers.
        { "pcscd stopped and started again",
            [](VirtualCard& c) {
                c.stopService();
                c.ready();
            },
            4s, true },
    };
    startAgent();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(logIn(card->pin()).status, 200) << agent->log();
        expectSigns("before", std::nullopt);
        const auto takenAt = std::chrono::steady_clock::now();
        c.takeAway(*card);
        const auto spent
            = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - takenAt);
        EXPECT_TRUE(statusBecomes(false, scaled(c.endsWithin) - spent)) << agent->log();
        const json silent = signMSG("silently", std::nullopt);
        EXPECT_EQ(silent.value("errorCode", 0), -1) << silent.dump();
        expectWords(silent);
        if (c.listedFirst)
            cardSlot();
        expectWorksAgain("with the PIN again");
    }
}

// A silent signature asked right after another program reset the card, before the agent's watch
// looked: the card forgot the PIN, so the login is over and the page hears so, never that signing
// failed; the next signature with the PIN is made.
TEST_P(AgentCard, ASignatureRightAfterAResetHearsTheLoginEnded)
{
    startAgent();
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_EQ(logIn(card->pin()).status, 200) << agent->log();
        card->reset();
        const json silent = signMSG("right after the reset", std::nullopt);
        if (silent.value("status", "") == "success") {
            // The signature came before the card had been reset: nothing to judge.
            continue;
        }
        EXPECT_EQ(silent.value("errorCode", 0), -1) << silent.dump();
        expectWords(silent);
        EXPECT_FALSE(loggedIn());
    }
    expectWorksAgain("with the PIN again");
}

// pcscd not running when the agent starts: signMSG over HTTP and the WebSocket names the missing
// service, in words, and so does a native action's failed listing; once pcscd runs with the card in, the card is listed
// and a signature with the PIN is made.
TEST_P(AgentCard, PCSCDStartedAfterTheAgent)
{
    card->stopService();
    startAgent();
    const auto namesTheService = [](const std::string& text) { return text.find("pcscd") != std::string::npos; };
    const json overHTTP = signMSG("without pcscd", card->pin());
    expectWords(overHTTP);
    EXPECT_TRUE(namesTheService(overHTTP.value("comments", ""))) << overHTTP.dump();
    const json overWebSocket
        = sendWS({ { "function", "signMSG" }, { "obj", "without pcscd" }, { "silent", true }, { "pin", card->pin() } });
    EXPECT_TRUE(namesTheService(overWebSocket.dump())) << overWebSocket.dump();
    // The extension's native actions: a listing that fails names the service too.
    const json tokens = sendWS({ { "action", "getTokens" }, { "requestID", "t" } });
    EXPECT_TRUE(tokens.value("type", "") == "tokens" || namesTheService(tokens.dump())) << tokens.dump();
    // A program's listings find no token (no reader can be reached), and a login names the service.
    for (const char* listing : { "/api/v1/tokens", "/api/v1/slots" }) {
        const Reply listed = send("GET", listing);
        EXPECT_EQ(listed.status, 200) << listing << ": " << listed.text;
    }
    const Reply login = send("POST", "/api/v1/login", json({ { "slotID", 0 }, { "pin", card->pin() } }).dump());
    EXPECT_TRUE(namesTheService(login.text)) << login.text;

    card->ready();
    cardSlot();
    expectSigns("once pcscd runs", card->pin());
}

// The card pulled while the token signs (the card holds the signature until it is pulled), over each
// transport: the answer is the transport's signing failure with the words of a removed token, never
// "refused to sign" from the module's answer while its listing still shows the card; the login has
// ended, and once the card is back the next signature with the PIN is made.
TEST_P(AgentCard, TheCardPulledDuringASignatureIsToldRemoved)
{
    const std::string removed = "The token was removed. Insert it and try again.";
    struct Answer {
        std::string code;
        std::string words;
    };
    struct Case {
        const char* transport;
        std::function<Answer()> sign; // a silent signature on the login
        const char* code; // the transport's own signing failure
        const char* words; // what the words begin with before the removed token's
    };
    const Case cases[] = {
        { "signMSG over HTTP",
            [this] {
                const json answer = signMSG(std::string(100'000, 'h'), std::nullopt);
                return Answer { std::to_string(answer.value("errorCode", 0)), answer.value("comments", "") };
            },
            "500", "Signing failed: " },
        { "signMSG over the WebSocket",
            [this] {
                const json answer
                    = sendWS({ { "function", "signMSG" }, { "obj", "over the WebSocket" }, { "silent", true } });
                return Answer { std::to_string(answer.value("errorCode", 0)), answer.value("comments", "") };
            },
            "106", "" },
        { "/api/v1/sign",
            [this] {
                // The login's PIN passes the PIN step without reaching the token.
                const Reply answer = send(
                    "POST", "/api/v1/sign", json({ { "data", "QUJD" }, { "pin", card->pin() } }).dump(), {}, true);
                return Answer { answer.body.value("code", ""), answer.body.value("message", "") };
            },
            "SIGN_ERROR", "" },
    };
    startAgent();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.transport);
        ASSERT_EQ(logIn(card->pin()).status, 200) << agent->log();
        card->holdNextSignature();
        Answer answer;
        std::thread signing([&] { answer = c.sign(); });
        const bool held = card->signatureHeld(scaled(30s));
        card->pull();
        signing.join();
        ASSERT_TRUE(held) << "no signature reached the card: " << answer.code << " " << answer.words;
        EXPECT_EQ(answer.code, c.code) << answer.words;
        EXPECT_EQ(answer.words, c.words + removed);
        EXPECT_FALSE(loggedIn());
        card->insert();
        cardSlot();
    }
    expectWorksAgain("after the card came back");
}

// pcscd stopped while a user is logged in on the card (the module keeps listing its readers): the
// login ends, and the window's reason, a login's answer and a signature's name the service and how
// to start it, never a removed token; pcscd back, the card is listed and signs with the PIN.
TEST_P(AgentCard, PCSCDStoppedUnderALoginIsToldAsTheServiceGone)
{
    const auto namesTheService = [](const std::string& text) {
        return text.find("smart-card service (pcscd)") != std::string::npos
            && text.find("systemctl") != std::string::npos && text.find("removed") == std::string::npos;
    };
    startAgent();
    ASSERT_EQ(logIn(card->pin()).status, 200) << agent->log();
    const auto stoppedAt = std::chrono::steady_clock::now();
    card->stopService();
    const auto spent
        = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stoppedAt);
    EXPECT_TRUE(statusBecomes(false, scaled(4s) - spent)) << agent->log();
    const Reply login = send("POST", "/api/v1/login", json({ { "slotID", 0 }, { "pin", card->pin() } }).dump());
    EXPECT_EQ(login.body.value("code", ""), "AUTH_FAILED") << login.text;
    EXPECT_TRUE(namesTheService(login.body.value("message", ""))) << login.text;
    EXPECT_TRUE(login.body.value("message", "").starts_with("No token can be reached")) << "the service's words alone";
    const json withPIN = signMSG("without pcscd", card->pin());
    EXPECT_TRUE(namesTheService(withPIN.value("comments", ""))) << withPIN.dump();
    const json silent = signMSG("silently", std::nullopt);
    EXPECT_EQ(silent.value("errorCode", 0), -1) << silent.dump();

    card->ready();
    cardSlot();
    expectWorksAgain("once pcscd runs again");
}

// The card pulled, or pcscd stopped, while the PIN dialog asks an untrusted page's PIN: the dialog
// says why it ended at once, and the page hears it in words: the token removed (the signing
// failure), or no token reachable while the service does not run (101, naming pcscd), never a
// removal; the card back, the next signature with the PIN is made.
TEST_P(AgentCard, TheCardPulledOrPCSCDStoppedWhileThePINDialogAsks)
{
    if (!XvfbDisplay::available())
        GTEST_SKIP() << "needs Xvfb, xdotool, trayer and ImageMagick for the PIN dialog";
    struct Case {
        const char* name;
        std::function<void()> takeAway;
        int code;
        std::string said;
        std::string unsaid;
    };
    const Case cases[] = {
        { "pcscd stopped", [&] { card->stopService(); }, 101, "pcscd", "removed" },
        { "the card pulled", [&] { card->pull(); }, 500, "removed", "pcscd" },
    };
    XvfbDisplay display;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An agent of its own: the last one's window, still saying why it ended, is gone with it.
        agent.reset();
        startAgent({ { "DISPLAY", display.name() }, { "QT_QPA_PLATFORM", "xcb" }, { "LANG", "C.UTF-8" },
            { "LC_ALL", "C.UTF-8" } });
        Reply asked;
        std::thread page([&] {
            asked = send("POST", "/crypto/signMSG", json({ { "obj", "asked by a page" }, { "silent", true } }).dump(),
                "https://untrusted.example");
        });
        const auto window = display.waitForWindow("PIN Verification", scaled(30s));
        EXPECT_TRUE(window) << agent->log();
        const auto takenAt = std::chrono::steady_clock::now();
        c.takeAway();
        page.join();
        const auto heard
            = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - takenAt);
        EXPECT_LT(heard, scaled(10s)) << "the page waited for the user after the card went";
        expectWords(asked.body);
        EXPECT_EQ(asked.body.value("errorCode", 0), c.code) << asked.text;
        EXPECT_NE(asked.body.value("comments", "").find(c.said), std::string::npos) << asked.text;
        EXPECT_EQ(asked.body.value("comments", "").find(c.unsaid), std::string::npos) << asked.text;
        card->ready();
        cardSlot();
        expectSigns("after the dialog", card->pin());
    }
}

// No card in the reader while pcscd runs: a page's signature, which only the PIN dialog could
// allow, is refused at once in the not-connected words instead of a dialog nobody can answer; a
// trusted caller's raw signature with a PIN hears the same, never a 500. The card put in, the
// page's next request gets its dialog.
TEST_P(AgentCard, NoCardIsToldAtOnce)
{
    card->pull();
    startAgent();
    const auto askedAt = std::chrono::steady_clock::now();
    const Reply page
        = send("POST", "/crypto/signMSG", json({ { "obj", "asked by a page" } }).dump(), "https://untrusted.example");
    const auto heard
        = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - askedAt);
    EXPECT_LT(heard, scaled(3s)) << "the page waited for a dialog that cannot help";
    EXPECT_EQ(page.body.value("errorCode", 0), 101) << page.text;
    EXPECT_EQ(page.body.value("comments", ""), "Token not found") << page.text;

    const Reply raw = send("POST", "/api/v1/sign", json({ { "data", "QQ==" }, { "pin", card->pin() } }).dump());
    EXPECT_EQ(raw.status, 404) << raw.text;
    EXPECT_EQ(raw.body.value("code", ""), "TOKEN_NOT_FOUND") << raw.text;

    card->insert();
    cardSlot();
    expectSigns("once the card is in", card->pin());
}

// The card's PIN locked (its own retry counter at 0, as another program or wrong PINs leave it):
// every transport answers the locked code in the one text, for the right PIN too (native sign
// included), and a request that would ask in the PIN dialog is answered at once, without one; no
// request's PIN reaches the card. Then, at the card's last try,
// a PIN shorter than the card takes is refused in words naming its bounds before the token sees
// it (no C_Login in pkcs11-spy's record, nothing presented to the card), and the right PIN signs.
TEST_P(AgentCard, ALockedPINIsOneAnswerAndAShortPINIsNeverTried)
{
    const bool throughModule = GetParam() == openscModule;
    const std::string spyLog = (folder / "spy.log").string();
    Environment spy;
    if (throughModule)
        spy = { { "ORVO_PKCS11_MODULE", pkcs11Spy }, { "PKCS11SPY", openscModule }, { "PKCS11SPY_OUTPUT", spyLog } };
    const CounterCleared cleared { card };
    card->setPINCounter(0, 3);
    startAgent(spy);
    const std::uint64_t slot = cardSlot();
    // A signature in the login, which a locked PIN never gets: the lock, not "log in first".
    says(sendWS({ { "action", "sign" }, { "requestID", "s" }, { "params", { { "data", "QQ==" } } } }), "PIN_LOCKED",
        lockedText, "native sign");
    says(signMSG("locked", card->pin()), 112, lockedText, "HTTP signMSG");
    says(sendWS({ { "function", "signMSG" }, { "obj", "locked" }, { "silent", true }, { "pin", card->pin() } }), 112,
        lockedText, "WebSocket signMSG");
    const Reply raw = send("POST", "/api/v1/sign", json({ { "data", "QQ==" }, { "pin", card->pin() } }).dump());
    EXPECT_EQ(raw.status, 423) << raw.text;
    says(raw.body, "PIN_LOCKED", lockedText, "/api/v1/sign");
    const Reply login = send("POST", "/api/v1/login", json({ { "slotID", slot }, { "pin", card->pin() } }).dump());
    EXPECT_EQ(login.status, 423) << login.text;
    says(login.body, "PIN_LOCKED", lockedText, "/api/v1/login");
    const json withPIN = { { "slotID", std::to_string(slot) }, { "pin", card->pin() } };
    says(sendWS({ { "action", "login" }, { "requestID", "l" }, { "params", withPIN } }), "PIN_LOCKED", lockedText,
        "native login");
    // Whoever would be asked in the dialog hears of the lock at once.
    {
        const auto askedAt = std::chrono::steady_clock::now();
        const Reply page = send(
            "POST", "/crypto/signMSG", json({ { "obj", "asked by a page" } }).dump(), "https://untrusted.example");
        says(page.body, 112, lockedText, "a page's signMSG");
        says(sendWS({ { "action", "login" }, { "requestID", "d" }, { "params", json::object() } },
                 "https://untrusted.example"),
            "PIN_LOCKED", lockedText, "a page's native login");
        EXPECT_LT(std::chrono::steady_clock::now() - askedAt, scaled(6s)) << "a dialog was waited for";
    }
    EXPECT_FALSE(loggedIn());
    // The token's flags answered every one of them: no request's own PIN reached the card.
    EXPECT_EQ(card->pinCounter().value_or(VirtualCard::PINCounter {}).presented, 0) << "the card was given a PIN";
    if (throughModule) {
        std::ifstream recorded(spyLog);
        const std::string calls((std::istreambuf_iterator<char>(recorded)), std::istreambuf_iterator<char>());
        EXPECT_EQ(calls.find("C_Login"), std::string::npos) << "a PIN reached C_Login on a locked card";
    }

    // One try left: a PIN outside the card's 4 to 8 is refused naming them, and not tried.
    card->setPINCounter(1, 3);
    const auto spiedBefore = throughModule ? fs::file_size(spyLog) : 0;
    const std::string boundsText = "The PIN must have 4 to 8 characters; it was not tried on the token.";
    says(signMSG("short", std::string("12")), 110, boundsText, "HTTP signMSG");
    says(sendWS({ { "function", "signMSG" }, { "obj", "short" }, { "silent", true }, { "pin", "12" } }), 110,
        boundsText, "WebSocket signMSG");
    const Reply longRaw = send("POST", "/api/v1/sign", json({ { "data", "QQ==" }, { "pin", "123456789" } }).dump());
    EXPECT_EQ(longRaw.status, 401) << longRaw.text;
    says(longRaw.body, "WRONG_PIN", boundsText, "/api/v1/sign");
    const Reply shortLogin = send("POST", "/api/v1/login", json({ { "slotID", slot }, { "pin", "12" } }).dump());
    EXPECT_EQ(shortLogin.status, 401) << shortLogin.text;
    says(shortLogin.body, "AUTH_FAILED", boundsText, "/api/v1/login");
    const std::optional<VirtualCard::PINCounter> counted = card->pinCounter();
    ASSERT_TRUE(counted);
    EXPECT_EQ(counted->left, 1) << "a try was spent";
    EXPECT_EQ(counted->presented, 0) << "the card was given a PIN";
    if (throughModule) {
        std::ifstream recorded(spyLog);
        recorded.seekg(static_cast<std::streamoff>(spiedBefore));
        const std::string calls((std::istreambuf_iterator<char>(recorded)), std::istreambuf_iterator<char>());
        EXPECT_NE(calls.find("C_GetTokenInfo"), std::string::npos) << "pkcs11-spy recorded nothing";
        EXPECT_EQ(calls.find("C_Login"), std::string::npos) << "a PIN reached C_Login";
    }
    expectSigns("at the last try", card->pin());
    EXPECT_EQ(card->pinCounter().value_or(VirtualCard::PINCounter {}).left, 3);
}

// The last wrong PIN typed in the dialog locks the card: the dialog says the PIN is locked, and
// the page hears the locked answer at once, never that the user cancelled.
TEST_P(AgentCard, ALockInThePINDialogIsToldAsLocked)
{
    if (!XvfbDisplay::available())
        GTEST_SKIP() << "needs Xvfb, xdotool, trayer and ImageMagick for the PIN dialog";
    const CounterCleared cleared { card };
    card->setPINCounter(1, 3);
    XvfbDisplay display;
    startAgent({ { "DISPLAY", display.name() }, { "QT_QPA_PLATFORM", "xcb" }, { "LANG", "C.UTF-8" },
        { "LC_ALL", "C.UTF-8" }, { "ORVO_DEBUG", "stderr" } });
    cardSlot();
    Reply asked;
    std::thread page([&] {
        asked = send(
            "POST", "/crypto/signMSG", json({ { "obj", "asked by a page" } }).dump(), "https://untrusted.example");
    });
    const auto window = display.waitForWindow("PIN Verification", scaled(30s));
    EXPECT_TRUE(window) << agent->log();
    if (window && agent->waitForLog("A dialog takes input", scaled(20s))) {
        display.xdotool({ "windowactivate", "--sync", *window });
        display.xdotool({ "type", "--window", *window, "0000" });
        display.xdotool({ "key", "--window", *window, "Return" });
    }
    page.join();
    says(asked.body, 112, lockedText, "the page");
    EXPECT_EQ(card->pinCounter().value_or(VirtualCard::PINCounter {}).left, 0);
    if (window) {
        // The window stays, saying why, until the user closes it.
        EXPECT_TRUE(display.waitForWindow("PIN Verification", scaled(2s))) << "the dialog closed without a word";
        display.xdotool({ "key", "--window", *window, "Escape" });
    }
}

// Two cards plugged in, the first listed locked (an old card kept beside the one the bank gave): a
// locked token never bars another. A local program's signature naming the second card's certificate,
// one naming none, and a page's asked in the PIN dialog sign with the second card (openssl verifies
// them against its certificate); a login to the locked card hears the lock; no PIN ever reaches the
// locked card (its counter and pkcs11-spy's record).
TEST_P(AgentCard, ALockedCardNeverBarsTheOther)
{
    const bool throughModule = GetParam() == openscModule;
    const std::string spyLog = (folder / "spy.log").string();
    Environment extra;
    if (throughModule)
        extra = { { "ORVO_PKCS11_MODULE", pkcs11Spy }, { "PKCS11SPY", openscModule }, { "PKCS11SPY_OUTPUT", spyLog } };
    std::optional<XvfbDisplay> display;
    if (XvfbDisplay::available()) {
        display.emplace();
        extra.insert(extra.end(),
            { { "DISPLAY", display->name() }, { "QT_QPA_PLATFORM", "xcb" }, { "LANG", "C.UTF-8" },
                { "LC_ALL", "C.UTF-8" }, { "ORVO_DEBUG", "stderr" } });
    }
    const CounterCleared cleared { card };
    card->setPINCounter(0, 3);
    VirtualCard::Second second(*card, "Orvo Second Signer", "27182818");
    second.setPINCounter(3, 3);
    startAgent(extra);
    const std::uint64_t lockedSlot = cardSlot();
    const std::uint64_t workingSlot = slotOf("Orvo Second Signer");
    ASSERT_NE(lockedSlot, workingSlot);
    const ProcessResult fingerprint = runProcess(
        { "/usr/bin/openssl", "x509", "-noout", "-fingerprint", "-sha1", "-in", second.certificatePath() });
    const std::string thumbprint = fingerprint.out.substr(fingerprint.out.find('=') + 1, 59);

    const json named = send("POST", "/crypto/signMSG",
        json({ { "obj", "named" }, { "silent", true }, { "pin", second.pin() }, { "cert_thumb", thumbprint } }).dump())
                           .body;
    ASSERT_EQ(named.value("status", ""), "success") << named.dump() << agent->log();
    EXPECT_TRUE(verifies(named["signedMsg"], "named", false, second.certificatePath()));
    send("POST", "/api/v1/logout");
    ASSERT_TRUE(statusBecomes(false, scaled(5s)));
    const json unnamed = signMSG("unnamed", second.pin());
    ASSERT_EQ(unnamed.value("status", ""), "success") << unnamed.dump() << agent->log();
    EXPECT_TRUE(verifies(unnamed["signedMsg"], "unnamed", false, second.certificatePath()));
    send("POST", "/api/v1/logout");
    ASSERT_TRUE(statusBecomes(false, scaled(5s)));

    // A page's request naming the second card's certificate: the dialog asks for that card's PIN.
    if (display) {
        Reply asked;
        std::thread page([&] {
            asked = send("POST", "/crypto/signMSG",
                json({ { "obj", "asked by a page" }, { "cert_thumb", thumbprint } }).dump(),
                "https://untrusted.example");
        });
        const auto window = display->waitForWindow("PIN Verification", scaled(30s));
        EXPECT_TRUE(window) << agent->log();
        if (window && agent->waitForLog("A dialog takes input", scaled(20s))) {
            display->xdotool({ "windowactivate", "--sync", *window });
            display->xdotool({ "type", "--window", *window, second.pin() });
            display->xdotool({ "key", "--window", *window, "Return" });
        }
        page.join();
        ASSERT_EQ(asked.body.value("status", ""), "success") << asked.text << agent->log();
        EXPECT_TRUE(verifies(asked.body["signedMsg"], "asked by a page", false, second.certificatePath()));
    }

    const Reply login
        = send("POST", "/api/v1/login", json({ { "slotID", lockedSlot }, { "pin", card->pin() } }).dump());
    EXPECT_EQ(login.status, 423) << login.text;
    says(login.body, "PIN_LOCKED", lockedText, "/api/v1/login to the locked card");
    EXPECT_EQ(card->pinCounter().value_or(VirtualCard::PINCounter {}).presented, 0)
        << "the locked card was given a PIN";
    EXPECT_GE(second.pinCounter().value_or(VirtualCard::PINCounter {}).presented, 2);
    if (throughModule) {
        std::ifstream recorded(spyLog);
        const std::string calls((std::istreambuf_iterator<char>(recorded)), std::istreambuf_iterator<char>());
        const std::vector<std::string> pins = loginPINs(calls);
        EXPECT_FALSE(pins.empty());
        for (const std::string& pin : pins)
            EXPECT_EQ(pin, second.pin()) << "a PIN but the second card's reached C_Login";
    }
}

INSTANTIATE_TEST_SUITE_P(BothDrivers, AgentCard, ::testing::Values(openscModule, openscLibrary),
    [](const ::testing::TestParamInfo<std::string>& info) {
        return info.param == openscModule ? std::string("OpenSCModule") : std::string("PKCS15Direct");
    });

} // namespace
