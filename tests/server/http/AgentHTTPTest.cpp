// The running agent over HTTP and HTTPS, driven by curl, raw sockets and a headless browser.
#include "support/AgentProcess.h"
#include "support/AnswerLog.h"
#include "support/BuildLocations.h"
#include "support/FreePort.h"
#include "support/Process.h"
#include "support/TestTime.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fstream>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace orvo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace
{

// Every successful getVersion answer must match this body byte for byte. The build's
// PROJECT_VERSION is spliced in, and every other member is null. Tests compare strings, not parsed
// JSON, so the member order written here is part of the expectation.
const std::string versionBody = std::string(R"({"result":0,"status":"success","errorCode":0,"comments":null,)")
    + R"("version":")" + PROJECT_VERSION + R"(","signedMsg":null,"signedMsgArray":null,"tokenStatus":null,)"
    + R"("macaddresses":null,"certInfos":null,"var1":null,"var2":null,"var3":null})";

// A blocking client socket of the test's own, to send exactly the bytes a case needs.
class RawClient
{
public:
    RawClient(const std::string& address, int port)
    {
        const bool v6 = address.find(':') != std::string::npos;
        fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // sockaddr_storage is large enough for either family, so one buffer serves both branches,
        // and length tells connect how much of it is the address.
        sockaddr_storage storage {};
        socklen_t length;
        if (v6) {
            auto& a = reinterpret_cast<sockaddr_in6&>(storage);
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(uint16_t(port));
            inet_pton(AF_INET6, address.c_str(), &a.sin6_addr);
            length = sizeof a;
        } else {
            auto& a = reinterpret_cast<sockaddr_in&>(storage);
            a.sin_family = AF_INET;
            a.sin_port = htons(uint16_t(port));
            inet_pton(AF_INET, address.c_str(), &a.sin_addr);
            length = sizeof a;
        }
        // The connect blocks until the handshake ends or is refused. An address where nothing
        // listens leaves connected_ false, which is what ListensOnLoopbackOnly checks.
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&storage), length) == 0;
    }
    ~RawClient() { ::close(fd_); }

    bool connected() const { return connected_; }

    // The loop is needed because send may take only part of the buffer; the view is advanced by
    // what was written. MSG_NOSIGNAL makes writing to a peer that already closed return an error
    // instead of raising SIGPIPE in the test process. An empty view returns true without any
    // system call.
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

    // Half-closes the socket: the server reads end of stream, while this side can still receive
    // the answer.
    void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

    // Whether bytes (or the end of the stream) arrive within the time.
    bool readable(std::chrono::milliseconds within)
    {
        // poll reports POLLIN for end of stream as well as for data, so true covers both. A zero
        // timeout makes this a check that does not wait, as RequestsOverTheCap uses it.
        pollfd p { fd_, POLLIN, 0 };
        return ::poll(&p, 1, int(within.count())) > 0;
    }

    struct Received {
        std::string bytes;
        bool closed = false; // the server ended the stream
    };
    // Reads until the server closes or nothing more comes within the time.
    Received readAll(std::chrono::milliseconds within = 10s)
    {
        Received received;
        // The time left is recomputed on each pass, so the whole read stays within the bound, not
        // each wait. Stopping because nothing came in time leaves closed false. Tests use that to
        // tell a server that closes from one that keeps the connection open.
        const auto deadline = std::chrono::steady_clock::now() + within;
        char buffer[65536];
        while (std::chrono::steady_clock::now() < deadline) {
            const auto left
                = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (!readable(left))
                break;
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR)
                continue;
            // A zero return is an orderly close. An error other than EINTR is counted as closed
            // too.
            if (n <= 0) {
                received.closed = true;
                break;
            }
            received.bytes.append(buffer, std::size_t(n));
        }
        return received;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// An IPv4 address of this machine that is not loopback, if there is one.
std::optional<std::string> otherLocalAddress()
{
    // A getifaddrs failure gives nullopt, the same as having no such address, so callers skip
    // their check rather than fail.
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return std::nullopt;
    std::optional<std::string> found;
    // The !found in the condition stops at the first match. Entries without an address, non-IPv4
    // entries, loopback interfaces and interfaces that are down are passed over.
    for (ifaddrs* entry = list; entry && !found; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || (entry->ifa_flags & IFF_LOOPBACK)
            || !(entry->ifa_flags & IFF_UP))
            continue;
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr, text, sizeof text);
        found = text;
    }
    ::freeifaddrs(list);
    return found;
}

// status stays 0 when the head does not begin with "HTTP/1.1 ", for example when curl refuses the
// TLS certificate and exits with 60.
struct CurlAnswer {
    int exitCode = -1;
    int status = 0;
    std::string head;
    std::string body;
};

