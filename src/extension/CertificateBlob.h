// Splits the vendor service's certificate blob (DER certificates joined by "||") into pieces.
#pragma once

#include "extension/ExtensionExport.h"

#include <span>
#include <vector>

namespace tarvik
{

inline constexpr std::size_t maxCertificatePieces = 10;

// The pieces in the service's order, so that piece i is the service's certificate i. A piece that
// starts a complete DER element followed by "||" or the end is cut by its DER length, since "||"
// bytes can occur inside a certificate; anything else runs to the next "||". An empty last piece
// (a blob ending in "||") is dropped, and pieces past maxPieces are ignored.
TARVIK_EXPORT std::vector<std::span<const std::uint8_t>> splitCertificateBlob(
    std::span<const std::uint8_t> blob, std::size_t maxPieces = maxCertificatePieces);

} // namespace tarvik
