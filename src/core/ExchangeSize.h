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

// Whether an answer is written off the main thread (encoded, its signatures' Base64 made, shown
// for the log): when its request announced a large size or the answer's texts are large. The one
// criterion of every transport and of the signing use case, applied by `writeAnswer`.
constexpr bool isLargeAnswer(std::size_t announced, std::size_t answerBytes)
{
    return isLargeExchange(announced) || isLargeExchange(answerBytes);
}

} // namespace orvo
