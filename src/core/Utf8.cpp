#include "core/Utf8.h"

namespace orvo
{

std::pair<char32_t, std::size_t> decodeUtf8(
    const unsigned char* s, std::size_t n, std::size_t pos, std::size_t& badLength)
{
    const unsigned char b0 = s[pos];
    badLength = 1;
    if (b0 < 0x80)
        return { b0, 1 };
    std::size_t need;
    char32_t cp;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0)
            lo = 0xA0;
        if (b0 == 0xED)
            hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0)
            lo = 0x90;
        if (b0 == 0xF4)
            hi = 0x8F;
    } else {
        return { 0, 0 };
    }
    for (std::size_t i = 1; i <= need; ++i) {
        if (pos + i >= n)
            return { 0, 0 };
        const unsigned char b = s[pos + i];
        const unsigned char low = i == 1 ? lo : 0x80;
        const unsigned char high = i == 1 ? hi : 0xBF;
        if (b < low || b > high)
            return { 0, 0 };
        cp = (cp << 6) | (b & 0x3F);
        badLength = i + 1;
    }
    return { cp, need + 1 };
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
