#include "server/http/Router.h"

#include "server/http/CryptoReplies.h"
#include "server/http/HTTPErrors.h"

#include <vector>

namespace orvo
{

namespace
{

std::vector<std::string_view> pieces(std::string_view path)
{
    std::vector<std::string_view> result;
    std::size_t start = 0;
    while (start <= path.size()) {
        const auto slash = path.find('/', start);
        const auto end = slash == std::string_view::npos ? path.size() : slash;
        if (end > start)
            result.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return result;
}

} // namespace

bool allows(Methods methods, std::string_view method)
{
    switch (methods) {
    case Methods::get:
        return method == "GET";
    case Methods::post:
        return method == "POST";
    case Methods::getOrPost:
        return method == "GET" || method == "POST";
    }
    return false;
}

std::string RoutePlace::path() const
{
    switch (family) {
    case RouteFamily::auth:
        return "/auth/" + std::string(key);
    case RouteFamily::crypto:
        return "/crypto/" + std::string(key);
    case RouteFamily::api:
        return "/api/v1/" + std::string(key);
    case RouteFamily::none:
        break;
    }
    return {};
}

RoutePlace placeOf(std::string_view path)
{
    const auto parts = pieces(path);
    if (parts.size() < 2)
        return {};
    if (parts[0] == "auth")
        return { RouteFamily::auth, parts[1] };
    if (parts[0] == "crypto")
        return { RouteFamily::crypto, parts[1] };
    if (parts[0] == "api" && parts[1] == "v1")
        return { RouteFamily::api, parts.size() > 2 ? parts[2] : std::string_view {} };
    return {};
}

HTTPResponse notFoundResponse(RouteFamily family, std::string_view key)
{
    switch (family) {
    case RouteFamily::auth:
    case RouteFamily::crypto: {
        const HTTPFailure failure
            = family == RouteFamily::auth ? HTTPFailure::authNotFound : HTTPFailure::cryptoNotFound;
        return { httpError(failure).status,
            CryptoErrorResponse::make(false, httpErrorText(failure, { key }), cryptoErrorCode(failure)).toJSON() };
    }
    case RouteFamily::api:
        return apiFailure(HTTPFailure::apiNotFound, { key });
    case RouteFamily::none:
        break;
    }
    return apiFailure(HTTPFailure::unknownPath);
}

} // namespace orvo
