// One reading of each header on both servers: the same raw header lines, sent to the HTTP server's
// planning of a request and to the WebSocket handshake, name the same requester or are refused by
// both.
#include "server/common/RequestTrust.h"
#include "server/http/HTTPExchange.h"
#include "server/ws/WebSocketHandshake.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <variant>

using namespace orvo;

namespace
{

// What one server made of the header lines: refused is set only for a malformed head, and origin
// holds the Origin value read, empty when the request carried none.
struct Reading {
    bool refused = false;
    std::optional<std::string> origin;
};

// Wraps the lines in a fixed GET head with its Host line and the blank line that ends the head,
// then plans it as the HTTP server would.
Reading overHTTP(const std::string& lines)
{
    const ExchangePlan plan
        = planExchange("GET /crypto/getVersion HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n" + lines + "\r\n", false);
    // An immediate answer counts as a refusal only when its reason is malformedHead; any other
    // immediate answer returns as not refused with no origin.
    if (const auto* immediate = std::get_if<ImmediateAnswer>(&plan))
        return { immediate->reason == ImmediateAnswer::Reason::malformedHead, std::nullopt };
    return { false, std::get<RoutedExchange>(plan).origin };
}

// Sends the same lines behind a handshake head that already carries Host, a key and version 13, so
// only the added lines can decide the outcome.
Reading overWebSocket(const std::string& lines)
{
    WebSocketHandshakeReader reader;
    const auto status
        = reader.feed("GET / HTTP/1.1\r\nHost: 127.0.0.1:8181\r\nSec-WebSocket-Key: k\r\nSec-WebSocket-Version: 13\r\n"
            + lines + "\r\n");
    // Any status other than accepted reads as a refusal only when the rejection's reason is
    // malformedHead, mirroring the HTTP reading.
    if (status != WebSocketHandshakeReader::Status::accepted)
        return { reader.rejection().reason == WebSocketRejectReason::malformedHead, std::nullopt };
    // The header is looked up by its lower-case name; the case that writes "oRiGiN" expects the
    // same origin, so the lookup must ignore case.
    return { false, reader.request().header("origin") };
}

} // namespace

TEST(HeaderReading, BothServersReadTheSameHeaderLinesAlike)
{
    const struct {
        const char* name;
        std::string lines;
        bool refused;
        bool trusted; // as this user's loopback peer, with nothing listed in trustedOrigins
        std::string shownAs; // the requester's origin ("" for a local program)
    } cases[] = {
        { "a page", "Origin: https://a.example\r\n", false, false, "https://a.example" },
        { "the name in another case", "oRiGiN: https://a.example\r\n", false, false, "https://a.example" },
        { "no Origin: a local program", "X-Pad: 1\r\n", false, true, "" },
        { "an Origin with nothing after its colon", "Origin:\r\n", false, false, "null" },
        { "an Origin of a blank", "Origin: \r\n", false, false, "null" },
        { "an Origin of a tab", "Origin:\t\r\n", false, false, "null" },
        { "an Origin without a space after its colon", "Origin:https://a.example\r\n", false, false,
            "https://a.example" },
        { "an Origin of one letter", "Origin:x\r\n", false, false, "x" },
        { "an Origin padded with tabs", "Origin:\thttps://a.example\t\r\n", false, false, "https://a.example" },
        { "an Origin with a space before its colon", "Origin : https://a.example\r\n", true, false, "" },
        { "a value holding a colon and a space", "X-Note: a: b\r\nOrigin: https://a.example\r\n", false, false,
            "https://a.example" },
        { "an opaque origin", "Origin: null\r\n", false, false, "null" },
        // A continuation line would hide an Origin from one reading and not the other.
        { "an Origin folded behind a tab", "X-Pad: 1\r\n\tOrigin: https://a.example\r\n", true, false, "" },
        { "an Origin folded behind a space", "X-Pad: 1\r\n Origin: https://a.example\r\n", true, false, "" },
        { "a folded value of Origin", "Origin: https://a.example\r\n\t.evil.example\r\n", true, false, "" },
        { "the first header line folded", " Origin: https://a.example\r\n", true, false, "" },
        { "Origin twice", "Origin: https://a.example\r\nOrigin: https://b.example\r\n", true, false, "" },
        { "an empty Origin and another", "Origin:\r\norigin: https://b.example\r\n", true, false, "" },
    };
    // Both servers must agree on refusal; for refused cases neither origin is compared, since
    // there is no requester to judge.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Reading http = overHTTP(c.lines);
        const Reading webSocket = overWebSocket(c.lines);
        EXPECT_EQ(http.refused, c.refused) << "HTTP";
        EXPECT_EQ(webSocket.refused, c.refused) << "WebSocket";
        if (c.refused)
            continue;
        // Each reading is judged as this user's loopback peer with an empty trusted list, so trust
        // turns only on whether an Origin was read: "Origin:" with nothing after it shows as
        // "null" and untrusted, while no Origin at all shows as "" and trusted.
        for (const auto& [server, reading] : { std::pair { "HTTP", http }, std::pair { "WebSocket", webSocket } }) {
            const SigningRequester requester
                = requesterForRequest("127.0.0.1", PeerOwner::thisUser, reading.origin, std::vector<std::string> {});
            EXPECT_EQ(requester.trusted, c.trusted) << server;
            EXPECT_EQ(requester.origin, c.shownAs) << server;
        }
    }
}
