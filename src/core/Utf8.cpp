#include "core/Utf8.h"

#include <algorithm>
#include <iterator>

namespace orvo
{

namespace
{

// The well-formed sequences as the Unicode standard tabulates them: a range of lead bytes, how many
// bytes follow, and the range of the first that follows (the others are 80..BF). The narrower first
// ranges keep out overlong forms, surrogates and code points past U+10FFFF.
struct LeadBytes {
    unsigned char first, last;
    std::size_t follow;
    unsigned char low, high;
};

constexpr LeadBytes leadBytes[] = {
    { 0xC2, 0xDF, 1, 0x80, 0xBF },
    { 0xE0, 0xE0, 2, 0xA0, 0xBF },
    { 0xE1, 0xEC, 2, 0x80, 0xBF },
    { 0xED, 0xED, 2, 0x80, 0x9F },
    { 0xEE, 0xEF, 2, 0x80, 0xBF },
    { 0xF0, 0xF0, 3, 0x90, 0xBF },
    { 0xF1, 0xF3, 3, 0x80, 0xBF },
    { 0xF4, 0xF4, 3, 0x80, 0x8F },
};

} // namespace

std::pair<char32_t, std::size_t> decodeUtf8(
    const unsigned char* s, std::size_t n, std::size_t pos, std::size_t& badLength)
{
    const unsigned char b0 = s[pos];
    badLength = 1;
    if (b0 < 0x80)
        return { b0, 1 };
    const auto lead = std::find_if(std::begin(leadBytes), std::end(leadBytes),
        [b0](const LeadBytes& range) { return b0 >= range.first && b0 <= range.last; });
    if (lead == std::end(leadBytes))
        return { 0, 0 };
    // The lead byte keeps 5, 4 or 3 bits of the code point.
    char32_t cp = b0 & (0x7F >> (lead->follow + 1));
    for (std::size_t i = 1; i <= lead->follow; ++i) {
        if (pos + i >= n)
            return { 0, 0 };
        const unsigned char b = s[pos + i];
        const unsigned char low = i == 1 ? lead->low : 0x80;
        const unsigned char high = i == 1 ? lead->high : 0xBF;
        if (b < low || b > high)
            return { 0, 0 };
        cp = (cp << 6) | (b & 0x3F);
        badLength = i + 1;
    }
    return { cp, lead->follow + 1 };
}

void appendUtf8(std::string& out, char32_t cp)
{
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

bool isValidUtf8(std::string_view text)
{
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t pos = 0; pos < text.size();) {
        // ASCII, most of any text, needs no decoding.
        if (s[pos] < 0x80) {
            ++pos;
            continue;
        }
        std::size_t bad;
        const auto [cp, len] = decodeUtf8(s, text.size(), pos, bad);
        if (len == 0)
            return false;
        pos += len;
    }
    return true;
}

std::optional<std::vector<char32_t>> utf8CodePoints(std::string_view text)
{
    if (!isValidUtf8(text))
        return std::nullopt;
    std::vector<char32_t> points;
    points.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t point = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
        for (std::size_t k = 1; k < length; ++k)
            point = (point << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        points.push_back(point);
        i += length;
    }
    return points;
}

} // namespace orvo
