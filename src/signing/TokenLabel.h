// Reads and writes token object labels: written by other tools in UTF-8 or in Windows-1251, the
// Cyrillic code page older token software uses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::TokenLabel
{

using Bytes = std::vector<std::uint8_t>;

// The label as UTF-8 text: the bytes as they are when they are valid UTF-8, else read as
// Windows-1251; control characters (NUL padding included) trimmed from both ends. None when the
// bytes are neither (Windows-1251 leaves 0x98 undefined).
std::optional<std::string> decode(const Bytes& bytes);

// The label of a data object the importer writes: Windows-1251 when every character fits, else
// the UTF-8 bytes.
Bytes encodeForDataObject(std::string_view utf8);

} // namespace orvo::TokenLabel
