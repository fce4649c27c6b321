/*
 * Resolves the agent's XDG data and state folders and creates them with owner-only access. xdgBase
 * picks the environment variable, then a folder under HOME, then the temporary folder.
 */
#include "platform/Paths.h"

#include <cstdlib>
#include <sys/stat.h>

namespace orvo::Paths
{

namespace
{

std::filesystem::path xdgBase(const char* variable, const char* fallbackBelowHome)
{
    // Only absolute values are taken. An empty or relative XDG_STATE_HOME such as "state" falls
    // back to HOME/.local/state.
    if (const char* value = std::getenv(variable); value && *value && value[0] == '/')
        return value;
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::filesystem::path(home) / fallbackBelowHome;
    return std::filesystem::temp_directory_path();
}

} // namespace

// This create_directories overload throws filesystem_error on failure. chmod is applied on every
// call, so an existing folder with wider permissions is narrowed to 0700. Parents keep their
// default mode.
void ensurePrivateDirectory(const std::filesystem::path& dir)
{
    std::filesystem::create_directories(dir);
    ::chmod(dir.c_str(), 0700);
}

std::filesystem::path applicationSupport()
{
    auto dir = xdgBase("XDG_DATA_HOME", ".local/share") / "OrvoTokenManager";
    ensurePrivateDirectory(dir);
    return dir;
}

std::filesystem::path logs()
{
    // The application folder is made private too, not only Logs inside it.
    const auto parent = xdgBase("XDG_STATE_HOME", ".local/state") / "OrvoTokenManager";
    ensurePrivateDirectory(parent);
    auto dir = parent / "Logs";
    ensurePrivateDirectory(dir);
    return dir;
}

} // namespace orvo::Paths
