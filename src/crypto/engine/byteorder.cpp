/*
 * Holds the engine's byte-order helpers: copies that mirror byte positions within 4- or 8-byte
 * groups by XOR on the index, an in-place word byte swap, a pattern fill for wiping memory, and a
 * lowest-set-bit lookup on orvo_ctz_word. Library open and close call OrvoRndInitialize and
 * OrvoRndDelete.
 */
#include "crypto/engine/byteorder.h"

#include "crypto/engine/rand_lib.h"

#include <cstring>

unsigned char uchar_cleanse = 0;
std::uint32_t orvo_ctz_word = 0;

void orvo_swap_copy_str_to_u32(void* dst, std::size_t offset, const void* src, std::size_t length)
{
    auto* d = static_cast<std::uint8_t*>(dst);
    const auto* s = static_cast<const std::uint8_t*>(src);
    for (std::size_t i = 0; i < length; ++i)
        d[(offset + i) ^ 3] = s[i];
}

void orvo_swap_copy_str_to_u64(void* dst, std::size_t offset, const void* src, std::size_t length)
{
    auto* d = static_cast<std::uint8_t*>(dst);
    const auto* s = static_cast<const std::uint8_t*>(src);
    for (std::size_t i = 0; i < length; ++i)
        d[(offset + i) ^ 7] = s[i];
}

void orvo_swap_copy_u64_to_str(void* dst, const void* src, std::size_t length)
{
    auto* d = static_cast<std::uint8_t*>(dst);
    const auto* s = static_cast<const std::uint8_t*>(src);
    for (std::size_t i = 0; i < length; ++i)
        d[i] = s[i ^ 7];
}

void orvo_u32_mem_swap(std::uint32_t* words, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t w = words[i];
        // Reverses the four bytes, so 0x11223344 becomes 0x44332211.
        words[i] = (w >> 24) | ((w >> 8) & 0xFF00) | ((w << 8) & 0xFF0000) | (w << 24);
    }
}

void orvo_mem_cleanse(void* buffer, std::size_t length)
{
    auto* p = static_cast<unsigned char*>(buffer);
    // The fill starts where the last cleanse left off and steps by 17 plus the low four address
    // bits of the next byte, so consecutive calls write different patterns.
    std::size_t counter = uchar_cleanse;
    for (std::size_t i = 0; i < length; ++i) {
        p[i] = static_cast<unsigned char>(counter);
        counter += 17 + (reinterpret_cast<std::uintptr_t>(p + i + 1) & 15);
    }
    uchar_cleanse = static_cast<unsigned char>(counter);
}

int orvo_ctz()
{
    // clang-format off
    static constexpr int bit_pos[32] = {
        0, 1, 28, 2, 29, 14, 24, 3, 30, 22, 20, 15, 25, 17, 4, 8,
        31, 27, 13, 23, 21, 19, 16, 7, 26, 12, 18, 6, 11, 5, 10, 9,
    };
    // clang-format on
    const std::uint32_t w = orvo_ctz_word;
    if (w == 0)
        return 0;
    // w & (0u - w) keeps only the lowest set bit, and the product's top five bits index bit_pos; w
    // = 8 gives index 7 and the answer 3.
    return bit_pos[((w & (0u - w)) * 0x077CB531u) >> 27];
}

void orvo_lib_open()
{
    OrvoRndInitialize();
}

void orvo_lib_close()
{
    OrvoRndDelete();
}
