// The running agent killed (SIGKILL, through its ORVO_CRASH_AT seam) at each write of a software
// token's request, binding and deletion, and the window's PIN change killed at its write, then the
// agent started again on the folders they left: every token works with its PIN (after a PIN change
// exactly one of the old and the new) or is gone with its files, no temporary file of a write
// outlives the next start, and its certificate never signs without the PIN while a SoftHSM2 token is
// logged in.
#include "core/Conversions.h"
#include "support/AgentProcess.h"
#include "support/BuildLocations.h"
#include "support/FreePort.h"
#include "support/Process.h"
#include "support/SoftHSMToken.h"
#include "support/TempDir.h"
#include "support/TestMain.h"
#include "support/TestTime.h"
#include "virtual/TestCA.h"

#include <algorithm>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/sha.h>
#include <sstream>
#include <thread>

using namespace orvo;
using namespace orvo::test;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace
{

constexpr const char* hardwarePIN = "Crash-pin-7311";
constexpr const char* tokenPIN = "Strong*Pin1";
constexpr const char* changedPIN = "Other=Pin2";

struct Reply {
    int status = 0;
    json body;
};

// One agent run on the test's folders.
class Agent
{
public:
    Agent(const fs::path& home, std::optional<std::string> crashAt)
    {
        Environment env { { "ORVO_PKCS11_MODULE", SoftHSMToken::modulePath() } };
        if (crashAt)
            env.emplace_back("ORVO_CRASH_AT", *crashAt);
        process = std::make_unique<AgentProcess>(
            AgentProcess::Options { .program = ORVO_AGENT_PATH, .settings = {}, .env = env, .home = home });
        port = process->waitForNumberAfter("HTTP Server started on port ").value_or(0);
    }

    Reply send(const std::string& method, const std::string& path, const std::optional<json>& body = std::nullopt)
    {
        std::vector<std::string> argv
            = { "/usr/bin/curl", "-sS", "--max-time", scaledSeconds(60), "-X", method, "-w", "\n%{http_code}" };
        if (body)
            argv.insert(argv.end(), { "-H", "Content-Type: application/json", "--data-binary", "@-" });
        argv.push_back("http://127.0.0.1:" + std::to_string(port) + path);
        const auto result = runProcess(argv, { .input = body ? std::optional(body->dump()) : std::nullopt });
        Reply reply;
        const auto split = result.out.rfind('\n');
        if (split == std::string::npos)
            return reply;
        reply.status = int(std::strtol(result.out.c_str() + split + 1, nullptr, 10));
        reply.body = json::parse(result.out.substr(0, split), nullptr, false);
        return reply;
    }

    void logIn()
    {
        const Reply tokens = send("GET", "/api/v1/tokens");
        std::optional<std::uint64_t> slot;
        for (const auto& entry : tokens.body["tokens"]) {
            if (entry["label"] == SoftHSMEnvironment::token().label())
                slot = entry["slotID"].get<std::uint64_t>();
        }
        ASSERT_TRUE(slot) << tokens.body.dump();
        const Reply login = send("POST", "/api/v1/login", json { { "slotID", *slot }, { "pin", hardwarePIN } });
        ASSERT_EQ(login.status, 200) << login.body.dump();
    }

    // Whether it stopped at the point (killed there, not ended otherwise).
    bool stoppedAt(const std::string& point)
    {
        process->waitForExit(scaled(20s));
        return !process->isRunning() && process->log().find("Stopped at write point " + point) != std::string::npos;
    }

    std::unique_ptr<AgentProcess> process;
    int port = 0;
};

// A virtual token's PIN changed as the virtual-token window changes it, on the folders of the
// agent runs in `home`, killed at the point.
ProcessResult changePIN(const fs::path& home, const std::string& serialHex, const std::string& crashAt)
{
    const Environment env = {
        { "ORVO_SETTINGS_FILE", (home / "settings.conf").string() },
        { "XDG_CONFIG_HOME", (home / "config").string() },
        { "XDG_DATA_HOME", (home / "data").string() },
        { "XDG_STATE_HOME", (home / "state").string() },
        { "XDG_RUNTIME_DIR", (home / "runtime").string() },
        { "QT_QPA_PLATFORM", "offscreen" },
        { "ORVO_CRASH_AT", crashAt },
    };
    return runProcess({ ORVO_PIN_CHANGE_PATH, serialHex, tokenPIN, changedPIN }, { .env = env });
}

// The thumbprints pfx_storage.dat holds, and the temporary files beside it.
struct KeptFiles {
    std::vector<std::string> thumbprints;
    std::vector<std::string> temporaries;
};

KeptFiles keptFiles(const fs::path& applicationSupport)
{
    KeptFiles kept;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(applicationSupport, error)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("pfx_storage.dat.tmp-"))
            kept.temporaries.push_back(name);
    }
    std::ifstream in(applicationSupport / "pfx_storage.dat");
    std::stringstream text;
    text << in.rdbuf();
    const json entries = json::parse(text.str(), nullptr, false);
    if (entries.is_array()) {
        for (const auto& entry : entries)
            kept.thumbprints.push_back(entry.value("thumbprint", ""));
    }
    return kept;
}

