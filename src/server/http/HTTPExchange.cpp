#include "server/http/HTTPExchange.h"

#include "server/common/RequestTrust.h"

namespace orvo
{

namespace
{

std::string errorAnswer(int statusCode, std::string message)
{
    return responseBytes(statusCode, encodeJSON(APIError { "ERROR", std::move(message) }.toJSON()), std::nullopt);
}

} // namespace

ExchangePlan planExchange(std::string_view bytes, bool allowRemote)
{
    if (!isValidUTF8(bytes))
        return ImmediateAnswer { ImmediateAnswer::Reason::notUTF8, errorAnswer(400, "Invalid request data"), {} };
    HTTPRequest request = parseHTTPRequest(bytes);
    // Browsers always send Host; a request without one is a local program, not a rebound page.
    if (const auto host = request.headerIgnoringCase("Host"); host && !isAllowedHostHeader(*host, allowRemote)) {
        return ImmediateAnswer { ImmediateAnswer::Reason::hostNotAllowed,
            responseBytes(403, encodeJSON(APIError { "FORBIDDEN", "Host not allowed" }.toJSON()), std::nullopt),
            *host };
    }
    auto origin = request.header("Origin");
    if (request.method == "OPTIONS")
        return ImmediateAnswer { ImmediateAnswer::Reason::preflight, preflightResponseBytes(origin.value_or("*")), {} };
    auto route = routeFor(request.method, request.path);
    return RoutedExchange { std::move(request), std::move(route), std::move(origin) };
}

std::string refusalBytes(int statusCode)
{
    return errorAnswer(statusCode, statusCode == 413 ? "Request too large" : "Invalid request data");
}

EncodedAnswer encodeAnswer(const HTTPResponse& response, const std::optional<std::string>& origin)
{
    if (response.encodedBody)
        return { responseBytes(response.statusCode, *response.encodedBody, origin), *response.encodedBody };
    try {
        std::string body = encodeJSON(response.body);
        return { responseBytes(response.statusCode, body, origin), std::move(body) };
    } catch (const nlohmann::json::exception&) {
        return { errorAnswer(500, "Failed to encode response"),
            "(status " + std::to_string(response.statusCode) + ")" };
    }
}

} // namespace orvo
