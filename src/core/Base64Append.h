// Base64 written at the end of a text that is being built: a signature of megabytes goes straight
// into its reply instead of being made a text of its own and then copied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <openssl/evp.h>
#include <string>

namespace orvo
{

// Standard Base64 with padding and no line breaks, as base64String writes it.
inline void appendBase64(std::string& out, const std::uint8_t* data, std::size_t size)
{
    const std::size_t at = out.size();
    out.resize(at + 4 * ((size + 2) / 3));
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + at), data, int(size));
    out.resize(at + std::size_t(written));
}

} // namespace orvo
