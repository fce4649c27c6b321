// Symbol visibility of the plug-in and the byte type shared by its classes.
#pragma once

#include <cstdint>
#include <vector>

// The plug-in is built with hidden symbols; only what a host or the vendor service side uses is exported.
#define TARVIK_EXPORT __attribute__((visibility("default")))

namespace tk
{
using Bytes = std::vector<std::uint8_t>;
} // namespace tk

namespace tarvik
{
using tk::Bytes;
} // namespace tarvik
