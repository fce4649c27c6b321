#include "core/OriginDisplay.h"

#include "core/AsciiCase.h"

#include <algorithm>
#include <cstdint>
#include <libpsl.h>
#include <limits>

namespace orvo
{

namespace
{

constexpr std::uint32_t punyBase = 36, punyTMin = 1, punyTMax = 26, punySkew = 38, punyDamp = 700;
constexpr std::uint32_t punyInitialBias = 72, punyInitialN = 128;

std::uint32_t adaptBias(std::uint32_t delta, std::uint32_t points, bool first)
{
    delta = first ? delta / punyDamp : delta / 2;
    delta += delta / points;
    std::uint32_t k = 0;
    while (delta > ((punyBase - punyTMin) * punyTMax) / 2) {
        delta /= punyBase - punyTMin;
        k += punyBase;
    }
    return k + (punyBase - punyTMin + 1) * delta / (delta + punySkew);
}

std::uint32_t threshold(std::uint32_t k, std::uint32_t bias)
{
    return k <= bias ? punyTMin : k >= bias + punyTMax ? punyTMax : k - bias;
}

char punyDigit(std::uint32_t d)
{
    return d < 26 ? char('a' + d) : char('0' + (d - 26));
}

std::uint32_t punyValue(char c)
{
    if (c >= '0' && c <= '9')
        return std::uint32_t(c - '0' + 26);
    if (c >= 'a' && c <= 'z')
        return std::uint32_t(c - 'a');
    if (c >= 'A' && c <= 'Z')
        return std::uint32_t(c - 'A');
    return punyBase;
}

// Code points a host must not show in Unicode: invisible or direction-changing ones, and those
// that look like the dot, slash, colon or space that give an address its shape.
bool misleadingInHost(char32_t c)
{
    // clang-format off
    static constexpr std::pair<char32_t, char32_t> ranges[] = {
        { 0x00, 0x20 }, { 0x7F, 0xA0 }, { 0xAD, 0xAD }, { 0x1680, 0x1680 }, { 0x2000, 0x200F },
        { 0x2024, 0x2024 }, { 0x2028, 0x202F }, { 0x2044, 0x2044 }, { 0x205F, 0x206F },
        { 0x2215, 0x2215 }, { 0x2236, 0x2236 }, { 0x29F8, 0x29F8 }, { 0x3000, 0x3002 },
        { 0xD800, 0xDFFF }, { 0xFE52, 0xFE52 }, { 0xFE55, 0xFE55 }, { 0xFEFF, 0xFEFF },
        { 0xFF0E, 0xFF0F }, { 0xFF1A, 0xFF1A }, { 0xFF61, 0xFF61 }, { 0xFFF9, 0xFFFF },
    };
    // clang-format on
    return c > 0x10FFFF
        || std::any_of(std::begin(ranges), std::end(ranges), [c](auto r) { return c >= r.first && c <= r.second; });
}

void appendHostUtf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

// Strict UTF-8 (no overlong forms, no surrogates); false on anything else.
bool decodeUtf8(std::string_view text, std::u32string& out)
{
    out.clear();
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const int length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
        if (length == 0 || i + std::size_t(length) > text.size())
            return false;
        char32_t c = length == 1 ? lead : lead & (0x7F >> length);
        for (int k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + std::size_t(k)]);
            if ((next & 0xC0) != 0x80)
                return false;
            c = (c << 6) | (next & 0x3F);
        }
        static constexpr char32_t smallest[] = { 0, 0, 0x80, 0x800, 0x10000 };
        if (c < smallest[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            return false;
        out += c;
        i += std::size_t(length);
    }
    return true;
}

std::vector<std::string> split(std::string_view text, char separator)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find(separator, start);
        parts.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos)
            return parts;
        start = end + 1;
    }
}

