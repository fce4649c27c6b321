// The plug-in's entry point: the host names the principal class from the extension's manifest and
// receives a new instance of it, which it then owns.
#include "extension/TarvikSmartTokenDriver.h"

#include <cstring>

extern "C" TARVIK_EXPORT tk::TKSmartCardTokenDriver* TKExtensionCreatePrincipal(const char* className)
{
    if (!className || std::strcmp(className, "TarvikSmartTokenDriver") != 0)
        return nullptr;
    return new tarvik::TarvikSmartTokenDriver();
}
