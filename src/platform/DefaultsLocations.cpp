/*
 * Returns the data folders fixed by the build as constant strings.
 */
#include "platform/DefaultsLocations.h"

namespace orvo
{

const char* installedDataFolder()
{
    return ORVO_DATA_INSTALL_DIR;
}

const char* sourceDataFolder()
{
    return ORVO_SOURCE_DATA_DIR;
}

} // namespace orvo
