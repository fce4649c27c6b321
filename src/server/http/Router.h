// The plain half of routing: where a path points (its family and key), which methods a route
// takes, and the 404 answers of paths that reach no route. The table of routes and their handlers
// is in Routes.h.
#pragma once

#include "server/http/HTTPMessage.h"

#include <string>
#include <string_view>

namespace orvo
{

// The three families of paths; each has its own not-found body.
enum class RouteFamily { auth, crypto, api, none };

enum class Methods { get, post, getOrPost };

bool allows(Methods methods, std::string_view method);

// Where a path points: "/crypto/<key>", "/auth/<key>" or "/api/v1/<key>"; family none for any other
// path. Leading, trailing and doubled slashes make no difference, and pieces after the key are
// not read.
struct RoutePlace {
    RouteFamily family = RouteFamily::none;
    std::string_view key;

    // The place as a route's table names it ("/crypto/<key>"); empty for family none.
    std::string path() const;
};
RoutePlace placeOf(std::string_view path);

// A route the table matched: its name (the path of its row, aliases included) and where it was
// found, for a not-found answer if it has no handler yet.
struct RouteMatch {
    std::string_view route;
    RouteFamily family;
    std::string key;
};

// The 404 answer for a key of a family that matched no route.
HTTPResponse notFoundResponse(RouteFamily family, std::string_view key);

} // namespace orvo
