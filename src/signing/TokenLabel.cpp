/*
 * Turns raw token label bytes into UTF-8 text, trying UTF-8 before Windows-1251, and encodes
 * data-object labels the other way, preferring Windows-1251 with UTF-8 as fallback.
 */
#include "signing/TokenLabel.h"

#include "core/Conversions.h"
#include "core/Windows1251.h"

namespace orvo::TokenLabel
{

namespace
{

std::string trimControls(std::string text)
{
    // Bytes below 0x20 and DEL count as controls; UTF-8 multi-byte sequences use only bytes of
    // 0x80 or above, so trimming never cuts a character. Example: "Key\0\0" becomes "Key";
    // controls inside the text stay.
    const auto isControl = [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; };
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isControl(text[begin]))
        ++begin;
    while (end > begin && isControl(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

} // namespace

std::optional<std::string> decode(const Bytes& bytes)
{
    const std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // UTF-8 is tried first; pure ASCII is valid in both encodings and reads the same either way.
    if (isValidUtf8(raw))
        return trimControls(std::string(raw));
    if (std::optional<std::string> text = Windows1251::decode(bytes))
        return trimControls(std::move(*text));
    return std::nullopt;
}

Bytes encodeForDataObject(std::string_view utf8)
{
    if (std::optional<Bytes> bytes = Windows1251::encode(utf8))
        return std::move(*bytes);
    return Bytes(utf8.begin(), utf8.end());
}

} // namespace orvo::TokenLabel