// Upper-case hexadecimal SHA-1 of the certificate: its thumbprint.
std::string thumbprintOf(const Bytes& certificate)
{
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(certificate.data(), certificate.size(), digest);
    return upperHexString(digest, sizeof digest);
}

bool contains(const Bytes& haystack, const Bytes& needle)
{
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

class AgentCrash : public ::testing::Test
{
protected:
    // A virtual token's request in the agent: its container and the certificate the CA issues.
    std::pair<std::string, Bytes> request(Agent& agent, const std::string& serialHex)
    {
        const Reply made = agent.send("POST", "/crypto/getVirtualCSR", subject);
        // A killed agent gives no answer.
        if (!made.body.is_object() || made.body.value("status", "") != "success")
            return {};
        return { made.body["var2"], ca.issue(*base64Data(made.body["var1"].get<std::string>()), serialHex) };
    }
    Reply bind(Agent& agent, const std::string& container, const Bytes& certificate)
    {
        return agent.send("POST", "/crypto/certToDB",
            json { { "container", container }, { "obj", base64String(certificate) }, { "pin", tokenPIN } });
    }
    // The signature of the token named by its certificate, with its PIN (or that one) or none.
    Reply sign(Agent& agent, const json& named, bool withPIN, const char* pin = tokenPIN)
    {
        json body = named;
        body["obj"] = "crash check";
        body["silent"] = true;
        if (withPIN)
            body["pin"] = pin;
        return agent.send("POST", "/crypto/signMSG", body);
    }

    const json subject = { { "commonName", "Crash Person" }, { "street", "Amir Temur 1" }, { "locality", "Toshkent" },
        { "state", "Toshkent" }, { "country", "UZ" }, { "email", "c@bank.example" }, { "organisation", "Bank" },
        { "organisationUnit", "Retail" } };
    TestCA ca;
};

} // namespace

