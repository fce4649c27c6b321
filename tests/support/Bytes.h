// Byte buffers in tests: hexadecimal text, reversed and seeded random buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::test
{

using Bytes = std::vector<std::uint8_t>;

// Reads hexadecimal digits, skipping any other character (spaces, line breaks, colons);
// throws std::invalid_argument on an odd count of digits.
Bytes fromHex(std::string_view hex);
// Two lower-case digits per byte.
std::string toHex(const Bytes& bytes);
Bytes reversed(Bytes bytes);
// The same bytes for the same seed on every run.
Bytes randomBytes(std::size_t size, std::uint32_t seed);

} // namespace orvo::test
