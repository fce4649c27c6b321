// What the server does with one request's bytes, decided without sockets: refuse them, answer a
// preflight, or route them; and the bytes of the answer.
#pragma once

#include "server/http/HTTPMessage.h"
#include "server/http/Router.h"

#include <QByteArray>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace orvo
{

// An answer made without routing; nothing of it goes to the endpoint log.
struct ImmediateAnswer {
    enum class Reason { notUTF8, malformedHead, preflight, hostNotAllowed, overBounds };
    Reason reason;
    std::string bytes;
    std::string host; // the refused Host value
};

// A request for the router.
struct RoutedExchange {
    HTTPRequest request;
    std::variant<RouteMatch, HTTPResponse> route;
    std::optional<std::string> origin; // the Origin header (its name in any case), value as sent
};

using ExchangePlan = std::variant<ImmediateAnswer, RoutedExchange>;

// Not UTF-8, or a head browsers never send (see isBrowserShapedHead): 400. A Host other than the
// loopback names (unless allowRemote): 403. "OPTIONS": the preflight, whatever the path. A body
// past the bounds of a request's values (exceedsRequestBounds): 400, named, before anything reads
// it. Anything else goes to the router.
ExchangePlan planExchange(std::string_view bytes, bool allowRemote);
// The same, the request's buffer becoming the body of a routed request.
ExchangePlan planOwnedExchange(std::string&& bytes, bool allowRemote);

// The head as browsers write it: every line ends in CR LF (no bare CR or LF), no header line
// continues another (obs-fold: a line starting with a space or tab), and Host and Origin, in any
// letter case, appear at most once each as "Name: value" (an Origin may be empty: "Origin:").
// The parser reads only that form; anything else could make it see no Host or Origin (or
// another one) than the checks below assume.
bool isBrowserShapedHead(std::string_view bytes);

// The answer to a request refused while it was read (413 too large, 431 a head past its cap,
// 400 bad framing).
std::string refusalBytes(int statusCode, const std::optional<std::string>& origin = std::nullopt);

// The bytes sent for a handler's answer and the text the endpoint log keeps of it. A body that
// cannot be encoded becomes a 500 answer; the log then keeps "(status <code>)".
struct EncodedAnswer {
    std::string bytes;
    std::string logText;
};
EncodedAnswer encodeAnswer(const HTTPResponse& response, const std::optional<std::string>& origin);

// A large answer made ready off the main thread: its head and body as the connection sends them,
// the body not copied, and the text the endpoint log shows of it (when `logged`).
struct ShownAnswer {
    std::string head; // the status line and headers, or the whole answer
    std::string body; // the rest, when it is sent from the handler's text as it is
    std::string shown;
};
ShownAnswer showAnswer(
    HTTPResponse&& response, const std::optional<std::string>& origin, std::string_view path, bool logged);

} // namespace orvo
