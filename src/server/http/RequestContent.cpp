#include "server/http/RequestContent.h"

#include "core/Conversions.h"
#include "core/HugePages.h"
#include "core/Windows1251.h"
#include "server/http/HTTPMessage.h"
#include "signing/CMSBuilder.h"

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

// The text in the code page asked for; absent when it stays UTF-8 (no code page, one not converted
// to, or a text the code page cannot hold).
std::optional<Bytes> converted(std::string_view text, std::optional<std::int64_t> codepage)
{
    if (!codepage)
        return std::nullopt;
    switch (*codepage) {
    case 1200:
    case 1201:
        if (const auto points = utf8CodePoints(text))
            return utf16Data(*points, *codepage == 1200);
        return std::nullopt;
    case 1251:
        return Windows1251::encode(text);
    default:
        return std::nullopt;
    }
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

Bytes contentData(std::string_view text, std::optional<std::int64_t> codepage)
{
    if (auto other = converted(text, codepage))
        return std::move(*other);
    Bytes utf8;
    // With room for the CMS that may be built around it.
    utf8.reserve(CMSBuilder::capacityForContent(text.size()));
    preferHugePages(utf8.data(), utf8.capacity());
    // As bytes of the same type: one memmove, not a loop converting each character.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    utf8.assign(bytes, bytes + text.size());
    return utf8;
}

Bytes contentData(Bytes utf8, std::optional<std::int64_t> codepage)
{
    if (auto other = converted(std::string_view(reinterpret_cast<const char*>(utf8.data()), utf8.size()), codepage))
        return std::move(*other);
    return utf8;
}

} // namespace orvo
