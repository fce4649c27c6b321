// The command protocol of the running agent, driven by python3-websockets over SoftHSM2: the reply
// shapes, signatures judged by openssl, a virtual token seeded into the agent's own stores, the
// lists, verdicts and fetches, an import, and the endpoint log read back without a secret in it.
#include "VirtualTokenSeed.h"
#include "WebSocketTestSupport.h"
#include "core/Conversions.h"
#include "core/Thumbprint.h"
#include "crypto/containers/DER.h"
#include "crypto/engine/OrvoHash.h"
#include "crypto/engine/OrvoLibrary.h"
#include "store/InstallationKey.h"
#include "store/LocalPFXStorage.h"
#include "store/VirtualTokenStore.h"
#include "support/AgentProcess.h"
#include "support/AnswerLog.h"
#include "support/BuildLocations.h"
#include "support/FreePort.h"
#include "support/OzDStPKI.h"
#include "support/Process.h"
#include "support/SoftHSMToken.h"
#include "support/TestMain.h"
#include "support/TestPKI.h"
#include "support/TestTime.h"
#include "support/XvfbDisplay.h"

#include <QCoreApplication>
#include <chrono>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

namespace orvo::test
{
namespace
{

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* keptPassword = "Kept-Pfx-Pass-31";
constexpr const char* importPassword = "Import-Pfx-Pass-47";
constexpr const char* virtualPIN = "Virtual-PIN-9Z";
constexpr const char* virtualPFXPassword = "Virtual-Pfx-Pass-58";

SoftHSMKeyPair& tokenKey()
{
    static SoftHSMKeyPair pair;
    return pair;
}

struct Identities {
    TestPKI pki;
    TestPKI::Identity kept = pki.issue("Orvo Kept");
    TestPKI::Identity imported = pki.issue("Orvo Imported");
    TestPKI::Identity virtualToken = pki.issue("Orvo Virtual");
    Bytes keptPFX = pki.pkcs12(kept, keptPassword);
    Bytes importedPFX = pki.pkcs12(imported, importPassword);
    Bytes virtualPFX = pki.pkcs12(virtualToken, virtualPFXPassword);
    OzDStPKI ozdstPKI;
    OzDStIdentity ozdst = ozdstPKI.issue("Orvo O'z DSt Kept");

    static Identities& get()
    {
        static Identities identities;
        return identities;
    }
};

std::string serialOf(const Bytes& der)
{
    return X509CertificateParser::parseSerialNumber(der).value_or("?");
}

// The agent over its own folders, with a kept PFX and a virtual token already in its stores and
// the test authority's root as the system's trust store.
class OrvoAgentTest : public ::testing::Test
{
protected:
    // `display`: the agent's windows go to it (X11), else nowhere.
    void startAgent(const std::string& timeZone = "Asia/Tashkent", const XvfbDisplay* display = nullptr)
    {
        agent.reset();
        data = std::make_unique<TempDir>("orvo-agent-data");
        const auto support = *data / "OrvoTokenManager";
        std::filesystem::create_directories(support);
        std::filesystem::permissions(support, std::filesystem::perms::owner_all);
        {
            // A key file wins over the keychain, so the agent opens what the test sealed.
            const InstallationKey key = loadInstallationKeyBlocking(nullptr, support);
            LocalPFXStorage storage(support / LocalPFXStorage::fileName, SecretSealer(key), "Lq7vR2pXe");
            storage.storePFX(identities().keptPFX, keptPassword,
                SigningService::thumbprintOf(identities().kept.certificateDER), "kept");
            if (keepOzDSt) {
                const OzDStIdentity& ozdst = identities().ozdst;
                storage.storePFX(ozdst.pfx, ozdst.password, ozdst.thumbprint, "ozdst");
                // The bank's O'z DSt root in the agent's roots folder.
                std::filesystem::create_directories(support / "roots");
                std::ofstream(support / "roots" / "ozdst-root.cer", std::ios::binary)
                    .write(reinterpret_cast<const char*>(identities().ozdstPKI.root().certificateDER.data()),
                        std::streamsize(identities().ozdstPKI.root().certificateDER.size()));
            }
            VirtualTokenStore store(support / "request.db", SecretSealer(key));
            seeded = seedVirtualToken(store, storage, identities().virtualToken.certificateDER, identities().virtualPFX,
                virtualPFXPassword, virtualPIN);
        }
        ports = { freePort(), freePort() };
        httpPort = freePort();
        Environment env {
            { "ORVO_PKCS11_MODULE", SoftHSMToken::modulePath() },
            { "XDG_DATA_HOME", data->path().string() },
            { "SSL_CERT_FILE", identities().pki.rootCertificate().string() },
            { "TZ", timeZone },
        };
        if (display)
            env.insert(env.end(), { { "DISPLAY", display->name() }, { "QT_QPA_PLATFORM", "xcb" } });
        agent = std::make_unique<AgentProcess>(AgentProcess::Options {
            ORVO_AGENT_PATH,
            {
                { "httpPort", std::to_string(httpPort) },
                { "httpsPort", std::to_string(freePort()) },
                { "wsPort", std::to_string(ports[0]) },
                { "wsAdditionalPort", std::to_string(ports[1]) },
                { "endpointLogOwnerPublicKey", base64String(owner.publicKey.data(), owner.publicKey.size()) },
            },
            env,
        });
        ASSERT_TRUE(agent->waitForLog("WebSocket Server started on ports")) << agent->log();
    }

