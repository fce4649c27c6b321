// UTF-8 read strictly (no overlongs, surrogates or code points above U+10FFFF) and written.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvo
{

// Decodes the sequence at `pos` of the `n` bytes at `s`; returns its code point and length, or
// length 0 when it is invalid, with the length of its maximal invalid subpart in `badLength`.
std::pair<char32_t, std::size_t> decodeUtf8(
    const unsigned char* s, std::size_t n, std::size_t pos, std::size_t& badLength);

// Appends the code point's UTF-8 form.
void appendUtf8(std::string& out, char32_t cp);

bool isValidUtf8(std::string_view text);

// The code points of UTF-8 text; none for text that is not UTF-8.
std::optional<std::vector<char32_t>> utf8CodePoints(std::string_view text);

} // namespace orvo
