// Errors handed back to the token framework through an out-parameter, next to an empty result.
#pragma once

#include <optional>
#include <string>

namespace tk
{

inline constexpr const char* TKErrorDomain = "TKErrorDomain";

enum TKErrorCode : int {
    TKErrorCodeAuthenticationFailed = -5,
    TKErrorCodeObjectNotFound = -6,
    TKErrorCodeBadParameter = -8,
    TKErrorCodeAuthenticationNeeded = -9,
};

struct TKError {
    std::string domain = TKErrorDomain;
    int code = 0;
    // The only user information an error carries.
    std::optional<std::string> localizedDescription;
};

// Fills the caller's out-parameter when one is given; callers may pass nullptr.
inline void setError(TKError* out, int code, std::optional<std::string> description = std::nullopt)
{
    if (out)
        *out = TKError { TKErrorDomain, code, std::move(description) };
}

} // namespace tk
