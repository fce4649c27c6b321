// The running agent over a SoftHSM2 token: the login, silent signing from trusted callers (curl
// and a headless browser on a trusted page), form bodies, code pages, several texts, the PFX import
// and what the endpoint log keeps. A headless browser on an untrusted page meets the agent's
// consent and PIN dialogs on a private X display, answered as a person who reads them
// (support/DialogPerson.h). openssl judges every signature.
#include "EndpointLogReader.h"
#include "core/Conversions.h"
#include "support/AgentProcess.h"
#include "support/AnswerLog.h"
#include "support/BuildLocations.h"
#include "support/DialogPerson.h"
#include "support/FreePort.h"
#include "support/Process.h"
#include "support/SoftHSMToken.h"
#include "support/TestMain.h"
#include "support/TestTime.h"
#include "support/XvfbDisplay.h"

#include <QByteArray>
#include <cctype>
#include <charconv>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <thread>
#include <tuple>

using namespace orvo;
using namespace orvo::test;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace
{

// The token's user PIN; testMain creates the token with it, logIn and the PIN-carrying requests
// send it, and the endpoint log checks expect it never to appear in the decrypted records.
constexpr const char* userPIN = "Agent-pin-5150";
// Protects every PKCS#12 file the tests export. openssl receives it through the PASS environment
// variable, so it never sits on a command line, and ImportedPFXIsListed checks that it is absent
// from the endpoint log.
constexpr const char* pfxPassword = "agent-pfx-Pass9";

// One HTTP exchange as send returns it. The status stays 0 when curl printed no status line. The
// body is parsed without exceptions, so a non-JSON answer becomes a discarded json value rather
// than a throw.
struct Reply {
    int status = 0;
    json body;
};

// Each test starts its own agent with startAgent before any request; port stays 0 until then. The
// helpers share the scratch folder and reuse fixed file names (cms.der, content.bin, signer.pem,
// answerN), so each call overwrites the previous call's files.
class AgentSigning : public ::testing::Test
{
protected:
    // Every test uses the one SoftHSM token that testMain creates and fills with the "Agent
    // Signer" key pair.
    static SoftHSMToken& token() { return SoftHSMEnvironment::token(); }

    // Caller settings come first and the fixed ones are appended after them. The owner key pair is
    // fresh for each start, so endpointLog can only decrypt logs written by this agent. The ASSERT
    // below returns only from startAgent; a caller that must stop checks HasFatalFailure itself.
    void startAgent(std::vector<std::pair<std::string, std::string>> settings = {}, Environment env = {})
    {
        // The public half goes to the agent as endpointLogOwnerPublicKey; the private half is what
        // endpointLog uses to open the .enc files.
        owner = OwnerKeys::generate();
        settings.insert(settings.end(),
            { { "httpPort", std::to_string(freePort()) }, { "httpsPort", std::to_string(freePort()) },
                { "httpIdleTimeoutSeconds", "5" },
                { "endpointLogOwnerPublicKey", base64String(owner.publicKey.data(), owner.publicKey.size()) } });
        // The agent loads SoftHSM through this environment variable rather than through a setting.
        env.emplace_back("ORVO_PKCS11_MODULE", SoftHSMToken::modulePath());
        agent = std::make_unique<AgentProcess>(AgentProcess::Options { ORVO_AGENT_PATH, settings, env });
        // Reads the HTTP port back from the agent's own output. This both confirms the server came
        // up and gives the port every later request targets.
        const auto http = agent->waitForNumberAfter("HTTP Server started on port ");
        ASSERT_TRUE(http) << agent->log();
        port = *http;
    }

    // curl's -w prints a newline and the status code after the body, so the last newline splits
    // the two. For example, the output {"status":"success"}\n200 gives status 200 and that body.
    // Any other curl failure still leaves whatever followed the last newline.
    Reply send(const std::string& method, const std::string& path,
        const std::optional<std::string>& body = std::nullopt, const std::string& contentType = "application/json")
    {
        // The timeout is scaled like the other test times, so slow machines get proportionally
        // longer.
        std::vector<std::string> argv
            = { "/usr/bin/curl", "-sS", "--max-time", scaledSeconds(60), "-X", method, "-w", "\n%{http_code}" };
        if (body) {
            // "@-" makes curl read the body from standard input, given below as the process input.
            // Bodies of 300 000 characters therefore never go on the command line.
            argv.insert(argv.end(), { "-H", "Content-Type: " + contentType, "--data-binary", "@-" });
        }
        argv.push_back("http://127.0.0.1:" + std::to_string(port) + path);
        const auto result = runProcess(argv, { .input = body });
        Reply reply;
        const auto split = result.out.rfind('\n');
        // Without a newline there is no status to split off, so the reply keeps status 0 and a
        // null body.
        if (split == std::string::npos)
            return reply;
        const std::string_view code = std::string_view(result.out).substr(split + 1);
        // If the tail is not digits, from_chars leaves reply.status at 0.
        std::from_chars(code.data(), code.data() + code.size(), reply.status);
        // Records each answered exchange (the arguments, the status and the body) through
        // recordCurlAnswer.
        recordCurlAnswer(argv, reply.status, result.out.substr(0, split));
        reply.body = json::parse(result.out.substr(0, split), nullptr, false);
        return reply;
    }

    // Finds the slot whose label equals this token's label and logs in to it with userPIN. If
    // several entries share the label, the last one listed wins. Every test that signs silently
    // before sending a PIN calls this first.
    void logIn()
    {
        const Reply tokens = send("GET", "/api/v1/tokens");
        std::optional<std::uint64_t> slot;
        for (const auto& entry : tokens.body["tokens"]) {
            if (entry["label"] == token().label())
                slot = entry["slotID"].get<std::uint64_t>();
        }
        // No matching label means the agent did not list the SoftHSM token, so there is nothing to
        // log in to.
        ASSERT_TRUE(slot) << tokens.body.dump();
        const Reply login = send("POST", "/api/v1/login", json({ { "slotID", *slot }, { "pin", userPIN } }).dump());
        ASSERT_EQ(login.status, 200) << login.body.dump();
    }

    // Twenty-one requests to `path` at once, each carrying the PIN, the one at `wrongOne` a wrong
    // one, with nobody logged in first; their answers in order.
    static constexpr int requestsAtOnce = 21;
    // Index 10 of 0 through 20 puts the wrong PIN in the middle of the batch, with ten right-PIN
    // requests on each side.
    static constexpr int wrongOne = 10;
    // Builds a single curl command that runs all requests in parallel, separated by --next. Each
    // request writes its answer to answerN, and the answers are read back in index order. The
    // callback receives the index and the PIN to embed, so callers only shape the JSON.
    std::vector<json> postAtOnce(const std::string& path, const std::function<json(int, const std::string&)>& body)
    {
        // The parallel limit equals the request count, so curl may keep all 21 in flight at once.
        std::vector<std::string> argv { "/usr/bin/curl", "--parallel", "--parallel-max",
            std::to_string(requestsAtOnce) };
        for (int i = 0; i < requestsAtOnce; ++i) {
            if (i > 0)
                argv.push_back("--next");
            argv.insert(argv.end(),
                { "-sS", "-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                    body(i, i == wrongOne ? std::string("000000-wrong") : std::string(userPIN)).dump(), "-o",
                    (folder / ("answer" + std::to_string(i))).string(),
                    "http://127.0.0.1:" + std::to_string(port) + path });
        }
        const auto parallel = runProcess(argv);
        // EXPECT rather than ASSERT, so the answer files are still read and each failure is
        // reported per request.
        EXPECT_EQ(parallel.exitCode, 0) << parallel.err;
        std::vector<json> answers;
        for (int i = 0; i < requestsAtOnce; ++i) {
            const Bytes answerBytes = folder.read("answer" + std::to_string(i));
            answers.push_back(json::parse(std::string(answerBytes.begin(), answerBytes.end()), nullptr, false));
        }
        return answers;
    }

    // The content of a DER CMS that openssl accepts; none when it does not.
    std::optional<Bytes> content(const std::string& base64)
    {
        // Decodes the base64 and lets openssl check the signature. -noverify skips only the signer
        // certificate's chain, not the signature itself. Undecodable base64 or a rejected CMS both
        // give nullopt.
        const auto der = base64Data(base64);
        if (!der)
            return std::nullopt;
        const auto in = folder.write("cms.der", *der);
        // Removes the previous call's content.bin so that a failed verify can never return stale
        // content.
        fs::remove(folder / "content.bin");
        const auto result = runProcess({ "/usr/bin/openssl", "cms", "-verify", "-inform", "DER", "-in", in.string(),
            "-noverify", "-out", (folder / "content.bin").string() });
        if (result.exitCode != 0)
            return std::nullopt;
        return folder.read("content.bin");
    }

    // Every record of every channel of the agent's endpoint log, opened.
    std::string endpointLog()
    {
        std::string all;
        // Encrypted log files live under the agent's home in state; the directory is searched
        // recursively, and only .enc files are read.
        const fs::path logs = agent->home() / "state";
        for (const auto& entry : fs::recursive_directory_iterator(logs)) {
            if (entry.path().extension() != ".enc")
                continue;
            // Records that come back without a value still add an empty line, so the output keeps
            // one line per record.
            for (const auto& record : readLogFile(entry.path(), owner.privateKey).records)
                all += record.value_or("") + "\n";
        }
        return all;
    }

    // One scratch directory per test, created with the fixture.
    TempDir folder { "orvo-agent-signing" };
    OwnerKeys owner;
    std::unique_ptr<AgentProcess> agent;
    int port = 0;
};

// Copies the characters byte for byte, so a UTF-8 literal stays in its UTF-8 bytes.
Bytes bytes(std::string_view text)
{
    return Bytes(text.begin(), text.end());
}

// Concatenates text the given number of times, for example repeated("ab", 3) gives "ababab". The
// reserve avoids reallocation for the large bodies.
std::string repeated(std::string_view text, std::size_t times)
{
    std::string out;
    out.reserve(text.size() * times);
    for (std::size_t i = 0; i < times; ++i)
        out.append(text);
    return out;
}

// Byte version of repeated, used for code-page output that is not valid text; each byte goes
// through char unchanged.
Bytes repeatedBytes(const Bytes& part, std::size_t times)
{
    return bytes(repeated(std::string_view(reinterpret_cast<const char*>(part.data()), part.size()), times));
}

} // namespace

