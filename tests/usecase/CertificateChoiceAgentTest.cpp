// The certificate choice through both servers of the running agent, over a SoftHSM2 token that
// holds a certificate without a key beside its key pair: every case gets the same answer from
// HTTP /crypto/signMSG and from the WebSocket "signMSG", and openssl names the same signer.
#include "core/Conversions.h"
#include "signing/SigningService.h"
#include "signing/X509CertificateParser.h"
#include "support/AgentProcess.h"
#include "support/AnswerLog.h"
#include "support/BuildLocations.h"
#include "support/Process.h"
#include "support/SoftHSMToken.h"
#include "support/TestMain.h"
#include "support/TestPKI.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sstream>

namespace orvo::test
{
namespace
{

using nlohmann::json;

// The user PIN the SoftHSM2 token is created with in testMain; every request below sends it.
constexpr const char* userPIN = "Choice-pin-2718";

// Function-local statics filled by the populate lambda in testMain and read by the tests.
SoftHSMKeyPair& tokenKey()
{
    static SoftHSMKeyPair pair;
    return pair;
}

Bytes& keylessCertificate()
{
    static Bytes der;
    return der;
}

// "AABBCC" as "aa:bb:cc", "AA BB CC" or "aabbcc" (no separator).
std::string grouped(const std::string& hex, char separator, bool lower)
{
    std::string out;
    // Takes two characters at a time; for example "AABBCC" with ':' and lower gives "aa:bb:cc",
    // and with separator 0 and upper gives "AABBCC" unchanged.
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        if (i > 0 && separator)
            out += separator;
        for (const char c : hex.substr(i, 2))
            out += lower ? char(std::tolower(static_cast<unsigned char>(c))) : c;
    }
    return out;
}

// notFound: HTTP 404, WebSocket 104 "Certificate not found"; a thumbprint that is on no certificate
// is 104 too, its text naming the thumbprint.
enum class Answer { signedByTheKey, notFound, thumbprintNotFound, noKey };

// An empty thumbprint or serial is left out of the request rather than sent empty.
struct Case {
    std::string name;
    std::string thumbprint;
    std::string serial;
    Answer answer;
};

class CertificateChoiceAgentTest : public ::testing::Test
{
protected:
    // Any running agent is dropped first; httpsPort 0 is appended to the given settings, and the
    // HTTP and WebSocket ports are read from the agent's log.
    void startAgent(std::vector<std::pair<std::string, std::string>> settings = {})
    {
        agent.reset();
        settings.push_back({ "httpsPort", "0" });
        agent = std::make_unique<AgentProcess>(AgentProcess::Options {
            ORVO_AGENT_PATH, settings, { { "ORVO_PKCS11_MODULE", SoftHSMToken::modulePath() } } });
        // waitForNumberAfter gives the number following the text in the agent's log; when absent
        // the test fails with the log shown.
        const auto http = agent->waitForNumberAfter("HTTP Server started on port ");
        ASSERT_TRUE(http) << agent->log();
        httpPort = *http;
        const auto ws = agent->waitForNumberAfter("WebSocket Server started on ports ");
        ASSERT_TRUE(ws) << agent->log();
        wsPort = *ws;
    }

    // "choice N" makes each signed content distinct, so a verified signature shows which request
    // it answers.
    json request(const Case& c, int index) const
    {
        json body = { { "obj", "choice " + std::to_string(index) }, { "silent", true }, { "pin", userPIN } };
        if (!c.thumbprint.empty())
            body["cert_thumb"] = c.thumbprint;
        if (!c.serial.empty())
            body["cert_sn"] = c.serial;
        return body;
    }

    // parse with allow_exceptions false turns a reply that is not JSON into a discarded value
    // instead of throwing.
    json overHTTP(const json& body) const
    {
        const std::vector<std::string> argv
            = { "/usr/bin/curl", "-sS", "--max-time", "60", "-X", "POST", "-H", "Content-Type: application/json",
                  "--data-binary", body.dump(), "http://127.0.0.1:" + std::to_string(httpPort) + "/crypto/signMSG" };
        const auto result = runProcess(argv);
        recordCurlAnswer(argv, 0, result.out);
        return json::parse(result.out, nullptr, false);
    }

