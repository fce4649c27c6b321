// Base64 written at the end of a text that is being built: a signature of megabytes goes straight
// into its reply instead of being made a text of its own and then copied.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <openssl/evp.h>
#include <string>

namespace orvo
{

// Standard Base64 with padding and no line breaks, as base64String writes it.
inline void appendBase64(std::string& out, const std::uint8_t* data, std::size_t size)
{
    const std::size_t length = 4 * ((size + 2) / 3);
    if (out.capacity() - out.size() < length)
        out.reserve(out.size() + length);
    // A block at a time through a buffer in the cache, appended: the text is not filled with
    // zeros first, one more pass over megabytes. A multiple of three: only the last is padded.
    constexpr std::size_t block = 3 * 4096;
    unsigned char encoded[block / 3 * 4 + 1]; // and the terminating zero it writes
    for (std::size_t at = 0; at < size; at += block) {
        const int written = EVP_EncodeBlock(encoded, data + at, int(std::min(block, size - at)));
        out.append(reinterpret_cast<const char*>(encoded), std::size_t(written));
    }
}

} // namespace orvo
