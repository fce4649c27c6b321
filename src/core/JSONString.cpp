#include "core/JSONString.h"

#include "core/Conversions.h"
#include "core/Utf8.h"

#include <cstring>

namespace orvo
{

namespace
{

constexpr std::uint64_t everyByte(std::uint8_t byte)
{
    return 0x0101010101010101ULL * byte;
}

// Whether any of the eight bytes is zero.
constexpr bool hasZeroByte(std::uint64_t word)
{
    return ((word - everyByte(0x01)) & ~word & everyByte(0x80)) != 0;
}

// Whether all eight bytes are printable ASCII other than a quote and a backslash.
bool allPlain(std::uint64_t word)
{
    const bool other = (word & everyByte(0x80)) != 0 || ((word - everyByte(0x20)) & ~word & everyByte(0x80)) != 0
        || hasZeroByte(word ^ everyByte(0x7F));
    return !other && !hasZeroByte(word ^ everyByte('"')) && !hasZeroByte(word ^ everyByte('\\'));
}

bool isPlain(unsigned char c)
{
    return c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
}

// The four hex digits at `at` (after "\u"); negative when they are not.
long hexUnit(std::string_view text, std::size_t at)
{
    if (text.size() < at + 4)
        return -1;
    long unit = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        const int digit = hexValue(text[i]);
        if (digit < 0)
            return -1;
        unit = unit * 16 + digit;
    }
    return unit;
}

// Where a sink writes what is read: the caller's buffer, or nowhere when only checking.
template <typename Buffer> struct Into {
    Buffer& out;
    void append(const char* data, std::size_t size)
    {
        const auto* bytes = reinterpret_cast<const typename Buffer::value_type*>(data);
        out.insert(out.end(), bytes, bytes + size);
    }
    void push(char c) { out.push_back(typename Buffer::value_type(c)); }
};

struct Nowhere {
    void append(const char*, std::size_t) { }
    void push(char) { }
};

template <typename Sink> void putUtf8(Sink& sink, char32_t point)
{
    char bytes[4];
    std::size_t size = 0;
    if (point < 0x80) {
        bytes[size++] = char(point);
    } else if (point < 0x800) {
        bytes[size++] = char(0xC0 | (point >> 6));
        bytes[size++] = char(0x80 | (point & 0x3F));
    } else if (point < 0x10000) {
        bytes[size++] = char(0xE0 | (point >> 12));
        bytes[size++] = char(0x80 | ((point >> 6) & 0x3F));
        bytes[size++] = char(0x80 | (point & 0x3F));
    } else {
        bytes[size++] = char(0xF0 | (point >> 18));
        bytes[size++] = char(0x80 | ((point >> 12) & 0x3F));
        bytes[size++] = char(0x80 | ((point >> 6) & 0x3F));
        bytes[size++] = char(0x80 | (point & 0x3F));
    }
    sink.append(bytes, size);
}

template <typename Sink> bool read(std::string_view content, Sink& sink)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(content.data());
    const std::size_t size = content.size();
    std::size_t at = 0;
    while (at < size) {
        // A run of characters that stand for themselves is written at once; UTF-8 is only checked.
        const std::size_t runStart = at;
        for (;;) {
            at = endOfPlainJSONRun(content, at);
            if (at == size)
                break;
            // DEL is no control character to JSON.
            if (bytes[at] == 0x7F) {
                ++at;
                continue;
            }
            if (bytes[at] < 0x80)
                break;
            std::size_t badLength = 0;
            const auto [point, length] = decodeUtf8(bytes, size, at, badLength);
            if (length == 0)
                return false;
            at += length;
        }
        sink.append(content.data() + runStart, at - runStart);
        if (at == size)
            break;
        // A control character or a quote, which a string never holds as they are.
        if (bytes[at] != '\\' || at + 1 == size)
            return false;
        const char escaped = content[at + 1];
        at += 2;
        switch (escaped) {
        case '"':
        case '\\':
        case '/':
            sink.push(escaped);
            continue;
        case 'b':
            sink.push('\b');
            continue;
        case 'f':
            sink.push('\f');
            continue;
        case 'n':
            sink.push('\n');
            continue;
        case 'r':
            sink.push('\r');
            continue;
        case 't':
            sink.push('\t');
            continue;
        case 'u':
            break;
        default:
            return false;
        }
        const long unit = hexUnit(content, at);
        if (unit < 0)
            return false;
        at += 4;
        char32_t point = char32_t(unit);
        if (unit >= 0xDC00 && unit <= 0xDFFF)
            return false;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            // Only a low surrogate's escape may follow a high one.
            if (size - at < 2 || content[at] != '\\' || content[at + 1] != 'u')
                return false;
            const long low = hexUnit(content, at + 2);
            if (low < 0xDC00 || low > 0xDFFF)
                return false;
            at += 6;
            point = 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (char32_t(low) - 0xDC00);
        }
        putUtf8(sink, point);
    }
    return true;
}

} // namespace

std::size_t endOfPlainJSONRun(std::string_view text, std::size_t at)
{
    const std::size_t size = text.size();
    // Eight at a time: the long strings read here are megabytes of such characters.
    while (at + 8 <= size) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + at, sizeof word);
        if (!allPlain(word))
            break;
        at += 8;
    }
    while (at < size && isPlain(static_cast<unsigned char>(text[at])))
        ++at;
    return at;
}

bool appendJSONStringContent(std::string_view content, std::string& out)
{
    Into<std::string> sink { out };
    return read(content, sink);
}

bool appendJSONStringContent(std::string_view content, std::vector<std::uint8_t>& out)
{
    Into<std::vector<std::uint8_t>> sink { out };
    return read(content, sink);
}

bool isJSONStringContent(std::string_view content)
{
    Nowhere sink;
    return read(content, sink);
}

} // namespace orvo
