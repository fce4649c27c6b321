// What the driver hands to every token and session it makes.
#include "extension/ExtensionContext.h"

#include <syslog.h>

namespace tarvik
{

ExtensionContext ExtensionContext::standard()
{
    return {
        XPCHelp::shared(),
        std::make_shared<const Bundle>(Bundle::main()),
        [](const std::string& message) { ::syslog(LOG_ERR, "%s", message.c_str()); },
    };
}

} // namespace tarvik
