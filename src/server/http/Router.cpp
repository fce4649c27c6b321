#include "server/http/Router.h"

#include "server/http/CryptoReplies.h"

#include <array>
#include <vector>

namespace orvo
{

namespace
{

enum class Methods { get, post, getOrPost };

struct RouteRow {
    RouteFamily family;
    Methods methods;
    std::string_view key;
    Route route;
};

// clang-format off
constexpr std::array routeTable = {
    RouteRow { RouteFamily::auth, Methods::get, "status", Route::authStatus },
    RouteRow { RouteFamily::auth, Methods::post, "request", Route::authRequest },
    RouteRow { RouteFamily::crypto, Methods::post, "signMSG", Route::cryptoSignMSG },
    RouteRow { RouteFamily::crypto, Methods::post, "cryptoSign", Route::cryptoSignMSG },
    RouteRow { RouteFamily::crypto, Methods::post, "verifySIG", Route::cryptoVerifyCMS },
    RouteRow { RouteFamily::crypto, Methods::post, "verifyCMS", Route::cryptoVerifyCMS },
    RouteRow { RouteFamily::crypto, Methods::post, "pfxToToken", Route::cryptoPfxToToken },
    RouteRow { RouteFamily::crypto, Methods::post, "getCertificate", Route::cryptoGetCertificate },
    RouteRow { RouteFamily::crypto, Methods::post, "getVirtualCSR", Route::cryptoGetVirtualCSR },
    RouteRow { RouteFamily::crypto, Methods::post, "certToDB", Route::cryptoCertToDB },
    RouteRow { RouteFamily::crypto, Methods::post, "deleteKey", Route::cryptoDeleteKey },
    RouteRow { RouteFamily::crypto, Methods::post, "HashKey", Route::cryptoHashKey },
    RouteRow { RouteFamily::crypto, Methods::getOrPost, "getTokenStatus", Route::cryptoGetTokenStatus },
    RouteRow { RouteFamily::crypto, Methods::getOrPost, "getTokenSN", Route::cryptoGetTokenSN },
    RouteRow { RouteFamily::crypto, Methods::getOrPost, "getSerialNumber", Route::cryptoGetTokenSN },
    RouteRow { RouteFamily::crypto, Methods::getOrPost, "getCertInfo", Route::cryptoGetCertInfo },
    RouteRow { RouteFamily::crypto, Methods::getOrPost, "getCertAndTokenSN", Route::cryptoGetCertAndTokenSN },
    RouteRow { RouteFamily::crypto, Methods::getOrPost, "certificates", Route::cryptoCertificates },
    RouteRow { RouteFamily::crypto, Methods::getOrPost, "status", Route::apiStatus },
    RouteRow { RouteFamily::crypto, Methods::getOrPost, "getVersion", Route::cryptoGetVersion },
    RouteRow { RouteFamily::api, Methods::get, "status", Route::apiStatus },
    RouteRow { RouteFamily::api, Methods::get, "tokens", Route::apiTokens },
    RouteRow { RouteFamily::api, Methods::get, "token", Route::apiToken },
    RouteRow { RouteFamily::api, Methods::get, "slots", Route::apiSlots },
    RouteRow { RouteFamily::api, Methods::post, "login", Route::apiLogin },
    RouteRow { RouteFamily::api, Methods::post, "logout", Route::apiLogout },
    RouteRow { RouteFamily::api, Methods::get, "certificates", Route::apiCertificates },
    RouteRow { RouteFamily::api, Methods::post, "sign", Route::apiSign },
    RouteRow { RouteFamily::api, Methods::post, "verify", Route::apiVerify },
};
// clang-format on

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

// Leading, trailing and doubled slashes make no difference; nothing else is touched.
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

HTTPResponse notFoundResponse(RouteFamily family, std::string_view key)
{
    switch (family) {
    case RouteFamily::auth:
        return { 404, CryptoErrorResponse::make(false, "Endpoint not found: /auth/" + std::string(key), 1).toJSON() };
    case RouteFamily::crypto:
        return { 404, CryptoErrorResponse::make(false, "Endpoint not found: /crypto/" + std::string(key), 1).toJSON() };
    case RouteFamily::api:
        return { 404, APIError { "NOT_FOUND", "Endpoint not found: " + std::string(key) }.toJSON() };
    case RouteFamily::none:
        break;
    }
    return { 404, APIError { "NOT_FOUND", "Endpoint not found" }.toJSON() };
}

std::variant<RouteMatch, HTTPResponse> routeFor(std::string_view method, std::string_view path)
{
    const auto parts = pieces(path);
    if (parts.size() < 2)
        return notFoundResponse(RouteFamily::none, {});
    RouteFamily family;
    std::string_view key;
    if (parts[0] == "auth") {
        family = RouteFamily::auth;
        key = parts[1];
    } else if (parts[0] == "crypto") {
        family = RouteFamily::crypto;
        key = parts[1];
    } else if (parts[0] == "api" && parts[1] == "v1") {
        family = RouteFamily::api;
        key = parts.size() > 2 ? parts[2] : std::string_view {};
    } else {
        return notFoundResponse(RouteFamily::none, {});
    }
    for (const auto& row : routeTable) {
        if (row.family == family && row.key == key && allows(row.methods, method))
            return RouteMatch { row.route, family, std::string(key) };
    }
    return notFoundResponse(family, key);
}

} // namespace orvo
