/*
 * Decides from one request's raw bytes, without sockets, whether to answer at once or hand the
 * request to the router, and builds the bytes of answers. plan runs its checks in a fixed order:
 * UTF-8, request line and head shape, Host, preflight, body bounds, then routing. The head is
 * parsed only after the byte checks pass. planExchange copies the body out of the bytes, while
 * planOwnedExchange moves the buffer into it. encodeAnswer and showAnswer turn a handler's
 * response into sent bytes plus the endpoint log's text.
 */
#include "server/http/HTTPExchange.h"

#include "core/AsciiCase.h"
#include "core/Conversions.h"
#include "platform/EndpointFileLogger.h"
#include "server/common/RequestTrust.h"
#include "server/http/HTTPErrors.h"
#include "server/http/RequestContent.h"
#include "server/http/Routes.h"

#include <algorithm>

namespace orvo
{

namespace
{

// The status and JSON body come from apiFailure; an origin, when given, lets responseHead add the
// CORS headers.
std::string errorAnswer(HTTPFailure failure, const std::optional<std::string>& origin = std::nullopt)
{
    const HTTPResponse answer = apiFailure(failure);
    return responseBytes(answer.statusCode, encodeJSON(answer.body), origin);
}

} // namespace

bool isBrowserShapedHead(std::string_view bytes)
{
    const auto end = bytes.find("\r\n\r\n");
    // The head keeps the CR LF of its last header line so that every line ends alike. For "GET /
    // HTTP/1.1\r\nHost: a\r\n\r\n", end is 23 and head is the first 25 bytes, ending "Host:
    // a\r\n". With no blank line, the whole buffer is checked.
    const std::string_view head = bytes.substr(0, end == std::string_view::npos ? bytes.size() : end + 2);
    for (std::size_t i = 0; i < head.size(); ++i) {
        if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r'))
            return false;
        if (head[i] == '\r' && (i + 1 == head.size() || head[i + 1] != '\n'))
            return false;
    }
    int hosts = 0, origins = 0;
    std::size_t start = head.find("\r\n");
    // Starts at the CR LF ending the request line and walks one header line per pass; a line with
    // no CR LF after it runs to the end, and npos then stops the loop.
    while (start != std::string_view::npos && start + 2 < head.size()) {
        start += 2;
        const auto lineEnd = head.find("\r\n", start);
        const std::string_view line = head.substr(start, lineEnd - start);
        start = lineEnd;
        // A continuation of the line before would hide a header from the checks (RFC 9112 5.2).
        if (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            return false;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        std::string_view name = line.substr(0, colon);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
            name.remove_suffix(1);
        const bool host = equalsIgnoringASCIICase(name, "Host");
        const bool origin = equalsIgnoringASCIICase(name, "Origin");
        if (!host && !origin)
            continue;
        // Host and Origin are counted apart: a second of either fails the head, before its
        // spelling is checked.
        if ((host ? ++hosts : ++origins) > 1)
            return false;
        // No white space between the name and its colon (RFC 9112 5.1): "Host : x" is refused, as
        // the WebSocket handshake refuses it. The value is read without the white space around it.
        if (name.size() != colon)
            return false;
    }
    return true;
}

namespace
{

// "METHOD /target HTTP/1.x": anything else is not HTTP, whatever its bytes happen to split into.
bool isRequestLine(std::string_view bytes)
{
    // Only the first line is read. The version follows the last space, so "GET /a b HTTP/1.1"
    // leaves "/a b" as the target, which is refused for its space.
    const std::string_view line = bytes.substr(0, bytes.find("\r\n"));
    const auto firstSpace = line.find(' ');
    const auto lastSpace = line.rfind(' ');
    // A leading space leaves an empty method; a single space leaves no version.
    if (firstSpace == std::string_view::npos || firstSpace == 0 || lastSpace == firstSpace)
        return false;
    const std::string_view method = line.substr(0, firstSpace);
    const std::string_view target = line.substr(firstSpace + 1, lastSpace - firstSpace - 1);
    const std::string_view version = line.substr(lastSpace + 1);
    const bool methodIsToken = std::all_of(method.begin(), method.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'
            || c == '.' || c == '!' || c == '#' || c == '$' || c == '%' || c == '&' || c == '\'' || c == '*' || c == '+'
            || c == '^' || c == '`' || c == '|' || c == '~';
    });
    return methodIsToken && target.starts_with('/') && target.find(' ') == std::string_view::npos
        && (version == "HTTP/1.1" || version == "HTTP/1.0");
}

template <typename Parse> ExchangePlan plan(std::string_view bytes, bool allowRemote, Parse parse)
{
    // Checked before anything is parsed, so these first refusals carry no Origin and no CORS
    // headers.
    if (!isValidUtf8(bytes))
        return ImmediateAnswer { ImmediateAnswer::Reason::notUTF8, errorAnswer(HTTPFailure::notHTTP), {} };
    if (!isRequestLine(bytes) || !isBrowserShapedHead(bytes))
        return ImmediateAnswer { ImmediateAnswer::Reason::malformedHead, errorAnswer(HTTPFailure::notHTTP), {} };
    // Called only once the head has passed, through the lambda, so the owned variant gives up its
    // buffer only here. header() keeps the last match, and the shape check allowed at most one.
    HTTPRequest request = parse();
    const auto host = request.header("Host");
    // Every answer to a page carries its CORS headers, a refusal of its head too.
    auto origin = request.header("Origin");
    // An HTTP/1.1 request names its host (RFC 9112 3.2, RFC 7230 5.4): one without is refused, as
    // one with two is. HTTP/1.0 has no Host to require.
    if (!host && bytes.substr(0, bytes.find("\r\n")).ends_with(" HTTP/1.1"))
        return ImmediateAnswer { ImmediateAnswer::Reason::malformedHead, errorAnswer(HTTPFailure::notHTTP, origin),
            {} };
    // The refused value goes into the answer so the caller can report it.
    if (host && !isAllowedHostHeader(*host, allowRemote)) {
        return ImmediateAnswer { ImmediateAnswer::Reason::hostNotAllowed,
            errorAnswer(HTTPFailure::hostNotAllowed, origin), *host };
    }
    // Without an Origin the preflight allows "*", and preflightResponseBytes then adds no
    // credentials header.
    if (request.method == "OPTIONS")
        return ImmediateAnswer { ImmediateAnswer::Reason::preflight, preflightResponseBytes(origin.value_or("*")), {} };
    // Counted here, off the main thread when large, rather than read by a decoder that would only
    // call it invalid.
    if (request.body && exceedsRequestBounds(*request.body))
        return ImmediateAnswer { ImmediateAnswer::Reason::overBounds, errorAnswer(HTTPFailure::overBounds, origin),
            {} };
    // The route is either a match for a handler or an answer the router made itself.
    auto route = routeFor(request.method, request.path);
    return RoutedExchange { std::move(request), std::move(route), std::move(origin) };
}

} // namespace

ExchangePlan planExchange(std::string_view bytes, bool allowRemote)
{
    return plan(bytes, allowRemote, [bytes] { return parseHTTPRequest(bytes); });
}

ExchangePlan planOwnedExchange(std::string&& bytes, bool allowRemote)
{
    // Captured by reference: the buffer is moved only when plan calls parse, after the byte checks
    // have read it.
    return plan(bytes, allowRemote, [&bytes] { return takeHTTPRequest(std::move(bytes)); });
}

std::string refusalBytes(int statusCode, const std::optional<std::string>& origin)
{
    // Only 413 and 431 have answers of their own; any other code, 400 included, becomes the
    // not-HTTP answer.
    switch (statusCode) {
    case 413:
        return errorAnswer(HTTPFailure::tooLarge, origin);
    case 431:
        return errorAnswer(HTTPFailure::headerTooLarge, origin);
    default:
        return errorAnswer(HTTPFailure::notHTTP, origin);
    }
}

EncodedAnswer encodeAnswer(const HTTPResponse& response, const std::optional<std::string>& origin)
{
    // A body encoded by the handler is sent as is and is also the log text.
    if (response.encodedBody)
        return { responseBytes(response.statusCode, *response.encodedBody, origin, response.allow),
            *response.encodedBody };
    try {
        std::string body = encodeJSON(response.body);
        return { responseBytes(response.statusCode, body, origin, response.allow), std::move(body) };
    } catch (const nlohmann::json::exception&) {
        // This answer carries no origin; the log keeps, for example, "(status 200)".
        return { errorAnswer(HTTPFailure::encodingFailed), "(status " + std::to_string(response.statusCode) + ")" };
    }
}

ShownAnswer showAnswer(
    HTTPResponse&& response, const std::optional<std::string>& origin, std::string_view path, bool logged)
{
    ShownAnswer answer;
    if (response.encodedBody) {
        if (logged)
            answer.shown = EndpointFileLogger::shownAnswer(*response.encodedBody, path);
        // The head is sized from the encoded text so the body can follow it unchanged.
        answer.head = responseHead(response.statusCode, response.encodedBody->size(), origin, response.allow);
        // The body is sent from the handler's own text.
        answer.body = std::move(*response.encodedBody);
        // A moved-from optional still holds a value, so it is reset to leave the response with no
        // encoded body.
        response.encodedBody.reset();
        return answer;
    }
    // Otherwise the whole answer goes in head and body stays empty.
    EncodedAnswer encoded = encodeAnswer(response, origin);
    if (logged)
        answer.shown = EndpointFileLogger::shownAnswer(encoded.logText, path);
    answer.head = std::move(encoded.bytes);
    return answer;
}

} // namespace orvo
