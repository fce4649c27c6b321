// The engine's random generator (X9.17 style over GOST 28147-89), keyed from the operating system's CSPRNG.
#pragma once

#include <cstddef>
#include <cstdint>

void OrvoRndInitialize();
void OrvoRndDelete();
std::uint64_t orvo_rnd_bytes(void* buffer, std::size_t length);
std::uint64_t orvo_rnd_pseudo_bytes(void* buffer, std::size_t length);
int orvo_rnd_add(const void* data, std::size_t length);
void funcX917();

// Frees a context made with new once random bytes overwrote it, so no key or state it held stays
// in freed memory. A null context is ignored.
template <typename Context> void orvo_destroy_overwritten(Context* ctx)
{
    if (!ctx)
        return;
    orvo_rnd_bytes(ctx, sizeof *ctx);
    delete ctx;
}
