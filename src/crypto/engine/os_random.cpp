/*
 * Draws random bytes from the kernel's getrandom, either directly or through a 1024-byte buffer
 * that each thread keeps on its own anonymous page. orvo_random_bytes loops until every byte is
 * filled, retrying after signals and aborting on any other error. orvo_random_bytes_pooled hands
 * out buffer bytes front to back and zeroes each range it hands out. It refills the whole buffer
 * when too few bytes remain, and draws directly when the page could not be set up or the request
 * exceeds 1024 bytes.
 */
#include "crypto/engine/os_random.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <sys/random.h>

void orvo_random_bytes(void* buffer, std::size_t length)
{
    auto* out = static_cast<std::uint8_t*>(buffer);
    while (length > 0) {
        // getrandom may return fewer bytes than asked, so the loop advances by got and asks again
        // for the rest.
        const ssize_t got = getrandom(out, length, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            std::fprintf(stderr, "getrandom failed: %s\n", std::strerror(errno));
            std::abort();
        }
        out += got;
        length -= std::size_t(got);
    }
}

namespace
{

constexpr std::size_t kPoolPage = 4096;
constexpr std::size_t kPoolBytes = 1024;

// Zero-filled in a forked child, where left = 0 reads as empty.
struct Pool {
    std::size_t left;
    unsigned char bytes[kPoolBytes];
};
static_assert(sizeof(Pool) <= kPoolPage);

struct PoolHolder {
    Pool* pool = nullptr;
    bool unavailable = false;
    ~PoolHolder()
    {
        if (!pool)
            return;
        explicit_bzero(pool, sizeof *pool);
        munmap(pool, kPoolPage);
    }
};

thread_local PoolHolder holder;

Pool* poolOfThisThread()
{
    if (holder.pool || holder.unavailable)
        return holder.pool;
    // The thread is marked unavailable before trying, so a failed setup, or a build without
    // MADV_WIPEONFORK, is never retried on later calls from that thread.
    holder.unavailable = true;
#ifdef MADV_WIPEONFORK
    void* page = mmap(nullptr, kPoolPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED)
        return nullptr;
    if (madvise(page, kPoolPage, MADV_WIPEONFORK) != 0) {
        munmap(page, kPoolPage);
        return nullptr;
    }
    madvise(page, kPoolPage, MADV_DONTDUMP); // best effort: future nonces stay out of core files
    holder.pool = static_cast<Pool*>(page);
    holder.unavailable = false;
#endif
    return holder.pool;
}

} // namespace

void orvo_random_bytes_pooled(void* buffer, std::size_t length)
{
    Pool* pool = poolOfThisThread();
    if (!pool || length > kPoolBytes) {
        orvo_random_bytes(buffer, length);
        return;
    }
    if (pool->left < length) {
        orvo_random_bytes(pool->bytes, kPoolBytes);
        pool->left = kPoolBytes;
    }
    // Bytes are used from the front. With left = 1000, the next draw starts at offset 24.
    unsigned char* from = pool->bytes + (kPoolBytes - pool->left);
    std::memcpy(buffer, from, length);
    explicit_bzero(from, length);
    pool->left -= length;
}