// -sS silences progress but keeps errors, and -i puts the response head before the body on stdout.
// The output is split at the first blank line: everything before it is head, the rest is body. If
// there is no blank line, the whole output becomes head and body stays empty. The time limit is
// scaled through test::scaledSeconds, and each answer is recorded for the answer log.
CurlAnswer curl(std::vector<std::string> arguments)
{
    std::vector<std::string> argv = { "/usr/bin/curl", "-sS", "-i", "--max-time", test::scaledSeconds(10) };
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const auto result = test::runProcess(argv);
    CurlAnswer answer;
    answer.exitCode = result.exitCode;
    const auto split = result.out.find("\r\n\r\n");
    answer.head = result.out.substr(0, split);
    if (split != std::string::npos)
        answer.body = result.out.substr(split + 4);
    // rfind at position 0 is a prefix test. Characters 9 to 11 are the code, so "HTTP/1.1 404 Not
    // Found" gives 404.
    if (answer.head.rfind("HTTP/1.1 ", 0) == 0)
        answer.status = std::stoi(answer.head.substr(9, 3));
    test::recordCurlAnswer(argv, answer.status, answer.body);
    return answer;
}

class AgentHTTP : public ::testing::Test
{
protected:
    // The defaults are two free ports and a 2-second idle timeout. A given setting with the same
    // key replaces its default, by erasing it and then appending; other settings are added. The
    // agent is only started here, not waited for.
    void startAgent(std::vector<std::pair<std::string, std::string>> settings = {})
    {
        std::vector<std::pair<std::string, std::string>> all = {
            { "httpPort", std::to_string(orvo::test::freePort()) },
            { "httpsPort", std::to_string(orvo::test::freePort()) },
            { "httpIdleTimeoutSeconds", "2" },
        };
        for (auto& entry : settings) {
            std::erase_if(all, [&](const auto& existing) { return existing.first == entry.first; });
            all.push_back(std::move(entry));
        }
        agent = std::make_unique<test::AgentProcess>(test::AgentProcess::Options { ORVO_AGENT_PATH, all, {} });
    }

    // Takes the ports from the agent's own log lines rather than from the settings, so each test
    // talks to the ports that were actually bound.
    void startListening(std::vector<std::pair<std::string, std::string>> settings = {})
    {
        startAgent(std::move(settings));
        const auto http = agent->waitForNumberAfter("HTTP Server started on port ");
        const auto https = agent->waitForNumberAfter("HTTPS Server started on port ");
        ASSERT_TRUE(http && https) << agent->log();
        port = *http;
        httpsPort = *https;
    }

    std::string url(const std::string& host, const std::string& path) const
    {
        return "http://" + host + ":" + std::to_string(port) + path;
    }

    // One request over a fresh connection; what comes back until the server closes (kept for
    // the check of the error rows).
    RawClient::Received exchange(std::string_view request, const std::string& address = "127.0.0.1")
    {
        // readAll waits for the server to close. An answer sent with keep-alive therefore returns
        // only after the agent's idle timeout, which is 2 s under startAgent's defaults.
        RawClient client(address, port);
        EXPECT_TRUE(client.connected());
        client.send(request);
        auto answer = client.readAll();
        test::recordRawHTTPAnswer(request, answer.bytes);
        return answer;
    }

    std::unique_ptr<test::AgentProcess> agent;
    int port = 0;
    int httpsPort = 0;
};

} // namespace