// Covers silent signing before and after login, then a table of body formats, then the endpoint
// log.
TEST_F(AgentSigning, LoginThenSilentSigningFromATrustedCaller)
{
    startAgent();
    // Silent without a login is refused, never signed.
    const Reply refused = send("POST", "/crypto/signMSG", R"({"obj":"x","silent":true})");
    // Silent signing with no session answers errorCode -1 instead of a signature.
    EXPECT_EQ(refused.body["errorCode"], -1) << refused.body.dump();
    logIn();

    // The trailing underscore only avoids the keyword signed.
    const Reply signed_ = send("POST", "/crypto/signMSG", R"({"obj":"main road","silent":true})");
    ASSERT_EQ(signed_.body["status"], "success") << signed_.body.dump();
    EXPECT_EQ(content(signed_.body["signedMsg"]), bytes("main road"));

    // A case with one expected content reads signedMsg; a case with several reads signedMsgArray,
    // one CMS per text in order.
    struct Case {
        const char* name;
        std::string body;
        std::string contentType;
        std::vector<Bytes> contents;
    };
    const Case cases[] = {
        { "form body", "message=form+text%21&silent=true", "application/x-www-form-urlencoded",
            { bytes("form text!") } },
        { "UTF-16LE", R"({"obj":"Aé","codepage":1200,"silent":true})", "application/json",
            { { 0x41, 0x00, 0xE9, 0x00 } } },
        { "UTF-16BE", R"({"obj":"Aé","codepage":1201,"silent":true})", "application/json",
            { { 0x00, 0x41, 0x00, 0xE9 } } },
        { "Windows-1251", R"({"obj":"Привет","codepage":1251,"silent":true})", "application/json",
            { { 0xCF, 0xF0, 0xE8, 0xE2, 0xE5, 0xF2 } } },
        { "several texts", R"({"objArray":["one","two","three"],"silent":true})", "application/json",
            { bytes("one"), bytes("two"), bytes("three") } },
        // Large bodies are read and answered off the main thread.
        { "a large text", R"({"obj":")" + std::string(300'000, 'l') + R"(","silent":true})", "application/json",
            { bytes(std::string(300'000, 'l')) } },
        { "large texts", R"({"objArray":[")" + std::string(70'000, 'm') + R"(","short"],"silent":true})",
            "application/json", { bytes(std::string(70'000, 'm')), bytes("short") } },
        // A large text is read from the body through its escapes straight into the bytes signed.
        { "a large text with escapes and other characters",
            R"({"obj":")" + repeated(R"(line\n\"q\" \u00e9\ud83d\ude00 Привет\/)", 5'000) + R"(","silent":true})",
            "application/json", { bytes(repeated("line\n\"q\" \xC3\xA9\xF0\x9F\x98\x80 Привет/", 5'000)) } },
        { "a large text in a code page",
            R"({"obj":")" + repeated("Привет", 12'000) + R"(","codepage":1251,"silent":true})", "application/json",
            { repeatedBytes({ 0xCF, 0xF0, 0xE8, 0xE2, 0xE5, 0xF2 }, 12'000) } },
    };
    // The ASSERT stops the whole test at the first case that fails to sign, and the trace names
    // that case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Reply reply = send("POST", "/crypto/signMSG", c.body, c.contentType);
        ASSERT_EQ(reply.body["status"], "success") << reply.body.dump();
        if (c.contents.size() == 1) {
            EXPECT_EQ(content(reply.body["signedMsg"]), c.contents[0]);
            continue;
        }
        // Checks the count first, so the loop below never indexes past the returned array.
        ASSERT_EQ(reply.body["signedMsgArray"].size(), c.contents.size());
        for (std::size_t i = 0; i < c.contents.size(); ++i)
            EXPECT_EQ(content(reply.body["signedMsgArray"][i]), c.contents[i]);
    }

    // The login earlier sent the PIN in a request body. The log must name the path it served but
    // must not contain that PIN anywhere.
    const std::string log = endpointLog();
    EXPECT_NE(log.find("/crypto/signMSG"), std::string::npos);
    EXPECT_EQ(log.find(userPIN), std::string::npos) << log;
}

// A large document signed at the speed of its digest: the page sends the SHA-256 it computed and
// the size, and openssl accepts the detached CMS with the document as its content. A digest that is
// not one the key signs, or that comes with content, is an invalid request.
TEST_F(AgentSigning, ADigestSignsTheDetachedCMSOfTheDocument)
{
    startAgent();
    logIn();
    // 3 MiB plus 5 bytes, so the size is not a round multiple. The byte pattern i*131 + (i>>12),
    // truncated to a byte, shifts every 4096 bytes, so changing any single byte changes the
    // digest.
    Bytes document(3 * 1024 * 1024 + 5);
    for (std::size_t i = 0; i < document.size(); ++i)
        document[i] = std::uint8_t(i * 131 + (i >> 12));
    // SHA-256 always yields 32 bytes, which EVP_Digest writes into this buffer and reports through
    // size.
    Bytes digest(32);
    unsigned int size = 0;
    // EVP_Digest returns 1 on success.
    ASSERT_EQ(EVP_Digest(document.data(), document.size(), digest.data(), &size, EVP_sha256(), nullptr), 1);
    const std::string base64 = base64String(digest);

    // Only the digest and the size travel; the 3 MiB document itself never reaches the agent.
    const Reply signed_ = send("POST", "/crypto/signMSG",
        json({ { "digest", base64 }, { "documentSize", document.size() }, { "silent", true } }).dump());
    ASSERT_EQ(signed_.body["status"], "success") << signed_.body.dump();
    const auto der = base64Data(signed_.body["signedMsg"].get<std::string>());
    ASSERT_TRUE(der);
    // -content supplies the detached document. -binary keeps openssl from translating line endings
    // in it, which would change what is verified.
    const auto verified = runProcess({ "/usr/bin/openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in",
        folder.write("digest.der", *der).string(), "-content", folder.write("document.bin", document).string(),
        "-noverify", "-out", (folder / "verified.bin").string() });
    EXPECT_EQ(verified.exitCode, 0) << verified.err;
    // The CMS carries no content: another document does not verify with it.
    Bytes other = document;
    // Flips the lowest bit of the middle byte, the smallest possible change.
    other[document.size() / 2] ^= 1;
    const auto changed = runProcess({ "/usr/bin/openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in",
        (folder / "digest.der").string(), "-content", folder.write("other.bin", other).string(), "-noverify" });
    // Expects openssl to reject the same CMS against the changed document.
    EXPECT_NE(changed.exitCode, 0);

    // Each of these bodies must be refused with 400: digests of 31 and 48 bytes (not the 32 of
    // SHA-256), text that is not base64, a digest together with obj, detached set to false, a
    // negative size, and a size sent as a string.
    for (const json& refused : {
             json({ { "digest", base64String(Bytes(31, 1)) }, { "silent", true } }),
             json({ { "digest", base64String(Bytes(48, 1)) }, { "silent", true } }),
             json({ { "digest", "not base64" }, { "silent", true } }),
             json({ { "digest", base64 }, { "obj", "text" }, { "silent", true } }),
             json({ { "digest", base64 }, { "detached", false }, { "silent", true } }),
             json({ { "digest", base64 }, { "documentSize", -1 }, { "silent", true } }),
             json({ { "digest", base64 }, { "documentSize", "3" }, { "silent", true } }),
         }) {
        SCOPED_TRACE(refused.dump());
        const Reply reply = send("POST", "/crypto/signMSG", refused.dump());
        EXPECT_EQ(reply.body["errorCode"], 400) << reply.body.dump();
        EXPECT_EQ(reply.body["comments"], "Invalid request body") << reply.body.dump();
    }
}

TEST_F(AgentSigning, ImportedPFXIsListed)
{
    startAgent();
    logIn();
    // Self-signed RSA certificate with an unencrypted key (-nodes), so the export step needs no
    // input password.
    runProcess({ "/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
        (folder / "k.pem").string(), "-out", (folder / "c.pem").string(), "-subj", "/CN=Agent Import", "-days", "30" });
    runProcess({ "/usr/bin/openssl", "pkcs12", "-export", "-inkey", (folder / "k.pem").string(), "-in",
                   (folder / "c.pem").string(), "-out", (folder / "p.pfx").string(), "-passout", "env:PASS" },
        { .env = { { "PASS", pfxPassword } } });
    const Bytes pfx = folder.read("p.pfx");
    // An empty file means the openssl steps above failed; their exit codes are not checked, so
    // this is where that shows.
    ASSERT_FALSE(pfx.empty());

    // Imports the file into the logged-in token with the password that protects it; token_type is
    // passed as it stands.
    const Reply imported = send("POST", "/crypto/pfxToToken",
        json({ { "obj", base64String(pfx) }, { "password", pfxPassword }, { "token_type", "Tarvik/Norvik" } }).dump());
    ASSERT_EQ(imported.body["status"], "success") << imported.body.dump();
    const Reply listed = send("GET", "/crypto/certificates");
    ASSERT_EQ(listed.body["status"], "success") << listed.body.dump();
    bool found = false;
    // Passes if any listed certificate's subject contains the imported CN.
    for (const auto& record : listed.body["certInfos"])
        found = found || record["subject"].get<std::string>().find("CN=Agent Import") != std::string::npos;
    EXPECT_TRUE(found) << listed.body.dump();

    // After the import, getTokenSN must answer var2 "1" and the same var1 that the import answer
    // carried.
    const Reply sn = send("POST", "/crypto/getTokenSN", "{}");
    EXPECT_EQ(sn.body["var2"], "1") << sn.body.dump();
    EXPECT_EQ(sn.body["var1"], imported.body["var1"]);

    const std::string log = endpointLog();
    EXPECT_NE(log.find("/crypto/pfxToToken"), std::string::npos);
    // Neither the user PIN nor the PFX password may reach the decrypted log, although both were
    // sent in request bodies.
    for (const char* secret : { userPIN, pfxPassword })
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

// Files imported one after the other each sign with their own key, also when requests overlap:
// what the agent keeps between requests (the listing, the decoded keys) follows the imports, and
// signatures made at the same time do not mix.
TEST_F(AgentSigning, ImportedFilesSignWithTheirOwnKeysAlsoAtOnce)
{
    startAgent();
    logIn();
    // Creates a key and certificate named after the CN, exports them to a PFX, imports it, and
    // returns the certificate's SHA-1 thumbprint. Only the hex digits after "=" in openssl's
    // fingerprint line are kept, so "...=AB:CD" gives "ABCD", and the colons and newline drop out.
    const auto importFile = [&](const std::string& name) {
        const std::string key = (folder / (name + ".key")).string();
        const std::string certificate = (folder / (name + ".crt")).string();
        const std::string pfx = (folder / (name + ".pfx")).string();
        runProcess({ "/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out",
            certificate, "-subj", "/CN=" + name, "-days", "30" });
        runProcess({ "/usr/bin/openssl", "pkcs12", "-export", "-inkey", key, "-in", certificate, "-out", pfx,
                       "-passout", "env:PASS" },
            { .env = { { "PASS", pfxPassword } } });
        const Reply imported = send("POST", "/crypto/pfxToToken",
            json({ { "obj", base64String(folder.read(name + ".pfx")) }, { "password", pfxPassword } }).dump());
        EXPECT_EQ(imported.body["status"], "success") << imported.body.dump();
        const auto fingerprint
            = runProcess({ "/usr/bin/openssl", "x509", "-in", certificate, "-noout", "-fingerprint", "-sha1" }).out;
        std::string thumbprint;
        for (const char c : fingerprint.substr(fingerprint.find('=') + 1))
            if (std::isxdigit(static_cast<unsigned char>(c)))
                thumbprint += c;
        return thumbprint;
    };
    // cert_thumb chooses which imported key signs; each request names its key explicitly.
    const auto request = [](const std::string& text, const std::string& thumbprint) {
        return json({ { "obj", text }, { "silent", true }, { "cert_thumb", thumbprint } }).dump();
    };
    // The content openssl finds in the CMS and the subject of the certificate it names.
    const auto opened = [&](const std::string& base64) -> std::pair<std::optional<Bytes>, std::string> {
        const auto content_ = content(base64);
        const auto der = base64Data(base64);
        if (!content_ || !der)
            return { std::nullopt, "" };
        const auto in = folder.write("signed.der", *der);
        runProcess({ "/usr/bin/openssl", "cms", "-verify", "-inform", "DER", "-in", in.string(), "-noverify", "-signer",
            (folder / "signer.pem").string(), "-out", "/dev/null" });
        const auto subject
            = runProcess({ "/usr/bin/openssl", "x509", "-in", (folder / "signer.pem").string(), "-noout", "-subject" });
        return { content_, subject.out };
    };

    // With only one import, the first key must sign.
    const std::string first = importFile("First Kept");
    Reply reply = send("POST", "/crypto/signMSG", request("one", first));
    ASSERT_EQ(reply.body["status"], "success") << reply.body.dump();
    EXPECT_EQ(opened(reply.body["signedMsg"]),
        std::pair(std::optional(bytes("one")), std::string("subject=CN = First Kept\n")));

    // After the second import, both keys must still be usable: "two" with the new key and "three"
    // with the first one.
    const std::string second = importFile("Second Kept");
    for (const auto& [text, thumbprint, subject] :
        { std::tuple("two", second, "Second Kept"), std::tuple("three", first, "First Kept") }) {
        SCOPED_TRACE(text);
        reply = send("POST", "/crypto/signMSG", request(text, thumbprint));
        ASSERT_EQ(reply.body["status"], "success") << reply.body.dump();
        EXPECT_EQ(opened(reply.body["signedMsg"]),
            std::pair(std::optional(bytes(text)), "subject=CN = " + std::string(subject) + "\n"));
    }

    // Sixteen requests at once, the two keys taking turns.
    constexpr int overlapping = 16;
    // Even indices use the first key and odd indices the second. Each answer must carry its own
    // text and the matching subject, so signatures from overlapping requests cannot be swapped.
    std::vector<std::string> argv { "/usr/bin/curl", "--parallel", "--parallel-max", std::to_string(overlapping) };
    for (int i = 0; i < overlapping; ++i) {
        if (i > 0)
            argv.push_back("--next");
        argv.insert(argv.end(),
            { "-sS", "-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                request("text " + std::to_string(i), i % 2 ? second : first), "-o",
                (folder / ("answer" + std::to_string(i))).string(),
                "http://127.0.0.1:" + std::to_string(port) + "/crypto/signMSG" });
    }
    // ASSERT here because missing answer files would make every check below meaningless.
    const auto parallel = runProcess(argv);
    ASSERT_EQ(parallel.exitCode, 0) << parallel.err;
    for (int i = 0; i < overlapping; ++i) {
        SCOPED_TRACE(i);
        const std::string text = "text " + std::to_string(i);
        const Bytes answerBytes = folder.read("answer" + std::to_string(i));
        const json answer = json::parse(std::string(answerBytes.begin(), answerBytes.end()), nullptr, false);
        ASSERT_EQ(answer["status"], "success") << answer.dump();
        EXPECT_EQ(opened(answer["signedMsg"]),
            std::pair(std::optional(bytes(text)),
                std::string(i % 2 ? "subject=CN = Second Kept\n" : "subject=CN = First Kept\n")));
    }
}

// Twenty requests at once, each carrying the PIN, with nobody logged in first, and among them one
// with a wrong PIN, which ends the login the others sign with: every request with the right PIN
// signs (a PIN check never lands between another request's key lookup and its signature).
TEST_F(AgentSigning, ParallelRequestsCarryingPINsAllSign)
{
    // No logIn; each request's PIN is the only login.
    startAgent();
    const std::vector<json> answers = postAtOnce("/crypto/signMSG", [](int i, const std::string& pin) {
        return json { { "obj", "text " + std::to_string(i) }, { "silent", true }, { "pin", pin } };
    });
    for (int i = 0; i < int(answers.size()); ++i) {
        SCOPED_TRACE(i);
        const json& answer = answers[i];
        if (i == wrongOne) {
            // The single wrong PIN answers errorCode 110 while its neighbours must still succeed.
            EXPECT_EQ(answer["errorCode"], 110) << answer.dump();
            continue;
        }
        ASSERT_EQ(answer["status"], "success") << answer.dump();
        EXPECT_EQ(content(answer["signedMsg"]), bytes("text " + std::to_string(i)));
    }
}

// The same for /api/v1/sign, through the same PIN step, lease and certificate choice: every raw
// signature is made by the key of the certificate signMSG's CMS names.
TEST_F(AgentSigning, ParallelAPISignRequestsCarryingPINsAllSign)
{
    startAgent();
    const std::vector<json> answers = postAtOnce("/api/v1/sign", [](int i, const std::string& pin) {
        // /api/v1/sign takes base64 data and returns a raw signature rather than a CMS.
        return json { { "data", base64String(std::string_view("text " + std::to_string(i))) }, { "pin", pin } };
    });
    // A signMSG CMS identifies which certificate the agent chooses. Its public key, saved to
    // signer.pub, is then what every raw signature must verify against.
    const Reply cms
        = send("POST", "/crypto/signMSG", json({ { "obj", "x" }, { "silent", true }, { "pin", userPIN } }).dump());
    ASSERT_EQ(cms.body["status"], "success") << cms.body.dump();
    const auto der = base64Data(cms.body["signedMsg"].get<std::string>());
    ASSERT_TRUE(der);
    const auto in = folder.write("signed.der", *der);
    ASSERT_EQ(runProcess({ "/usr/bin/openssl", "cms", "-verify", "-inform", "DER", "-in", in.string(), "-noverify",
                             "-signer", (folder / "signer.pem").string(), "-out", "/dev/null" })
                  .exitCode,
        0);
    ASSERT_EQ(runProcess({ "/usr/bin/openssl", "x509", "-in", (folder / "signer.pem").string(), "-pubkey", "-noout",
                             "-out", (folder / "signer.pub").string() })
                  .exitCode,
        0);
    for (int i = 0; i < int(answers.size()); ++i) {
        SCOPED_TRACE(i);
        const json& answer = answers[i];
        if (i == wrongOne) {
            // Compares the whole dump. nlohmann orders object keys sorted by default, so code
            // comes before message.
            EXPECT_EQ(answer.dump(), R"({"code":"WRONG_PIN","message":"Wrong PIN"})");
            continue;
        }
        ASSERT_EQ(answer["algorithm"], "SHA256withRSA") << answer.dump();
        const auto signature = base64Data(answer["signature"].get<std::string>());
        ASSERT_TRUE(signature);
        // The data and signature files are overwritten on every iteration; openssl reads them
        // immediately after.
        folder.write("data.bin", bytes("text " + std::to_string(i)));
        folder.write("data.sig", *signature);
        EXPECT_EQ(runProcess({ "/usr/bin/openssl", "dgst", "-sha256", "-verify", (folder / "signer.pub").string(),
                                 "-signature", (folder / "data.sig").string(), (folder / "data.bin").string() })
                      .exitCode,
            0);
    }
}

TEST_F(AgentSigning, BrowserOnATrustedPageSignsWithFetch)
{
    if (!fs::exists("/usr/bin/chromium"))
        GTEST_SKIP() << "chromium is not installed";
    TempDir site("orvo-signing-site");
    // Serves the page from a free port (0). -u unbuffers Python's output, so its "port" line
    // reaches the log file while it runs.
    BackgroundProcess server({ "/usr/bin/python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory",
                                 site.path().string() },
        {}, site / "server.log");
    const auto sitePort = server.waitForNumberAfter("port ", 10s);
    ASSERT_TRUE(sitePort) << server.log();
    const std::string origin = "http://127.0.0.1:" + std::to_string(*sitePort);
    // Only this exact origin is trusted, which is what makes the page's silent fetch allowed.
    startAgent({ { "trustedOrigins", origin } });
    logIn();
    {
        // The page posts to the agent and writes the outcome into the div, framed as SIGNED ...
        // END or FAILED.
        std::ofstream page(site / "index.html");
        page << "<!doctype html><html><body><div id=\"out\">pending</div><script>\n"
             << "fetch('http://127.0.0.1:" << port << "/crypto/signMSG', {method: 'POST', "
             << "headers: {'Content-Type': 'application/json'}, body: JSON.stringify({obj: 'from the page', silent: "
                "true})})\n"
             << ".then(r => r.json()).then(j => { document.getElementById('out').textContent = "
                "'SIGNED ' + j.status + ' ' + j.signedMsg + ' END'; })\n"
             << ".catch(e => { document.getElementById('out').textContent = 'FAILED ' + e; });\n"
             << "</script></body></html>\n";
    }
    TempDir profile("orvo-chromium");
    // The virtual time budget lets the fetch and its promise chain finish before --dump-dom prints
    // the document. HOME and the profile point at a throwaway directory.
    const auto browser = runProcess({ "/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu",
                                        "--user-data-dir=" + profile.path().string(), "--virtual-time-budget=20000",
                                        "--dump-dom", origin + "/index.html" },
        { .env = { { "HOME", profile.path().string() } }, .timeout = std::chrono::seconds(90) });
    // A dump without the div means chromium itself could not run here, so the test is skipped
    // rather than failed.
    if (!browser.started || browser.out.find("<div id=\"out\">") == std::string::npos)
        GTEST_SKIP() << "chromium could not run here: " << browser.err;
    const auto start = browser.out.find("SIGNED success ");
    ASSERT_NE(start, std::string::npos) << browser.out;
    const auto from = start + std::string("SIGNED success ").size();
    // The text between "SIGNED success " and " END" is the base64 signedMsg.
    const std::string signature = browser.out.substr(from, browser.out.find(" END", from) - from);
    EXPECT_EQ(content(signature), bytes("from the page"));
    // The endpoint log records the request's origin as origin=<origin>.
    EXPECT_NE(endpointLog().find("origin=" + origin), std::string::npos);
}

// Pages of two loopback origins, one of them trusted, in headless chromium while the agent runs on
// a private X display, where a person answers its dialogs once they look ready. The untrusted page
// reads who the user is only after the consent dialog for its origin was answered "Allow" (a
// "Deny" gets the cancelled code), the answer holds for the rest of the session, and its signMSG
// waits for the PIN typed into the PIN dialog even when it asks to be silent. The trusted page
// meets no dialog.
TEST_F(AgentSigning, BrowserOnAnUntrustedPageMeetsTheConsentAndPINDialogs)
{
    if (!fs::exists("/usr/bin/chromium") || !XvfbDisplay::available())
        GTEST_SKIP() << "needs chromium, Xvfb, xdotool, trayer and ImageMagick";
    if (const auto missing = DialogPerson::missing())
        GTEST_SKIP() << "needs " << *missing;
    // All dialogs appear on this private display, not on the machine's own.
    XvfbDisplay display;
    TempDir desktop("orvo-consent-desktop");
    // The person reads the dialogs as a screen reader does.
    const AccessibilityBus bus(desktop);
    const DialogPerson person(display, bus);
    TempDir site("orvo-consent-site");
    // Each server binds port 0, so the three get different ports and therefore three different
    // origins from one directory.
    const auto serve = [&](const std::string& name) {
        return std::make_unique<BackgroundProcess>(
            std::vector<std::string> { "/usr/bin/python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1",
                "--directory", site.path().string() },
            Environment {}, site / (name + ".log"));
    };
    // A window manager, as on a person's desktop: windows get frames and focus.
    display.startWindowManager();
    const auto trustedServer = serve("trusted");
    const auto untrustedServer = serve("untrusted");
    const auto anotherServer = serve("another");
    // Returns an empty origin if the port line never came; the three results are checked together
    // below.
    const auto originOf = [](const BackgroundProcess& server) -> std::string {
        const auto sitePort = server.waitForNumberAfter("port ", 10s);
        return sitePort ? "http://127.0.0.1:" + std::to_string(*sitePort) : "";
    };
    const std::string trusted = originOf(*trustedServer);
    const std::string untrusted = originOf(*untrustedServer);
    const std::string another = originOf(*anotherServer);
    ASSERT_FALSE(trusted.empty() || untrusted.empty() || another.empty())
        << trustedServer->log() << untrustedServer->log() << anotherServer->log();
    // The agent must reach the private display, the accessibility bus and a UTF-8 locale to show
    // its dialogs and let the person read them.
    startAgent({ { "trustedOrigins", trusted } },
        { { "DISPLAY", display.name() }, { "QT_QPA_PLATFORM", "xcb" }, { "LANG", "C.UTF-8" }, { "LC_ALL", "C.UTF-8" },
            { "DBUS_SESSION_BUS_ADDRESS", bus.address() } });
    // startAgent's ASSERT only leaves startAgent, so the test stops here itself.
    if (HasFatalFailure())
        return;
    logIn();
    // The serial number read by the trusted caller, against which the untrusted answers are later
    // compared.
    const json serial = send("POST", "/crypto/getTokenSN", "{}").body["var1"];
    ASSERT_TRUE(serial.is_string() && !serial.get<std::string>().empty()) << serial.dump();

    enum class Dialog { allow, deny, pin };
    // Waits for the agent's window and answers it as a person does, once it looks ready.
    const auto answer = [&](Dialog dialog) {
        const bool consent = dialog != Dialog::pin;
        // A browser's first start on a loaded machine takes a while before the page asks.
        const auto window = display.waitForWindow(consent ? "Allow this page" : "PIN Verification", 60s);
        ASSERT_TRUE(window) << (consent ? "no consent dialog\n" : "no PIN dialog\n") << agent->log();
        const DialogPerson::Outcome answered = dialog == Dialog::deny
            // "Deny" is the default button.
            ? person.pressKey("Allow this page", "Return")
            : dialog == Dialog::allow ? person.pressButton("Allow this page", "Allow") : person.typePIN(userPIN);
        ASSERT_TRUE(answered.gone) << answered.end << "\n" << answered.output << agent->log();
    };
    // The page asks the agent once and writes its answer into the document; chromium dumps the
    // document once the answer came, so the dialogs are answered while it runs.
    int pages = 0;
    // Writes a new page, starts chromium in the background, and answers the expected dialogs in
    // their order while the page waits. It then reads the dumped DOM. The page percent-encodes its
    // JSON, so the answer survives the DOM dump intact; it is decoded between "ANSWER " (7
    // characters) and " END". The body is placed inside single quotes, so it must contain none.
    // Returns null on any failure.
    const auto visit = [&](const std::string& origin, const std::string& method, const std::string& path,
                           const std::string& body, const std::vector<Dialog>& dialogs) -> json {
        // A counter gives each visit its own file name.
        const std::string name = "page" + std::to_string(++pages) + ".html";
        {
            std::ofstream page(site / name);
            page << "<!doctype html><html><body><div id=\"out\">pending</div><script>\n"
                 << "fetch('http://127.0.0.1:" << port << path << "', {method: '" << method << "'"
                 << (method == "POST" ? ", headers: {'Content-Type': 'application/json'}, body: '" + body + "'" : "")
                 << "})\n"
                 << ".then(r => r.json()).then(j => { document.getElementById('out').textContent = "
                    "'ANSWER ' + encodeURIComponent(JSON.stringify(j)) + ' END'; })\n"
                 << ".catch(e => { document.getElementById('out').textContent = 'FAILED ' + e; });\n"
                 << "</script></body></html>\n";
        }
        // A fresh profile for each visit, so no browser state is carried from one visit to the
        // next.
        TempDir profile("orvo-chromium");
        BackgroundProcess browser({ "/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu",
                                      "--user-data-dir=" + profile.path().string(), "--virtual-time-budget=20000",
                                      "--dump-dom", origin + "/" + name },
            { .env = { { "HOME", profile.path().string() } },
                .logFile = profile / "dom.html",
                .errorFile = profile / "chromium.log" });
        for (const Dialog dialog : dialogs) {
            answer(dialog);
            if (HasFatalFailure())
                return nullptr;
        }
        // 90 s covers the time spent waiting for the dialogs as well as chromium's own start.
        EXPECT_TRUE(browser.waitForExit(90s)) << "the page had no answer\n" << agent->log();
        const std::string dom = browser.log();
        const auto start = dom.find("ANSWER ");
        const auto end = dom.find(" END", start);
        if (start == std::string::npos || end == std::string::npos) {
            ADD_FAILURE() << dom << browser.errors();
            return nullptr;
        }
        const QByteArray text
            = QByteArray::fromPercentEncoding(QByteArray::fromStdString(dom.substr(start + 7, end - start - 7)));
        return json::parse(text.toStdString(), nullptr, false);
    };

    // Returns a checker that keeps its own copy of the text; this is captured because content is a
    // fixture member.
    const auto signs = [&](std::string text) {
        return [this, text](json answer) {
            ASSERT_EQ(answer["status"], "success") << answer.dump();
            ASSERT_TRUE(answer["signedMsg"].is_string()) << answer.dump();
            EXPECT_EQ(content(answer["signedMsg"]), bytes(text));
        };
    };
    // Any origin allowed to read the serial must see the same var1 as the trusted caller.
    const auto names = [&](json answer) {
        EXPECT_EQ(answer["status"], "success") << answer.dump();
        EXPECT_EQ(answer["var1"], serial) << answer.dump();
    };
    // The listing must include the token's "Agent Signer" certificate from testMain.
    const auto lists = [](json answer) {
        ASSERT_EQ(answer["status"], "success") << answer.dump();
        bool found = false;
        for (auto& record : answer["certInfos"])
            found = found
                || (record["subject"].is_string()
                    && record["subject"].get<std::string>().find("Agent Signer") != std::string::npos);
        EXPECT_TRUE(found) << answer.dump();
    };
    // A refusal carries errorCode 111 and no data. answer is a non-const copy, so reading a
    // missing key inserts null, which empty() reports as true; absent fields therefore pass.
    const auto refused = [](json answer) {
        EXPECT_EQ(answer["errorCode"], 111) << answer.dump();
        EXPECT_EQ(answer["comments"], "Denied by the user");
        EXPECT_TRUE(answer["certInfos"].empty() && answer["var1"].empty()) << answer.dump();
    };
    // origin refers to the strings above, which outlive the table.
    struct Case {
        const char* name;
        const std::string& origin;
        const char* method;
        const char* path;
        std::string body;
        std::vector<Dialog> dialogs; // in the order they come
        std::function<void(json)> check;
    };
    // The order is required. The fourth case expects the third case's "Deny" to still hold for
    // that origin with no new dialog. The sixth expects the fifth case's "Allow" to still hold.
    // The seventh shows that signing from an untrusted origin still needs the PIN every time.
    const Case cases[] = {
        { "untrusted signs only with the PIN typed", untrusted, "POST", "/crypto/signMSG",
            R"({"obj":"from an untrusted page","silent":true})", { Dialog::pin }, signs("from an untrusted page") },
        { "trusted signs silently", trusted, "POST", "/crypto/signMSG",
            R"({"obj":"from a trusted page","silent":true})", {}, signs("from a trusted page") },
        { "untrusted is denied the certificates", untrusted, "GET", "/crypto/certificates", "", { Dialog::deny },
            refused },
        { "untrusted is refused the serial number, denied before", untrusted, "POST", "/crypto/getTokenSN", "{}", {},
            refused },
        { "another untrusted is allowed the serial number", another, "POST", "/crypto/getTokenSN", "{}",
            { Dialog::allow }, names },
        { "another untrusted reads the certificates, allowed before", another, "GET", "/crypto/certificates", "", {},
            lists },
        { "untrusted signs again only with the PIN typed", untrusted, "POST", "/crypto/signMSG",
            R"({"obj":"again","silent":true})", { Dialog::pin }, signs("again") },
        { "trusted reads the serial number", trusted, "POST", "/crypto/getTokenSN", "{}", {}, names },
    };
    // ASSERT_FALSE(HasFatalFailure()) stops at the first case whose dialog or page failed, since
    // later cases depend on the earlier answers.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const json answer = visit(c.origin, c.method, c.path, c.body, c.dialogs);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(answer.is_object()) << answer.dump();
        c.check(answer);
    }

    // The user was asked twice, once about each untrusted origin, and never about the trusted one.
    const std::string log = agent->log();
    // The agent logs each consent answer with its path and origin.
    EXPECT_NE(log.find("User denied /crypto/certificates from " + untrusted), std::string::npos) << log;
    EXPECT_NE(log.find("User allowed /crypto/getTokenSN from " + another), std::string::npos) << log;
    std::size_t questions = 0;
    // Counts only log entries that start "User allowed" (12 characters) or "User denied" (11
    // characters). Other "User " text is ignored, and exactly two questions are expected.
    for (auto at = log.find("User "); at != std::string::npos; at = log.find("User ", at + 1))
        questions += log.compare(at, 12, "User allowed") == 0 || log.compare(at, 11, "User denied") == 0 ? 1 : 0;
    EXPECT_EQ(questions, 2u) << log;
    EXPECT_NE(endpointLog().find("origin=" + untrusted), std::string::npos);
}

namespace orvo::test
{

// The token gets the user PIN and one RSA key pair under id "01", labelled "Agent Signer" with the
// subject given here. Both the login and the listing checks depend on this.
const TestMain testMain({
    .softHSM = TestMainOptions::Token {
        .options = { .userPin = userPIN },
        // The certificate names an INN, which HashKey requests check (AgentErrorRowsTest.cpp).
        .populate =
            [](SoftHSMToken& token) { token.addRSAKeyPair("01", "Agent Signer", "Agent Signer/uzINN=201234567"); },
    },
});

} // namespace orvo::test
