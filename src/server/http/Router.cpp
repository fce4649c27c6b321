/*
 * Maps a request path to its family and key, checks a method against a route's methods, and builds
 * the 404 answers. placeOf splits the path into non-empty pieces and matches each family's prefix
 * pieces in turn; RoutePlace::path rebuilds the form the route table names, so paths differing
 * only in slashes meet the same row.
 */
#include "server/http/Router.h"

#include "core/EnumNames.h"
#include "server/http/CryptoReplies.h"
#include "server/http/HTTPErrors.h"

#include <algorithm>
#include <vector>

namespace orvo
{

namespace
{

// Empty pieces from doubled or edge slashes are dropped: "//crypto//HashKey/" gives "crypto" and
// "HashKey". The `<=` takes a last piece with no slash after it.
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

// Where each family's paths start; a route's key follows. Family none has no paths.
constexpr auto familyPrefixes = enumNames<RouteFamily>(RouteFamily::api,
    {
        { RouteFamily::auth, "/auth/" },
        { RouteFamily::crypto, "/crypto/" },
        { RouteFamily::api, "/api/v1/" },
    });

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
    // Reached only for a value outside the three enumerators.
    return false;
}

std::string RoutePlace::path() const
{
    const std::string_view prefix = nameIn(familyPrefixes, family, "");
    return prefix.empty() ? std::string {} : std::string(prefix) + std::string(key);
}

RoutePlace placeOf(std::string_view path)
{
    const auto parts = pieces(path);
    // A family and a key need two pieces at least; "/api/v1" passes this with two and gets family
    // api and an empty key.
    if (parts.size() < 2)
        return {};
    // The first family whose prefix pieces lead the path wins; "/crypto/x/y" gives crypto with key
    // "x".
    for (const auto& [family, prefix] : familyPrefixes) {
        const auto head = pieces(prefix);
        if (head.size() <= parts.size() && std::equal(head.begin(), head.end(), parts.begin()))
            return { family, parts.size() > head.size() ? parts[head.size()] : std::string_view {} };
    }
    return {};
}

HTTPResponse notFoundResponse(RouteFamily family, std::string_view key)
{
    // Auth and crypto answer in the crypto error shape with the failure's status; api through
    // apiFailure; none falls through to the unknown-path answer.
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
