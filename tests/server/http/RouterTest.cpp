// The routing table, the not-found answers of each family, and what the exchange does before
// routing (UTF-8, Host, preflight) and after it (encoding the answer).
#include "server/http/HTTPExchange.h"
#include "server/http/Routes.h"

#include <gtest/gtest.h>
#include <map>
#include <set>
#include <string_view>
#include <vector>

using namespace orvo;

namespace
{

// Encodes the body with the same encoder the answers use, so the expected texts below must be
// written in its output form, with '/' escaped as "\/" (as in "Endpoint not found: \/crypto\/").
std::string bodyText(const HTTPResponse& response)
{
    return encodeJSON(response.body);
}

} // namespace

// What each route of the table answers to, by its path: its alias and the methods it takes (as a
// 405 names them). A route of the table missing here, or one here missing from the table, fails
// by name.
namespace
{

struct RouteExpected {
    std::string_view alias;
    std::string_view methods;
};
// Keyed by the route's own name, so the order of the map does not matter. Each key must match
// exactly one row of routeDescriptions(), and the loop at the end of the test checks the other
// direction.
const std::map<std::string_view, RouteExpected> expectedRoutes = {
    { "/auth/status", { {}, "GET" } },
    { "/auth/request", { {}, "POST" } },
    { "/crypto/signMSG", { "/crypto/cryptoSign", "POST" } },
    { "/crypto/verifyCMS", { "/crypto/verifySIG", "POST" } },
    { "/crypto/pfxToToken", { {}, "POST" } },
    { "/crypto/getCertificate", { {}, "POST" } },
    { "/crypto/getVirtualCSR", { {}, "POST" } },
    { "/crypto/certToDB", { {}, "POST" } },
    { "/crypto/deleteKey", { {}, "POST" } },
    { "/crypto/HashKey", { {}, "POST" } },
    { "/crypto/getTokenStatus", { {}, "GET, POST" } },
    { "/crypto/getTokenSN", { "/crypto/getSerialNumber", "GET, POST" } },
    { "/crypto/getCertInfo", { {}, "GET, POST" } },
    { "/crypto/getCertAndTokenSN", { {}, "GET, POST" } },
    { "/crypto/certificates", { {}, "GET, POST" } },
    { "/crypto/status", { {}, "GET, POST" } }, // answered as /api/v1/status is
    { "/crypto/getVersion", { {}, "GET, POST" } },
    { "/api/v1/status", { {}, "GET" } },
    { "/api/v1/tokens", { {}, "GET" } },
    { "/api/v1/token", { {}, "GET" } },
    { "/api/v1/slots", { {}, "GET" } },
    { "/api/v1/login", { {}, "POST" } },
    { "/api/v1/logout", { {}, "POST" } },
    { "/api/v1/certificates", { {}, "GET" } },
    { "/api/v1/sign", { {}, "POST" } },
    { "/api/v1/verify", { {}, "POST" } },
    { "/api/v1/verifyCMS", { {}, "POST" } },
};

} // namespace