    // All bodies go to one run of the client, each tagged with function "signMSG"; replies are
    // read one JSON per output line.
    std::vector<json> overWebSocket(const std::vector<json>& bodies) const
    {
        std::vector<std::string> argv = { "/usr/bin/python3", std::string(ORVO_WS_CLIENTS_DIR) + "/ws_client.py",
            "ws://127.0.0.1:" + std::to_string(wsPort) };
        for (json body : bodies) {
            body["function"] = "signMSG";
            argv.push_back(body.dump());
        }
        const ProcessResult result = runProcess(argv);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        std::vector<json> replies;
        std::istringstream lines(result.out);
        for (std::string line; std::getline(lines, line);)
            replies.push_back(json::parse(line, nullptr, false));
        // A reply missing from the output becomes null, so ws[i] stays a valid index and the case
        // fails on its own checks.
        replies.resize(bodies.size());
        return replies;
    }

    // Each case over both servers: the same answer, and for a signature the same signer.
    void expectTheSameAnswers(const std::vector<Case>& cases)
    {
        std::vector<json> bodies;
        for (std::size_t i = 0; i < cases.size(); ++i)
            bodies.push_back(request(cases[i], int(i)));
        const std::vector<json> ws = overWebSocket(bodies);
        for (std::size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(cases[i].name);
            const json http = overHTTP(bodies[i]);
            const std::string text = bodies[i]["obj"];
            switch (cases[i].answer) {
            case Answer::signedByTheKey:
                for (const json* reply : { &http, &ws[i] }) {
                    // A missing signedMsg becomes "", which cannot verify, so the assertion fails
                    // with the reply dumped.
                    const std::string signedMsg = (*reply)["signedMsg"].is_string() ? (*reply)["signedMsg"] : "";
                    const auto verified = opensslVerifyCMS(base64Data(signedMsg).value_or(Bytes {}));
                    ASSERT_TRUE(verified) << reply->dump();
                    EXPECT_EQ(verified->content, Bytes(text.begin(), text.end()));
                    // The signer must be the key pair's certificate, never the key-less one.
                    EXPECT_EQ(verified->signerCertificateDER, tokenKey().certificateDER);
                }
                break;
            case Answer::notFound:
                EXPECT_EQ(http["errorCode"], 404) << http.dump();
                EXPECT_EQ(ws[i]["errorCode"], 104) << ws[i].dump();
                // notFound requires the same text from both servers; thumbprintNotFound only
                // requires "not found" in the WebSocket text, since that text names the
                // thumbprint.
                EXPECT_EQ(http["comments"], ws[i]["comments"]);
                break;
            case Answer::thumbprintNotFound:
                EXPECT_EQ(http["errorCode"], 404) << http.dump();
                EXPECT_EQ(ws[i]["errorCode"], 104) << ws[i].dump();
                EXPECT_NE(ws[i]["comments"].get<std::string>().find("not found"), std::string::npos) << ws[i].dump();
                break;
            case Answer::noKey:
                EXPECT_EQ(http["errorCode"], 500) << http.dump();
                EXPECT_EQ(ws[i]["errorCode"], 106) << ws[i].dump();
                break;
            }
        }
    }

