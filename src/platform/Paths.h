// The agent's folders: application support (private data) and logs.
#pragma once

#include <filesystem>

namespace orvo::Paths
{

// $XDG_DATA_HOME/OrvoTokenManager (default ~/.local/share/OrvoTokenManager), created 0700.
std::filesystem::path applicationSupport();
// $XDG_STATE_HOME/OrvoTokenManager/Logs (default ~/.local/state/OrvoTokenManager/Logs), created 0700.
std::filesystem::path logs();

// Creates a folder and its parents; the last component gets mode 0700. Throws on failure.
void ensurePrivateDirectory(const std::filesystem::path& dir);

} // namespace orvo::Paths
