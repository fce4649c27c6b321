/*
 * Scans one folder for temporary files whose names end in the id of the process that wrote them,
 * and removes those whose writer is gone. Each name is parsed against two stems: the PFX copies
 * carry a pid and a counter, the key copies a bare pid. A file whose writer may still be alive is
 * kept.
 */
#include "store/StaleFiles.h"

#include "core/Log.h"
#include "store/InstallationKey.h"
#include "store/LocalPFXStorage.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>

namespace orvo
{

namespace
{

// The writer's process id of a temporary name `<stem><pid>` or `<stem><pid>-<n>`; none for any
// other name.
std::optional<pid_t> staleFileWriter(std::string_view name, std::string_view stem, bool counted)
{
    // The stem must be followed by at least one character.
    if (name.size() <= stem.size() || name.substr(0, stem.size()) != stem)
        return std::nullopt;
    const std::string_view rest = name.substr(stem.size());
    const auto dash = rest.find('-');
    // For "pfx_storage.dat.tmp-123-4", rest is "123-4", pid is "123" and tail is "4"; without a
    // counter, any dash in rest makes the digit check below fail.
    const std::string_view pid = counted ? rest.substr(0, dash) : rest;
    if (counted && (dash == std::string_view::npos || dash + 1 == rest.size()))
        return std::nullopt;
    const std::string_view tail = counted ? rest.substr(dash + 1) : std::string_view {};
    const auto digits = [](std::string_view text) {
        // At most 10 digits, which keeps the value within strtol's range.
        return !text.empty() && text.size() <= 10 && text.find_first_not_of("0123456789") == std::string_view::npos;
    };
    if (!digits(pid) || (counted && !digits(tail)))
        return std::nullopt;
    return pid_t(std::strtol(std::string(pid).c_str(), nullptr, 10));
}

bool staleFileWriterRunning(pid_t pid)
{
    // Signal 0 only tests whether the process exists; only ESRCH proves it is gone, so EPERM, a
    // process owned by someone else, keeps the file.
    return pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH;
}

} // namespace

std::vector<std::filesystem::path> removeStaleTemporaryFiles(const std::filesystem::path& folder)
{
    const std::string pfxStem = std::string(LocalPFXStorage::fileName) + ".tmp-";
    const std::string keyStem = std::string(installationKeyFileName) + ".new-";
    std::vector<std::filesystem::path> removed;
    std::error_code error;
    // With an error_code, a missing or unreadable folder ends the loop at once rather than
    // throwing.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        std::optional<pid_t> writer = staleFileWriter(name, pfxStem, true);
        if (!writer)
            writer = staleFileWriter(name, keyStem, false);
        if (!writer || staleFileWriterRunning(*writer))
            continue;
        std::error_code ignored;
        // A failed removal is passed over silently and is not listed among the removed files.
        if (std::filesystem::remove(entry.path(), ignored)) {
            Log::debug("🧹 Removed a temporary file a stopped write left: " + name);
            removed.push_back(entry.path());
        }
    }
    return removed;
}

} // namespace orvo
