// The native protocol's wire records: requests, responses and events, with their JSON forms.
#pragma once

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvo
{

enum class WebSocketResponseType {
    status,
    tokens,
    slotList,
    certificates,
    signedData,
    loggedIn,
    loggedOut,
    subscribed,
    unsubscribed,
    pong,
    error
};
std::string_view rawValue(WebSocketResponseType type);

enum class WebSocketEventType {
    tokenConnected,
    tokenDisconnected,
    authenticated,
    loggedOut,
    certificateUpdated,
    error
};
std::string_view rawValue(WebSocketEventType type);

// The text values of a reply or an event, by key.
using WebSocketData = std::map<std::string, std::string>;

struct WebSocketRequest {
    std::optional<std::string> requestID;
    std::string action;
    // An object of any JSON values; absent when missing or null.
    std::optional<nlohmann::json> params;

    // Absent unless the text is a JSON object whose "action" is a string, "requestID" a string
    // or null (or missing) and "params" an object or null (or missing).
    static std::optional<WebSocketRequest> decode(std::string_view text);
    static std::optional<WebSocketRequest> fromJSON(const nlohmann::json& value);
    // The same, the params moved out of the tree rather than copied.
    static std::optional<WebSocketRequest> fromJSON(nlohmann::json&& value);
};

struct WebSocketResponse {
    std::optional<std::string> requestID;
    WebSocketResponseType type = WebSocketResponseType::error;
    WebSocketData data;

    // Every error reply: type "error" and exactly "code" and "message".
    static WebSocketResponse error(std::optional<std::string> requestID, std::string code, std::string message);

    // {"requestID":..,"type":..,"data":{..}}; requestID left out when absent.
    std::string encode() const;
    // The bytes of its texts.
    std::size_t textBytes() const;
};

struct WebSocketEvent {
    WebSocketEventType type = WebSocketEventType::error;
    WebSocketData data;
    std::string timestamp;

    // The timestamp is the current time.
    WebSocketEvent(WebSocketEventType type, WebSocketData data);

    std::string encode() const;
};

// The start failure of the WebSocket server.
class WebSocketError : public std::runtime_error
{
public:
    static WebSocketError startFailed(const std::string& text)
    {
        return WebSocketError("Failed to start WebSocket server: " + text);
    }

private:
    using std::runtime_error::runtime_error;
};

// ISO 8601 in UTC with whole seconds and "Z", e.g. 2026-01-31T08:15:00Z.
std::string webSocketTimestamp(std::chrono::system_clock::time_point time = std::chrono::system_clock::now());

// A flat map as text: ["key": "value", ...], entries in key order, with double quotes,
// backslashes and control characters escaped as in a string literal.
std::string bracketedMapText(const WebSocketData& map);

} // namespace orvo