    std::unique_ptr<AgentProcess> agent;
    int httpPort = 0;
    int wsPort = 0;
};

TEST_F(CertificateChoiceAgentTest, BothServersChooseAlike)
{
    startAgent();
    // thumbprintOf's form is used unaltered for the upper-case case; the other spellings are
    // derived from it by grouped.
    const std::string thumbprint = SigningService::thumbprintOf(tokenKey().certificateDER);
    // "?" when the serial cannot be parsed, which makes the serial case fail.
    const std::string serial = X509CertificateParser::parseSerialNumber(tokenKey().certificateDER).value_or("?");
    const std::string keyless = SigningService::thumbprintOf(keylessCertificate());
    // Naming the key-less certificate gives noKey rather than a signature by the keyed one; 40
    // 'A's and "0DEFACED" match no certificate.
    expectTheSameAnswers({
        { "thumbprint in upper case", thumbprint, "", Answer::signedByTheKey },
        { "thumbprint in lower case", grouped(thumbprint, 0, true), "", Answer::signedByTheKey },
        { "thumbprint with colons", grouped(thumbprint, ':', true), "", Answer::signedByTheKey },
        { "thumbprint with blanks", grouped(thumbprint, ' ', false), "", Answer::signedByTheKey },
        { "serial number", "", serial, Answer::signedByTheKey },
        { "none named: the first certificate with a key", "", "", Answer::signedByTheKey },
        { "the certificate without a key, named", keyless, "", Answer::noKey },
        { "a thumbprint on no certificate", std::string(40, 'A'), "", Answer::thumbprintNotFound },
        { "a serial number on no certificate", "", "0DEFACED", Answer::notFound },
    });
}

// The active certificate signs when nothing is named, even when another one has a key: here it is
// the one without a key, and the request fails rather than sign with another certificate.
TEST_F(CertificateChoiceAgentTest, TheActiveCertificateAndNoOther)
{
    // The active thumbprint is stored colon-separated in lower case, so the agent must match it in
    // normalised form.
    startAgent({ { "activeSignCertThumb", grouped(SigningService::thumbprintOf(keylessCertificate()), ':', true) } });
    expectTheSameAnswers({
        { "active, without a key", "", "", Answer::noKey },
        { "named wins over active", SigningService::thumbprintOf(tokenKey().certificateDER), "",
            Answer::signedByTheKey },
    });
    // A restart with an active thumbprint on no certificate: with nothing named the request is not
    // found, and the keyed certificate does not sign instead.
    startAgent({ { "activeSignCertThumb", std::string(40, 'B') } });
    expectTheSameAnswers({ { "active on no certificate", "", "", Answer::notFound } });
}

// A certificate that is on no list (a virtual token deleted since the page learnt its thumbprint)
// is not found before its PIN reaches the token: the PIN is not counted as a wrong one there, and
// the login other requests sign with stays.
TEST_F(CertificateChoiceAgentTest, AGoneCertificateIsNotFoundBeforeAnyPINCheck)
{
    startAgent();
    // This first signature logs in with the PIN; the login must survive the requests below.
    expectTheSameAnswers({ { "logs in on demand", "", "", Answer::signedByTheKey } });
    const json gone = { { "obj", "gone" }, { "silent", true }, { "pin", "Virtual-PIN-of-a-gone-token" },
        { "cert_thumb", std::string(40, 'C') } };
    // Four tries with a PIN that is not the token's: had they reached the token they would count
    // as wrong PINs.
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const json http = overHTTP(gone);
        EXPECT_EQ(http["errorCode"], 404) << http.dump();
        EXPECT_EQ(http["comments"], "Certificate not found");
        const json ws = overWebSocket({ gone })[0];
        EXPECT_EQ(ws["errorCode"], 104) << ws.dump();
        // Only the WebSocket text names the thumbprint; the HTTP text is the plain "Certificate
        // not found".
        EXPECT_EQ(ws["comments"], "Certificate with thumbprint " + std::string(40, 'C') + " not found on token");
    }
    // No PIN is sent, so this succeeds only if the login from the first request still holds.
    const json stillIn = overHTTP({ { "obj", "still logged in" }, { "silent", true } });
    EXPECT_EQ(stillIn["status"], "success") << stillIn.dump();
}

} // namespace

// The key-less certificate is added before the key pair, so the "first certificate with a key"
// case must skip it.
const TestMain testMain({
    .softHSM = TestMainOptions::Token {
        .options = { .userPin = userPIN },
        .populate =
            [](SoftHSMToken& token) {
                static TestPKI pki;
                keylessCertificate() = pki.issue("Orvo Keyless").certificateDER;
                token.addCertificate("0B", "Keyless", keylessCertificate());
                tokenKey() = token.addRSAKeyPair("01", "Signer", "Orvo Signer");
            },
    },
});

} // namespace orvo::test
