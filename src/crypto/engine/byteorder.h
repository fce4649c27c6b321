// Byte-order helpers of the engine and its library open and close.
#pragma once

#include <cstddef>
#include <cstdint>

void orvo_swap_copy_str_to_u32(void* dst, std::size_t offset, const void* src, std::size_t length);
void orvo_swap_copy_str_to_u64(void* dst, std::size_t offset, const void* src, std::size_t length);
void orvo_swap_copy_u64_to_str(void* dst, const void* src, std::size_t length);
void orvo_u32_mem_swap(std::uint32_t* words, std::size_t count);
void orvo_mem_cleanse(void* buffer, std::size_t length);
extern std::uint32_t orvo_ctz_word;
int orvo_ctz(); // trailing zero bits of orvo_ctz_word, 0 for a zero word

extern unsigned char uchar_cleanse;
// Input of orvo_ctz.

void orvo_lib_open();
void orvo_lib_close();
