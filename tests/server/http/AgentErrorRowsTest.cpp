// The rows of the agent's error tables brought about against the running agent over its SoftHSM2
// token, on both servers, each answer kept for the check that every row was provoked (tests/api).
// The cases are grouped by what they need, one agent start per group: a trusted caller alone, a
// token or keychain that fails at a chosen step, a bank server on loopback, and untrusted pages
// whose dialogs a person answers on a private X display. The token is reached through a module in
// front of SoftHSM2 that fails the calls the test names (support/FailingModule.cpp), and goes
// through untouched until it does.
#include "core/Conversions.h"
#include "core/JSONBounds.h"
#include "support/AgentProcess.h"
#include "support/AnswerLog.h"
#include "support/BuildLocations.h"
#include "support/DialogPerson.h"
#include "support/FreePort.h"
#include "support/KeyringSession.h"
#include "support/ModuleFaults.h"
#include "support/PCSCDSocket.h"
#include "support/Process.h"
#include "support/SoftHSMToken.h"
#include "support/TempDir.h"
#include "support/TestMain.h"
#include "support/TestTime.h"
#include "support/XvfbDisplay.h"

#include <charconv>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <thread>

using namespace orvo;
using namespace orvo::test;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace
{

const std::string wrongPIN = "000000-wrong";
constexpr const char* importPassword = "rows-pfx-Pass3";
// The text the agent answers for a PIN not tried while request PINs are paused.
constexpr const char* pausedText = "PIN entry from requests is paused after 3 wrong PINs";
// The INN of the token's certificate (the binary's TestMain, AgentSigningTest.cpp).
constexpr const char* signerINN = "201234567";

std::string tokenPIN()
{
    return SoftHSMEnvironment::token().userPin();
}

// Whether the text is the row's: each "..." stands for any detail.
bool textMatches(const std::string& pattern, const std::string& text)
{
    std::string expression;
    std::size_t from = 0;
    for (std::size_t at = pattern.find("..."); at != std::string::npos; at = pattern.find("...", from)) {
        expression
            += std::regex_replace(pattern.substr(from, at - from), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
        expression += ".*";
        from = at + 3;
    }
    expression += std::regex_replace(pattern.substr(from), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
    return std::regex_match(text, std::regex(expression));
}

// The code and text of a failure, whichever envelope carries it.
std::pair<json, std::string> codeAndText(const json& answer)
{
    const auto text = [&](const char* key) {
        return answer.contains(key) && answer[key].is_string() ? answer[key].get<std::string>() : std::string();
    };
    if (!answer.is_object())
        return { nullptr, "" };
    if (answer.contains("data") && answer["data"].is_object())
        return { answer["data"].value("code", json()), answer["data"].value("message", std::string()) };
    if (answer.contains("Status"))
        return { answer["Status"], text("Message") };
    if (answer.contains("errorCode"))
        return { answer["errorCode"], text("comments") };
    if (answer.contains("comment"))
        return { answer.value("result", json()), text("comment") };
    return { answer.value("code", json()), text("message") };
}

enum class Via {
    http, // `path` with `body` over curl (a GET without one)
    ws, // `body` as a message over python3-websockets
};

// A request and the row it brings about: the HTTP status (none over the WebSocket), the code
// (a number, a name, or "false" for /auth) and the text, "..." standing for the detail.
struct Case {
    const char* name;
    Via via;
    std::string path;
    std::string body;
    int status;
    json code;
    std::string text;
};

class AgentErrorRows : public ::testing::Test
{
protected:
    void startAgent(std::vector<std::pair<std::string, std::string>> settings = {}, Environment env = {})
    {
        httpPort = freePort();
        wsPort = freePort();
        settings.insert(settings.end(),
            { { "httpPort", std::to_string(httpPort) }, { "httpsPort", std::to_string(freePort()) },
                { "wsPort", std::to_string(wsPort) }, { "wsAdditionalPort", std::to_string(freePort()) },
                { "httpIdleTimeoutSeconds", "5" } });
        env.emplace_back("ORVO_PKCS11_MODULE", ORVO_FAILING_MODULE_PATH);
        env.push_back(faults.environment());
        if (agentWithoutToken) {
            // The module with a token folder of its own that holds none: its one free slot only.
            fs::create_directories(folder / "no-tokens");
            std::ofstream(folder / "softhsm2.conf")
                << "directories.tokendir = " << (folder / "no-tokens").string() << "\nobjectstore.backend = file\n";
            env.emplace_back("SOFTHSM2_CONF", (folder / "softhsm2.conf").string());
        }
        agent = std::make_unique<AgentProcess>(AgentProcess::Options { ORVO_AGENT_PATH, settings, env });
        ASSERT_TRUE(agent->waitForLog("WebSocket Server started on ports", scaled(60s))) << agent->log();
    }

    std::vector<std::string> curlArguments(
        const std::string& path, const std::string& body, const std::string& origin, bool post) const
    {
        std::vector<std::string> argv = { "/usr/bin/curl", "-sS", "--max-time", scaledSeconds(90), "-X",
            post ? "POST" : "GET", "-w", "\n%{http_code}" };
        if (!origin.empty())
            argv.insert(argv.end(), { "-H", "Origin: " + origin });
        if (post)
            argv.insert(argv.end(), { "-H", "Content-Type: application/json", "--data-binary", body });
        argv.push_back("http://127.0.0.1:" + std::to_string(httpPort) + path);
        return argv;
    }
    std::vector<std::string> wsArguments() const
    {
        return { "/usr/bin/python3", std::string(ORVO_WS_CLIENTS_DIR) + "/ws_client.py",
            "ws://127.0.0.1:" + std::to_string(wsPort) };
    }

    // Curl's output: the body, then the status on a line of its own; kept for the check of the rows.
    static std::pair<int, json> readCurl(const std::vector<std::string>& argv, const std::string& out)
    {
        const auto split = out.rfind('\n');
        if (split == std::string::npos)
            return { 0, json() };
        int status = 0; // no number: a status no row has
        std::from_chars(out.data() + split + 1, out.data() + out.size(), status);
        recordCurlAnswer(argv, status, out.substr(0, split));
        return { status, json::parse(out.substr(0, split), nullptr, false) };
    }

    // The case's request, answered at once; its status (0 over the WebSocket) and answer.
    std::pair<int, json> ask(const Case& c, const std::string& origin = {})
    {
        if (c.via == Via::http) {
            const auto argv = curlArguments(c.path, c.body, origin, !c.body.empty());
            const ProcessResult result = runProcess(argv, { .timeout = 120s });
            return readCurl(argv, result.out);
        }
        auto argv = wsArguments();
        argv.push_back(c.body);
        Environment env;
        if (!origin.empty())
            env.emplace_back("ORVO_WS_ORIGIN", origin);
        const ProcessResult result = runProcess(argv, { .env = env, .timeout = 120s });
        EXPECT_EQ(result.exitCode, 0) << result.err;
        return { 0, json::parse(result.out, nullptr, false) };
    }

    // The same in the background, while its dialogs are answered.
    std::unique_ptr<BackgroundProcess> start(const Case& c, const std::string& origin)
    {
        Environment env;
        std::vector<std::string> argv;
        if (c.via == Via::http) {
            argv = curlArguments(c.path, c.body, origin, !c.body.empty());
        } else {
            argv = wsArguments();
            argv.push_back(c.body);
            if (!origin.empty())
                env.emplace_back("ORVO_WS_ORIGIN", origin);
            // As long as curl's: a token pulled out is noticed on the monitor's slow polls.
            env.emplace_back("ORVO_WS_REPLY_SECONDS", "90");
        }
        const std::string name = "client" + std::to_string(++clients);
        return std::make_unique<BackgroundProcess>(argv,
            BackgroundOptions {
                .env = env, .logFile = folder / (name + ".out"), .errorFile = folder / (name + ".err") });
    }
    std::pair<int, json> finish(const Case& c, BackgroundProcess& client, const std::string& origin)
    {
        EXPECT_TRUE(client.waitForExit(scaled(120s))) << "no answer\n" << agent->log();
        if (c.via == Via::http)
            return readCurl(curlArguments(c.path, c.body, origin, !c.body.empty()), client.log());
        json answer = json::parse(client.log(), nullptr, false);
        EXPECT_FALSE(answer.is_discarded()) << "no JSON reply\n" << client.log() << client.errors() << agent->log();
        return { 0, std::move(answer) };
    }

    static void expectRow(const Case& c, int status, const json& answer)
    {
        if (c.via == Via::http) {
            EXPECT_EQ(status, c.status) << answer.dump();
        }
        const auto [code, text] = codeAndText(answer);
        EXPECT_EQ(code, c.code) << answer.dump();
        EXPECT_TRUE(textMatches(c.text, text)) << "expected \"" << c.text << "\"\n" << answer.dump();
    }
    void expectRows(const std::vector<Case>& cases, const std::string& origin = {})
    {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const auto [status, answer] = ask(c, origin);
            expectRow(c, status, answer);
        }
    }

    // The slot of the test's token, as /api/v1/tokens names it.
    std::uint64_t tokenSlot()
    {
        const auto [status, tokens] = ask({ "tokens", Via::http, "/api/v1/tokens", "", 200, nullptr, "" });
        for (const auto& entry : tokens.value("tokens", json::array())) {
            if (entry.value("label", std::string()) == SoftHSMEnvironment::token().label())
                return entry["slotID"].get<std::uint64_t>();
        }
        ADD_FAILURE() << status << " " << tokens.dump();
        return 0;
    }
    json login(const std::string& pin, std::optional<std::uint64_t> slot = {})
    {
        return ask({ "login", Via::http, "/api/v1/login",
                       json({ { "slotID", slot ? *slot : tokenSlot() }, { "pin", pin } }).dump(), 200, nullptr, "" })
            .second;
    }

    // A PKCS#12 file of a new key and self-signed certificate, Base64.
    std::string makePFX(const std::string& commonName)
    {
        const auto key = (folder / "k.pem").string();
        const auto certificate = (folder / "c.pem").string();
        const auto pfx = (folder / "p.pfx").string();
        EXPECT_EQ(runProcess({ "/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                                 "-out", certificate, "-subj", "/CN=" + commonName, "-days", "30" })
                      .exitCode,
            0);
        EXPECT_EQ(runProcess({ "/usr/bin/openssl", "pkcs12", "-export", "-inkey", key, "-in", certificate, "-out", pfx,
                                 "-passout", "env:PASS" },
                      { .env = { { "PASS", importPassword } } })
                      .exitCode,
            0);
        return base64String(folder.read("p.pfx"));
    }

    Bytes pemToDER(const fs::path& pem)
    {
        EXPECT_EQ(runProcess({ "/usr/bin/openssl", "x509", "-in", pem.string(), "-outform", "DER", "-out",
                                 (folder / "c.der").string() })
                      .exitCode,
            0);
        return folder.read("c.der");
    }

    TempDir folder { "orvo-error-rows" };
    // What the token fails from now on; nothing until a test says.
    ModuleFaults faults { folder / "module-faults" };
    std::unique_ptr<AgentProcess> agent;
    bool agentWithoutToken = false;
    int httpPort = 0;
    int wsPort = 0;
    int clients = 0;
};

} // namespace

// A local program, trusted, meets no dialog: what it sends wrong, and the PIN pause its wrong PINs
// bring about on the token.
TEST_F(AgentErrorRows, ATrustedCallerOverTheToken)
{
    startAgent();
    const std::string pfx = makePFX("Rows Import");
    const std::string certificate = base64String(pemToDER(folder / "c.pem"));
    const json logged = login(tokenPIN());
    ASSERT_EQ(logged.value("success", false), true) << logged.dump();
    const std::string serial
        = ask({ "serial", Via::http, "/crypto/getTokenSN", "{}", 200, nullptr, "" }).second.value("var1", "");
    ASSERT_FALSE(serial.empty());
    const std::string sign = json({ { "obj", "x" }, { "silent", true }, { "pin", tokenPIN() } }).dump();
    // The native login of a trusted caller (the extension's login for a trusted page).
    const auto nativeLogin = [slot = std::to_string(tokenSlot())](const std::string& pin) {
        return json(
            { { "requestID", "l1" }, { "action", "login" }, { "params", { { "slotID", slot }, { "pin", pin } } } })
            .dump();
    };
    const auto pfxImport = [&](json members) {
        json body = { { "obj", pfx }, { "password", importPassword } };
        body.update(members);
        return body.dump();
    };

    // Logged in.
    expectRows({
        { "raw data that is not Base64", Via::http, "/api/v1/sign",
            json({ { "data", "a b" }, { "pin", tokenPIN() } }).dump(), 400, "INVALID_DATA",
            "Data must be base64 encoded" },
        { "raw signature by a keyID naming no certificate", Via::http, "/api/v1/sign",
            json({ { "data", "QQ==" }, { "keyID", "nope" }, { "pin", tokenPIN() } }).dump(), 404, "CERT_NOT_FOUND",
            "No certificate with this keyID" },
        { "a signature that is not Base64", Via::http, "/api/v1/verify", R"({"data":"QQ==","signature":"a b"})", 400,
            "INVALID_DATA", "Data and signature must be base64 encoded" },
        { "a CMS that is not Base64", Via::http, "/crypto/verifyCMS", R"({"obj":"QQ==","signature":"a b"})", 200, 400,
            "Data and signature must be base64 encoded" },
        { "nothing to sign", Via::http, "/crypto/signMSG", R"({"obj":"","silent":true})", 200, 400, "No data to sign" },
        { "a serial number not on the token", Via::http, "/crypto/signMSG",
            R"({"obj":"x","silent":true,"cert_sn":"99"})", 200, 404, "Certificate not found" },
        { "HashKey: no JSON", Via::http, "/crypto/HashKey", "not json", 200, 100, "Wrong JSON" },
        { "PFX: wrong password", Via::http, "/crypto/pfxToToken", pfxImport({ { "password", "not-it" } }), 200, 1,
            "Ошибочный пароль PFX" },
        { "PFX: not Base64", Via::http, "/crypto/pfxToToken", pfxImport({ { "obj", "%%%" } }), 200, 1,
            "Ошибка декодирования PFX файла: ..." },
        { "PFX: certificates already on the token", Via::http, "/crypto/pfxToToken", pfxImport({ { "status", 1 } }),
            200, 1, "check cert" },
        { "PFX: another token's serial", Via::http, "/crypto/pfxToToken", pfxImport({ { "token_sn", serial + "X" } }),
            200, 1, "Пожалуйста вставьте правильный токен - серийный номер не совпадает" },
        { "PFX: a token type of another letter case", Via::http, "/crypto/pfxToToken",
            pfxImport({ { "token_type", "Token" } }), 200, 1, "Unsupported token type: Token" },
        { "a virtual token's request without a name", Via::http, "/crypto/getVirtualCSR", "{}", 200, 100,
            "The mandatory field 'CommonString' does not have a value." },
        { "a certificate for no waiting key", Via::http, "/crypto/certToDB",
            json({ { "container", "nosuchcontainer1" }, { "obj", certificate }, { "pin", "Rows-PIN-73a" } }).dump(),
            200, 404, "No pending virtual key for container nosuchcontainer1. Call getVirtualCSR first." },
        { "native sign: data that is not Base64", Via::ws, "",
            R"({"requestID":"r1","action":"sign","params":{"data":"a b"}})", 0, "INVALID_DATA",
            "Data must be base64 encoded" },
        { "a thumbprint not on the token", Via::ws, "",
            json({ { "function", "signMSG" }, { "obj", "x" }, { "silent", true }, { "pin", tokenPIN() },
                     { "cert_thumb", std::string(40, 'a') } })
                .dump(),
            0, 104, "Certificate with thumbprint ... not found on token" },
        // Over a digest named by a hash the token's RSA key does not sign: the key's hash in words,
        // before the key signs, on both transports.
        { "a digest of a hash the key does not sign", Via::http, "/crypto/signMSG",
            json({ { "gostDigest", base64String(Bytes(32, 0x5A)) }, { "detached", true }, { "silent", true },
                     { "pin", tokenPIN() } })
                .dump(),
            200, 500, "Signing failed: This RSA key signs a digest of SHA-256, which the request does not give" },
        { "WebSocket: a digest of a hash the key does not sign", Via::ws, "",
            json({ { "function", "signMSG" }, { "gostDigest", base64String(Bytes(32, 0x5A)) }, { "detached", true },
                     { "silent", true }, { "pin", tokenPIN() } })
                .dump(),
            0, 106, "This RSA key signs a digest of SHA-256, which the request does not give" },
        // It ends the login; the right PIN below logs in again and clears the count of wrong ones.
        { "WebSocket signMSG, wrong PIN", Via::ws, "",
            json({ { "function", "signMSG" }, { "obj", "x" }, { "silent", true }, { "pin", wrongPIN } }).dump(), 0, 110,
            "Wrong PIN" },
        { "native login, wrong PIN", Via::ws, "", nativeLogin(wrongPIN), 0, "WRONG_PIN", "Wrong PIN" },
        // More values, or deeper, than a request holds: refused as they are read, whatever is asked.
        { "a body of more values than a request holds", Via::http, "/crypto/signMSG",
            json({ { "objArray", json::array_t(requestJSONBounds.values, "") } }).dump(), 400, "ERROR",
            std::string(jsonBoundsText) },
        { "a command of more values than a request holds", Via::ws, "",
            json({ { "function", "signMSG" }, { "objArray", json::array_t(requestJSONBounds.values, "") } }).dump(), 0,
            108, std::string(jsonBoundsText) },
        { "a native action nested deeper than a request", Via::ws, "",
            R"({"requestID":"r1","action":"sign","params":{"data":)" + std::string(requestJSONBounds.depth, '[')
                + std::string(requestJSONBounds.depth, ']') + "}}",
            0, "INVALID_REQUEST", std::string(jsonBoundsText) },
    });
    ASSERT_EQ(login(tokenPIN()).value("success", false), true);

    // Wrong PINs end the login and, three in a row, pause the PINs requests carry: a right one is
    // then answered as not tried, never as wrong.
    expectRows({
        { "raw signature, wrong PIN", Via::http, "/api/v1/sign",
            json({ { "data", "QQ==" }, { "pin", wrongPIN } }).dump(), 401, "WRONG_PIN", "Wrong PIN" },
        { "signMSG, wrong PIN", Via::http, "/crypto/signMSG",
            json({ { "obj", "x" }, { "silent", true }, { "pin", wrongPIN } }).dump(), 200, 110, "Wrong PIN" },
    });
    const json refused = login(wrongPIN);
    EXPECT_EQ(refused, json({ { "code", "AUTH_FAILED" }, { "message", "Invalid PIN code" } }));
    expectRows({
        { "raw signature, right PIN, paused", Via::http, "/api/v1/sign",
            json({ { "data", "QQ==" }, { "pin", tokenPIN() } }).dump(), 423, "PIN_PAUSED",
            std::string(pausedText) + "..." },
        { "signMSG, right PIN, paused", Via::http, "/crypto/signMSG", sign, 200, 112, std::string(pausedText) + "..." },
        { "WebSocket signMSG, right PIN, paused", Via::ws, "",
            json({ { "function", "signMSG" }, { "obj", "x" }, { "silent", true }, { "pin", tokenPIN() } }).dump(), 0,
            112, std::string(pausedText) + "..." },
        { "native login, right PIN, paused", Via::ws, "", nativeLogin(tokenPIN()), 0, "PIN_PAUSED",
            std::string(pausedText) + "..." },
    });
}

// A PIN the token's own bounds refuse is answered with them and never tried, on every path that
// takes a PIN from a request (SoftHSM2 takes 4 to 255 characters); a token whose flags say its PIN
// is locked, and whose C_Login says so, is answered as locked on every path, without a dialog.
TEST_F(AgentErrorRows, APINOutsideTheTokensBoundsAndALockedPIN)
{
    startAgent();
    const std::string slot = std::to_string(tokenSlot());
    const auto nativeLogin = [&slot](const std::string& pin) {
        return json(
            { { "requestID", "l1" }, { "action", "login" }, { "params", { { "slotID", slot }, { "pin", pin } } } })
            .dump();
    };
    const auto withPIN = [](const std::string& pin) {
        return json({ { "obj", "x" }, { "silent", true }, { "pin", pin } });
    };
    const auto command = [](json body) {
        body["function"] = "signMSG";
        return body;
    };
    const std::string bounds = "The PIN must have 4 to 255 characters; it was not tried on the token.";
    expectRows({
        // A token is there to log in to: a list asked without a login says so.
        { "certificates without a login", Via::http, "/api/v1/certificates", "", 401, "NOT_AUTHENTICATED",
            "Please authenticate first" },
        { "command: certificates without a login", Via::ws, "", R"({"function":"getCertInfo"})", 0, 107,
            "Token not present" },
        { "signMSG, a short PIN", Via::http, "/crypto/signMSG", withPIN("12").dump(), 200, 110, bounds },
        { "WebSocket signMSG, a short PIN", Via::ws, "", command(withPIN("12")).dump(), 0, 110, bounds },
        { "raw signature, a short PIN", Via::http, "/api/v1/sign", json({ { "data", "QQ==" }, { "pin", "12" } }).dump(),
            401, "WRONG_PIN", bounds },
        { "login, a short PIN", Via::http, "/api/v1/login",
            json({ { "slotID", std::stoull(slot) }, { "pin", "12" } }).dump(), 401, "AUTH_FAILED", bounds },
        { "native login, a short PIN", Via::ws, "", nativeLogin("12"), 0, "WRONG_PIN", bounds },
    });
    // None of them counted toward the pause: the right PIN logs in. Logged out again, a request's
    // PIN is the token's to judge, not the login's.
    ASSERT_EQ(login(tokenPIN()).value("success", false), true);
    ask({ "logout", Via::http, "/api/v1/logout", "{}", 200, nullptr, "" });

    faults.set(
        "flags " + std::to_string(CKF_USER_PIN_LOCKED) + "\n" + ModuleFaults::failing("C_Login", CKR_PIN_LOCKED));
    const std::string locked
        = "The token's PIN is locked. Unlock it with its PUK, or ask your administrator or bank to unlock it.";
    expectRows({
        { "signMSG, locked", Via::http, "/crypto/signMSG", withPIN(tokenPIN()).dump(), 200, 112, locked },
        { "WebSocket signMSG, locked", Via::ws, "", command(withPIN(tokenPIN())).dump(), 0, 112, locked },
        { "raw signature, locked", Via::http, "/api/v1/sign",
            json({ { "data", "QQ==" }, { "pin", tokenPIN() } }).dump(), 423, "PIN_LOCKED", locked },
        { "login, locked", Via::http, "/api/v1/login",
            json({ { "slotID", std::stoull(slot) }, { "pin", tokenPIN() } }).dump(), 423, "PIN_LOCKED", locked },
        { "native login, locked", Via::ws, "", nativeLogin(tokenPIN()), 0, "PIN_LOCKED", locked },
        // No PIN window opens: it could only be cancelled.
        { "a login in the agent's window, locked", Via::http, "/auth/request", "{}", 200, "false", locked },
        { "native login in the agent's window, locked", Via::ws, "", R"({"action":"login","requestID":"l2"})", 0,
            "PIN_LOCKED", locked },
    });
    // A page's PIN counts for nothing: its login would ask in the window, which a lock leaves shut.
    expectRows(
        { { "a page's signMSG, locked", Via::http, "/crypto/signMSG", json({ { "obj", "x" } }).dump(), 200, 112,
              locked },
            { "a page's login, locked", Via::http, "/api/v1/login",
                json({ { "slotID", std::stoull(slot) }, { "pin", tokenPIN() } }).dump(), 423, "PIN_LOCKED", locked } },
        "https://page.example");
}

// No token is connected: the PKCS#11 module has none in its slots, and pcscd runs (a socket where
// the agent looks for it), so that nothing else is to blame. A signature nobody could give a PIN
// for is refused at once in the not-connected words, on every path; a page gets no dialog it could
// only cancel.
TEST_F(AgentErrorRows, NoTokenConnected)
{
    agentWithoutToken = true;
    const PCSCDSocket service;
    startAgent();
    const std::string withPIN = json({ { "obj", "x" }, { "silent", true }, { "pin", "48151623" } }).dump();
    expectRows({
        { "command: a serial number of no token", Via::ws, "", R"({"function":"getTokenSN"})", 0, 101,
            "Token not found" },
        { "signMSG with a PIN", Via::http, "/crypto/signMSG", withPIN, 200, 101, "Token not found" },
        { "raw signature with a PIN", Via::http, "/api/v1/sign",
            json({ { "data", "QQ==" }, { "pin", "48151623" } }).dump(), 404, "TOKEN_NOT_FOUND", "Token not found" },
        { "command: signMSG with a PIN", Via::ws, "",
            json({ { "function", "signMSG" }, { "obj", "x" }, { "silent", true }, { "pin", "48151623" } }).dump(), 0,
            101, "Token not found" },
    });
    // A list or a login asked with nobody logged in and no token to log in to is told so: never
    // "log in first", which nobody could.
    expectRows({
        { "command: certificates", Via::ws, "", R"({"function":"getCertInfo"})", 0, 101, "Token not found" },
        { "certificates", Via::http, "/api/v1/certificates", "", 404, "TOKEN_NOT_FOUND", "Token not found" },
        { "native certificates", Via::ws, "", R"({"action":"getCertificates","requestID":"c"})", 0, "TOKEN_NOT_FOUND",
            "Token not found" },
        { "a login in the agent's window", Via::http, "/auth/request", "{}", 200, "false", "Token not found" },
        { "native login in the agent's window", Via::ws, "", R"({"action":"login","requestID":"l"})", 0,
            "TOKEN_NOT_FOUND", "Token not found" },
    });
    expectRows(
        { { "a page's signMSG", Via::http, "/crypto/signMSG", json({ { "obj", "x" } }).dump(), 200, 101,
              "Token not found" },
            { "a page's login", Via::http, "/api/v1/login", json({ { "slotID", 0 }, { "pin", "48151623" } }).dump(),
                404, "TOKEN_NOT_FOUND", "Token not found" } },
        "https://page.example");
}

// No token can be reached at all: pcscd neither runs nor waits on its socket. The no-token row of
// each transport says so, and how to start it.
TEST_F(AgentErrorRows, NoTokenCanBeReached)
{
    agentWithoutToken = true;
    startAgent({}, { { "PCSCLITE_CSOCK_NAME", (folder / "no-pcscd.comm").string() } });
    const std::string withPIN = json({ { "obj", "x" }, { "silent", true }, { "pin", "48151623" } }).dump();
    const std::string service = "No token can be reached: the smart-card service (pcscd) ...";
    expectRows({
        { "signMSG with a PIN", Via::http, "/crypto/signMSG", withPIN, 200, 101, service },
        { "command: signMSG with a PIN", Via::ws, "",
            json({ { "function", "signMSG" }, { "obj", "x" }, { "silent", true }, { "pin", "48151623" } }).dump(), 0,
            101, service },
        { "raw signature with a PIN", Via::http, "/api/v1/sign",
            json({ { "data", "QQ==" }, { "pin", "48151623" } }).dump(), 404, "TOKEN_NOT_FOUND", service },
        { "native certificates", Via::ws, "", R"({"action":"getCertificates","requestID":"c"})", 0, "TOKEN_NOT_FOUND",
            service },
        { "a login in the agent's window", Via::http, "/auth/request", "{}", 200, "false", service },
    });
}

// A trusted caller, logged in, over a keychain and a token that fail at a chosen step: the
// keychain locked when a file is to be kept, then each call of the token the case names failing
// (the login made again, so that nothing read before the fault answers for it), and a login that
// ends while a request waits for it.
TEST_F(AgentErrorRows, AKeychainOrTokenThatFails)
{
    if (!KeyringSession::available())
        GTEST_SKIP() << "needs dbus-daemon and gnome-keyring";
    // A login keyring made unlocked, then left locked as an auto-login desktop leaves it.
    KeyringSession keyring(KeyringSession::Keyring::unlocked);
    keyring.restart(KeyringSession::Keyring::locked);
    startAgent({}, keyring.environment());
    if (HasFatalFailure())
        return;
    ASSERT_EQ(login(tokenPIN()).value("success", false), true);
    const std::string pfx = makePFX("Rows Failing Import");
    const std::string pfxImport = json({ { "obj", pfx }, { "password", importPassword } }).dump();
    const std::string importCommand
        = json({ { "function", "importCert" }, { "obj", pfx }, { "password", importPassword } }).dump();

    // An imported file is kept sealed under the installation key, which the locked keychain holds.
    expectRows({
        { "PFX: the keychain locked", Via::http, "/crypto/pfxToToken", pfxImport, 200, 1,
            "Произошла ошибка во время импорта сертификата: The keychain is locked: unlock it and try again" },
    });
    keyring.unlock();

    // A wrong PIN a request carries is tried with the token held alone; its C_Login waits until an
    // import has come and waits in turn for the login. The token refuses the PIN, the login ends,
    // and the import finds no login to write with.
    faults.set(ModuleFaults::holding("C_Login"));
    const Case wrongPINSign { "signMSG, wrong PIN", Via::http, "/crypto/signMSG",
        json({ { "obj", "x" }, { "silent", true }, { "pin", wrongPIN } }).dump(), 200, 110, "Wrong PIN" };
    const Case waitingImport { "command: an import waiting for a login that ends", Via::ws, "", importCommand, 0, 103,
        "No active session available" };
    const auto judged = start(wrongPINSign, "");
    ASSERT_TRUE(faults.waitForHold(30s)) << agent->log();
    const auto importing = start(waitingImport, "");
    ASSERT_TRUE(agent->waitForLog("Processing certificate import request", scaled(30s))) << agent->log();
    faults.set("");
    for (const auto& [c, client] :
        { std::pair(&waitingImport, importing.get()), std::pair(&wrongPINSign, judged.get()) }) {
        SCOPED_TRACE(c->name);
        const auto [status, answer] = finish(*c, *client, "");
        expectRow(*c, status, answer);
    }

    // The token fails the call named; the login is made again whenever that changes.
    const std::string listingFails = ModuleFaults::failing("C_FindObjectsInit/certificates", CKR_GENERAL_ERROR);
    const std::string signingFails = ModuleFaults::failing("C_Sign", CKR_GENERAL_ERROR);
    const std::string writingFails = ModuleFaults::failing("C_CreateObject", CKR_DEVICE_ERROR);
    const std::string slotsFail = ModuleFaults::failing("C_GetSlotList", CKR_GENERAL_ERROR);
    // In words; the module's number goes to the debug log only.
    const std::string moduleText = "The token refused the operation. Remove it, insert it again and retry.";
    const std::string signText = "The token refused to sign.";
    // The native actions too.
    const std::string& nativeText = moduleText;
    // Read before the module lists slots no more.
    const std::uint64_t slot = tokenSlot();
    struct FaultCase {
        std::string fault;
        Case request;
    };
    const FaultCase cases[] = {
        { listingFails,
            { "/api/v1: the certificate list", Via::http, "/api/v1/certificates", "", 500, "CERT_ERROR", moduleText } },
        { listingFails,
            { "/crypto: the certificate list", Via::http, "/crypto/certificates", "{}", 200, 500,
                "Failed to get certificates: " + moduleText } },
        { listingFails,
            { "/crypto: a certificate's status", Via::http, "/crypto/getTokenStatus", R"({"cert_sn":"01"})", 200, 101,
                moduleText } },
        { listingFails,
            { "/crypto: the active certificate", Via::http, "/crypto/getCertInfo", "{}", 200, 103, moduleText } },
        { listingFails,
            { "/api/v1: a raw signature checked", Via::http, "/api/v1/verify", R"({"data":"QQ==","signature":"QQ=="})",
                500, "VERIFY_ERROR", moduleText } },
        { listingFails,
            { "/crypto: a signature checked", Via::http, "/crypto/verifyCMS", R"({"obj":"QQ==","signature":"QQ=="})",
                200, 500, "Verification failed: " + moduleText } },
        { listingFails,
            { "command: the active certificate", Via::ws, "", R"({"function":"getCertInfo"})", 0, 104, moduleText } },
        { listingFails,
            { "command: signMSG over a list it cannot read", Via::ws, "",
                json({ { "function", "signMSG" }, { "obj", "x" }, { "silent", true }, { "pin", tokenPIN() } }).dump(),
                0, 104, moduleText } },
        { listingFails,
            { "native: the certificates", Via::ws, "", R"({"requestID":"f1","action":"getCertificates"})", 0,
                "CERT_ERROR", nativeText } },
        { signingFails,
            { "/api/v1: a raw signature", Via::http, "/api/v1/sign",
                json({ { "data", "QQ==" }, { "pin", tokenPIN() } }).dump(), 500, "SIGN_ERROR", signText } },
        { signingFails,
            { "/crypto: signMSG", Via::http, "/crypto/signMSG",
                json({ { "obj", "x" }, { "silent", true }, { "pin", tokenPIN() } }).dump(), 200, 500,
                "Signing failed: " + signText } },
        { signingFails,
            { "command: signMSG", Via::ws, "",
                json({ { "function", "signMSG" }, { "obj", "x" }, { "silent", true }, { "pin", tokenPIN() } }).dump(),
                0, 106, signText } },
        { writingFails,
            { "/crypto: a PFX the token does not take", Via::http, "/crypto/pfxToToken", pfxImport, 200, 1,
                "Ошибка установки PFX: PKCS#11 error: ...Device error (0x30)..." } },
        { writingFails,
            { "command: a PFX the token does not take", Via::ws, "", importCommand, 0, -1,
                "PKCS#11 error: ...Device error (0x30)..." } },
        // Last: the module answers no list of slots.
        { slotsFail, { "/api/v1: the tokens", Via::http, "/api/v1/tokens", "", 500, "PKCS11_ERROR", moduleText } },
        { slotsFail,
            { "command: the token's status", Via::ws, "", R"({"function":"getTokenStatus"})", 0, 102, moduleText } },
        { slotsFail,
            { "native: the tokens", Via::ws, "", R"({"requestID":"f2","action":"getTokens"})", 0, "PKCS11_ERROR",
                nativeText } },
    };
    std::string fault;
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.request.name);
        if (c.fault != fault) {
            fault = c.fault;
            faults.set(fault);
            login(tokenPIN(), slot);
        }
        const auto [status, answer] = ask(c.request);
        expectRow(c.request, status, answer);
    }
}

// The issuance routes against a bank server on loopback that answers each path as the case sets
// it (a file it reads again for every request), listed as a bank in the agent's settings.
TEST_F(AgentErrorRows, BankServerAnswers)
{
    const fs::path answers = folder / "answers.json";
    std::ofstream(answers) << "{}";
    const std::string script = R"(
import http.server, json, sys
answers = sys.argv[1]
class Bank(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with open(answers) as f:
            status, body = json.load(f).get(self.path, [404, "{}"])
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Bank)
print("port", server.server_address[1], flush=True)
server.serve_forever()
)";
    BackgroundProcess bank({ "/usr/bin/python3", "-u", "-c", script, answers.string() }, {}, folder / "bank.log");
    const auto bankPort = bank.waitForNumberAfter("port ", scaled(10s));
    ASSERT_TRUE(bankPort) << bank.log();
    const std::string address = "http://127.0.0.1:" + std::to_string(*bankPort);
    startAgent({ { "kmsExtraBanks", "Stub=" + address + "/" } });
    const json logged = login(tokenPIN());
    ASSERT_EQ(logged.value("success", false), true) << logged.dump();

    const json smsStep = { { "post_address", address }, { "phone", "998901234567" }, { "inn", "123456789" } };
    json issuanceStep = smsStep;
    issuanceStep["password"] = "sms-code-314";
    json virtualStep = issuanceStep;
    virtualStep["token_type"] = "virtual";
    const std::string user = R"({"status":"success","user":{"user_id":7,"branch_user_id":9,)"
                             R"("subject":{"commonName":"Issued Person","country":"UZ","uzINN":"123456789"}}})";
    struct BankCase {
        Case request;
        json bankAnswers; // path: [status, body]
    };
    const BankCase cases[] = {
        { { "the bank's status passes through", Via::http, "/crypto/getCertificate", smsStep.dump(), 200, 403,
              "Server returned status 403" },
            { { "/get_otp_sms", { 403, "{}" } } } },
        { { "an SMS gateway answer that is not an object", Via::http, "/crypto/getCertificate", smsStep.dump(), 200,
              500, "Invalid response format from SMS gateway" },
            { { "/get_otp_sms", { 200, "[1]" } } } },
        { { "an SMS gateway that did not send", Via::http, "/crypto/getCertificate", smsStep.dump(), 200, 1,
              "Error when authorizing with SMS gateway" },
            { { "/get_otp_sms", { 200, R"({"status":"success"})" } } } },
        { { "the user check refused by status", Via::http, "/crypto/getCertificate", issuanceStep.dump(), 200, 401,
              "Authorization error: ..." },
            { { "/check_user", { 403, "{}" } } } },
        { { "the user check failed", Via::http, "/crypto/getCertificate", issuanceStep.dump(), 200, 401,
              "Authorization error" },
            { { "/check_user", { 200, R"({"status":"fail"})" } } } },
        { { "a virtual token", Via::http, "/crypto/getCertificate", virtualStep.dump(), 200, 501,
              "Virtual certificates are not supported on Linux. Please use physical token." },
            { { "/check_user", { 200, user } } } },
        { { "issuance refused", Via::http, "/crypto/getCertificate", issuanceStep.dump(), 200, 500, "Limit reached" },
            { { "/check_user", { 200, user } },
                { "/get_certificate_ibank", { 200, R"({"status":"error","message":"Limit reached"})" } } } },
        { { "no certificate in the answer", Via::http, "/crypto/getCertificate", issuanceStep.dump(), 200, 500,
              "Certificate not received from server" },
            { { "/check_user", { 200, user } }, { "/get_certificate_ibank", { 200, R"({"status":"success"})" } } } },
    };
    for (const BankCase& c : cases) {
        SCOPED_TRACE(c.request.name);
        std::ofstream(answers, std::ios::trunc) << c.bankAnswers.dump();
        const auto [status, answer] = ask(c.request);
        expectRow(c.request, status, answer);
    }
}

