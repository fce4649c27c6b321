// The routes of the loopback API, in one table: each row names a path (and an alias), what a page
// the user has not trusted needs first and the words the dialog asks with, its summary, its handler
// and the methods it takes.
#pragma once

#include "server/common/EntryPoint.h"
#include "server/common/ServerServices.h"
#include "server/http/HTTPMessage.h"
#include "server/http/Router.h"

#include <string_view>
#include <variant>
#include <vector>

namespace orvo
{

class HTTPServerService;

// Decides the route of a request: a match, or the 404 answer of its family. Pure.
std::variant<RouteMatch, HTTPResponse> routeFor(std::string_view method, std::string_view path);

// What a request of the family is answered when nobody answered its dialog in time.
HTTPResponse dialogTimedOutResponse(RouteFamily family);

// Whether a route of this name (the path of a row) is in the table.
bool isRoute(std::string_view route);

// A row of the table as the API reference and its schemas describe it: the path is its name.
struct RouteDescription {
    EntryPoint entry;
    bool get = false;
    bool post = false;
};
std::vector<RouteDescription> routeDescriptions();

// The routes the server answers from its own state (the version, the login status); every server
// has them from its construction.
void installServerRoutes(HTTPServerService& server);

// Every other route, over handler objects built on the given services (one object per handler
// class, shared by its routes). Installing again replaces them.
void installRouteHandlers(HTTPServerService& server, const ServerServices& services);

} // namespace orvo