// For every row, checks its alias and method flags. It then sends GET and POST to both its name
// and its alias. A method missing from the expected list must give a 405 whose Allow is that list,
// and any other method must give a RouteMatch carrying the route's name, even when the alias was
// asked.
TEST(Router, EveryRowOfTheTable)
{
    // Holds each route that was found in the table, so that the loop at the end can name every
    // expectation that has no row.
    std::set<std::string_view> listed;
    for (const RouteDescription& row : routeDescriptions()) {
        const std::string_view route = row.entry.name;
        SCOPED_TRACE(std::string(route));
        const auto expected = expectedRoutes.find(route);
        if (expected == expectedRoutes.end()) {
            ADD_FAILURE() << "the table's route " << route << " has no expectation in this test";
            continue;
        }
        listed.insert(route);
        EXPECT_EQ(row.entry.alias, expected->second.alias);
        const std::string_view methods = expected->second.methods;
        // A plain substring test: for "GET, POST" both flags must be set, for "POST" only
        // row.post, and for "GET" only row.get.
        EXPECT_EQ(row.get, methods.find("GET") != std::string_view::npos);
        EXPECT_EQ(row.post, methods.find("POST") != std::string_view::npos);
        std::vector<std::string> paths { std::string(route) };
        if (!row.entry.alias.empty())
            paths.emplace_back(row.entry.alias);
        for (const std::string& path : paths) {
            for (const std::string method : { "GET", "POST" }) {
                SCOPED_TRACE(method + " " + path);
                const auto decided = routeFor(method, path);
                // For example, POST on "/api/v1/status" does not find "POST" in "GET", so it must
                // answer 405 with Allow "GET".
                if (methods.find(method) == std::string_view::npos) {
                    ASSERT_TRUE(std::holds_alternative<HTTPResponse>(decided));
                    EXPECT_EQ(std::get<HTTPResponse>(decided).statusCode, 405);
                    EXPECT_EQ(std::get<HTTPResponse>(decided).allow, methods);
                    continue;
                }
                ASSERT_TRUE(std::holds_alternative<RouteMatch>(decided));
                EXPECT_EQ(std::get<RouteMatch>(decided).route, route);
            }
            // Slashes doubled, leading or trailing, and pieces after the key change nothing.
            std::string doubled;
            // Doubles every slash, so "/crypto/getTokenSN" becomes "//crypto//getTokenSN"; the
            // next loop then adds a trailing "/" to it.
            for (const char c : path)
                doubled += c == '/' ? std::string("//") : std::string(1, c);
            // Takes the first method the route accepts, the text before the first comma. "GET,
            // POST" gives "GET". For "POST", find returns npos and substr(0, npos) keeps the whole
            // "POST".
            const std::string method(methods.substr(0, methods.find(',')));
            // Three spellings must reach the same route: every slash doubled plus a trailing one,
            // extra segments after the route's last segment, and the path without its leading
            // slash.
            for (const std::string& written : { doubled + "/", path + "/more/pieces", path.substr(1) }) {
                SCOPED_TRACE(method + " " + written);
                const auto decided = routeFor(method, written);
                ASSERT_TRUE(std::holds_alternative<RouteMatch>(decided));
                EXPECT_EQ(std::get<RouteMatch>(decided).route, route);
            }
        }
    }
    // The reverse check: any expectation that matched no row fails, naming its route.
    for (const auto& [route, expected] : expectedRoutes) {
        if (!listed.contains(route))
            ADD_FAILURE() << "the route " << route << " expected here is not in the table";
    }
}

// routeFor must answer every case here directly instead of returning a RouteMatch. Path and method
// are matched with case and query string intact: "/crypto/hashkey", "?x=1" and "get" all fail to
// match. Each family answers in its own body format.
TEST(Router, NotFoundAndMethodAnswers)
{
    // The crypto family's not-found body, split around the part of the path after "/crypto/",
    // which it echoes back with any query string, for example "getVersion?x=1".
    const std::string crypto
        = R"({"result":1,"status":"error","errorCode":1,"comments":"Endpoint not found: \/crypto\/)";
    const std::string cryptoEnd = R"(","tokenStatus":"error"})";
    struct Case {
        const char* method;
        const char* path;
        std::string body;
        // The defaults describe a not-found answer: status 404 and an empty Allow, so every
        // non-405 case also checks that no Allow is set.
        int status = 404;
        const char* allow = ""; // the Allow header of a 405
    };
    // Builds the 405 message with the method exactly as it was sent, for example "get is not
    // allowed here; use GET, POST".
    const auto notAllowed = [](std::string method, std::string use) {
        return R"({"code":"METHOD_NOT_ALLOWED","message":")" + method + " is not allowed here; use " + use + R"("})";
    };
    const Case cases[] = {
        { "GET", "/crypto/getVersion?x=1", crypto + "getVersion?x=1" + cryptoEnd },
        { "GET", "/crypto/hashkey", crypto + "hashkey" + cryptoEnd },
        // A path that is there, asked with a method it does not take: 405 naming the methods.
        { "GET", "/crypto/signMSG", notAllowed("GET", "POST"), 405, "POST" },
        { "GET", "/crypto/cryptoSign", notAllowed("GET", "POST"), 405, "POST" },
        { "get", "/crypto/getVersion", notAllowed("get", "GET, POST"), 405, "GET, POST" },
        { "PUT", "/crypto/getVersion", notAllowed("PUT", "GET, POST"), 405, "GET, POST" },
        { "GET", "/auth/request", notAllowed("GET", "POST"), 405, "POST" },
        { "POST", "/api/v1/status", notAllowed("POST", "GET"), 405, "GET" },
        { "DELETE", "/api/v1/sign", notAllowed("DELETE", "POST"), 405, "POST" },
        { "GET", "/api/v1/nothing", R"({"code":"NOT_FOUND","message":"Endpoint not found: nothing"})" },
        { "GET", "/api/v1", R"({"code":"NOT_FOUND","message":"Endpoint not found: "})" },
        { "GET", "/api/v2/status", R"({"code":"NOT_FOUND","message":"Endpoint not found"})" },
        { "GET", "/Crypto/getVersion", R"({"code":"NOT_FOUND","message":"Endpoint not found"})" },
        { "GET", "/crypto", R"({"code":"NOT_FOUND","message":"Endpoint not found"})" },
        { "GET", "/auth", R"({"code":"NOT_FOUND","message":"Endpoint not found"})" },
        { "GET", "/", R"({"code":"NOT_FOUND","message":"Endpoint not found"})" },
        { "GET", "", R"({"code":"NOT_FOUND","message":"Endpoint not found"})" },
    };
    // Each case also compares the whole encoded body, not just its status.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        const auto decided = routeFor(c.method, c.path);
        ASSERT_TRUE(std::holds_alternative<HTTPResponse>(decided));
        EXPECT_EQ(std::get<HTTPResponse>(decided).statusCode, c.status);
        EXPECT_EQ(std::get<HTTPResponse>(decided).allow, c.allow);
        EXPECT_EQ(bodyText(std::get<HTTPResponse>(decided)), c.body);
    }
    // The Allow header goes out with the answer.
    HTTPResponse refusal = std::get<HTTPResponse>(routeFor("GET", "/api/v1/sign"));
    // routeFor only fills the `allow` field; this checks that encodeAnswer writes it out as a
    // header line of its own.
    EXPECT_NE(encodeAnswer(refusal, std::nullopt).bytes.find("\r\nAllow: POST\r\n"), std::string::npos);
}