TEST_F(AgentHTTP, VersionOverHTTPAndHTTPSWithTheInstallationIdentity)
{
    // The first loop is plain HTTP, reached through IPv4, IPv6 and the name localhost.
    startListening();
    for (const char* host : { "127.0.0.1", "[::1]", "localhost" }) {
        SCOPED_TRACE(host);
        const auto answer = curl({ url(host, "/crypto/getVersion") });
        EXPECT_EQ(answer.status, 200) << answer.head;
        EXPECT_EQ(answer.body, versionBody);
    }

    // The local authority is the trust anchor a client is given.
    const fs::path certificate = agent->applicationSupport() / "https-authority.crt";
    struct stat info {
    };
    // The identity's private key file must exist and be readable and writable by its owner only.
    ASSERT_EQ(::stat((agent->applicationSupport() / "https-identity.key").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    for (const char* host : { "localhost", "127.0.0.1", "[::1]" }) {
        SCOPED_TRACE(host);
        const std::string address = std::string("https://") + host + ":" + std::to_string(httpsPort);
        const auto answer = curl({ "--cacert", certificate.string(), address + "/crypto/getVersion" });
        EXPECT_EQ(answer.exitCode, 0);
        EXPECT_EQ(answer.status, 200) << answer.head;
        EXPECT_EQ(answer.body, versionBody);
        // Without the authority as trust anchor the certificate is refused.
        EXPECT_EQ(curl({ address + "/crypto/getVersion" }).exitCode, 60);
    }
    // No PEM private key marker may appear anywhere in the agent's log.
    EXPECT_EQ(agent->log().find("PRIVATE KEY"), std::string::npos);

    // A client asking again reuses its connection, over both.
    for (const std::string& address : { url("127.0.0.1", ""), "https://127.0.0.1:" + std::to_string(httpsPort) }) {
        SCOPED_TRACE(address);
        // No -i here, so stdout holds only the two bodies run together. -v writes curl's
        // connection notes to stderr, where the reuse message is searched.
        const auto twice = test::runProcess({ "/usr/bin/curl", "-sS", "-v", "--max-time", test::scaledSeconds(10),
            "--cacert", certificate.string(), address + "/crypto/getVersion", address + "/crypto/getVersion" });
        EXPECT_EQ(twice.exitCode, 0) << twice.err;
        EXPECT_EQ(twice.out, versionBody + versionBody);
        EXPECT_NE(twice.err.find("Re-using existing connection"), std::string::npos) << twice.err;
    }

    // An HTTP/1.1 request without Host is refused on both (RFC 7230 5.4); HTTP/1.0 has none to send.
    for (const std::string& address : { url("127.0.0.1", "/crypto/getVersion"),
             "https://127.0.0.1:" + std::to_string(httpsPort) + "/crypto/getVersion" }) {
        SCOPED_TRACE(address);
        // "-H Host:" with an empty value makes curl leave the Host header out altogether. The same
        // request sent as HTTP/1.0 must still be served.
        const auto withoutHost = curl({ "--cacert", certificate.string(), "--http1.1", "-H", "Host:", address });
        EXPECT_EQ(withoutHost.status, 400) << withoutHost.head;
        EXPECT_EQ(withoutHost.body, R"({"code":"ERROR","message":"Invalid request data"})");
        const auto oldVersion = curl({ "--cacert", certificate.string(), "--http1.0", "-H", "Host:", address });
        EXPECT_EQ(oldVersion.status, 200) << oldVersion.head;
        EXPECT_EQ(oldVersion.body, versionBody);
    }
}

TEST_F(AgentHTTP, PreflightAndCORSHeaders)
{
    // The 204 answer carries keep-alive, so closed is true only because the 2-second idle timeout
    // ended the connection. "timeout=2" in the Keep-Alive header reflects that setting.
    startListening();
    const auto preflight = exchange("OPTIONS /crypto/signMSG HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                    "Origin: https://bank.example\r\nAccess-Control-Request-Method: POST\r\n\r\n");
    // Its connection stays open for the request it clears, and is closed once idle (2 s here).
    EXPECT_TRUE(preflight.closed);
    EXPECT_EQ(preflight.bytes,
        "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: https://bank.example\r\n"
        "Access-Control-Allow-Credentials: true\r\n"
        "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\nAccess-Control-Allow-Headers: Content-Type, "
        "Authorization\r\nAccess-Control-Max-Age: 86400\r\nVary: Origin\r\nContent-Length: 0\r\n"
        "Connection: keep-alive\r\nKeep-Alive: timeout=2, max=999\r\n\r\n");
    // Without an Origin the preflight answers with the wildcard. It answers even for a path that
    // has no route.
    const auto withoutOrigin = exchange("OPTIONS /nowhere HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(withoutOrigin.bytes.rfind("HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: *\r\n", 0), 0u);

    // An Origin on an ordinary request is echoed back with credentials allowed.
    const auto withOrigin = curl({ "-H", "Origin: https://bank.example", url("127.0.0.1", "/crypto/getVersion") });
    EXPECT_NE(withOrigin.head.find("\r\nAccess-Control-Allow-Origin: https://bank.example\r\n"
                                   "Access-Control-Allow-Credentials: true\r\nVary: Origin"),
        std::string::npos)
        << withOrigin.head;
    // Without an Origin no CORS header may appear, but Vary: Origin is still required on the
    // answer.
    const auto plain = curl({ url("127.0.0.1", "/crypto/getVersion") });
    EXPECT_EQ(plain.head.find("Access-Control"), std::string::npos);
    EXPECT_NE(plain.head.find("\r\nVary: Origin"), std::string::npos) << plain.head;
    EXPECT_NE(plain.head.find("\r\nConnection: keep-alive\r\n"), std::string::npos) << plain.head;
}

TEST_F(AgentHTTP, UnmatchedPathsAndRoutesWithoutAToken)
{
    startListening();
    struct Case {
        const char* method;
        const char* path;
        int status;
        std::string body;
    };
    // The expected bodies escape slashes as "\/", and bodies are compared as exact strings, so
    // that escaping is part of the expectation.
    const auto cryptoNotFound = [](const std::string& key) {
        return R"({"result":1,"status":"error","errorCode":1,"comments":"Endpoint not found: \/crypto\/)" + key
            + R"(","tokenStatus":"error"})";
    };
    // A query string is not stripped before routing, so "getVersion?x=1" is unmatched and
    // reappears in the message. Repeated and trailing slashes are collapsed, so
    // "//crypto//getVersion/" still reaches getVersion.
    const Case cases[] = {
        { "GET", "/crypto/nothing", 404, cryptoNotFound("nothing") },
        { "GET", "/crypto/getVersion?x=1", 404, cryptoNotFound("getVersion?x=1") },
        // The signing routes answer, with their own errors when there is nothing to sign or no token.
        { "POST", "/crypto/signMSG", 200,
            R"({"result":400,"status":"error","errorCode":400,"comments":"Invalid request body","version":null,)"
            R"("signedMsg":null,"signedMsgArray":null,"tokenStatus":"error","macaddresses":null,"certInfos":null,)"
            R"("var1":null,"var2":null,"var3":null})" },
        { "GET", "/auth/nothing", 404,
            R"({"result":1,"status":"error","errorCode":1,"comments":"Endpoint not found: \/auth\/nothing","tokenStatus":"error"})" },
        { "GET", "/api/v1/nothing", 404, R"({"code":"NOT_FOUND","message":"Endpoint not found: nothing"})" },
        { "GET", "/api/v1/token", 404, R"({"code":"NOT_AUTHENTICATED","message":"No token currently authenticated"})" },
        { "GET", "/index.html", 404, R"({"code":"NOT_FOUND","message":"Endpoint not found"})" },
        { "GET", "//crypto//getVersion/", 200, versionBody },
        { "GET", "/auth/status", 200, R"({"status":"ok","result":"false","comment":"Not authenticated"})" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        // --path-as-is keeps curl from normalizing the path, so "//" and the like reach the agent
        // unchanged.
        const auto answer = curl({ "-X", c.method, "--path-as-is", url("127.0.0.1", c.path) });
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.body, c.body);
    }
    const auto status = curl({ url("127.0.0.1", "/crypto/status") });
    EXPECT_EQ(status.status, 200);
    // Only a prefix is checked, because the timestamp that follows differs on each call.
    EXPECT_EQ(status.body.rfind(R"({"service":"OrvoTokenManager","version":"1.0.0","isAuthenticated":false,)"
                                R"("tokenConnected":false,"timestamp":")",
                  0),
        0u)
        << status.body;
}

