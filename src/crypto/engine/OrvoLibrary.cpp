#include "crypto/engine/OrvoLibrary.h"

#include "core/Log.h"
#include "crypto/engine/byteorder.h"

#include <mutex>

namespace orvo
{

namespace
{

std::mutex& libraryLock()
{
    static std::mutex lock;
    return lock;
}

bool g_initialized = false;

// Opens or closes the engine once for each change of state; a repeated call does nothing.
void setOpen(bool open)
{
    std::lock_guard<std::mutex> guard(libraryLock());
    if (g_initialized == open)
        return;
    if (open)
        orvo_lib_open();
    else
        orvo_lib_close();
    g_initialized = open;
    Log::debug(open ? "🔐 OrvoLib initialized for O'zDSt cryptography" : "🔐 OrvoLib cleaned up");
}

} // namespace

void OrvoLibrary::initialize()
{
    setOpen(true);
}

void OrvoLibrary::cleanup()
{
    setOpen(false);
}

bool OrvoLibrary::isInitialized()
{
    std::lock_guard<std::mutex> guard(libraryLock());
    return g_initialized;
}

} // namespace orvo
