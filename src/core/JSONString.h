// The content of a JSON string read as the JSON library reads it, written straight into the buffer
// that keeps it: a text of megabytes goes from a request into the bytes to sign in one pass, with
// no string of its own in a JSON tree between. Plain C++.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvo
{

// Appends what `content` (the characters between a JSON string's quotes, as sent) stands for:
// escapes read, "\u" escapes (a surrogate pair joined) written as UTF-8. False where the library
// refuses the string: a control character, a quote not escaped, an unknown or cut escape, a lone
// surrogate, bytes that are not UTF-8; `out` then holds part of the value after what it held.
// Never grows `out` by more than `content.size()`: room reserved for that is never reallocated.
bool appendJSONStringContent(std::string_view content, std::string& out);
bool appendJSONStringContent(std::string_view content, std::vector<std::uint8_t>& out);

// Where the run of printable ASCII from `at` on ends that neither ends nor escapes a string (or
// `text.size()`), read eight bytes at a time.
std::size_t endOfPlainJSONRun(std::string_view text, std::size_t at);

// Whether appendJSONStringContent would read `content`, without writing it anywhere.
bool isJSONStringContent(std::string_view content);

} // namespace orvo