TEST_F(AgentCrash, EveryTokenWorksWithItsPINOrIsGoneWithItsFiles)
{
    enum class Step { request, binding, pinChange, deletion };
    struct Case {
        const char* point;
        Step step; // the request the agent is killed in
        bool tokenStays; // bound and signing with its PIN after the restart
    };
    const Case cases[] = {
        { "csr-row", Step::request, false },
        { "pfx-file-temporary", Step::binding, false },
        { "bind-pfx-pending", Step::binding, false },
        { "bind-row", Step::binding, true },
        { "bind-pfx-bound", Step::binding, true },
        { "pin-row", Step::pinChange, true },
        { "delete-row", Step::deletion, false },
        { "delete-pfx", Step::deletion, false },
    };
    int serial = 0x7E00;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.point);
        TempDir home("orvo-crash");
        const std::string serialHex = [&] {
            std::ostringstream hex;
            hex << std::uppercase << std::hex << ++serial;
            return hex.str();
        }();
        std::string container;
        Bytes certificate;
        {
            Agent first(home.path(), c.point);
            ASSERT_NE(first.port, 0) << first.process->log();
            std::tie(container, certificate) = request(first, serialHex);
            if (c.step != Step::request) {
                ASSERT_FALSE(certificate.empty()) << first.process->log();
                const Reply bound = bind(first, container, certificate);
                if (c.step == Step::deletion || c.step == Step::pinChange) {
                    ASSERT_EQ(bound.body["status"], "success") << bound.body.dump();
                    ASSERT_EQ(sign(first, { { "cert_sn", serialHex } }, true).body["status"], "success");
                }
                if (c.step == Step::deletion)
                    first.send("POST", "/crypto/deleteKey", json { { "cert_sn", serialHex }, { "pin", tokenPIN } });
            }
            if (c.step == Step::pinChange) {
                first.process->terminate(SIGTERM);
                const ProcessResult changed = changePIN(home.path(), serialHex, c.point);
                ASSERT_NE(changed.err.find(std::string("Stopped at write point ") + c.point), std::string::npos)
                    << changed.out << changed.err;
            } else {
                ASSERT_TRUE(first.stoppedAt(c.point)) << first.process->log();
            }
        }
        const fs::path support = home.path() / "data" / "OrvoTokenManager";
        if (std::string(c.point) == "pfx-file-temporary") {
            EXPECT_FALSE(keptFiles(support).temporaries.empty()) << "the kill left no temporary file to find";
        }

        Agent second(home.path(), std::nullopt);
        ASSERT_NE(second.port, 0) << second.process->log();
        second.logIn();
        std::string thumbprint;
        if (!certificate.empty())
            thumbprint = thumbprintOf(certificate);

        // The start-up check runs beside the servers: what it leaves is awaited.
        KeptFiles kept = keptFiles(support);
        const auto settled = [&] {
            kept = keptFiles(support);
            const bool fileKept
                = std::find(kept.thumbprints.begin(), kept.thumbprints.end(), thumbprint) != kept.thumbprints.end();
            return kept.temporaries.empty() && (thumbprint.empty() || fileKept == c.tokenStays);
        };
        for (int i = 0; i < 100 && !settled(); ++i)
            std::this_thread::sleep_for(scaled(100ms));
        EXPECT_TRUE(settled()) << "temporaries: " << kept.temporaries.size() << ", files: " << kept.thumbprints.size();

        if (!thumbprint.empty()) {
            for (const json& named : { json { { "cert_thumb", thumbprint } }, json { { "cert_sn", serialHex } } }) {
                SCOPED_TRACE(named.dump());
                const Reply noPIN = sign(second, named, false);
                EXPECT_EQ(noPIN.body["status"], "error") << noPIN.body.dump();
                EXPECT_NE(noPIN.body["errorCode"], 0);
                if (c.step == Step::pinChange) {
                    // Never both PINs, never neither: the key is not lost with the old verifier.
                    const bool oldSigns = sign(second, named, true).body["status"] == "success";
                    const bool newSigns = sign(second, named, true, changedPIN).body["status"] == "success";
                    EXPECT_NE(oldSigns, newSigns) << "old PIN " << oldSigns << ", new PIN " << newSigns;
                    continue;
                }
                const Reply withPIN = sign(second, named, true);
                EXPECT_EQ(withPIN.body["status"] == "success", c.tokenStays) << withPIN.body.dump();
                if (c.tokenStays && withPIN.body["signedMsg"].is_string()) {
                    EXPECT_TRUE(contains(*base64Data(withPIN.body["signedMsg"].get<std::string>()), certificate));
                }
            }
        }
        if (c.step == Step::deletion) {
            EXPECT_EQ(second.send("POST", "/crypto/deleteKey", json { { "cert_sn", serialHex }, { "pin", tokenPIN } })
                          .body["errorCode"],
                404);
        } else if (c.step == Step::binding && !c.tokenStays) {
            // The request outlived the kill: its certificate binds now, and the token signs with its PIN.
            const Reply bound = bind(second, container, certificate);
            EXPECT_EQ(bound.body["status"], "success") << bound.body.dump();
            EXPECT_EQ(sign(second, { { "cert_sn", serialHex } }, true).body["status"], "success");
        }
    }
}

namespace orvo::test
{

const TestMain testMain({
    .softHSM = TestMainOptions::Token {
        .options = { .userPin = hardwarePIN },
        .populate = [](SoftHSMToken& token) { token.addRSAKeyPair("01", "Crash Signer", "Crash Signer"); },
    },
});

} // namespace orvo::test
