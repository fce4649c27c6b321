// Hands the /crypto and /api/v1 routes to their handlers, each built over the given services.
#pragma once

#include "server/common/ServerServices.h"

namespace orvo
{

class HTTPServerService;

void installCryptoHandlers(HTTPServerService& server, const ServerServices& services);

} // namespace orvo