// planExchange takes the raw request bytes and whether remote connections are allowed. It returns
// either a RoutedExchange for the handlers or an ImmediateAnswer holding the reason and the
// finished response bytes.
TEST(Exchange, DecisionsBeforeRouting)
{
    // Each value other than `route` maps to one ImmediateAnswer::Reason at the check below;
    // `forbidden` is the value left over, which maps to hostNotAllowed.
    enum class Expect { route, notUTF8, malformed, preflight, forbidden, overBounds };
    // Bodies of as many values, and as deep, as a request may hold, and one more.
    const auto post = [](const std::string& body, const std::string& host = "127.0.0.1") {
        return "POST /crypto/signMSG HTTP/1.1\r\nHost: " + host + "\r\nOrigin: https://a.example\r\n\r\n" + body;
    };
    // Builds {"objArray":[...]} with `count` empty strings. The cases treat values - 2 strings as
    // still within the bound and values - 1 as over it, so the object and the array are counted as
    // values too.
    const auto emptyStrings = [](std::size_t count) {
        std::string body = R"({"objArray":[)";
        for (std::size_t i = 0; i < count; ++i)
            body += i == 0 ? R"("")" : R"(,"")";
        return body + "]}";
    };
    // Builds `depth` nested empty arrays; for example, nested(2) is "[[]]".
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // A form body of `requestJSONBounds.values` parts, "k0=v&k1=v&...", each ending in '&'. It
    // must be refused as over bounds, so form bodies are bounded as JSON ones are.
    std::string manyParts;
    for (std::size_t i = 0; i < requestJSONBounds.values; ++i)
        manyParts += "k" + std::to_string(i) + "=v&";
    struct Case {
        const char* name;
        std::string request;
        bool allowRemote;
        Expect expect;
        // Only this prefix of the answer's bytes is compared; it is empty for cases that reach
        // routing.
        std::string answerStart; // of the immediate answer
        // The refusal of a head read whole carries the CORS headers of its Origin, as every
        // answer does; one of a head no browser sends carries none, its Origin being unknown.
        std::string cors = {};
    };
    const Case cases[] = {
        { "plain request", "GET /crypto/getVersion HTTP/1.1\r\nHost: localhost:6210\r\n\r\n", false, Expect::route,
            {} },
        // RFC 7230 5.4: an HTTP/1.1 request without Host is refused; HTTP/1.0 has none to send.
        { "no Host header", "GET /crypto/getVersion HTTP/1.1\r\n\r\n", false, Expect::malformed,
            "HTTP/1.1 400 Bad Request\r\n" },
        { "no Host header, with a body and an Origin",
            "POST /crypto/signMSG HTTP/1.1\r\nOrigin: https://a.example\r\nContent-Length: 2\r\n\r\n{}", false,
            Expect::malformed, "HTTP/1.1 400 Bad Request\r\n", "https://a.example" },
        { "HTTP/1.0 without Host", "GET /crypto/getVersion HTTP/1.0\r\n\r\n", false, Expect::route, {} },
        { "body not UTF-8", "POST /crypto/getVersion HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n\xFF", false, Expect::notUTF8,
            "HTTP/1.1 400 Bad Request\r\n" },
        { "rebound name", "GET /crypto/getVersion HTTP/1.1\r\nHost: evil.example:6210\r\n\r\n", false,
            Expect::forbidden, "HTTP/1.1 403 Forbidden\r\n" },
        { "rebound name in a lower-case header", "GET / HTTP/1.1\r\nhost: evil.example\r\n\r\n", false,
            Expect::forbidden, "HTTP/1.1 403 Forbidden\r\n" },
        { "rebound name, from its page", "GET / HTTP/1.1\r\nHost: evil.example\r\nOrigin: http://evil.example\r\n\r\n",
            false, Expect::forbidden, "HTTP/1.1 403 Forbidden\r\n", "http://evil.example" },
        { "a preflight from a rebound name is refused too", "OPTIONS / HTTP/1.1\r\nHost: evil.example\r\n\r\n", false,
            Expect::forbidden, "HTTP/1.1 403 Forbidden\r\n" },
        { "any Host when remote connections are allowed", "GET / HTTP/1.1\r\nHost: 192.168.1.5:6210\r\n\r\n", true,
            Expect::route, {} },
        { "preflight without origin", "OPTIONS /anything HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", false, Expect::preflight,
            "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: *\r\n" },
        { "preflight echoes the origin",
            "OPTIONS /crypto/signMSG HTTP/1.1\r\nHost: [::1]:6210\r\nOrigin: https://bank.example\r\n\r\n", false,
            Expect::preflight, "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: https://bank.example\r\n" },
        { "lower-case options is routed", "options /crypto/getVersion HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", false,
            Expect::route, {} },
        // A value is read without the white space around it, as the WebSocket handshake reads it.
        { "Host without a blank", "GET / HTTP/1.1\r\nHost:evil.example\r\n\r\n", false, Expect::forbidden,
            "HTTP/1.1 403 Forbidden\r\n" },
        // Heads no browser sends, which one reader or another might read with no Host or another one.
        { "Host with a blank before its colon", "GET / HTTP/1.1\r\nHost : evil.example\r\n\r\n", false,
            Expect::malformed, "HTTP/1.1 400 Bad Request\r\n" },
        { "two Host headers", "GET / HTTP/1.1\r\nHost: localhost\r\nhost: evil.example\r\n\r\n", false,
            Expect::malformed, "HTTP/1.1 400 Bad Request\r\n" },
        { "two Origin headers",
            "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://a.example\r\nOrigin: https://b.example\r\n\r\n",
            false, Expect::malformed, "HTTP/1.1 400 Bad Request\r\n" },
        { "not HTTP", "hello agent\r\n\r\n", false, Expect::malformed, "HTTP/1.1 400 Bad Request\r\n" },
        { "no version", "GET /crypto/getVersion\r\n\r\n", false, Expect::malformed, "HTTP/1.1 400 Bad Request\r\n" },
        { "another protocol's version", "GET /crypto/getVersion HTTP/2.0\r\n\r\n", false, Expect::malformed,
            "HTTP/1.1 400 Bad Request\r\n" },
        { "a target that is no path", "GET crypto/getVersion HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", false,
            Expect::malformed, "HTTP/1.1 400 Bad Request\r\n" },
        { "two blanks in the request line", "GET  /crypto/getVersion HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", false,
            Expect::malformed, "HTTP/1.1 400 Bad Request\r\n" },
        { "LF-only line ends", "GET / HTTP/1.1\nHost: evil.example\n\n", false, Expect::malformed,
            "HTTP/1.1 400 Bad Request\r\n" },
        { "a bare LF inside the Origin",
            "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://a.example\nX-Injected: 1\r\n\r\n", false,
            Expect::malformed, "HTTP/1.1 400 Bad Request\r\n" },
        { "a bare CR inside the Origin",
            "OPTIONS / HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://a.example\rSet-Cookie: a=b\r\n\r\n", false,
            Expect::malformed, "HTTP/1.1 400 Bad Request\r\n" },
        { "LF and CR in the body are the body's business",
            "POST /crypto/getVersion HTTP/1.1\r\nHost: localhost\r\n\r\n{\n\"a\":\"\r\"}", false, Expect::route, {} },
        { "a head cut short after a CR", "GET /crypto/getVersion HTTP/1.1\r\nHost: localhost\r", false,
            Expect::malformed, "HTTP/1.1 400 Bad Request\r\n" },
        // What reading a body would build is bounded before any route reads it.
        { "as many values as a request holds", post(emptyStrings(requestJSONBounds.values - 2)), false, Expect::route,
            {} },
        { "one value more", post(emptyStrings(requestJSONBounds.values - 1)), false, Expect::overBounds,
            "HTTP/1.1 400 Bad Request\r\n", "https://a.example" },
        { "as deep as a request nests", post(nested(requestJSONBounds.depth)), false, Expect::route, {} },
        { "one level deeper", post(nested(requestJSONBounds.depth + 1)), false, Expect::overBounds,
            "HTTP/1.1 400 Bad Request\r\n", "https://a.example" },
        { "a form of more parts than a request holds values", post(manyParts), false, Expect::overBounds,
            "HTTP/1.1 400 Bad Request\r\n", "https://a.example" },
        { "another Host is refused first", post(nested(requestJSONBounds.depth + 1), "evil.example"), false,
            Expect::forbidden, "HTTP/1.1 403 Forbidden\r\n", "https://a.example" },
    };
    // Cases that reach routing only check the plan's kind. Every other case checks the reason, the
    // start of the answer and its CORS headers.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ExchangePlan plan = planExchange(c.request, c.allowRemote);
        if (c.expect == Expect::route) {
            EXPECT_TRUE(std::holds_alternative<RoutedExchange>(plan));
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<ImmediateAnswer>(plan));
        const auto& answer = std::get<ImmediateAnswer>(plan);
        // The chain falls through to hostNotAllowed, so `forbidden` is the only Expect value
        // without a test of its own.
        const auto reason = c.expect == Expect::notUTF8 ? ImmediateAnswer::Reason::notUTF8
            : c.expect == Expect::malformed             ? ImmediateAnswer::Reason::malformedHead
            : c.expect == Expect::preflight             ? ImmediateAnswer::Reason::preflight
            : c.expect == Expect::overBounds            ? ImmediateAnswer::Reason::overBounds
                                                        : ImmediateAnswer::Reason::hostNotAllowed;
        EXPECT_EQ(answer.reason, reason);
        // An over-bounds refusal must carry jsonBoundsText as its error message.
        if (c.expect == Expect::overBounds) {
            EXPECT_NE(answer.bytes.find(R"({"code":"ERROR","message":")" + std::string(jsonBoundsText) + "\"}"),
                std::string::npos)
                << answer.bytes;
        }
        EXPECT_EQ(answer.bytes.substr(0, c.answerStart.size()), c.answerStart);
        // A preflight's expected prefix already includes its Access-Control-Allow-Origin line, so
        // the CORS check below is skipped for it.
        if (c.expect == Expect::preflight)
            continue;
        // With no expected Origin, the answer must carry no Access-Control header of any kind.
        if (c.cors.empty()) {
            EXPECT_EQ(answer.bytes.find("Access-Control"), std::string::npos);
        } else {
            EXPECT_NE(answer.bytes.find("\r\nAccess-Control-Allow-Origin: " + c.cors + "\r\n"), std::string::npos)
                << answer.bytes;
        }
    }
    // A request target whose bytes are not UTF-8 is refused before routing, just as a body is. The
    // reason is not checked here; only the generic "Invalid request data" body after the head is.
    const auto notUTF8
        = std::get<ImmediateAnswer>(planExchange("GET /\xC0\xAF HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", false));
    EXPECT_NE(
        notUTF8.bytes.find("\r\n\r\n{\"code\":\"ERROR\",\"message\":\"Invalid request data\"}"), std::string::npos);
}

