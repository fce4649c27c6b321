/*
 * Converts between UTF-8 and Windows-1251 by way of code points. Encode splits valid UTF-8 into
 * code points and maps each one to its byte. Decode maps each byte to a code point and writes it
 * out as UTF-8. Both directions share one table for the bytes 0x80..0xBF and compute the other
 * bytes by arithmetic. Each direction fails as a whole on the first character or byte that has no
 * counterpart.
 */
#include "core/Windows1251.h"

#include "core/Utf8.h"

#include <array>

namespace orvo::Windows1251
{

namespace
{

// Code points of the bytes 0x80..0xBF; 0xC0..0xFF are U+0410..U+044F (А..я) in order. 0 marks 0x98.
// clang-format off
constexpr std::array<char32_t, 64> upperHalf {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, 0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x0000, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7, 0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7, 0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,
};
// clang-format on

std::optional<char32_t> codePointOf(std::uint8_t byte)
{
    if (byte < 0x80)
        return byte;
    if (byte >= 0xC0)
        return char32_t(0x0410 + (byte - 0xC0));
    const char32_t point = upperHalf[byte - 0x80];
    // A zero entry marks a byte that has no character, so the table never yields U+0000; the byte
    // 0x00 takes the ASCII branch instead.
    if (point == 0)
        return std::nullopt;
    return point;
}

std::optional<std::uint8_t> byteOf(char32_t point)
{
    if (point < 0x80)
        return std::uint8_t(point);
    // The Cyrillic block maps by offset: U+0410 gives 0xC0 and U+044F gives 0xFF.
    if (point >= 0x0410 && point <= 0x044F)
        return std::uint8_t(0xC0 + (point - 0x0410));
    // Every other code point is found by a linear search of the 64 table entries, and the index
    // found is the byte's distance from 0x80.
    for (std::size_t i = 0; i < upperHalf.size(); ++i) {
        if (upperHalf[i] == point && point != 0)
            return std::uint8_t(0x80 + i);
    }
    return std::nullopt;
}

} // namespace

std::optional<Bytes> encode(std::string_view utf8)
{
    const auto points = utf8CodePoints(utf8);
    if (!points)
        return std::nullopt;
    Bytes bytes;
    bytes.reserve(points->size());
    for (const char32_t point : *points) {
        const std::optional<std::uint8_t> byte = byteOf(point);
        if (!byte)
            return std::nullopt;
        bytes.push_back(*byte);
    }
    return bytes;
}

std::optional<std::string> decode(const Bytes& bytes)
{
    std::string text;
    // Every byte is either mapped or rejected, so the UTF-8 built here needs no further check.
    for (const std::uint8_t byte : bytes) {
        const std::optional<char32_t> point = codePointOf(byte);
        if (!point)
            return std::nullopt;
        appendUtf8(text, *point);
    }
    return text;
}

} // namespace orvo::Windows1251
