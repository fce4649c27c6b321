#include "server/http/JSONText.h"

#include "core/Base64Append.h"
#include "core/HugePages.h"

#include <array>

namespace orvo
{

namespace
{

// Characters a JSON string carries as they are, "/" aside.
bool isPlain(char c)
{
    static constexpr auto table = [] {
        std::array<bool, 256> plain {};
        for (int byte = 0x20; byte < 0x80; ++byte)
            plain[std::size_t(byte)] = byte != '"' && byte != '\\' && byte != '/';
        return plain;
    }();
    return table[static_cast<unsigned char>(c)];
}

// Every "/" of the text as "\/".
void appendSlashesEscaped(std::string& out, std::string_view text)
{
    std::size_t from = 0;
    for (std::size_t slash = text.find('/'); slash != std::string_view::npos; slash = text.find('/', from)) {
        out.append(text.substr(from, slash - from));
        out += "\\/";
        from = slash + 1;
    }
    out.append(text.substr(from));
}

void appendString(std::string& out, const std::string& text)
{
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t plain = i;
        while (plain < text.size() && isPlain(text[plain]))
            ++plain;
        out.append(text, i, plain - i);
        i = plain;
        if (i == text.size())
            break;
        if (text[i] == '/') {
            out += "\\/";
            ++i;
            continue;
        }
        // Escapes and UTF-8 from here on as the library writes them (throwing on bad UTF-8);
        // everything before was ASCII, so this starts on a character.
        const std::string rest = OrderedJSON(text.substr(i)).dump();
        appendSlashesEscaped(out, std::string_view(rest).substr(1, rest.size() - 2));
        break;
    }
    out += '"';
}

void append(std::string& out, const OrderedJSON& value)
{
    if (value.is_string()) {
        appendString(out, value.get_ref<const std::string&>());
    } else if (value.is_object()) {
        out += '{';
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first)
                out += ',';
            first = false;
            appendString(out, it.key());
            out += ':';
            append(out, it.value());
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        bool first = true;
        for (const OrderedJSON& element : value) {
            if (!first)
                out += ',';
            first = false;
            append(out, element);
        }
        out += ']';
    } else {
        appendSlashesEscaped(out, value.dump());
    }
}

// Room for the text with its strings' "/" escaped as Base64 has them (one in 64 characters).
std::size_t estimatedSize(const OrderedJSON& value)
{
    if (value.is_string()) {
        const std::size_t size = value.get_ref<const std::string&>().size();
        return size + size / 32 + 2;
    }
    std::size_t size = 16;
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it)
            size += it.key().size() + 4 + estimatedSize(it.value());
    } else if (value.is_array()) {
        for (const OrderedJSON& element : value)
            size += 1 + estimatedSize(element);
    }
    return size;
}

} // namespace

std::string encodeJSON(const OrderedJSON& value)
{
    // The library's compact text with every "/" written "\/" (compact JSON has "/" only inside
    // strings); plain string runs are copied whole, which matters for Base64 signatures.
    std::string text;
    // Sized once: a 20 MB signature grown by doubling is copied and paged in again at every step.
    text.reserve(estimatedSize(value));
    preferHugePages(text.data(), text.capacity());
    append(text, value);
    return text;
}

void appendBase64JSON(std::string& out, const std::uint8_t* data, std::size_t size)
{
    // A multiple of three: only the last block can be padded. Each block's text stays in the cache
    // until it is copied into place.
    constexpr std::size_t block = 48 * 1024;
    std::string text;
    text.reserve(block / 3 * 4);
    for (std::size_t at = 0; at < size; at += block) {
        text.clear();
        appendBase64(text, data + at, std::min(block, size - at));
        appendSlashesEscaped(out, text);
    }
}

} // namespace orvo