// The routed plan keeps the Origin value, the body bytes and the route match that the handlers and
// the consent checks will use.
TEST(Exchange, RoutedRequestKeepsItsOrigin)
{
    const auto plan = planExchange(
        "POST /crypto/signMSG HTTP/1.1\r\nHost: localhost\r\nOrigin: https://a.example\r\n\r\n{}", false);
    const auto& routed = std::get<RoutedExchange>(plan);
    EXPECT_EQ(routed.origin, "https://a.example");
    EXPECT_EQ(routed.request.body, "{}");
    EXPECT_EQ(std::get<RouteMatch>(routed.route).route, "/crypto/signMSG");
}

TEST(Exchange, EncodingAnswers)
{
    // The log text and the body both use the escaped form "x\/y". Content-Length 12 counts the
    // bytes of {"a":"x\/y"}. An answer to a page carries Allow-Origin, Allow-Credentials and Vary:
    // Origin.
    const auto good = encodeAnswer({ 200, OrderedJSON { { "a", "x/y" } } }, std::string("https://a.example"));
    EXPECT_EQ(good.logText, R"({"a":"x\/y"})");
    EXPECT_EQ(good.bytes,
        "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 12\r\n"
        "Connection: close\r\nX-Content-Type-Options: nosniff\r\n"
        "Access-Control-Allow-Origin: https://a.example\r\nAccess-Control-Allow-Credentials: true\r\n"
        "Vary: Origin\r\n\r\n{\"a\":\"x\\/y\"}");

    // A body that cannot be encoded: 500 without CORS, and the log keeps the status that failed.
    const auto bad = encodeAnswer({ 201, OrderedJSON { { "a", "\xFF" } } }, std::string("https://a.example"));
    // Encoding "\xFF" fails, so the log keeps the intended 201. The 500 that goes out drops the
    // Access-Control headers but keeps Vary: Origin, and its Content-Length 54 is the length of
    // its fixed error body.
    EXPECT_EQ(bad.logText, "(status 201)");
    EXPECT_EQ(bad.bytes,
        "HTTP/1.1 500 Internal Server Error\r\nContent-Type: application/json; charset=utf-8\r\n"
        "Content-Length: 54\r\nConnection: close\r\nX-Content-Type-Options: nosniff\r\nVary: Origin\r\n\r\n"
        "{\"code\":\"ERROR\",\"message\":\"Failed to encode response\"}");

    // The first 32 bytes are exactly the status line, "HTTP/1.1 413 Payload Too Large" plus CRLF.
    EXPECT_EQ(refusalBytes(413).substr(0, 32), "HTTP/1.1 413 Payload Too Large\r\n");
    EXPECT_NE(refusalBytes(413).find("{\"code\":\"ERROR\",\"message\":\"Request too large\"}"), std::string::npos);
    // A page reads the refusal only with its CORS headers.
    EXPECT_NE(refusalBytes(413, std::string("https://a.example"))
                  .find("Access-Control-Allow-Origin: https://a.example\r\nAccess-Control-Allow-Credentials: true\r\n"),
        std::string::npos);
    // With no origin given, the refusal carries no Allow-Origin header.
    EXPECT_EQ(refusalBytes(413).find("Access-Control-Allow-Origin"), std::string::npos);

    // A 429 says when to ask again, in whole seconds and at least one, inside its head.
    for (const auto& [given, shown] : { std::pair { 0L, "1" }, std::pair { 1L, "1" }, std::pair { 7L, "7" } }) {
        // Each pair gives the seconds passed in and the Retry-After value expected, so 0 must be
        // raised to 1 while 7 stays 7.
        const std::string busy = tooManyRequestsBytes("{}", std::string("https://a.example"), given);
        const auto headEnd = busy.find("\r\n\r\n");
        EXPECT_EQ(busy.substr(0, 32), "HTTP/1.1 429 Too Many Requests\r\n");
        EXPECT_NE(busy.find("\r\nRetry-After: " + std::string(shown) + "\r\n"), std::string::npos) << busy;
        // Retry-After must sit in the head; without this check, the find above could also match
        // inside the body.
        EXPECT_LT(busy.find("Retry-After"), headEnd);
        // The body follows the blank line exactly as it was given.
        EXPECT_EQ(busy.substr(headEnd + 4), "{}");
    }
}
