// Windows-1251, the Cyrillic code page of older token software and bank pages, to and from UTF-8.
#pragma once

#include "core/Conversions.h"

#include <optional>
#include <string>
#include <string_view>

namespace orvo::Windows1251
{

// The bytes of a UTF-8 text; none when a character has no place in the code page or the text is
// not UTF-8.
std::optional<Bytes> encode(std::string_view utf8);
// The UTF-8 text of the bytes; none for the undefined byte 0x98.
std::optional<std::string> decode(const Bytes& bytes);

} // namespace orvo::Windows1251
