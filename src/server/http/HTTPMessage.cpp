#include "server/http/HTTPMessage.h"

#include "core/AsciiCase.h"
#include "core/HTTPWhitespace.h"

#include <algorithm>
#include <vector>

namespace orvo
{

namespace
{

std::vector<std::string_view> split(std::string_view text, std::string_view separator)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto at = text.find(separator, start);
        if (at == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, at - start));
        start = at + separator.size();
    }
}

// A value copied into an answer's head must not end the header line it sits in.
bool isSafeHeaderValue(std::string_view value)
{
    return std::none_of(value.begin(), value.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && c != '\t') || byte == 0x7F;
    });
}

} // namespace

std::optional<std::string> HTTPRequest::header(std::string_view name) const
{
    std::optional<std::string> value;
    for (const auto& [key, text] : headers) {
        if (equalsIgnoringASCIICase(key, name))
            value = text;
    }
    return value;
}

HTTPResponse HTTPResponse::encoded(int statusCode, OrderedJSON body)
{
    HTTPResponse response { statusCode, std::move(body) };
    try {
        response.encodedBody = encodeJSON(response.body);
        response.body = nullptr;
    } catch (const nlohmann::json::exception&) {
    }
    return response;
}

OrderedJSON APIError::toJSON() const
{
    OrderedJSON json = OrderedJSON::object();
    json["code"] = code;
    json["message"] = message;
    return json;
}

APIError APIError::fromJSON(const OrderedJSON& json)
{
    return { json.at("code").get<std::string>(), json.at("message").get<std::string>() };
}

namespace
{

constexpr std::string_view headEnd = "\r\n\r\n";

// The request line and the header lines; only the head is split, never the body.
HTTPRequest parseHead(std::string_view head)
{
    HTTPRequest request;
    const auto lines = split(head, "\r\n");
    const auto requestLine = split(lines.front(), " ");
    request.method = std::string(requestLine[0]);
    if (requestLine.size() > 1)
        request.path = std::string(requestLine[1]);
    for (std::size_t index = 1; index < lines.size(); ++index) {
        if (lines[index].empty())
            break;
        // Name, colon, the value without the white space around it, as the WebSocket handshake and
        // browsers read it: "Origin:x" names x, "Origin:" followed by a tab names no site.
        const std::string_view line = lines[index];
        const auto colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        const std::string_view name = trimmedOWS(line.substr(0, colon));
        if (!name.empty())
            request.headers[std::string(name)] = std::string(trimmedOWS(line.substr(colon + 1)));
    }
    return request;
}

} // namespace

HTTPRequest parseHTTPRequest(std::string_view text)
{
    const auto at = text.find(headEnd);
    if (at == std::string_view::npos)
        return parseHead(text);
    HTTPRequest request = parseHead(text.substr(0, at));
    request.body = std::string(text.substr(at + headEnd.size()));
    return request;
}

HTTPRequest takeHTTPRequest(std::string&& text)
{
    const auto at = text.find(headEnd);
    if (at == std::string::npos)
        return parseHead(text);
    HTTPRequest request = parseHead(std::string_view(text).substr(0, at));
    // The body keeps the request's own buffer: moved forward in place, not copied into new pages.
    text.erase(0, at + headEnd.size());
    request.body = std::move(text);
    return request;
}

bool requestKeepsConnection(std::string_view head)
{
    const auto lineEnd = head.find("\r\n");
    const std::string_view requestLine = head.substr(0, lineEnd);
    bool keep = requestLine.ends_with(" HTTP/1.1");
    if (!keep && !requestLine.ends_with(" HTTP/1.0"))
        return false;
    std::size_t start = lineEnd;
    while (start != std::string_view::npos && start + 2 < head.size()) {
        start += 2;
        const auto end = head.find("\r\n", start);
        const std::string_view line = head.substr(start, end == std::string_view::npos ? end : end - start);
        start = end;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        const std::string_view name = trimmedOWS(line.substr(0, colon));
        if (equalsIgnoringASCIICase(name, "Transfer-Encoding") || equalsIgnoringASCIICase(name, "Upgrade"))
            return false;
        if (!equalsIgnoringASCIICase(name, "Connection"))
            continue;
        // A list of options; "close" wins over anything named beside it.
        for (const auto option : split(line.substr(colon + 1), ",")) {
            if (equalsIgnoringASCIICase(trimmedOWS(option), "close"))
                return false;
            if (equalsIgnoringASCIICase(trimmedOWS(option), "keep-alive"))
                keep = true;
        }
    }
    return keep;
}