    // Each message in turn on one connection; one reply per message. With `origin`, as a page of it.
    std::vector<std::string> exchange(const std::vector<std::string>& messages, const std::string& origin = {})
    {
        std::vector<std::string> argv = { "/usr/bin/python3", std::string(ORVO_WS_CLIENTS_DIR) + "/ws_client.py",
            "ws://127.0.0.1:" + std::to_string(ports[0]) };
        argv.insert(argv.end(), messages.begin(), messages.end());
        Environment env;
        if (!origin.empty())
            env.emplace_back("ORVO_WS_ORIGIN", origin);
        const ProcessResult result = runProcess(argv, { .env = env });
        EXPECT_EQ(result.exitCode, 0) << result.err << agent->log();
        std::vector<std::string> replies;
        std::istringstream lines(result.out);
        for (std::string line; std::getline(lines, line);)
            replies.push_back(line);
        EXPECT_EQ(replies.size(), messages.size());
        replies.resize(messages.size());
        return replies;
    }
    // The replies as objects, each checked for the thirteen keys and the `result` rule.
    std::vector<json> ask(const std::vector<json>& messages, const std::string& origin = {})
    {
        std::vector<std::string> texts;
        for (const json& message : messages)
            texts.push_back(message.dump());
        std::vector<json> replies;
        for (const std::string& text : exchange(texts, origin)) {
            const json reply = json::parse(text, nullptr, false);
            EXPECT_TRUE(reply.is_object()) << text;
            EXPECT_EQ(reply.size(), 13u) << text;
            EXPECT_EQ(reply.value("result", 1), reply.value("errorCode", 2)) << text;
            replies.push_back(reply);
        }
        return replies;
    }
    // A POST to the HTTP server with curl, its answer recorded; with `origin`, as a page of it.
    json post(const std::string& path, const json& body, const std::string& origin = {})
    {
        std::vector<std::string> curl
            = { "/usr/bin/curl", "-sS", "-X", "POST", "-H", "Content-Type: application/json" };
        if (!origin.empty())
            curl.insert(curl.end(), { "-H", "Origin: " + origin });
        curl.insert(
            curl.end(), { "--data-binary", body.dump(), "http://127.0.0.1:" + std::to_string(httpPort) + path });
        const ProcessResult answer = runProcess(curl);
        recordCurlAnswer(curl, 200, answer.out);
        return json::parse(answer.out, nullptr, false);
    }
    json signedIn(json message) const
    {
        message["silent"] = true;
        message["pin"] = SoftHSMEnvironment::token().userPin();
        return message;
    }
    static Bytes cmsOf(const json& base64)
    {
        return base64.is_string() ? base64Data(base64.get<std::string>()).value_or(Bytes {}) : Bytes {};
    }

    // Every entry of every channel, decrypted.
    std::string endpointLog() const
    {
        std::string all;
        const auto logs = agent->home() / "state" / "OrvoTokenManager" / "Logs";
        for (const auto& session : std::filesystem::directory_iterator(logs)) {
            for (const auto& file : std::filesystem::directory_iterator(session.path())) {
                const std::string name = file.path().filename().string();
                if (name.ends_with(".enc") && name.find('.') == name.rfind('.')) {
                    for (const std::string& entry :
                        readChannel(session.path(), name.substr(0, name.size() - 4), owner.privateKey))
                        all += entry + "\n";
                }
            }
        }
        return all;
    }

    static Identities& identities() { return Identities::get(); }

