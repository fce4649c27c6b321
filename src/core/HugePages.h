// Buffers of megabytes that are filled whole (a request, its data, an answer): backed by huge
// pages where the system gives them on request, they fault in once per 2 MiB rather than once
// per 4 KiB, which on virtual machines is most of what a large request costs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/mman.h>

namespace orvo
{

// Asks for huge pages under the whole 2 MiB blocks of [data, data + size); call it before the
// bytes are first written. Smaller buffers and systems without them are left as they are.
inline void preferHugePages(const void* data, std::size_t size)
{
    constexpr std::uintptr_t huge = 2 * 1024 * 1024;
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t begin = (start + huge - 1) & ~(huge - 1);
    const std::uintptr_t end = (start + size) & ~(huge - 1);
    if (size >= huge && end > begin)
        ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

} // namespace orvo
