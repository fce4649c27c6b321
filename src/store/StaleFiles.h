// The temporary files a killed write of the stores leaves in application support: copies of kept
// PKCS#12 files with their sealed passwords, or of the installation key, that no one would
// otherwise ever remove.
#pragma once

#include <filesystem>
#include <vector>

namespace orvo
{

// Removes `pfx_storage.dat.tmp-<pid>-<n>` and `installation.key.new-<pid>` in the folder whose
// process is not running (a live process may be writing them; this one's are never touched).
// Answers what it removed. Never throws.
std::vector<std::filesystem::path> removeStaleTemporaryFiles(const std::filesystem::path& folder);

} // namespace orvo
