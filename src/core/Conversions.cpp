/*
 * Converts bytes to and from hexadecimal and Base64 text, and formats a certificate time for
 * display. The two hexadecimal writers share one loop over a table of digits. Base64 in both
 * directions goes through OpenSSL's EVP block calls on a buffer sized up front, which is handed to
 * preferHugePages before it is filled. strictBase64Data checks the alphabet and the padding and
 * then leaves the decoding to base64Data.
 */
#include "core/Conversions.h"

#include "core/HugePages.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <openssl/evp.h>

namespace orvo
{

namespace
{

// Each byte gives two digits from the 16-entry table, high nibble first: 0x3C gives '3' then 'C'
// (or 'c').
std::string hexWith(const char* digits, const std::uint8_t* data, std::size_t size)
{
    std::string text;
    text.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        text += digits[data[i] >> 4];
        text += digits[data[i] & 0x0F];
    }
    return text;
}

} // namespace

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string hexString(const std::uint8_t* data, std::size_t size)
{
    return hexWith("0123456789abcdef", data, size);
}

std::string upperHexString(const std::uint8_t* data, std::size_t size)
{
    return hexWith("0123456789ABCDEF", data, size);
}

// Any pair that fails hexValue rejects the whole text; an empty text gives an empty buffer, not
// nothing.
std::optional<Bytes> hexData(std::string_view text)
{
    if (text.size() % 2 != 0)
        return std::nullopt;
    Bytes bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = hexValue(text[i]);
        const int lo = hexValue(text[i + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        bytes.push_back(std::uint8_t(hi << 4 | lo));
    }
    return bytes;
}

std::string base64String(const std::uint8_t* data, std::size_t size)
{
    std::string text;
    // Four characters for each started group of three bytes: 5 bytes give 4 * ((5 + 2) / 3) = 8
    // characters, the last one '='.
    text.reserve(4 * ((size + 2) / 3));
    preferHugePages(text.data(), text.capacity());
    text.resize(4 * ((size + 2) / 3));
    // EVP_EncodeBlock returns the count without its terminating zero, so the resize that follows
    // keeps exactly the encoded text.
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), data, int(size));
    text.resize(std::size_t(written));
    return text;
}

std::optional<Bytes> base64Data(std::string_view text)
{
    // Only a text with white space is copied without it; data to sign is megabytes of Base64.
    std::string stripped;
    std::string_view clean = text;
    // Only space, newline, carriage return and tab are dropped; any other byte stays in the text
    // passed to the decoder.
    if (text.find_first_of(" \n\r\t") != std::string_view::npos) {
        stripped.reserve(text.size());
        for (char c : text)
            if (c != ' ' && c != '\n' && c != '\r' && c != '\t')
                stripped += c;
        clean = stripped;
    }
    // The length must be whole groups of four only after the white space is gone.
    if (clean.size() % 4 != 0)
        return std::nullopt;
    Bytes bytes;
    bytes.reserve(clean.size() / 4 * 3);
    preferHugePages(bytes.data(), bytes.capacity());
    bytes.resize(clean.size() / 4 * 3);
    const int written
        = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(clean.data()), int(clean.size()));
    if (written < 0)
        return std::nullopt;
    // EVP_DecodeBlock counts a padded group as three full bytes, so each trailing '=' is taken off
    // the count: "QQ==" decodes to 3, minus 2 gives 1 byte.
    std::size_t padding = 0;
    if (!clean.empty() && clean.back() == '=')
        ++padding;
    if (clean.size() > 1 && clean[clean.size() - 2] == '=')
        ++padding;
    bytes.resize(std::size_t(written) - padding);
    return bytes;
}

std::optional<Bytes> strictBase64Data(std::string_view text)
{
    if (text.size() % 4 != 0)
        return std::nullopt;
    // Padding is counted only at the end, so an '=' inside the body fails the alphabet check;
    // isalnum is given an unsigned char so bytes above 127 do not reach it as negative values.
    const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
    const std::string_view body = text.substr(0, text.size() - padding);
    const bool letters = std::all_of(body.begin(), body.end(),
        [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/'; });
    if (!letters)
        return std::nullopt;
    // The checked text has no white space, so the stripping pass in base64Data copies nothing.
    return base64Data(text);
}

std::string formattedString(CertificateTime time)
{
    // localtime_r applies the process's time zone; %e pads the day with a space, giving for
    // example "Mar  1, 2025 at 14:05".
    const auto seconds = static_cast<std::time_t>(time.time_since_epoch().count());
    std::tm tm {};
    localtime_r(&seconds, &tm);
    char buffer[64];
    std::strftime(buffer, sizeof buffer, "%b %e, %Y at %H:%M", &tm);
    return buffer;
}

} // namespace orvo