bool allOf(std::string_view text, bool (*test)(char))
{
    return !text.empty() && std::all_of(text.begin(), text.end(), test);
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool isHostByte(char c)
{
    return (c >= 'a' && c <= 'z') || isDigit(c) || c == '-' || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

bool isSchemeByte(char c)
{
    return (c >= 'a' && c <= 'z') || isDigit(c) || c == '+' || c == '-' || c == '.';
}

bool isAddressByte(char c)
{
    return isDigit(c) || (c >= 'a' && c <= 'f') || c == ':' || c == '.';
}

// A last label that is a number makes the host an IPv4 address, as browsers read it.
bool looksLikeIPv4(const std::vector<std::string>& labels)
{
    const std::string& last = labels.back().empty() && labels.size() > 1 ? labels[labels.size() - 2] : labels.back();
    if (allOf(last, isDigit))
        return true;
    return last.size() > 2 && last[0] == '0' && last[1] == 'x'
        && std::all_of(last.begin() + 2, last.end(), [](char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); });
}

// One label as a person reads it, and its punycode form; false when the label cannot be shown.
bool readLabel(const std::string& label, std::string& unicode, std::string& ascii)
{
    std::u32string points;
    if (label.rfind("xn--", 0) == 0) {
        ascii = label;
        unicode = label;
        // Shown in Unicode only when it decodes to visible text and back to the very same label.
        if (!decodePunycode(std::string_view(label).substr(4), points) || points.empty())
            return true;
        if (std::any_of(points.begin(), points.end(), misleadingInHost)
            || "xn--" + encodePunycode(points) != label)
            return true;
        unicode.clear();
        for (const char32_t c : points)
            appendHostUtf8(unicode, c);
        return true;
    }
    if (std::all_of(label.begin(), label.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        unicode = ascii = label;
        return true;
    }
    if (!decodeUtf8(label, points) || std::any_of(points.begin(), points.end(), misleadingInHost))
        return false;
    unicode = label;
    ascii = "xn--" + encodePunycode(points);
    return true;
}

const psl_ctx_t* publicSuffixes()
{
    // The system's list when it is newer than the library's own copy.
    static const psl_ctx_t* context = [] {
        const psl_ctx_t* latest = psl_latest(nullptr);
        return latest ? latest : psl_builtin();
    }();
    return context;
}

std::string joinLast(const std::vector<std::string>& labels, std::size_t count)
{
    std::string out;
    for (std::size_t i = labels.size() - count; i < labels.size(); ++i) {
        if (!out.empty())
            out += '.';
        out += labels[i];
    }
    return out;
}

} // namespace

bool decodePunycode(std::string_view ascii, std::u32string& out)
{
    out.clear();
    constexpr std::uint32_t maxInt = std::numeric_limits<std::uint32_t>::max();
    const std::size_t basic = ascii.rfind('-');
    std::size_t in = 0;
    if (basic != std::string_view::npos) {
        for (std::size_t i = 0; i < basic; ++i) {
            if (static_cast<unsigned char>(ascii[i]) >= 0x80)
                return false;
            out += char32_t(ascii[i]);
        }
        in = basic + 1;
    }
    std::uint32_t n = punyInitialN, i = 0, bias = punyInitialBias;
    while (in < ascii.size()) {
        const std::uint32_t oldI = i;
        std::uint32_t w = 1;
        for (std::uint32_t k = punyBase;; k += punyBase) {
            if (in >= ascii.size())
                return false;
            const std::uint32_t digit = punyValue(ascii[in++]);
            if (digit >= punyBase || digit > (maxInt - i) / w)
                return false;
            i += digit * w;
            const std::uint32_t t = threshold(k, bias);
            if (digit < t)
                break;
            if (w > maxInt / (punyBase - t))
                return false;
            w *= punyBase - t;
        }
        const auto points = std::uint32_t(out.size() + 1);
        bias = adaptBias(i - oldI, points, oldI == 0);
        if (i / points > maxInt - n)
            return false;
        n += i / points;
        i %= points;
        if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF) || out.size() >= 63)
            return false;
        out.insert(out.begin() + i, char32_t(n));
        ++i;
    }
    return true;
}

