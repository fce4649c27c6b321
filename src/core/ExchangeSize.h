// When an exchange is large: plain C++, for the parsers and frame readers as for the servers.
#pragma once

#include <cstddef>

namespace orvo
{

// From this size on a request, a message or an answer is large: it is parsed, shown for the log
// and written off the main thread, and the allocator is trimmed once it is answered.
inline constexpr std::size_t largeExchangeBytes = 64 * 1024;

constexpr bool isLargeExchange(std::size_t bytes)
{
    return bytes >= largeExchangeBytes;
}

} // namespace orvo
