#include "server/http/RequestContent.h"

#include "core/Conversions.h"
#include "core/HugePages.h"
#include "server/http/HTTPMessage.h"
#include "signing/CMSBuilder.h"

#include <array>
#include <nlohmann/json.hpp>

namespace orvo
{

namespace
{

// "+" as a space, then %XX escapes; the part as sent when an escape is malformed or the result
// is not UTF-8.
std::string decodeFormPart(std::string_view part)
{
    std::string decoded;
    decoded.reserve(part.size());
    for (std::size_t i = 0; i < part.size(); ++i) {
        const char c = part[i];
        if (c == '+') {
            decoded += ' ';
        } else if (c == '%') {
            if (i + 2 >= part.size())
                return std::string(part);
            const int high = hexValue(part[i + 1]);
            const int low = hexValue(part[i + 2]);
            if (high < 0 || low < 0)
                return std::string(part);
            decoded += char(high * 16 + low);
            i += 2;
        } else {
            decoded += c;
        }
    }
    if (!isValidUtf8(decoded))
        return std::string(part);
    return decoded;
}

// The code points of UTF-8 text; nothing for text that is not UTF-8.
std::optional<std::vector<char32_t>> codePoints(std::string_view text)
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

Bytes utf16Data(const std::vector<char32_t>& points, bool littleEndian)
{
    Bytes out;
    out.reserve(points.size() * 2);
    const auto put = [&](std::uint16_t unit) {
        const auto high = std::uint8_t(unit >> 8);
        const auto low = std::uint8_t(unit & 0xFF);
        out.push_back(littleEndian ? low : high);
        out.push_back(littleEndian ? high : low);
    };
    for (const char32_t point : points) {
        if (point < 0x10000) {
            put(std::uint16_t(point));
        } else {
            const char32_t v = point - 0x10000;
            put(std::uint16_t(0xD800 + (v >> 10)));
            put(std::uint16_t(0xDC00 + (v & 0x3FF)));
        }
    }
    return out;
}

// clang-format off
// Code points of the Windows-1251 bytes 0x80..0xBF; 0 where the code page has no character (0x98).
constexpr std::array<char16_t, 64> cp1251Upper {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x0000, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,
};
// clang-format on

std::optional<std::uint8_t> cp1251Byte(char32_t point)
{
    if (point < 0x80)
        return std::uint8_t(point);
    // А..я run in order from 0xC0.
    if (point >= 0x0410 && point <= 0x044F)
        return std::uint8_t(0xC0 + (point - 0x0410));
    for (std::size_t i = 0; i < cp1251Upper.size(); ++i) {
        if (cp1251Upper[i] != 0 && cp1251Upper[i] == point)
            return std::uint8_t(0x80 + i);
    }
    return std::nullopt;
}

} // namespace

std::optional<std::map<std::string, std::string>> parseFormURLEncoded(std::string_view body)
{
    if (!isValidUtf8(body) || body.find('=') == std::string_view::npos)
        return std::nullopt;
    std::map<std::string, std::string> pairs;
    std::size_t start = 0;
    while (start <= body.size()) {
        const std::size_t amp = body.find('&', start);
        std::string_view piece
            = body.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        start = amp == std::string_view::npos ? body.size() + 1 : amp + 1;
        while (!piece.empty() && piece.front() == '=')
            piece.remove_prefix(1);
        const std::size_t eq = piece.find('=');
        if (eq == std::string_view::npos || eq == 0 || eq + 1 == piece.size())
            continue;
        pairs[decodeFormPart(piece.substr(0, eq))] = decodeFormPart(piece.substr(eq + 1));
    }
    if (pairs.empty())
        return std::nullopt;
    return pairs;
}

std::string signRequestJSONFromForm(const std::map<std::string, std::string>& form)
{
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    const auto take = [&](const char* member, std::initializer_list<const char*> fields) {
        for (const char* field : fields) {
            if (const auto found = form.find(field); found != form.end()) {
                object[member] = found->second;
                return;
            }
        }
    };
    take("obj", { "obj", "message" });
    take("cert_thumb", { "cert_thumb", "thumbprint" });
    take("cert_sn", { "cert_sn", "serial_number" });
    // A form has only texts: its flags are the words "true" and "false"; any other word is kept as
    // text, which the request's decoding refuses like a JSON body's.
    for (const char* flag : { "cms", "detached", "silent" }) {
        if (const auto found = form.find(flag); found != form.end()) {
            if (found->second == "true" || found->second == "false")
                object[flag] = found->second == "true";
            else
                object[flag] = found->second;
        }
    }
    take("pin", { "pin" });
    take("pinfl", { "pinfl" });
    return object.dump();
}

std::optional<Bytes> windows1251Data(std::string_view utf8)
{
    const auto points = codePoints(utf8);
    if (!points)
        return std::nullopt;
    Bytes out;
    out.reserve(points->size());
    for (const char32_t point : *points) {
        const auto byte = cp1251Byte(point);
        if (!byte)
            return std::nullopt;
        out.push_back(*byte);
    }
    return out;
}

Bytes contentData(std::string_view text, std::optional<std::int64_t> codepage)
{
    Bytes utf8;
    // With room for the CMS that may be built around it.
    utf8.reserve(CMSBuilder::capacityForContent(text.size()));
    preferHugePages(utf8.data(), utf8.capacity());
    // As bytes of the same type: one memmove, not a loop converting each character.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    utf8.assign(bytes, bytes + text.size());
    if (!codepage)
        return utf8;
    switch (*codepage) {
    case 1200:
    case 1201:
        if (const auto points = codePoints(text))
            return utf16Data(*points, *codepage == 1200);
        return utf8;
    case 1251:
        return windows1251Data(text).value_or(utf8);
    default:
        return utf8;
    }
}

} // namespace orvo
