// The operating system's CSPRNG, the one source of key material and nonces.
#pragma once

#include <cstddef>

// Bytes straight from the operating system's CSPRNG (keys, nonces, salts). Aborts when it cannot answer:
// handing out weak randomness is worse than stopping.
void orvo_random_bytes(void* buffer, std::size_t length);
