// The native protocol's records: strict request decoding, reply and event JSON, token map text.
#include "server/ws/WebSocketMessages.h"

#include <gtest/gtest.h>
#include <regex>

namespace orvo
{

// An object with a text "action" decodes; requestID must be text and params an object when
// present, null counts as absent, and unknown members are ignored.
TEST(WebSocketMessagesTest, DecodesRequestsStrictly)
{
    const struct {
        const char* text;
        bool decodes;
        std::optional<std::string> requestID = std::nullopt;
        std::string action = {};
        bool hasParams = false;
    } cases[] = {
        { R"({"action":"ping"})", true, std::nullopt, "ping" },
        { R"({"requestID":"r-1","action":"status","params":{"x":[1,{"y":null}]}})", true, "r-1", "status", true },
        { R"({"requestID":null,"action":"ping","params":null})", true, std::nullopt, "ping" },
        { R"({"action":"","extra":true})", true, std::nullopt, "" },
        { R"({})", false },
        { R"({"action":5})", false },
        { R"({"action":null})", false },
        { R"({"action":"ping","requestID":7})", false },
        { R"({"action":"ping","params":[1,2]})", false },
        { R"({"action":"ping","params":"x"})", false },
        { R"([{"action":"ping"}])", false },
        { R"("ping")", false },
        { "not json", false },
        { "{\"action\":\"\xff\"}", false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto request = WebSocketRequest::decode(c.text);
        ASSERT_EQ(request.has_value(), c.decodes);
        // A failed decode leaves nothing to inspect.
        if (!request)
            continue;
        EXPECT_EQ(request->requestID, c.requestID);
        EXPECT_EQ(request->action, c.action);
        EXPECT_EQ(request->params.has_value(), c.hasParams);
    }
}

TEST(WebSocketMessagesTest, EncodesRepliesAndEvents)
{
    // With no requestID the key is left out of the reply entirely.
    EXPECT_EQ(WebSocketResponse::error(std::nullopt, "INVALID_REQUEST", "Invalid message format").encode(),
        R"({"type":"error","data":{"code":"INVALID_REQUEST","message":"Invalid message format"}})");
    // The quote in the identifier is escaped; the slash is not.
    EXPECT_EQ((WebSocketResponse { "a\"/b", WebSocketResponseType::slotList, { { "count", "0" } } }.encode()),
        R"({"requestID":"a\"/b","type":"slots","data":{"count":"0"}})");
    // A token label that is not UTF-8 still gives a reply.
    EXPECT_EQ((WebSocketResponse { std::nullopt, WebSocketResponseType::signedData, { { "x", "\xff" } } }.encode()),
        "{\"type\":\"signed\",\"data\":{\"x\":\"\xef\xbf\xbd\"}}");

    const WebSocketEvent event(WebSocketEventType::tokenDisconnected, { { "message", "Token disconnected" } });
    // The timestamp is the current time, so only its shape is matched.
    EXPECT_TRUE(std::regex_match(event.encode(),
        std::regex(R"(\{"type":"token_disconnected","data":\{"message":"Token disconnected"\},)"
                   R"("timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"\})")))
        << event.encode();
}

TEST(WebSocketMessagesTest, NamesEveryTypeOnTheWire)
{
    const std::pair<WebSocketResponseType, const char*> responses[] = {
        { WebSocketResponseType::status, "status" },
        { WebSocketResponseType::tokens, "tokens" },
        { WebSocketResponseType::slotList, "slots" },
        { WebSocketResponseType::certificates, "certificates" },
        { WebSocketResponseType::signedData, "signed" },
        { WebSocketResponseType::subscribed, "subscribed" },
        { WebSocketResponseType::unsubscribed, "unsubscribed" },
        { WebSocketResponseType::pong, "pong" },
        { WebSocketResponseType::error, "error" },
    };
    // slotList and signedData go on the wire as "slots" and "signed", not under their enum names.
    for (const auto& [type, name] : responses)
        EXPECT_EQ(rawValue(type), name);
    const std::pair<WebSocketEventType, const char*> events[] = {
        { WebSocketEventType::tokenConnected, "token_connected" },
        { WebSocketEventType::tokenDisconnected, "token_disconnected" },
        { WebSocketEventType::authenticated, "authenticated" },
        { WebSocketEventType::loggedOut, "logged_out" },
        { WebSocketEventType::certificateUpdated, "certificate_updated" },
        { WebSocketEventType::error, "error" },
    };
    for (const auto& [type, name] : events)
        EXPECT_EQ(rawValue(type), name);
}

TEST(WebSocketMessagesTest, WritesTimestampsInUTCToTheSecond)
{
    using namespace std::chrono;
    // 08:15:00.999 is written as 08:15:00: the milliseconds are dropped, not rounded up.
    const auto time = sys_days { year { 2026 } / 1 / 31 } + hours { 8 } + minutes { 15 } + milliseconds { 999 };
    EXPECT_EQ(webSocketTimestamp(time_point_cast<system_clock::duration>(time)), "2026-01-31T08:15:00Z");
}

TEST(WebSocketMessagesTest, WritesTokenMapsAsText)
{
    EXPECT_EQ(bracketedMapText({ { "label", "A \"quoted\" \\ label" }, { "id", "t\n\t\x01" } }),
        R"(["id": "t\n\t\u{1}", "label": "A \"quoted\" \\ label"])");
}

} // namespace orvo
