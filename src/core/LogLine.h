// The bound of one line of the system log.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvo::Log
{

// Bytes of a line the log keeps: a request's value (a page's text of 200 KB) is not written whole.
inline constexpr std::size_t maxLineBytes = 4096;

// The line as written: past maxLineBytes, cut at a character's start and marked with the bytes cut.
std::string_view boundedLine(std::string_view text, std::string& storage);

} // namespace orvo::Log
