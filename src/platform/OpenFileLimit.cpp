/*
 * Raises the soft RLIMIT_NOFILE to the hard limit and answers the soft limit then in force, or 0
 * when the limits cannot be read.
 */
#include "platform/OpenFileLimit.h"

#include "core/Log.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/resource.h>

namespace orvo::OpenFileLimit
{

std::uint64_t raiseToHardLimit()
{
    rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    // Already at the hard limit: nothing is set and nothing is logged.
    if (limit.rlim_cur == limit.rlim_max)
        return std::uint64_t(limit.rlim_cur);
    const rlim_t before = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        AppLogger::shared().warning(
            "Could not raise the open-files limit from " + std::to_string(before) + ": " + std::strerror(errno));
        // When the system refuses, the old soft limit still holds and is answered.
        return std::uint64_t(before);
    }
    Log::debug("Open-files limit raised from", std::uint64_t(before), "to", std::uint64_t(limit.rlim_cur));
    return std::uint64_t(limit.rlim_cur);
}

} // namespace orvo::OpenFileLimit