// Rows of the HTTP error table that a request brings about without a token or a login, each
// against the running agent, as a bank's page or a local program would meet them.
TEST_F(AgentHTTP, ErrorRowsOfRequestsWithoutALogin)
{
    // Answers are compared by parsed members, not bytes. Only the keys in expected are checked and
    // extra members pass, so a body such as {"code":"TOKEN_NOT_FOUND"} leaves its message free.
    startListening();
    struct Case {
        const char* method;
        const char* path;
        std::string body; // JSON sent as is; empty: none
        bool fromPage; // with an Origin: a page, not a local program
        int status;
        std::string expected; // the members the answer must hold
    };
    // The sign route's unknown-mechanism message lists these names in this order. The verify
    // route's message does not.
    const std::string mechanisms = "SHA256withRSA, SHA384withRSA, SHA512withRSA, SHA1withRSA, RSA_PKCS";
    const Case cases[] = {
        { "GET", "/api/v1/sign", "", false, 405,
            R"({"code":"METHOD_NOT_ALLOWED","message":"GET is not allowed here; use POST"})" },
        { "POST", "/api/v1/login", R"({"slotID":"1","pin":"1234"})", false, 400,
            R"({"code":"INVALID_REQUEST","message":"Invalid login request body"})" },
        { "POST", "/api/v1/sign", R"({"data":1})", false, 400,
            R"({"code":"INVALID_REQUEST","message":"Invalid sign request body"})" },
        { "POST", "/api/v1/verify", R"({"data":1})", false, 400,
            R"({"code":"INVALID_REQUEST","message":"Invalid verify request body"})" },
        { "POST", "/api/v1/verifyCMS", R"({"obj":"bm90IGEgQ01T"})", true, 400,
            R"({"code":"INVALID_REQUEST","message":"Invalid verifyCMS request body"})" },
        // Text that is no CMS is a verdict, as the command protocol's verifyCMS answers it.
        { "POST", "/api/v1/verifyCMS", R"({"cms":"bm90IGEgQ01T"})", true, 200,
            R"({"valid":false,"verdict":"malformed"})" },
        { "POST", "/api/v1/sign", R"({"data":"QQ==","mechanism":"foo"})", false, 400,
            R"({"code":"INVALID_REQUEST","message":"Unknown mechanism; use one of )" + mechanisms + R"("})" },
        { "POST", "/api/v1/verify", R"({"data":"QQ==","signature":"QQ==","mechanism":"foo"})", false, 400,
            R"({"code":"INVALID_REQUEST","message":"Unknown mechanism"})" },
        { "POST", "/api/v1/sign", R"({"data":"QQ==","mechanism":"SHA1withRSA"})", true, 403,
            R"({"code":"FORBIDDEN","message":"SHA-1 signatures are not made for web pages"})" },
        { "POST", "/api/v1/sign", R"({"data":"QQ==","mechanism":"RSA_PKCS"})", false, 400,
            R"({"code":"INVALID_DATA","message":"RSA_PKCS signs only a DER DigestInfo of SHA-256, SHA-384 or SHA-512"})" },
        { "POST", "/api/v1/verify", R"({"data":"QQ==","signature":"QQ=="})", false, 500,
            R"({"code":"SERVICE_UNAVAILABLE","message":"Verification service not available"})" },
        // No token either: that is what nobody can log in without (its words say whether pcscd runs).
        { "GET", "/api/v1/certificates", "", false, 404, R"({"code":"TOKEN_NOT_FOUND"})" },
        { "POST", "/crypto/getTokenStatus", "x", false, 200,
            R"({"result":100,"errorCode":100,"status":"error","comments":"Invalid request body"})" },
        { "GET", "/crypto/certificates", "", false, 200,
            R"({"result":401,"errorCode":401,"status":"error","comments":"Not authenticated"})" },
        { "POST", "/crypto/pfxToToken", "{}", false, 200,
            R"({"errorCode":401,"status":"error","comments":"Not authenticated. Please login first."})" },
        { "POST", "/crypto/verifyCMS", R"({"obj":"QQ==","signature":"QQ=="})", false, 200,
            R"({"errorCode":500,"status":"error","comments":"Service unavailable"})" },
        { "POST", "/crypto/signMSG", R"({"obj":"QQ==","cms":true})", false, 200,
            R"({"errorCode":501,"status":"error","comments":"Co-signing existing CMS/PKCS#7 is not supported. Please use cms=false to create new CMS signature."})" },
        { "GET", "/crypto/getCertInfo", "", false, 200, R"({"errorCode":107,"comments":"Token not present"})" },
        { "POST", "/crypto/deleteKey", R"({"cert_sn":"0A1B"})", false, 200,
            R"({"errorCode":404,"comments":"No virtual token with cert_sn 0A1B"})" },
        { "POST", "/crypto/certToDB", R"({"obj":"x"})", false, 200,
            R"({"errorCode":100,"comments":"Missing container name"})" },
        { "POST", "/crypto/certToDB", R"({"container":"c1"})", false, 200,
            R"({"errorCode":100,"comments":"Invalid or missing certificate"})" },
        { "POST", "/crypto/getCertificate", "{}", false, 200,
            R"({"errorCode":100,"comments":"post_address is required"})" },
        { "POST", "/crypto/getCertificate", R"({"post_address":"https://bank.invalid"})", false, 200,
            R"({"errorCode":100,"comments":"post_address is not a known bank server"})" },
        { "POST", "/crypto/HashKey", "{}", false, 200, R"({"Status":100,"Message":"not logged in"})" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
        std::vector<std::string> arguments = { "-X", c.method };
        if (!c.body.empty())
            arguments.insert(arguments.end(), { "-H", "Content-Type: application/json", "--data-binary", c.body });
        // The Origin header is what makes a request count as coming from a page; the SHA-1 refusal
        // row depends on it.
        if (c.fromPage)
            arguments.insert(arguments.end(), { "-H", "Origin: https://bank.example" });
        arguments.push_back(url("127.0.0.1", c.path));
        const auto answer = curl(arguments);
        EXPECT_EQ(answer.status, c.status) << answer.body;
        // With exceptions turned off, a body that is not JSON parses to a discarded value instead
        // of throwing, and the is_object check below then fails with the body shown.
        const auto got = nlohmann::json::parse(answer.body, nullptr, false);
        ASSERT_TRUE(got.is_object()) << answer.body;
        const auto expected = nlohmann::json::parse(c.expected);
        for (const auto& [key, value] : expected.items())
            EXPECT_EQ(got.value(key, nlohmann::json()), value) << key << " in " << answer.body;
    }
}

TEST_F(AgentHTTP, RequestsThatAreNotTextOrNotHTTP)
{
    startListening();
    const std::string invalid = R"({"code":"ERROR","message":"Invalid request data"})";
    // The cases are header bytes that are not valid text, a body that is not valid text, text that
    // is no HTTP at all, and a request line without a version. Each must get a 400 with the same
    // generic body.
    for (const auto& request : { std::string("GET /crypto/getVersion HTTP/1.1\r\nHost: localhost\r\nX: \xFF\r\n\r\n"),
             std::string("POST /crypto/getVersion HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n\xC0\xAF"),
             // Text that is not HTTP is not a request for some path.
             std::string("hello agent\r\n\r\n"), std::string("GET /crypto/getVersion\r\n\r\n") }) {
        const auto answer = exchange(request);
        // 26 is the length of "HTTP/1.1 400 Bad Request\r\n": 9 for the version and space, 4 for
        // the code and space, 11 for the reason, and 2 for CRLF.
        EXPECT_EQ(answer.bytes.substr(0, 26), "HTTP/1.1 400 Bad Request\r\n");
        EXPECT_EQ(answer.bytes.substr(answer.bytes.size() - invalid.size()), invalid);
    }
}

TEST_F(AgentHTTP, RequestsSplitAcrossWrites)
{
    startListening();
    struct Case {
        const char* name;
        std::string first;
        std::string second;
        std::string statusLine;
    };
    // Each case sends a request in two writes and checks that nothing is answered in between.
    const Case cases[] = {
        // Answered from the first part, this would be a 404 for "/crypto/getVer".
        { "request line cut in two", "GET /crypto/getVer", "sion HTTP/1.1\r\nHost: localhost\r\n\r\n",
            "HTTP/1.1 200 OK\r\n" },
        { "body after its head", "POST /crypto/getVersion HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\n\r\n",
            "{}", "HTTP/1.1 200 OK\r\n" },
        // The late body is read with the request: its bytes decide the answer.
        { "late body that is not text",
            "POST /crypto/getVersion HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1\r\n\r\n", "\xFF",
            "HTTP/1.1 400 Bad Request\r\n" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client("127.0.0.1", port);
        ASSERT_TRUE(client.send(c.first));
        // No answer may arrive within 200 ms after the first part. An answer here would mean the
        // agent acted on a partial request.
        EXPECT_FALSE(client.readable(200ms)) << "answered before the request was complete";
        ASSERT_TRUE(client.send(c.second));
        const auto answer = client.readAll();
        EXPECT_EQ(answer.bytes.substr(0, c.statusLine.size()), c.statusLine);
        // The agent answers with keep-alive, so closed is expected from the idle timeout (2 s),
        // well inside readAll's 10 s.
        EXPECT_TRUE(answer.closed);
    }
}

TEST_F(AgentHTTP, RequestsOverTheCap)
{
    startListening();
    const std::string tooLarge = R"({"code":"ERROR","message":"Request too large"})";
    // Refused on the announced length, before the body is sent.
    const auto announced = exchange("POST /crypto/getVersion HTTP/1.1\r\nHost: localhost\r\n"
                                    "Content-Length: 16777217\r\n\r\n");
    // 32 is the length of "HTTP/1.1 413 Payload Too Large\r\n".
    EXPECT_EQ(announced.bytes.substr(0, 32), "HTTP/1.1 413 Payload Too Large\r\n");
    EXPECT_EQ(announced.bytes.substr(announced.bytes.size() - tooLarge.size()), tooLarge);

    // A head that never ends is refused once it passes its own cap, 64 KiB.
    RawClient client("127.0.0.1", port);
    ASSERT_TRUE(client.send("GET /crypto/getVersion HTTP/1.1\r\nHost: 127.0.0.1\r\nX: "));
    const std::string chunk(1 << 20, 'a');
    // Sends up to 17 chunks of 1 MiB, stopping as soon as anything (an answer or a close) can be
    // read. The first chunk alone already passes 64 KiB. Send failures are ignored because the
    // agent may close mid-write.
    for (int i = 0; i < 17 && !client.readable(0ms); ++i)
        client.send(chunk);
    const auto flooded = client.readAll();
    // 46 is the length of "HTTP/1.1 431 Request Header Fields Too Large\r\n".
    EXPECT_EQ(flooded.bytes.substr(0, 46), "HTTP/1.1 431 Request Header Fields Too Large\r\n");
    test::recordRawHTTPAnswer("GET /crypto/getVersion HTTP/1.1", flooded.bytes);

    // Just under the cap is served.
    const std::string body(16 * 1024 * 1024 - 200, 'b');
    const std::string head = "POST /crypto/getVersion HTTP/1.1\r\nHost: localhost\r\nContent-Length: "
        + std::to_string(body.size()) + "\r\n\r\n";
    const auto large = exchange(head + body);
    EXPECT_EQ(large.bytes.substr(0, 17), "HTTP/1.1 200 OK\r\n");
}

TEST_F(AgentHTTP, IdleAndHalfClosedConnections)
{
    startListening();
    // An idle peer is dropped (after 2 s here); the bound only keeps a hung server from hanging the test.
    for (const auto& sent : { std::string(), std::string("GET /crypto/getVersion HTTP/1.1\r\nHost: 127.0.0.1\r\n") }) {
        SCOPED_TRACE(sent.empty() ? "nothing sent" : "half a request");
        RawClient client("127.0.0.1", port);
        client.send(sent);
        // 15 s is only an outer bound, well past the 2-second idle timeout.
        const auto received = client.readAll(15s);
        EXPECT_TRUE(received.closed);
        EXPECT_EQ(received.bytes, "");
    }
    // A peer that half-closes after sending still gets its answer.
    for (const auto& sent : { std::string("GET /crypto/getVersion HTTP/1.1\r\nHost: localhost\r\n\r\n"),
             std::string("GET /crypto/getVersion HTTP/1.1\r\nHost: localhost\r\n") }) {
        RawClient client("127.0.0.1", port);
        client.send(sent);
        client.shutdownWrite();
        const auto received = client.readAll();
        EXPECT_EQ(received.bytes.substr(0, 17), "HTTP/1.1 200 OK\r\n");
        EXPECT_EQ(received.bytes.substr(received.bytes.size() - versionBody.size()), versionBody);
    }
    // A peer that closes without sending is closed at once.
    RawClient silent("127.0.0.1", port);
    silent.shutdownWrite();
    // 1500 ms is under the 2-second idle timeout, so the close must come from the end of stream,
    // not from idleness.
    EXPECT_TRUE(silent.readAll(1500ms).closed);
}

TEST_F(AgentHTTP, ListensOnLoopbackOnly)
{
    startListening();
    // Bare "::1" is used here because RawClient takes addresses without brackets.
    for (const char* address : { "127.0.0.1", "::1" }) {
        RawClient client(address, port);
        EXPECT_TRUE(client.connected()) << address;
    }
    const auto other = otherLocalAddress();
    if (!other)
        GTEST_SKIP() << "no address besides loopback on this machine";
    // The agent's port must refuse a connection on a non-loopback address of this machine.
    EXPECT_FALSE(RawClient(*other, port).connected()) << *other;
}

TEST_F(AgentHTTP, EveryInterfaceWhenRemoteConnectionsAreAllowed)
{
    startListening({ { "allowRemoteConnections", "true" } });
    // The log line names the mode and how many listeners were opened.
    EXPECT_NE(agent->log().find("HTTP Server started on port " + std::to_string(port) + " (all interfaces, 1 listener"),
        std::string::npos);
    // With remote connections allowed, a Host name that would otherwise be refused is served.
    const auto fromName = curl({ "-H", "Host: agent.example", url("127.0.0.1", "/crypto/getVersion") });
    EXPECT_EQ(fromName.status, 200);
    const auto other = otherLocalAddress();
    if (!other)
        GTEST_SKIP() << "no address besides loopback on this machine";
    EXPECT_EQ(curl({ url(*other, "/crypto/getVersion") }).status, 200);
}

TEST_F(AgentHTTP, HostsOfReboundNamesAreRefusedAndLogged)
{
    startListening();
    const std::string p = std::to_string(port);
    struct Case {
        std::string host;
        int status;
    };
    const Case cases[] = {
        { "evil.example", 403 },
        { "evil.example:" + p, 403 },
        { "localhost.evil.example:" + p, 403 },
        { "127.0.0.1.nip.io:" + p, 403 },
        { "localhost:" + p, 200 },
        { "127.0.0.1:" + p, 200 },
        { "[::1]:" + p, 200 },
        { "localhost", 200 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        const auto answer = curl({ "-H", "Host: " + c.host, url("127.0.0.1", "/crypto/getVersion") });
        EXPECT_EQ(answer.status, c.status);
        if (c.status == 403) {
            EXPECT_EQ(answer.body, R"({"code":"FORBIDDEN","message":"Host not allowed"})");
        }
    }
    // A line a second, not one a request: the first is written, and a later one counts those of
    // the second before it.
    EXPECT_TRUE(agent->waitForLog("Refused a request for Host \"evil.example\" from 127.0.0.1:", 5s));
    bool counted = false;
    // Keeps sending refused requests, up to 20 times with 300 ms waits, until a later log line
    // reports the count of refusals suppressed since the previous line.
    for (int i = 0; i < 20 && !counted; ++i) {
        curl({ "-H", "Host: evil.example", url("127.0.0.1", "/crypto/getVersion") });
        counted = agent->waitForLog("more refused since the last such line)", 300ms);
    }
    EXPECT_TRUE(counted);
}

TEST_F(AgentHTTP, TakenPortIsReportedAndTheAgentKeepsRunning)
{
    // Port 0 takes a free IPv4 port, and the IPv6 holder takes the same number, so the agent finds
    // that port taken in both families.
    test::PortHolder v4(AF_INET, 0);
    ASSERT_TRUE(v4.ok());
    test::PortHolder v6(AF_INET6, v4.port());
    ASSERT_TRUE(v6.ok());
    startAgent({ { "httpPort", std::to_string(v4.port()) } });
    EXPECT_TRUE(agent->waitForLog("Failed to start HTTP server: The bound address is already in use"));
    EXPECT_TRUE(agent->waitForLog(
        "❌ Failed to start API servers: Failed to start server: The bound address is already in use"));
    // The scaled pause gives the agent time to exit if the failure were fatal, before isRunning is
    // checked.
    std::this_thread::sleep_for(test::scaled(500ms));
    EXPECT_TRUE(agent->isRunning());
    // The HTTP failure stops the API servers, so HTTPS is never started either.
    EXPECT_EQ(agent->log().find("HTTPS Server started"), std::string::npos);
}

TEST_F(AgentHTTP, NothingListensWhenTheServerIsOff)
{
    // With the API server disabled, the agent must run but write no server start or failure lines.
    startAgent({ { "apiServerEnabled", "false" } });
    ASSERT_TRUE(agent->waitForLog("OrvoTokenManager starting"));
    // The scaled wait gives any server time to start and log before the log is searched.
    std::this_thread::sleep_for(test::scaled(1s));
    EXPECT_TRUE(agent->isRunning());
    EXPECT_EQ(agent->log().find("Server started"), std::string::npos);
    EXPECT_EQ(agent->log().find("API servers"), std::string::npos);
}

TEST_F(AgentHTTP, BrowserFetchFromAnotherLoopbackOrigin)
{
    if (!fs::exists("/usr/bin/chromium"))
        GTEST_SKIP() << "chromium is not installed";
    startListening();
    test::TempDir site("orvo-site");
    {
        // The page's script writes the status and body, or the error, into the div, where the
        // dumped DOM shows it.
        std::ofstream page(site / "index.html");
        // A JSON content type makes the browser send a preflight first.
        page << "<!doctype html><html><body><div id=\"out\">pending</div><script>\n"
             << "fetch('http://127.0.0.1:" << port << "/crypto/getVersion', {method: 'POST', "
             << "headers: {'Content-Type': 'application/json'}, body: '{}'})\n"
             << ".then(r => r.text().then(t => { document.getElementById('out').textContent = 'ANSWER ' + r.status + "
                "' ' + t; }))\n"
             << ".catch(e => { document.getElementById('out').textContent = 'FAILED ' + e; });\n"
             << "</script></body></html>\n";
    }
    // The page is served by a second local server on its own port, so it runs in a different
    // origin from the agent's. -u unbuffers Python's output so the port line reaches the log at
    // once.
    test::BackgroundProcess server({ "/usr/bin/python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1",
                                       "--directory", site.path().string() },
        {}, site / "server.log");
    const auto sitePort = server.waitForNumberAfter("port ", 10s);
    ASSERT_TRUE(sitePort) << server.log();

    test::TempDir profile("orvo-chromium");
    // --virtual-time-budget lets the fetch finish before --dump-dom prints the page. HOME and the
    // user data directory point at a fresh profile.
    const auto browser
        = test::runProcess({ "/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu",
                               "--user-data-dir=" + profile.path().string(), "--virtual-time-budget=5000", "--dump-dom",
                               "http://127.0.0.1:" + std::to_string(*sitePort) + "/index.html" },
            { .env = { { "HOME", profile.path().string() } }, .timeout = std::chrono::seconds(60) });
    // If the browser did not start or printed no page, the test is skipped rather than failed.
    if (!browser.started || browser.out.find("<div id=\"out\">") == std::string::npos)
        GTEST_SKIP() << "chromium could not run here: " << browser.err;
    // Status 200 with the version body means the preflight was accepted and the POST answered.
    EXPECT_NE(browser.out.find("<div id=\"out\">ANSWER 200 " + versionBody + "</div>"), std::string::npos)
        << browser.out;
}
