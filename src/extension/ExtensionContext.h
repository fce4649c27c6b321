// What the driver hands to every token and session it makes: the service client, the texts and
// the error log.
#pragma once

#include "extension/Bundle.h"
#include "extension/ExtensionExport.h"
#include "extension/XPCHelp.h"

#include <functional>
#include <memory>
#include <string>

namespace tarvik
{

struct TARVIK_EXPORT ExtensionContext {
    using ErrorLog = std::function<void(const std::string& message)>;

    std::shared_ptr<XPCHelp> xpc;
    std::shared_ptr<const Bundle> bundle;
    ErrorLog logError;

    // The shared client, the extension's own texts and error records in the system log.
    static ExtensionContext standard();
};

} // namespace tarvik
