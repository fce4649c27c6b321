// Hands the /crypto and /api/v1 routes to their handlers, each built over the given services.
#pragma once

#include "server/http/HandlerServices.h"

namespace orvo
{

class HTTPServerService;

void installCryptoHandlers(HTTPServerService& server, const HandlerServices& services);

} // namespace orvo
