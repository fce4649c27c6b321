/*
 * Converts the native protocol's records to and from JSON and a bracketed debug text. decode
 * parses the text in place and hands the tree to fromJSON, which shares its checks with the const
 * overload through requestOf. Responses and events are built as ordered_json objects, so keys come
 * out in the order they are set. Every encoding goes through dump, and the data map becomes a
 * nested object of strings.
 */
#include "server/ws/WebSocketMessages.h"

#include "core/JSONInPlace.h"
#include "core/Models.h"

#include <cstdio>
#include <ctime>
#include <type_traits>
#include <utility>

namespace orvo
{

namespace
{

using OrderedJSON = nlohmann::ordered_json;

// An indent of -1 gives compact output, and the replace handler turns invalid UTF-8 bytes into
// U+FFFD instead of throwing.
std::string dump(const OrderedJSON& value)
{
    // Texts from tokens are not always UTF-8; a broken byte must not lose the whole reply.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Values stay JSON strings, and because WebSocketData is a std::map the keys come out in sorted
// order.
OrderedJSON dataObject(const WebSocketData& data)
{
    OrderedJSON object = OrderedJSON::object();
    for (const auto& [key, value] : data)
        object[key] = value;
    return object;
}

} // namespace

// A value outside the listed enumerators falls through the switch and is sent as "error".
std::string_view rawValue(WebSocketResponseType type)
{
    switch (type) {
    case WebSocketResponseType::status:
        return "status";
    case WebSocketResponseType::tokens:
        return "tokens";
    case WebSocketResponseType::slotList:
        return "slots";
    case WebSocketResponseType::certificates:
        return "certificates";
    case WebSocketResponseType::signedData:
        return "signed";
    case WebSocketResponseType::loggedIn:
        return "loggedIn";
    case WebSocketResponseType::loggedOut:
        return "loggedOut";
    case WebSocketResponseType::subscribed:
        return "subscribed";
    case WebSocketResponseType::unsubscribed:
        return "unsubscribed";
    case WebSocketResponseType::pong:
        return "pong";
    case WebSocketResponseType::error:
        return "error";
    }
    return "error";
}

// As above, an unlisted value is sent as "error".
std::string_view rawValue(WebSocketEventType type)
{
    switch (type) {
    case WebSocketEventType::tokenConnected:
        return "token_connected";
    case WebSocketEventType::tokenDisconnected:
        return "token_disconnected";
    case WebSocketEventType::authenticated:
        return "authenticated";
    case WebSocketEventType::loggedOut:
        return "logged_out";
    case WebSocketEventType::certificateUpdated:
        return "certificate_updated";
    case WebSocketEventType::error:
        return "error";
    }
    return "error";
}

std::optional<WebSocketRequest> WebSocketRequest::decode(std::string_view text)
{
    return fromJSON(parseJSONInPlace(text));
}

namespace
{

// Tree is either a const lvalue or an rvalue; a non-object or discarded tree gives no request.
template <typename Tree> std::optional<WebSocketRequest> requestOf(Tree&& value)
{
    if (value.is_discarded() || !value.is_object())
        return std::nullopt;
    WebSocketRequest request;
    const auto action = value.find("action");
    if (action == value.end() || !action->is_string())
        return std::nullopt;
    request.action = action->template get<std::string>();
    // A null or missing requestID or params counts as absent, but a present one of the wrong type
    // refuses the whole request: {"action":"x","requestID":5} gives nullopt.
    if (const auto id = value.find("requestID"); id != value.end() && !id->is_null()) {
        if (!id->is_string())
            return std::nullopt;
        request.requestID = id->template get<std::string>();
    }
    if (const auto params = value.find("params"); params != value.end() && !params->is_null()) {
        if (!params->is_object())
            return std::nullopt;
        // Params are copied from a const tree and moved from one the caller gave up, which spares
        // a copy of a large object.
        if constexpr (std::is_const_v<std::remove_reference_t<Tree>>)
            request.params = *params;
        else
            request.params = std::move(*params);
    }
    return request;
}

} // namespace

std::optional<WebSocketRequest> WebSocketRequest::fromJSON(const nlohmann::json& value)
{
    return requestOf(value);
}

std::optional<WebSocketRequest> WebSocketRequest::fromJSON(nlohmann::json&& value)
{
    return requestOf(std::move(value));
}

WebSocketResponse WebSocketResponse::error(std::optional<std::string> requestID, std::string code, std::string message)
{
    return { std::move(requestID), WebSocketResponseType::error,
        { { "code", std::move(code) }, { "message", std::move(message) } } };
}

std::string WebSocketResponse::encode() const
{
    OrderedJSON object = OrderedJSON::object();
    // The keys are set in the order requestID, type, data, and ordered_json keeps that order on
    // the wire.
    if (requestID)
        object["requestID"] = *requestID;
    object["type"] = rawValue(type);
    object["data"] = dataObject(data);
    return dump(object);
}

// Counts only the raw key and value bytes, not quotes or escapes; {"code":"E1"} gives 4 + 2 = 6.
// The router passes this to writeAnswer as the answer's size.
std::size_t WebSocketResponse::textBytes() const
{
    std::size_t bytes = 0;
    for (const auto& [key, value] : data)
        bytes += key.size() + value.size();
    return bytes;
}

// The timestamp is fixed here, so an event encoded later still carries its creation time.
WebSocketEvent::WebSocketEvent(WebSocketEventType type, WebSocketData data)
    : type(type)
    , data(std::move(data))
    , timestamp(webSocketTimestamp())
{
}

std::string WebSocketEvent::encode() const
{
    OrderedJSON object = OrderedJSON::object();
    object["type"] = rawValue(type);
    object["data"] = dataObject(data);
    object["timestamp"] = timestamp;
    return dump(object);
}

std::string webSocketTimestamp(std::chrono::system_clock::time_point time)
{
    return isoString(time);
}

std::string bracketedMapText(const WebSocketData& map)
{
    const auto quoted = [](const std::string& text) {
        std::string out = "\"";
        for (const char c : text) {
            const auto byte = static_cast<unsigned char>(c);
            switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (byte < 0x20 || byte == 0x7F) {
                    char escaped[16];
                    std::snprintf(escaped, sizeof escaped, "\\u{%X}", unsigned(byte));
                    out += escaped;
                } else {
                    out += c;
                }
            }
        }
        return out + "\"";
    };
    std::string text = "[";
    // The flag places ", " only between entries, so an empty map gives "[]".
    bool first = true;
    for (const auto& [key, value] : map) {
        if (!first)
            text += ", ";
        first = false;
        text += quoted(key) + ": " + quoted(value);
    }
    return text + "]";
}

} // namespace orvo
