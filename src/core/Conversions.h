// Small conversions on byte buffers, texts and dates shared by the whole system.
#pragma once

#include "core/Models.h"
#include "core/Utf8.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvo
{

using Bytes = std::vector<std::uint8_t>;

// Two lower-case hexadecimal digits per byte.
std::string hexString(const std::uint8_t* data, std::size_t size);
inline std::string hexString(const Bytes& data)
{
    return hexString(data.data(), data.size());
}
// Two upper-case hexadecimal digits per byte (thumbprints).
std::string upperHexString(const std::uint8_t* data, std::size_t size);
// The value of one hexadecimal digit of either case, or -1.
int hexValue(char c);
// Reads two digits per byte; absent on an odd length or a non-hexadecimal character.
std::optional<Bytes> hexData(std::string_view text);

// Standard Base64 with padding and no line breaks.
std::string base64String(const std::uint8_t* data, std::size_t size);
inline std::string base64String(const Bytes& data)
{
    return base64String(data.data(), data.size());
}
inline std::string base64String(std::string_view data)
{
    return base64String(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
}
// Decodes standard Base64, ignoring white space; absent on any other invalid input.
std::optional<Bytes> base64Data(std::string_view text);
// Standard alphabet, "=" padding, length a multiple of four, nothing else (no blanks or line
// breaks): what pages must send where a value is Base64 or else is text.
std::optional<Bytes> strictBase64Data(std::string_view text);

inline Bytes asData(std::string_view text)
{
    return Bytes(text.begin(), text.end());
}

// Medium date and short time in the current locale and time zone.
std::string formattedString(CertificateTime time);
inline std::string formattedString(TimePoint time)
{
    return formattedString(wholeSeconds(time));
}

} // namespace orvo
