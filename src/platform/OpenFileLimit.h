// The process's limit on open files, raised for the loopback servers' connections.
#pragma once

#include <cstdint>

namespace orvo::OpenFileLimit
{

// Raises the soft RLIMIT_NOFILE to the hard limit: a desktop session often starts programs with a
// soft limit of 1,024, which idle page connections would use up and lock new requests out.
// Answers the soft limit in force afterwards (unchanged when the system refuses).
std::uint64_t raiseToHardLimit();

} // namespace orvo::OpenFileLimit