std::string encodePunycode(std::u32string_view label)
{
    std::string out;
    for (const char32_t c : label) {
        if (c < 0x80)
            out += char(c);
    }
    const auto basic = std::uint32_t(out.size());
    std::uint32_t handled = basic;
    if (basic > 0)
        out += '-';
    std::uint32_t n = punyInitialN, delta = 0, bias = punyInitialBias;
    while (handled < label.size()) {
        std::uint32_t m = std::numeric_limits<std::uint32_t>::max();
        for (const char32_t c : label) {
            if (c >= n && c < m)
                m = c;
        }
        delta += (m - n) * (handled + 1);
        n = m;
        for (const char32_t c : label) {
            if (c < n)
                ++delta;
            if (c != n)
                continue;
            std::uint32_t q = delta;
            for (std::uint32_t k = punyBase;; k += punyBase) {
                const std::uint32_t t = threshold(k, bias);
                if (q < t)
                    break;
                out += punyDigit(t + (q - t) % (punyBase - t));
                q = (q - t) / (punyBase - t);
            }
            out += punyDigit(q);
            bias = adaptBias(delta, handled + 1, handled == basic);
            delta = 0;
            ++handled;
        }
        ++delta;
        ++n;
    }
    return out;
}

std::vector<std::string> hostPieces(std::string_view host)
{
    std::vector<std::string> pieces = split(host, '.');
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i)
        pieces[i] += '.';
    if (pieces.size() > 1 && pieces.back().empty())
        pieces.pop_back();
    return pieces;
}

OriginDisplay describeOrigin(std::string_view origin)
{
    const auto unreadable = [](std::string_view text) { return OriginDisplay { .text = std::string(text) }; };
    OriginDisplay shown;
    shown.text = std::string(origin);
    if (origin == "null") {
        shown.kind = OriginDisplay::Kind::opaque;
        return shown;
    }
    const std::size_t schemeEnd = origin.find("://");
    if (schemeEnd == std::string_view::npos)
        return shown;
    const std::string scheme = asciiLowercased(origin.substr(0, schemeEnd));
    if (!allOf(scheme, isSchemeByte) || !(scheme[0] >= 'a' && scheme[0] <= 'z'))
        return shown;
    std::string_view authority = origin.substr(schemeEnd + 3);
    // An origin carries no path; a lone closing slash is tolerated.
    if (authority.ends_with('/'))
        authority.remove_suffix(1);
    std::string_view hostPart = authority;
    std::string_view port;
    bool bracketed = false;
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos)
            return shown;
        hostPart = authority.substr(0, close + 1);
        const std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':')
                return shown;
            port = rest.substr(1);
        }
        bracketed = true;
    } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        hostPart = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (!port.empty() && (!allOf(port, isDigit) || port.size() > 5))
        return shown;
    if (authority.ends_with(':'))
        return shown;
    const std::string host = asciiLowercased(hostPart);
    if (host.empty())
        return shown;

    shown.scheme = scheme;
    shown.port = std::string(port);
    if (bracketed) {
        if (!allOf(std::string_view(host).substr(1, host.size() - 2), isAddressByte))
            return unreadable(origin);
        shown.kind = OriginDisplay::Kind::address;
        shown.host = shown.asciiHost = shown.subdomain = host;
        return shown;
    }
    std::vector<std::string> labels = split(host, '.');
    const bool trailingDot = labels.size() > 1 && labels.back().empty();
    if (trailingDot)
        labels.pop_back();
    std::vector<std::string> unicode(labels.size()), ascii(labels.size());
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (labels[i].empty() || labels[i].size() > 255 || !allOf(labels[i], isHostByte)
            || !readLabel(labels[i], unicode[i], ascii[i]))
            return unreadable(origin);
    }
    const std::string dot = trailingDot ? "." : "";
    shown.host = joinLast(unicode, unicode.size()) + dot;
    shown.asciiHost = joinLast(ascii, ascii.size()) + dot;
    shown.subdomain = shown.host;
    if (looksLikeIPv4(labels)) {
        shown.kind = OriginDisplay::Kind::address;
        return shown;
    }
    shown.kind = OriginDisplay::Kind::localName;
    const std::string lookup = joinLast(ascii, ascii.size());
    const char* registrable = psl_registrable_domain(publicSuffixes(), lookup.c_str());
    if (!registrable)
        return shown;
    const auto count = std::size_t(std::count(registrable, registrable + std::char_traits<char>::length(registrable), '.') + 1);
    if (count > labels.size())
        return shown;
    shown.kind = OriginDisplay::Kind::site;
    shown.registrableDomain = joinLast(unicode, count) + dot;
    shown.subdomain = shown.host.substr(0, shown.host.size() - shown.registrableDomain.size());
    return shown;
}

} // namespace orvo
