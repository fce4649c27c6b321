// Loopback ports for the servers and agents a test starts.
#pragma once

#include <cstdint>

namespace orvo::test
{

// A port free on 127.0.0.1 and ::1, which no other test process hands out while this one runs.
// A port found by binding to 0 and letting go can be taken again before the server binds it: by
// the kernel, for another test's outgoing connection, or by another test's own probe. These come
// from outside the kernel's ephemeral range, and each is claimed for the process's lifetime by an
// abstract socket named after it. Throws when no port is left.
std::uint16_t freePort();

} // namespace orvo::test
