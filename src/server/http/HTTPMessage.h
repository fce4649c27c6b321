// The values that pass between the exchange, the router and the handlers, and the wire form of
// requests and answers: parsing, status lines, CORS headers.
#pragma once

#include "server/http/JSONText.h"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace orvo
{

struct HTTPRequest {
    std::string method; // first token of the request line, as sent
    std::string path; // second token, as sent (query string and escapes included)
    std::map<std::string, std::string> headers; // names as sent; a repeated header keeps its last value
    std::optional<std::string> body; // the bytes after the first blank line; absent without one

    // The value of the header with this name in any letter case (field names are case-insensitive,
    // RFC 9110 5.1): "origin:" is the Origin header. Of two spellings, the one sorting last.
    std::optional<std::string> header(std::string_view name) const;
};

// A handler's answer: the status code and the reply value, sent as JSON.
struct HTTPResponse {
    int statusCode = 200;
    OrderedJSON body;
    // The body's encodeJSON text when the handler made it already (off the main thread, for
    // large answers); then sent in place of `body`.
    std::optional<std::string> encodedBody {};
    // The methods a 405 names in its Allow header ("GET, POST"); empty for every other answer.
    std::string allow {};

    // The answer with its body encoded now; the value itself when it cannot be encoded, so that
    // the server answers the failure as for any other body.
    static HTTPResponse encoded(int statusCode, OrderedJSON body);
};

// The generic error body: {"code":…,"message":…}.
struct APIError {
    std::string code;
    std::string message;

    OrderedJSON toJSON() const;
    // Both members required, as strings; throws nlohmann::json::exception otherwise.
    static APIError fromJSON(const OrderedJSON& json);
};

// Splits the request line at single spaces, header lines at ": " (lines that do not split into
// exactly two parts are skipped), and keeps the text after the first "\r\n\r\n" as the body.
// Never fails.
HTTPRequest parseHTTPRequest(std::string_view text);
// The same, taking the request's buffer over as the body.
HTTPRequest takeHTTPRequest(std::string&& text);

// Whether a request lets its connection carry the next one (RFC 9112 9.3): HTTP/1.1 unless it
// says "Connection: close", HTTP/1.0 only with "Connection: keep-alive". Never one that names a
// transfer coding (its body's end is not where this server reads it) or an upgrade.
bool requestKeepsConnection(std::string_view head);

// Every answer is made to close its connection ("Connection: close"); one whose connection stays
// open for the next request says so instead, with how long it waits idle and how many requests it
// still takes. False (and the answer untouched) when its head has no such line.
bool markConnectionKept(std::string& answer, std::chrono::seconds idle, std::size_t requestsLeft);

// The reason phrase of a status line ("Unknown" for codes without one).
std::string_view httpStatusText(int code);

// The whole 204 answer to a CORS preflight; origin is the request's Origin value, or "*". Neither
// answer copies an origin holding a control character (CR, LF, ...): it is left out.
std::string preflightResponseBytes(std::string_view origin);

// Head and already encoded JSON body of an answer. The CORS headers are added only for an origin
// that is given, not empty and not "*".
std::string responseBytes(
    int statusCode, const std::string& jsonBody, const std::optional<std::string>& origin, std::string_view allow = {});
// A 429 answer with the JSON body and the seconds to wait before asking again (Retry-After).
std::string tooManyRequestsBytes(
    const std::string& jsonBody, const std::optional<std::string>& origin, long retryAfter);
// The head alone, for a body of `bodySize` bytes written after it.
std::string responseHead(
    int statusCode, std::size_t bodySize, const std::optional<std::string>& origin, std::string_view allow = {});

} // namespace orvo
