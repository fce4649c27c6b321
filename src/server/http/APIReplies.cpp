#include "server/http/APIReplies.h"

namespace orvo
{

APIStatus APIStatus::make(bool isAuthenticated, bool tokenConnected, TimePoint now)
{
    APIStatus status;
    status.isAuthenticated = isAuthenticated;
    status.tokenConnected = tokenConnected;
    status.timestamp = isoString(now);
    return status;
}

OrderedJSON APIStatus::toJSON() const
{
    OrderedJSON json = OrderedJSON::object();
    json["service"] = service;
    json["version"] = version;
    json["isAuthenticated"] = isAuthenticated;
    json["tokenConnected"] = tokenConnected;
    json["timestamp"] = timestamp;
    return json;
}

} // namespace orvo
