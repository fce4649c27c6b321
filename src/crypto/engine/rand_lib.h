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