// Untrusted pages on both servers while the agent runs on a private X display, where a person
// answers its consent and PIN dialogs once they look ready, reading them as a screen reader does:
// "Deny", a consent window closed without an answer, a PIN window cancelled. Each page is an
// origin of its own, since a "Deny" is kept for the session.
TEST_F(AgentErrorRows, UntrustedPagesWhoseDialogsAreAnswered)
{
    if (!XvfbDisplay::available())
        GTEST_SKIP() << "needs Xvfb, xdotool, trayer and ImageMagick";
    if (const auto missing = DialogPerson::missing())
        GTEST_SKIP() << "needs " << *missing;
    XvfbDisplay display;
    display.startWindowManager();
    const AccessibilityBus bus(folder);
    const DialogPerson person(display, bus);
    startAgent({},
        { { "DISPLAY", display.name() }, { "QT_QPA_PLATFORM", "xcb" }, { "LANG", "C.UTF-8" }, { "LC_ALL", "C.UTF-8" },
            { "DBUS_SESSION_BUS_ADDRESS", bus.address() } });
    if (HasFatalFailure())
        return;
    const std::uint64_t slot = tokenSlot();
    const json logged = login(tokenPIN());
    ASSERT_EQ(logged.value("success", false), true) << logged.dump();

    enum class Dialog {
        allow, // Tab to "Allow", then space
        confirm, // the same in the window that confirms one action
        deny, // Return: "Deny" is the default button
        dismiss, // Escape: the consent window closes without an answer
        cancelPIN, // Escape in the PIN window
        typePIN, // the token's PIN typed in the PIN window
        pullToken, // the token leaves its slot while the PIN window is open, which then says so
    };
    struct DialogCase {
        Case request;
        std::vector<Dialog> dialogs; // in the order they come
    };
    const auto command = [](const char* function, json members = json::object()) {
        members["function"] = function;
        return members.dump();
    };
    const std::string cancelled = "Authentication cancelled or failed";
    const DialogCase cases[] = {
        { { "command: an import allowed, its PIN window cancelled", Via::ws, "",
              command("importCert", { { "obj", makePFX("Rows Dialog Import") }, { "password", importPassword } }), 0,
              111, "Authentication cancelled" },
            { Dialog::confirm, Dialog::cancelPIN } },
        { { "/crypto: identifying data denied", Via::http, "/crypto/getTokenSN", "{}", 200, 111, "Denied by the user" },
            { Dialog::deny } },
        { { "/crypto: identifying data not confirmed", Via::http, "/crypto/getTokenSN", "{}", 200, 111,
              "Not confirmed by the user" },
            { Dialog::dismiss } },
        { { "/api/v1: identifying data denied", Via::http, "/api/v1/tokens", "", 403, "FORBIDDEN",
              "Denied by the user" },
            { Dialog::deny } },
        { { "/api/v1: identifying data not confirmed", Via::http, "/api/v1/tokens", "", 403, "FORBIDDEN",
              "Not confirmed by the user" },
            { Dialog::dismiss } },
        { { "command: identifying data denied", Via::ws, "", command("getTokenSN"), 0, 111, "Denied by the user" },
            { Dialog::deny } },
        { { "command: identifying data not confirmed", Via::ws, "", command("getTokenSN"), 0, 111,
              "Not confirmed by the user" },
            { Dialog::dismiss } },
        { { "native: identifying data denied", Via::ws, "", R"({"requestID":"n1","action":"getTokens"})", 0,
              "AUTH_CANCELLED", "Denied by the user" },
            { Dialog::deny } },
        { { "native: identifying data not confirmed", Via::ws, "", R"({"requestID":"n2","action":"getTokens"})", 0,
              "AUTH_CANCELLED", "Not confirmed by the user" },
            { Dialog::dismiss } },
        { { "/crypto: signature, PIN window cancelled", Via::http, "/crypto/signMSG", R"({"obj":"x","silent":true})",
              200, 111, cancelled },
            { Dialog::cancelPIN } },
        { { "/api/v1: signature, PIN window cancelled", Via::http, "/api/v1/sign", R"({"data":"QQ=="})", 401,
              "AUTH_CANCELLED", cancelled },
            { Dialog::cancelPIN } },
        // A page's PIN does not count: the window asks for it.
        { { "/api/v1: login, PIN window cancelled", Via::http, "/api/v1/login",
              json({ { "slotID", slot }, { "pin", tokenPIN() } }).dump(), 401, "AUTH_FAILED",
              "Authentication cancelled" },
            { Dialog::cancelPIN } },
        { { "/auth: PIN window cancelled", Via::http, "/auth/request", "{}", 200, "false", "Authentication cancelled" },
            { Dialog::cancelPIN } },
        { { "command: signature, PIN window cancelled", Via::ws, "", command("signMSG", { { "obj", "x" } }), 0, 111,
              cancelled },
            { Dialog::cancelPIN } },
        { { "native: login, PIN window cancelled", Via::ws, "", R"({"requestID":"n5","action":"login"})", 0,
              "AUTH_CANCELLED", "Login cancelled by user" },
            { Dialog::cancelPIN } },
        { { "native: signature, PIN window cancelled", Via::ws, "",
              R"({"requestID":"n3","action":"sign","params":{"data":"QQ=="}})", 0, "AUTH_CANCELLED",
              "Signing cancelled by user" },
            { Dialog::cancelPIN } },
        // The token's first certificate is checked once the PIN is typed.
        { { "HashKey: another person's INN", Via::http, "/crypto/HashKey", R"({"inn":"123456789","obj":"x"})", 200, 102,
              "INN does not match to selected certificate" },
            { Dialog::typePIN } },
        { { "HashKey: neither INN nor PINFL", Via::http, "/crypto/HashKey", R"({"obj":"x"})", 200, 105,
              "INN and PINFL is null" },
            { Dialog::typePIN } },
    };
    int origins = 0;
    const auto answerDialogs = [&](const DialogCase& c) {
        const std::string origin = "https://page" + std::to_string(++origins) + ".bank.example";
        const auto client = start(c.request, origin);
        for (const Dialog dialog : c.dialogs) {
            const bool consent
                = dialog != Dialog::cancelPIN && dialog != Dialog::typePIN && dialog != Dialog::pullToken;
            const std::string title = dialog == Dialog::confirm ? "Confirm this action"
                : consent                                       ? "Allow this page"
                                                                : "PIN Verification";
            const auto window = display.waitForWindow(title, 60s);
            ASSERT_TRUE(window) << (consent ? "no consent window\n" : "no PIN window\n") << client->log()
                                << client->errors() << agent->log();
            DialogPerson::Outcome answered;
            if (dialog == Dialog::allow || dialog == Dialog::confirm)
                answered = person.pressButton(title, "Allow");
            else if (dialog == Dialog::deny)
                answered = person.pressKey(title, "Return");
            else if (dialog == Dialog::typePIN)
                answered = person.typePIN(tokenPIN());
            else if (dialog == Dialog::pullToken) {
                // Pulled once the monitor knows the token is there (after an earlier pull, it is
                // back), so that it sees it leave.
                const auto known = [&] {
                    const std::string log = agent->log();
                    const auto connected = log.rfind("Token connected: ");
                    const auto disconnected = log.rfind("Token disconnected: ");
                    return connected != std::string::npos
                        && (disconnected == std::string::npos || connected > disconnected);
                };
                const auto until = std::chrono::steady_clock::now() + scaled(30s);
                while (!known() && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(50ms);
                ASSERT_TRUE(known()) << "the token monitor never saw the token\n" << agent->log();
                // The module lists no slot: the token monitor finds the token gone.
                faults.set(ModuleFaults::failing("C_GetSlotList", CKR_OK));
                // The window answers the request and stays, saying why, until the person closes it
                // (given the keyboard again: the token's comings and goings meanwhile may have
                // taken it).
                EXPECT_TRUE(client->waitForExit(scaled(90s))) << "no answer\n" << agent->log();
                answered = person.pressKey(title, "Escape");
            } else
                answered = person.pressKey(title, "Escape");
            ASSERT_TRUE(answered.gone) << answered.end << "\n" << answered.output << agent->log();
            // The next window is another one: this one has gone first.
            ASSERT_TRUE(display.waitForWindowGone(title, *window)) << agent->log();
        }
        const auto [status, answer] = finish(c.request, *client, origin);
        expectRow(c.request, status, answer);
    };
    for (const DialogCase& c : cases) {
        SCOPED_TRACE(c.request.name);
        answerDialogs(c);
        if (HasFatalFailure())
            return;
    }

    // The same person's PIN typed while the token fails the call the case names.
    struct FailingTokenCase {
        std::string fault;
        DialogCase dialogCase;
    };
    const FailingTokenCase failing[] = {
        // The token's first certificate, named by the INN asked for, signs nothing when there is nothing.
        { "",
            { { "HashKey: nothing to sign", Via::http, "/crypto/HashKey",
                  json({ { "inn", signerINN }, { "obj", "" } }).dump(), 200, 100, "Data to sign is empty" },
                { Dialog::typePIN } } },
        { ModuleFaults::failing("C_FindObjects/certificates", CKR_OK),
            { { "HashKey: the token lists no certificate", Via::http, "/crypto/HashKey",
                  json({ { "inn", signerINN }, { "obj", "x" } }).dump(), 200, 101, "Selected certificate not found" },
                { Dialog::typePIN } } },
        { ModuleFaults::failing("C_Sign", CKR_GENERAL_ERROR),
            { { "native: the token fails the signature", Via::ws, "",
                  R"({"requestID":"n4","action":"sign","params":{"data":"QQ=="}})", 0, "SIGN_ERROR",
                  "The token refused to sign." },
                { Dialog::typePIN } } },
        // Last: each leaves the token gone until the next case's faults put it back.
        { "",
            { { "/auth: the token pulled out while its PIN is asked", Via::http, "/auth/request", "{}", 200, "false",
                  "The token was removed. Insert it and try again." },
                { Dialog::pullToken } } },
        { "",
            { { "command: the token pulled out while an import's PIN is asked", Via::ws, "",
                  command("importCert", { { "obj", makePFX("Rows Pulled Import") }, { "password", importPassword } }),
                  0, 102, "The token was removed. Insert it and try again." },
                { Dialog::confirm, Dialog::pullToken } } },
    };
    for (const FailingTokenCase& c : failing) {
        SCOPED_TRACE(c.dialogCase.request.name);
        faults.set(c.fault);
        answerDialogs(c.dialogCase);
        if (HasFatalFailure())
            return;
    }
}

// Untrusted pages whose requests wait for windows nobody answers: past the questions that may wait
// for the user, and past the requests one page may keep waiting, each server answers at once that
// it is busy, in its own protocol. Of requests sent together, the one that did not fit answers
// first.
TEST_F(AgentErrorRows, UntrustedPagesThatKeepTheAgentBusy)
{
    startAgent();
    const std::string consentBusy = "Busy: too many requests wait for the user's answer; try again later";
    const std::string budgetSpent = "Too many requests waiting; try again later";
    std::vector<std::unique_ptr<BackgroundProcess>> waiting;
    // Sends the requests together; the first to answer is the case's, the others stay waiting.
    const auto firstAnswer = [&](const Case& c, const std::vector<std::string>& origins) {
        std::vector<std::unique_ptr<BackgroundProcess>> sent;
        for (const std::string& origin : origins)
            sent.push_back(start(c, origin));
        const auto deadline = std::chrono::steady_clock::now() + scaled(60s);
        std::size_t first = sent.size();
        while (first == sent.size() && std::chrono::steady_clock::now() < deadline) {
            for (std::size_t i = 0; i < sent.size() && first == sent.size(); ++i)
                first = sent[i]->isRunning() ? sent.size() : i;
            std::this_thread::sleep_for(50ms);
        }
        ASSERT_LT(first, sent.size()) << "none answered\n" << agent->log();
        const auto [status, answer] = finish(c, *sent[first], origins[first]);
        expectRow(c, status, answer);
        for (std::size_t i = 0; i < sent.size(); ++i) {
            if (i != first)
                waiting.push_back(std::move(sent[i]));
        }
    };
    const auto origins = [](const std::string& name, int count) {
        std::vector<std::string> all;
        for (int i = 0; i < count; ++i)
            all.push_back("https://" + name + std::to_string(i) + ".example");
        return all;
    };

    // Five pages of one site ask to read the token's serial number: four questions, the most one
    // site may keep waiting for the user, wait.
    std::vector<std::string> oneSite;
    for (const std::string& host : origins("page", 5))
        oneSite.push_back(host.substr(0, host.size() - std::string(".example").size()) + ".asking.example");
    firstAnswer(
        { "/crypto: one question too many", Via::http, "/crypto/getTokenSN", "{}", 429, "BUSY", consentBusy }, oneSite);
    ASSERT_FALSE(HasFatalFailure());
    expectRows(
        {
            { "command: one question too many", Via::ws, "", R"({"function":"getTokenSN"})", 0, -1, consentBusy },
            { "native: one question too many", Via::ws, "", R"({"requestID":"b1","action":"getTokens"})", 0,
                "SERVICE_UNAVAILABLE", consentBusy },
        },
        "https://one-more.asking.example");

    // One page's signatures wait for the PIN window; past the requests a page may keep waiting, the
    // next that would wait is refused at once (one that waits for nothing, a ping, is not).
    const std::string page = "https://signing.example";
    firstAnswer({ "HTTP: one request too many of a page", Via::http, "/crypto/signMSG", R"({"obj":"x"})", 429, "ERROR",
                    budgetSpent },
        std::vector<std::string>(9, page));
    ASSERT_FALSE(HasFatalFailure());
    expectRows(
        {
            { "command: one request too many of a page", Via::ws, "", R"({"function":"signMSG","obj":"x"})", 0, -1,
                budgetSpent },
            { "native: one request too many of a page", Via::ws, "",
                R"({"requestID":"b2","action":"sign","params":{"data":"eA=="}})", 0, "SERVICE_UNAVAILABLE",
                budgetSpent },
        },
        page);
}