bool markConnectionKept(std::string& answer, std::chrono::seconds idle, std::size_t requestsLeft)
{
    constexpr std::string_view closing = "\r\nConnection: close\r\n";
    const auto headEnds = answer.find("\r\n\r\n");
    const auto at = answer.find(closing);
    if (at == std::string::npos || headEnds == std::string::npos || at > headEnds)
        return false;
    answer.replace(at, closing.size(),
        "\r\nConnection: keep-alive\r\nKeep-Alive: timeout=" + std::to_string(idle.count())
            + ", max=" + std::to_string(requestsLeft) + "\r\n");
    return true;
}

std::string_view httpStatusText(int code)
{
    switch (code) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 413:
        return "Payload Too Large";
    case 423:
        return "Locked";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    default:
        return "Unknown";
    }
}

std::string preflightResponseBytes(std::string_view origin)
{
    std::string text = "HTTP/1.1 204 No Content\r\n";
    if (isSafeHeaderValue(origin)) {
        text += "Access-Control-Allow-Origin: ";
        text += origin;
        text += "\r\n";
        // A fetch with credentials is preflighted like any other: the browser needs this here too,
        // or the page sees the same failure as an agent that is not running.
        if (origin != "*")
            text += "Access-Control-Allow-Credentials: true\r\n";
    }
    text += "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
            "Access-Control-Allow-Headers: Content-Type, Authorization\r\n"
            "Access-Control-Max-Age: 86400\r\n"
            "Vary: Origin\r\n"
            "Content-Length: 0\r\n"
            "Connection: close\r\n\r\n";
    return text;
}

std::string responseHead(
    int statusCode, std::size_t bodySize, const std::optional<std::string>& origin, std::string_view allow)
{
    std::string text = "HTTP/1.1 " + std::to_string(statusCode) + " " + std::string(httpStatusText(statusCode));
    text += "\r\nContent-Type: application/json; charset=utf-8";
    text += "\r\nContent-Length: " + std::to_string(bodySize);
    text += "\r\nConnection: close";
    text += "\r\nX-Content-Type-Options: nosniff";
    if (origin && !origin->empty() && *origin != "*" && isSafeHeaderValue(*origin)) {
        text += "\r\nAccess-Control-Allow-Origin: " + *origin;
        text += "\r\nAccess-Control-Allow-Credentials: true";
    }
    // Every answer depends on the Origin (its CORS headers, and the trust rule behind its body), so
    // that a cache never hands one origin's answer to another, nor a local program's to a page.
    text += "\r\nVary: Origin";
    if (!allow.empty() && isSafeHeaderValue(allow)) {
        text += "\r\nAllow: ";
        text += allow;
    }
    text += "\r\n\r\n";
    return text;
}

std::string responseBytes(
    int statusCode, const std::string& jsonBody, const std::optional<std::string>& origin, std::string_view allow)
{
    std::string text = responseHead(statusCode, jsonBody.size(), origin, allow);
    text += jsonBody;
    return text;
}

std::string tooManyRequestsBytes(const std::string& jsonBody, const std::optional<std::string>& origin, long retryAfter)
{
    std::string head = responseHead(429, jsonBody.size(), origin);
    // Before the empty line that ends the head.
    head.insert(head.size() - 2, "Retry-After: " + std::to_string(std::max(1L, retryAfter)) + "\r\n");
    return head + jsonBody;
}

} // namespace orvo
