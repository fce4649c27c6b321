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

} // namespace

void OrvoLibrary::initialize()
{
    std::lock_guard<std::mutex> guard(libraryLock());
    if (g_initialized)
        return;
    orvo_lib_open();
    g_initialized = true;
    Log::debug("🔐 OrvoLib initialized for O'zDSt cryptography");
}

void OrvoLibrary::cleanup()
{
    std::lock_guard<std::mutex> guard(libraryLock());
    if (!g_initialized)
        return;
    orvo_lib_close();
    g_initialized = false;
    Log::debug("🔐 OrvoLib cleaned up");
}

bool OrvoLibrary::isInitialized()
{
    std::lock_guard<std::mutex> guard(libraryLock());
    return g_initialized;
}

} // namespace orvo
