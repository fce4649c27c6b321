// Reply bodies of the /api/v1 family: camelCase members in field order, absent ones left out.
#pragma once

#include "core/Models.h"
#include "server/http/JSONText.h"

#include <string>

namespace orvo
{

struct APIStatus {
    std::string service = "OrvoTokenManager";
    std::string version = "1.0.0"; // fixed, not the program's version
    bool isAuthenticated = false;
    bool tokenConnected = false; // the login session has a token
    std::string timestamp; // ISO 8601 UTC, whole seconds

    static APIStatus make(bool isAuthenticated, bool tokenConnected, TimePoint now);
    OrderedJSON toJSON() const;
};

} // namespace orvo