    // A POST of a body kept in a file (too long for an argument), its answer recorded.
    json postFile(const std::string& path, const json& body)
    {
        const std::filesystem::path file = *data / ("body-" + std::to_string(++bodies) + ".json");
        std::ofstream(file) << body.dump();
        const std::vector<std::string> curl
            = { "/usr/bin/curl", "-sS", "-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                  "@" + file.string(), "http://127.0.0.1:" + std::to_string(httpPort) + path };
        const ProcessResult answer = runProcess(curl);
        recordCurlAnswer(curl, 200, answer.out);
        return json::parse(answer.out, nullptr, false);
    }
    // A message for exchange(), passed in a file when it is long.
    std::string message(const json& value)
    {
        std::string text = value.dump();
        if (text.size() < 64 * 1024)
            return text;
        const std::filesystem::path file = *data / ("message-" + std::to_string(++bodies) + ".json");
        std::ofstream(file) << text;
        return "@file:" + file.string();
    }

    bool keepOzDSt = false;
    int bodies = 0;
    std::unique_ptr<TempDir> data;
    OwnerKeys owner = OwnerKeys::generate();
    SeededVirtualToken seeded;
    std::vector<quint16> ports;
    quint16 httpPort = 0;
    std::unique_ptr<AgentProcess> agent;
};

TEST_F(OrvoAgentTest, RepliesKeepTheirShapeAndTypesAreStrict)
{
    startAgent();
    const std::string badRequest = R"({"certInfos":null,"comments":"Invalid request format","errorCode":108,)"
                                   R"("macaddresses":null,"result":108,"signedMsg":null,"signedMsgArray":null,)"
                                   R"("status":"error","tokenStatus":null,"var1":null,"var2":null,"var3":null,)"
                                   R"("version":null})";
    const std::vector<std::string> strict = {
        R"({"function":5})",
        R"({"function":"signMSG","obj":"x","detached":"true"})",
        R"({"function":"signMSG","obj":"x","silent":1})",
        R"({"function":"signMSG","objArray":["a",null]})",
        R"({"function":"getVersion","status":"12"})",
    };
    for (const std::string& reply : exchange(strict))
        EXPECT_EQ(reply, badRequest);

    const auto replies = ask({ { { "function", nullptr } }, { { "function", "getVersion" } },
        { { "function", "GETVERSION" } }, { { "function", "clearToken" } }, { { "function", "getTokenStatus" } },
        { { "function", "getTokenSN" }, { "token_sn", "ignored" } } });
    EXPECT_EQ(replies[0]["comments"], "No function specified");
    EXPECT_EQ(replies[0]["result"], 108);
    EXPECT_EQ(replies[1]["version"], "0.1.0");
    EXPECT_EQ(replies[1]["result"], 0);
    EXPECT_EQ(replies[2], replies[1]);
    EXPECT_EQ(replies[3]["result"], -1);
    EXPECT_EQ(replies[3]["comments"], "Token clearing not supported for safety reasons");
    EXPECT_EQ(replies[4]["tokenStatus"], "token present");
    EXPECT_TRUE(replies[4]["macaddresses"].is_array());
    EXPECT_FALSE(replies[5]["var1"].get<std::string>().empty());
    EXPECT_EQ(replies[5]["var2"], "Tarvik");
}

// Rows of the command table that a message brings about before any login, against the agent.
TEST_F(OrvoAgentTest, ErrorRowsOfCommandsWithoutALogin)
{
    startAgent();
    struct Case {
        json message;
        int code;
        std::string text;
    };
    const Case cases[] = {
        { { { "function", "signMSG" } }, 108, "No data to sign" },
        { { { "function", "signMSG" }, { "obj", "!!" }, { "cms", true } }, 108, "Data is not valid Base64" },
        { { { "function", "hashKey" } }, 108, "No data to hash" },
        { { { "function", "getCertificate" } }, 108, "Certificate serial number required" },
        { { { "function", "getCertificate" }, { "cert_sn", "0A1B" } }, 104, "Certificate not found" },
        { { { "function", "importCert" } }, 108, "No PFX data provided (obj field required)" },
        { { { "function", "getCertInfo" } }, 107, "Token not present" },
        { { { "function", "signMSG" }, { "obj", "order" }, { "silent", true } }, 109, "Not logged in" },
    };
    std::vector<json> messages;
    for (const Case& c : cases)
        messages.push_back(c.message);
    const std::vector<json> replies = ask(messages);
    for (std::size_t i = 0; i < replies.size(); ++i) {
        SCOPED_TRACE(cases[i].message.dump());
        EXPECT_EQ(replies[i]["status"], "error");
        EXPECT_EQ(replies[i]["errorCode"], cases[i].code);
        EXPECT_EQ(replies[i]["comments"], cases[i].text);
    }
    const std::vector<std::string> native = exchange({ R"({"action":"ping","requestID":"n1","params":5})" });
    EXPECT_EQ(native[0], R"({"type":"error","data":{"code":"INVALID_REQUEST","message":"Invalid message format"}})");
}

// The rows a local program meets with the virtual token and the import once logged in: the
// virtual token's PIN is its own (missing or wrong), and a file that cannot be imported says why.
// An empty text stands for the detail the row leaves open.
TEST_F(OrvoAgentTest, ErrorRowsOfTheVirtualTokenAndTheImport)
{
    startAgent();
    struct Case {
        const char* name;
        json message;
        int code;
        std::string text;
    };
    const std::string pfx = base64String(identities().importedPFX);
    const Case cases[] = {
        { "a login first", signedIn({ { "function", "signMSG" }, { "obj", "x" } }), 0, "" },
        { "a virtual token without its PIN",
            { { "function", "signMSG" }, { "cert_sn", seeded.serial }, { "obj", "x" }, { "silent", true } }, 100,
            "PIN required" },
        { "a virtual token, wrong PIN",
            { { "function", "signMSG" }, { "cert_sn", seeded.serial }, { "obj", "x" }, { "pin", "Wrong-PIN-1a" } }, 110,
            "" },
        { "a file that is no PKCS#12", { { "function", "importCert" }, { "obj", "QUJD" }, { "password", "x" } }, 108,
            "" },
        { "a PKCS#12 file, wrong password",
            { { "function", "importCert" }, { "obj", pfx }, { "password", "not-its-password" } }, 103,
            "Failed to decrypt PFX: wrong password" },
    };
    std::vector<json> messages;
    for (const Case& c : cases)
        messages.push_back(c.message);
    const std::vector<json> replies = ask(messages);
    for (std::size_t i = 0; i < replies.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(replies[i]["errorCode"], cases[i].code) << replies[i].dump();
        if (!cases[i].text.empty()) {
            EXPECT_EQ(replies[i]["comments"], cases[i].text);
        } else if (cases[i].code != 0) {
            EXPECT_TRUE(replies[i]["comments"].is_string() && !replies[i]["comments"].get<std::string>().empty());
        }
    }
    // A virtual token's refusal says more than the token's "Wrong PIN".
    EXPECT_NE(replies[2]["comments"], "Wrong PIN") << replies[2].dump();

    // The same virtual token named over HTTP, without its PIN.
    const std::vector<std::string> curl
        = { "/usr/bin/curl", "-sS", "-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
              json({ { "cert_sn", seeded.serial }, { "obj", "x" }, { "silent", true } }).dump(),
              "http://127.0.0.1:" + std::to_string(httpPort) + "/crypto/signMSG" };
    const ProcessResult http = runProcess(curl);
    recordCurlAnswer(curl, 200, http.out);
    const json answer = json::parse(http.out, nullptr, false);
    EXPECT_EQ(answer.value("errorCode", 0), 100) << http.out << http.err;
    EXPECT_EQ(answer.value("comments", ""), "PIN required") << http.out;
}

// A virtual token's PIN as every path of a page meets it, against the running agent: a PIN shorter
// than the token's can be is refused with its length before it is judged, so it never counts; the
// wrong PIN that begins the lockout's block, and every request after it, the right PIN included and
// one that would open the dialog, hear the lock and when it ends, in its own words (112), not a
// wrong PIN and not the token's PUK lock.
TEST_F(OrvoAgentTest, AVirtualTokensShortPINAndLockAreOneAnswerOnEveryPath)
{
    startAgent();
    const std::string shortRefusal = "The PIN must have at least 6 characters; it was not tried on the token.";
    const std::string locked = "The virtual token's PIN is locked after 3 wrong PINs. Try again in 15 min.";
    const auto http = [this](const std::string& path, const json& body) { return post(path, body); };
    struct Path {
        const char* name;
        std::function<json(const std::string& pin)> ask;
    };
    const Path paths[] = {
        { "WebSocket signMSG",
            [&](const std::string& pin) {
                return ask({ { { "function", "signMSG" }, { "cert_thumb", seeded.thumbprint }, { "obj", "x" },
                    { "silent", true }, { "pin", pin } } })[0];
            } },
        { "WebSocket cryptoSign",
            [&](const std::string& pin) {
                return ask({ { { "function", "cryptoSign" }, { "cert_sn", seeded.serial }, { "obj", "x" },
                    { "pin", pin } } })[0];
            } },
        { "HTTP signMSG",
            [&](const std::string& pin) {
                return http("/crypto/signMSG",
                    { { "cert_sn", seeded.serial }, { "obj", "x" }, { "silent", true }, { "pin", pin } });
            } },
        { "HTTP deleteKey",
            [&](const std::string& pin) {
                return http("/crypto/deleteKey", { { "cert_sn", seeded.serial }, { "pin", pin } });
            } },
    };
    for (const Path& path : paths) {
        SCOPED_TRACE(path.name);
        const json answer = path.ask("Ab-1");
        EXPECT_EQ(answer.value("errorCode", 0), 110) << answer.dump();
        EXPECT_EQ(answer.value("comments", ""), shortRefusal);
    }
    // Two wrong PINs, then the third begins the block: four short ones before them counted nothing.
    for (const char* wrong : { "Wrong-PIN-1a", "Wrong-PIN-2b" })
        EXPECT_EQ(paths[0].ask(wrong).value("errorCode", 0), 110);
    const json third = paths[2].ask("Wrong-PIN-3c");
    EXPECT_EQ(third.value("errorCode", 0), 112) << third.dump();
    EXPECT_EQ(third.value("comments", ""), locked);
    for (const Path& path : paths) {
        SCOPED_TRACE(path.name);
        const json answer = path.ask(virtualPIN);
        EXPECT_EQ(answer.value("errorCode", 0), 112) << answer.dump();
        EXPECT_EQ(answer.value("comments", ""), locked);
    }
    // No dialog opens for a locked token: a request that would open one is answered at once.
    const json asked = ask({ { { "function", "signMSG" }, { "cert_thumb", seeded.thumbprint }, { "obj", "x" } } })[0];
    EXPECT_EQ(asked.value("errorCode", 0), 112) << asked.dump();
    EXPECT_EQ(asked.value("comments", ""), locked);
    EXPECT_EQ(agent->log().find("PIN dialog shown"), std::string::npos) << agent->log();
}

// The last wrong PIN typed in a virtual token's dialog begins the lock: the dialog says so with the
// minutes and ends, and the page hears the locked answer at once, never that the user cancelled.
TEST_F(OrvoAgentTest, ALockInAVirtualTokensPINDialogIsToldAsLocked)
{
    if (!XvfbDisplay::available())
        GTEST_SKIP() << "needs Xvfb, xdotool, trayer and ImageMagick for the PIN dialog";
    XvfbDisplay display;
    startAgent("Asia/Tashkent", &display);
    const json byThumb { { "function", "signMSG" }, { "cert_thumb", seeded.thumbprint }, { "obj", "x" } };
    json withPIN = byThumb;
    withPIN.update({ { "silent", true }, { "pin", "Wrong-PIN-1a" } });
    // Two wrong PINs from the page: the dialog's is the third.
    const auto first = ask({ withPIN, withPIN });
    ASSERT_EQ(first[1].value("errorCode", 0), 110) << first[1].dump();
    json asked;
    std::thread page([&] { asked = ask({ byThumb })[0]; });
    const auto window = display.waitForWindow("PIN Verification", scaled(30s));
    EXPECT_TRUE(window) << agent->log();
    if (window && agent->waitForLog("A dialog takes input", scaled(20s))) {
        display.xdotool({ "windowactivate", "--sync", *window });
        display.xdotool({ "type", "--window", *window, "Wrong-PIN-3c" });
        display.xdotool({ "key", "--window", *window, "Return" });
    }
    page.join();
    EXPECT_EQ(asked.value("errorCode", 0), 112) << asked.dump() << agent->log();
    EXPECT_EQ(
        asked.value("comments", ""), "The virtual token's PIN is locked after 3 wrong PINs. Try again in 15 min.");
    if (window) {
        // The window stays, saying why, until the user closes it.
        EXPECT_TRUE(display.waitForWindow("PIN Verification", scaled(2s))) << "the dialog closed without a word";
        display.xdotool({ "key", "--window", *window, "Escape" });
    }
}

// A page the user did not trust names a locked virtual token, to sign with it or to delete it: it
// hears the lock only once the user closed the dialog that says it, as it would hear of any other
// certificate or serial only after the PIN dialog; a local program hears it at once (above).
TEST_F(OrvoAgentTest, APageTheUserDidNotTrustHearsAVirtualTokensLockOnlyAfterTheDialog)
{
    if (!XvfbDisplay::available())
        GTEST_SKIP() << "needs Xvfb, xdotool, trayer and ImageMagick for the PIN dialog";
    XvfbDisplay display;
    startAgent("Asia/Tashkent", &display);
    const json byThumb { { "function", "signMSG" }, { "cert_thumb", seeded.thumbprint }, { "obj", "x" } };
    json withPIN = byThumb;
    withPIN.update({ { "silent", true }, { "pin", "Wrong-PIN-1a" } });
    const auto locking = ask({ withPIN, withPIN, withPIN });
    ASSERT_EQ(locking[2].value("errorCode", 0), 112) << locking[2].dump();
    EXPECT_EQ(agent->log().find("PIN dialog shown"), std::string::npos) << "a local program's lock opened a dialog";

    const std::string page = "https://shop.example";
    const struct {
        const char* name;
        std::function<json()> ask;
    } doors[] = {
        { "WebSocket signMSG", [&] { return ask({ byThumb }, page)[0]; } },
        { "HTTP deleteKey",
            [&] {
                return post("/crypto/deleteKey", { { "cert_sn", seeded.serial } }, page);
            } },
    };
    for (const auto& door : doors) {
        SCOPED_TRACE(door.name);
        std::future<json> heard = std::async(std::launch::async, door.ask);
        // The dialog, or (the fault) the page's answer without one.
        std::optional<std::string> window;
        const auto deadline = std::chrono::steady_clock::now() + scaled(30s);
        while (
            !window && heard.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < deadline)
            window = display.waitForWindow("PIN Verification", scaled(1s));
        EXPECT_TRUE(window) << agent->log();
        EXPECT_NE(heard.wait_for(0s), std::future_status::ready) << "the page heard before the user closed the dialog";
        if (window) {
            // Escape until the page hears: a key in the dialog's first quiet moment is dropped.
            display.xdotool({ "windowactivate", "--sync", *window });
            while (
                heard.wait_for(scaled(1s)) != std::future_status::ready && std::chrono::steady_clock::now() < deadline)
                display.xdotool({ "key", "--window", *window, "Escape" });
        }
        const json answer = heard.get();
        EXPECT_EQ(answer.value("errorCode", 0), 112) << answer.dump() << agent->log();
        EXPECT_EQ(
            answer.value("comments", ""), "The virtual token's PIN is locked after 3 wrong PINs. Try again in 15 min.");
        if (window) {
            EXPECT_TRUE(display.waitForWindowGone("PIN Verification", *window, scaled(10s)));
        }
    }
    EXPECT_NE(agent->log().find("PIN dialog shown for https://shop.example"), std::string::npos) << agent->log();
}

TEST_F(OrvoAgentTest, CertificateDatesAreLocalTimeWithZForAZeroOffset)
{
    // The kept certificate's end, as `date` writes it in each zone.
    const ProcessResult end = runProcess(
        { "/usr/bin/openssl", "x509", "-noout", "-enddate", "-in", identities().kept.certificate.string() });
    const std::string when = end.out.substr(end.out.find('=') + 1, end.out.find('\n') - end.out.find('=') - 1);
    for (const char* zone : { "Asia/Tashkent", "UTC" }) {
        SCOPED_TRACE(zone);
        startAgent(zone);
        ProcessResult local
            = runProcess({ "/usr/bin/date", "-d", when, "+%Y-%m-%dT%H:%M:%S%:z" }, { .env = { { "TZ", zone } } });
        std::string expected = local.out.substr(0, local.out.find('\n'));
        if (expected.ends_with("+00:00"))
            expected = expected.substr(0, expected.size() - 6) + "Z";
        const auto replies
            = ask({ signedIn({ { "function", "signMSG" }, { "obj", "log in" } }), { { "function", "getCertInfo" } } });
        ASSERT_EQ(replies[0]["errorCode"], 0) << replies[0].dump();
        bool found = false;
        for (const json& info : replies[1]["certInfos"]) {
            if (info["thumbprint"] == SigningService::thumbprintOf(identities().kept.certificateDER)) {
                EXPECT_EQ(info["notafter"], expected);
                found = true;
            }
        }
        EXPECT_TRUE(found) << replies[1].dump();
    }
}

TEST_F(OrvoAgentTest, SignsOnTheTokenAndWithAVirtualTokenAndListsVerifiesFetchesImports)
{
    startAgent();
    const std::string keptSerial = serialOf(identities().kept.certificateDER);
    const std::string tokenSerial = serialOf(tokenKey().certificateDER);
    const auto replies = ask({
        { { "function", "getCertificate" }, { "cert_sn", keptSerial } },
        { { "function", "getCertificate" }, { "cert_sn", tokenSerial } },
        signedIn({ { "function", "signMSG" }, { "obj", "token text" } }),
        signedIn({ { "function", "cryptoSign" }, { "objArray", { "one", "two" } }, { "detached", true } }),
        { { "function", "signMSG" }, { "cert_thumb", seeded.thumbprint }, { "obj", "virtual text" }, { "silent", true },
            { "pin", virtualPIN } },
        { { "function", "signMSG" }, { "cert_sn", seeded.serial }, { "objArray", { "v1", "v2" } },
            { "pin", virtualPIN } },
        { { "function", "hashKey" }, { "obj", "abc" } },
        signedIn({ { "function", "hashKeySign" }, { "obj", "abc" } }),
        { { "function", "getCertInfo" } },
        { { "function", "getCertificate" }, { "cert_sn", tokenSerial } },
        { { "function", "importCert" }, { "obj", base64String(identities().importedPFX) },
            { "password", importPassword } },
        { { "function", "getTokenSN" } },
        // Read and answered off the main thread (and short enough for one argument of the client).
        signedIn({ { "function", "signMSG" }, { "obj", std::string(100'000, 'l') } }),
    });
    EXPECT_EQ(replies[0]["var1"], base64String(identities().kept.certificateDER)) << "kept files need no login";
    EXPECT_EQ(replies[1]["errorCode"], 104) << "the token needs the login";

    const auto judged = [](const json& base64, const std::optional<Bytes>& detached = std::nullopt) {
        auto verified = opensslVerifyCMS(cmsOf(base64), detached);
        EXPECT_TRUE(verified) << base64;
        return verified.value_or(VerifiedCMS {});
    };
    const auto text = [](const char* value) { return Bytes(value, value + std::strlen(value)); };
    ASSERT_EQ(replies[2]["errorCode"], 0) << replies[2].dump();
    EXPECT_EQ(judged(replies[2]["signedMsg"]).content, text("token text"));
    EXPECT_EQ(judged(replies[2]["signedMsg"]).signerCertificateDER, tokenKey().certificateDER);
    ASSERT_EQ(replies[3]["signedMsgArray"].size(), 2u) << replies[3].dump();
    EXPECT_EQ(judged(replies[3]["signedMsgArray"][1], text("two")).signerCertificateDER, tokenKey().certificateDER);

    ASSERT_EQ(replies[4]["errorCode"], 0) << replies[4].dump();
    EXPECT_EQ(replies[4]["certInfos"][0]["tokenSN"], "Virtual");
    EXPECT_EQ(judged(replies[4]["signedMsg"]).signerCertificateDER, identities().virtualToken.certificateDER);
    ASSERT_EQ(replies[5]["signedMsgArray"].size(), 2u) << replies[5].dump();
    EXPECT_EQ(judged(replies[5]["signedMsgArray"][0]).content, text("v1"));
    EXPECT_EQ(judged(replies[5]["signedMsgArray"][1]).content, text("v2"));
    EXPECT_TRUE(replies[5]["signedMsg"].is_null());

    const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    EXPECT_EQ(replies[6]["var1"], digest);
    EXPECT_TRUE(replies[6]["signedMsg"].is_null());
    EXPECT_EQ(replies[7]["var1"], digest);
    EXPECT_EQ(judged(replies[7]["signedMsg"]).content, *hexData(digest));

    const json& listed = replies[8]["certInfos"];
    ASSERT_GE(listed.size(), 2u) << replies[8].dump();
    EXPECT_EQ(listed[0]["thumbprint"], SigningService::thumbprintOf(tokenKey().certificateDER));
    EXPECT_EQ(listed[0]["tokenSN"], replies[11]["var1"]);
    std::vector<std::string> kept;
    for (std::size_t i = 1; i < listed.size(); ++i) {
        EXPECT_EQ(listed[i]["tokenSN"], "LocalPFX");
        kept.push_back(listed[i]["thumbprint"]);
    }
    EXPECT_NE(std::find(kept.begin(), kept.end(), SigningService::thumbprintOf(identities().kept.certificateDER)),
        kept.end());

    ASSERT_EQ(replies[12]["errorCode"], 0) << replies[12].dump().substr(0, 300);
    const std::string large(100'000, 'l');
    EXPECT_EQ(judged(replies[12]["signedMsg"]).content, Bytes(large.begin(), large.end()));

    EXPECT_EQ(replies[9]["var1"], base64String(tokenKey().certificateDER));
    EXPECT_EQ(replies[10]["comments"], "Certificate imported successfully") << replies[10].dump();
    const std::string objects = SoftHSMEnvironment::token().listObjects(SoftHSMEnvironment::token().label());
    EXPECT_NE(objects.find("label:      Signer"), std::string::npos) << "the import added and wiped nothing";

    // Every secret these requests carried stays out of the log; what they did is on the record.
    std::string log;
    ASSERT_TRUE(pumpUntil([&] { return (log = endpointLog()).find("ORVO /importCert") != std::string::npos; }, 10000))
        << log;
    EXPECT_NE(log.find("ORVO /signMSG"), std::string::npos);
    EXPECT_NE(log.find("***"), std::string::npos) << log;
    for (const std::string& secret : { SoftHSMEnvironment::token().userPin(), std::string(virtualPIN),
             std::string(importPassword), base64String(identities().importedPFX).substr(200, 40) }) {
        SCOPED_TRACE(secret);
        EXPECT_EQ(log.find(secret), std::string::npos);
    }
}

// Twenty signing commands at once over five connections, each carrying the PIN, and among them one
// with a wrong PIN, which ends the login the others sign with: every command with the right PIN
// signs (a PIN check never lands between another command's key lookup and its signature).
TEST_F(OrvoAgentTest, ParallelSigningCommandsCarryingPINsAllSign)
{
    startAgent();
    constexpr std::size_t wrongOne = 10;
    std::vector<std::string> messages;
    for (int i = 0; i < 20; ++i) {
        const char* function = i % 3 == 0 ? "signMSG" : i % 3 == 1 ? "cryptoSign" : "hashKeySign";
        messages.push_back(signedIn({ { "function", function }, { "obj", "parallel " + std::to_string(i) } }).dump());
    }
    messages.insert(messages.begin() + wrongOne,
        json({ { "function", "signMSG" }, { "obj", "wrong" }, { "silent", true }, { "pin", "000000-wrong" } }).dump());

    std::vector<std::string> argv = { "/usr/bin/python3", std::string(ORVO_WS_CLIENTS_DIR) + "/ws_parallel.py",
        "ws://127.0.0.1:" + std::to_string(ports[0]), "5" };
    argv.insert(argv.end(), messages.begin(), messages.end());
    const ProcessResult result = runProcess(argv);
    ASSERT_EQ(result.exitCode, 0) << result.err << agent->log();
    std::vector<json> replies;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);)
        replies.push_back(json::parse(line, nullptr, false));
    ASSERT_EQ(replies.size(), messages.size()) << result.out;

    EXPECT_EQ(replies[wrongOne]["errorCode"], 110) << replies[wrongOne].dump();
    for (std::size_t i = 0; i < replies.size(); ++i) {
        if (i == wrongOne)
            continue;
        SCOPED_TRACE(messages[i]);
        const json& reply = replies[i];
        ASSERT_EQ(reply["errorCode"], 0) << reply.dump();
        const json sent = json::parse(messages[i]);
        const std::string text = sent["obj"];
        const Bytes expected = sent["function"] == "hashKeySign" ? *hexData(reply["var1"].get<std::string>())
                                                                 : Bytes(text.begin(), text.end());
        const auto verified = opensslVerifyCMS(cmsOf(reply["signedMsg"]));
        ASSERT_TRUE(verified) << reply.dump();
        EXPECT_EQ(verified->content, expected);
    }
}

TEST_F(OrvoAgentTest, VerifyCMSTrustsTheConfiguredRootsOnly)
{
    startAgent();
    TestPKI& pki = identities().pki;
    const Bytes statement = { 'o', 'k' };
    const auto verdicts = exchange({
        json { { "function", "verifyCMS" },
            { "obj", base64String(pki.signCMS(identities().kept, statement, { "-nodetach" })) } }
            .dump(),
        json { { "function", "verifyCMS" },
            { "obj", base64String(pki.signCMS(pki.selfSigned("Orvo Nobody"), statement, { "-nodetach" })) } }
            .dump(),
        json { { "function", "verifyCMS" }, { "obj", base64String(pki.signCMS(identities().kept, statement, {})) } }
            .dump(),
        json { { "function", "verifyCMS" } }.dump(),
    });
    EXPECT_EQ(verdicts, (std::vector<std::string> { "True", "False", "False", "False" }));
}

Bytes flippedAt(Bytes bytes, std::size_t at)
{
    bytes.at(at) ^= 0x01;
    return bytes;
}

std::size_t offsetOf(const Bytes& bytes, const Bytes& inside)
{
    const auto at = std::search(bytes.begin(), bytes.end(), inside.begin(), inside.end());
    EXPECT_NE(at, bytes.end());
    return at == bytes.end() ? 0 : std::size_t(at - bytes.begin()) + inside.size() / 2;
}

// O'z DSt CMS the agent made with a kept file (attached, detached, over a digest, large, over the
// command protocol and HTTP) are trusted by its verifyCMS on the command protocol (bare and with
// detail) and over HTTP; a changed byte of the content, signature or certificate is invalid, and a
// hash the engine does not compute unchecked. With ORVO_OZDST_CMS_VERIFY naming an independent
// checker (SIG.der [CONTENT], exit 0 when the signature verifies), it judges the agent's CMS too.
TEST_F(OrvoAgentTest, OzDStSignaturesTheAgentMadeAreTrustedOnEveryTransport)
{
    keepOzDSt = true;
    startAgent();
    OrvoLibrary::initialize();
    const OzDStIdentity& signer = identities().ozdst;
    const std::string small = "To'lov: 1 000 000 so'm";
    std::string large(2 * 1024 * 1024, 'q');
    for (std::size_t i = 0; i < large.size(); i += 97)
        large[i] = char('a' + i % 26);
    const auto digestOf = [](const std::string& text) { return OrvoHash::hash(Bytes(text.begin(), text.end())); };
    const auto signing = [&](json fields) {
        fields["function"] = "signMSG";
        fields["cert_thumb"] = signer.thumbprint;
        return message(signedIn(fields));
    };
    std::vector<json> signatures;
    for (const std::string& reply : exchange({
             signing({ { "obj", small } }),
             signing({ { "obj", small }, { "detached", true } }),
             signing({ { "digest", base64String(digestOf(small)) }, { "documentSize", small.size() } }),
             signing({ { "obj", large } }),
             signing({ { "obj", large }, { "detached", true } }),
         }))
        signatures.push_back(json::parse(reply, nullptr, false));
    json overHTTP = postFile("/crypto/signMSG",
        { { "obj", small }, { "cert_thumb", signer.thumbprint }, { "silent", true },
            { "pin", SoftHSMEnvironment::token().userPin() } });
    signatures.push_back(overHTTP);
    std::vector<Bytes> made;
    for (const json& reply : signatures) {
        ASSERT_EQ(reply.value("errorCode", -1), 0) << reply.dump().substr(0, 400);
        made.push_back(cmsOf(reply["signedMsg"]));
    }
    const Bytes& attached = made[0];
    const Bytes ozdstHash = DER::oid("1.2.860.3.15.1.3.2.1.1");
    Bytes otherHash = attached;
    for (auto at = std::search(otherHash.begin(), otherHash.end(), ozdstHash.begin(), ozdstHash.end());
         at != otherHash.end(); at = std::search(at + 1, otherHash.end(), ozdstHash.begin(), ozdstHash.end()))
        at[std::ptrdiff_t(ozdstHash.size() - 1)] = 0x00;
    const Bytes smallBytes(small.begin(), small.end());
    const struct {
        const char* name;
        Bytes cms;
        std::optional<Bytes> digest;
        const char* verdict;
    } cases[] = {
        { "attached", attached, std::nullopt, "trusted" },
        { "detached, the content's digest given", made[1], digestOf(small), "trusted" },
        { "over the digest a page gave", made[2], digestOf(small), "trusted" },
        { "large, attached", made[3], std::nullopt, "trusted" },
        { "large, detached, its digest given", made[4], digestOf(large), "trusted" },
        { "signed over HTTP", made[5], std::nullopt, "trusted" },
        { "a byte of the content changed", flippedAt(attached, offsetOf(attached, smallBytes)), std::nullopt,
            "invalid" },
        { "a byte of the signature changed", flippedAt(attached, attached.size() - 5), std::nullopt, "invalid" },
        { "a byte of the certificate's key changed", flippedAt(attached, offsetOf(attached, signer.x)), std::nullopt,
            "invalid" },
        { "a hash the engine does not compute", otherHash, std::nullopt, "unchecked" },
    };
    std::vector<std::string> messages;
    for (const auto& c : cases) {
        json check { { "function", "verifyCMS" }, { "obj", base64String(c.cms) } };
        if (c.digest)
            check["digest"] = base64String(*c.digest);
        messages.push_back(message(check));
        check["detail"] = true;
        messages.push_back(message(check));
    }
    const std::vector<std::string> verdicts = exchange(messages);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        const bool valid = std::string(c.verdict) == "trusted";
        const json detailed { { "valid", valid }, { "verdict", c.verdict } };
        EXPECT_EQ(verdicts[2 * i], valid ? "True" : "False");
        EXPECT_EQ(json::parse(verdicts[2 * i + 1], nullptr, false), detailed) << verdicts[2 * i + 1];
        json body { { "cms", base64String(c.cms) } };
        if (c.digest)
            body["digest"] = base64String(*c.digest);
        EXPECT_EQ(postFile("/api/v1/verifyCMS", body), detailed);
    }

    // Code we did not write, where it is given, agrees on what the agent made and on an altered one.
    const char* independent = std::getenv("ORVO_OZDST_CMS_VERIFY");
    if (!independent || !*independent)
        return;
    const TempDir judge("orvo-ozdst-judge");
    const auto judged = [&](const Bytes& cms, const std::optional<std::string>& content) {
        judge.write("sig.der", cms);
        std::vector<std::string> argv = { independent, (judge.path() / "sig.der").string() };
        if (content) {
            judge.write("content", Bytes(content->begin(), content->end()));
            argv.push_back((judge.path() / "content").string());
        }
        // Its scratch folders stay in the judge's, which goes with the test.
        return runProcess(argv, { .env = { { "TMPDIR", judge.path().string() } } }).exitCode;
    };
    EXPECT_EQ(judged(attached, std::nullopt), 0);
    EXPECT_EQ(judged(made[1], small), 0);
    EXPECT_EQ(judged(made[3], std::nullopt), 0);
    EXPECT_EQ(judged(made[4], large), 0);
    EXPECT_EQ(judged(made[5], std::nullopt), 0);
    EXPECT_NE(judged(cases[6].cms, std::nullopt), 0) << "the changed content";
    EXPECT_NE(judged(cases[7].cms, std::nullopt), 0) << "the changed signature";
}

// An O'z DSt file imported onto the token is written there (its certificate and the file as a data
// object) and kept to sign with: a page's list of certificates names it once, and it signs.
TEST_F(OrvoAgentTest, AnOzDStFileImportedOntoTheTokenIsListedOnce)
{
    startAgent();
    const OzDStIdentity& imported = identities().ozdst;
    const auto replies = ask({
        signedIn({ { "function", "signMSG" }, { "obj", "log in" } }),
        signedIn(
            { { "function", "importCert" }, { "obj", base64String(imported.pfx) }, { "password", imported.password } }),
        { { "function", "getCertInfo" } },
        signedIn({ { "function", "signMSG" }, { "cert_thumb", imported.thumbprint }, { "obj", "imported" } }),
    });
    ASSERT_EQ(replies[1]["errorCode"], 0) << replies[1].dump();
    int named = 0;
    for (const json& info : replies[2]["certInfos"])
        named += normalizedThumbprint(info.value("thumbprint", "")) == normalizedThumbprint(imported.thumbprint);
    EXPECT_EQ(named, 1) << replies[2].dump();
    EXPECT_EQ(replies[3]["errorCode"], 0) << replies[3].dump().substr(0, 300);
}

} // namespace

const TestMain testMain({
    .application = TestMainOptions::Application::core,
    .softHSM = TestMainOptions::Token {
        .populate = [](SoftHSMToken& token) { tokenKey() = token.addRSAKeyPair("01", "Signer", "Orvo Signer"); },
    },
});

} // namespace orvo::test
