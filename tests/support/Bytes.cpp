/*
 * Byte helpers for tests: hex goes through core/Conversions, and buffers can be reversed or filled
 * from a seed.
 */
#include "support/Bytes.h"

#include "core/Conversions.h"

#include <algorithm>
#include <cctype>
#include <random>
#include <stdexcept>

namespace orvo::test
{

Bytes fromHex(std::string_view hex)
{
    // Every non-digit is dropped first, so "0a:1B" reads as the digits 0a1B; when hexData gives
    // back nothing, that is reported as an odd digit count.
    std::string digits;
    for (char c : hex)
        if (std::isxdigit(static_cast<unsigned char>(c)))
            digits += c;
    const auto bytes = hexData(digits);
    if (!bytes)
        throw std::invalid_argument("odd count of hexadecimal digits: " + std::string(hex));
    return *bytes;
}

std::string toHex(const Bytes& bytes)
{
    return hexString(bytes);
}

Bytes reversed(Bytes bytes)
{
    std::reverse(bytes.begin(), bytes.end());
    return bytes;
}

Bytes randomBytes(std::size_t size, std::uint32_t seed)
{
    // Only the low byte of each 32-bit draw is kept.
    std::mt19937 generator(seed);
    Bytes out(size);
    for (auto& b : out)
        b = static_cast<std::uint8_t>(generator());
    return out;
}

} // namespace orvo::test
