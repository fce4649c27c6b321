// The routing table of the loopback API: which handler a method and path reach, and the 404
// answers of paths that reach none. Pure decisions; the server runs the handlers.
#pragma once

#include "server/http/HTTPMessage.h"

#include <string>
#include <string_view>
#include <variant>

namespace orvo
{

enum class Route {
    authStatus,
    authRequest,
    cryptoSignMSG,
    cryptoVerifyCMS,
    cryptoPfxToToken,
    cryptoGetCertificate,
    cryptoGetVirtualCSR,
    cryptoCertToDB,
    cryptoDeleteKey,
    cryptoHashKey,
    cryptoGetTokenStatus,
    cryptoGetTokenSN,
    cryptoGetCertInfo,
    cryptoGetCertAndTokenSN,
    cryptoCertificates,
    cryptoGetVersion,
    apiStatus, // also /crypto/status, answered in the /api/v1 format
    apiTokens,
    apiToken,
    apiSlots,
    apiLogin,
    apiLogout,
    apiCertificates,
    apiSign,
    apiVerify,
};

// The three families of paths; each has its own not-found body.
enum class RouteFamily { auth, crypto, api, none };

// A handler to run, with where it was found (for a not-found answer if it has no handler yet).
struct RouteMatch {
    Route route;
    RouteFamily family;
    std::string key;
};

// Decides the route of a request: a match, or the 404 answer of its family.
std::variant<RouteMatch, HTTPResponse> routeFor(std::string_view method, std::string_view path);

// The 404 answer for a key of a family that matched no route.
HTTPResponse notFoundResponse(RouteFamily family, std::string_view key);

} // namespace orvo
