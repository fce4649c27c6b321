// Splits the vendor service's certificate blob into pieces.
#include "extension/CertificateBlob.h"

#include <optional>

namespace tarvik
{
namespace
{

constexpr std::uint8_t separator = '|';

// End of the DER SEQUENCE that starts at offset, when its header is well formed and it fits.
std::optional<std::size_t> derSequenceEnd(std::span<const std::uint8_t> blob, std::size_t offset)
{
    std::size_t size = blob.size();
    if (size - offset < 2 || blob[offset] != 0x30)
        return std::nullopt;
    std::size_t header = 2;
    std::size_t length = blob[offset + 1];
    if (length & 0x80) {
        std::size_t count = length & 0x7F;
        // Indefinite lengths are not DER; four length bytes already exceed any message.
        if (count == 0 || count > 4 || size - offset < 2 + count)
            return std::nullopt;
        length = 0;
        for (std::size_t i = 0; i < count; ++i)
            length = (length << 8) | blob[offset + 2 + i];
        header += count;
    }
    if (size - offset - header < length)
        return std::nullopt;
    return offset + header + length;
}

bool separatorAt(std::span<const std::uint8_t> blob, std::size_t offset)
{
    return offset + 1 < blob.size() && blob[offset] == separator && blob[offset + 1] == separator;
}

} // namespace

std::vector<std::span<const std::uint8_t>> splitCertificateBlob(
    std::span<const std::uint8_t> blob, std::size_t maxPieces)
{
    std::vector<std::span<const std::uint8_t>> pieces;
    std::size_t start = 0;
    while (!blob.empty() && pieces.size() < maxPieces) {
        std::size_t end;
        if (auto element = derSequenceEnd(blob, start);
            element && (*element == blob.size() || separatorAt(blob, *element))) {
            end = *element;
        } else {
            end = start;
            while (end < blob.size() && !separatorAt(blob, end))
                ++end;
        }
        pieces.push_back(blob.subspan(start, end - start));
        if (!separatorAt(blob, end))
            break;
        start = end + 2;
        if (start == blob.size())
            break;
    }
    return pieces;
}

} // namespace tarvik
