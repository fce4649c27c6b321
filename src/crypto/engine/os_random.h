// The operating system's CSPRNG, the one source of key material and nonces.
#pragma once

#include <cstddef>

// Bytes straight from the operating system's CSPRNG (keys, nonces, salts). Aborts when it cannot answer:
// handing out weak randomness is worse than stopping.
void orvo_random_bytes(void* buffer, std::size_t length);

// The same bytes for many small secret draws (signature nonces): one system call per kibibyte, from a
// page per thread that the kernel wipes in a forked child, so that parent and child never share a byte.
// Drawn bytes are erased from the page. Straight from the OS where the kernel cannot wipe on fork.
void orvo_random_bytes_pooled(void* buffer, std::size_t length);
