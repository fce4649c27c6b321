// Feeds the token extension's readers of vendor-service input: the message decoder, and the
// splitter of the certificate list, both on the raw input and on every byte value a message holds.
#include "extension/CertificateBlob.h"
#include "extension/CommandMessage.h"

#include <cstddef>
#include <cstdint>

namespace
{

void checkSplit(std::span<const std::uint8_t> blob)
{
    const std::uint8_t* previousEnd = blob.data();
    auto pieces = tarvik::splitCertificateBlob(blob);
    if (pieces.size() > tarvik::maxCertificatePieces)
        __builtin_trap();
    for (const auto& piece : pieces) {
        // Pieces lie inside the blob, in order, without overlapping.
        if (piece.data() < previousEnd || piece.data() + piece.size() > blob.data() + blob.size())
            __builtin_trap();
        previousEnd = piece.data() + piece.size();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::span<const std::uint8_t> input(data, size);
    checkSplit(input);
    auto message = tarvik::decodeMessage(input);
    if (!message)
        return 0;
    // Whatever the decoder accepts, the encoder writes back to the same message.
    auto body = tarvik::encodeMessage(*message);
    if (!body)
        __builtin_trap();
    auto again = tarvik::decodeMessage(*body);
    if (!again || !(*again == *message))
        __builtin_trap();
    for (const auto& [key, value] : message->dictionary) {
        if (const auto* bytes = std::get_if<tarvik::Bytes>(&value))
            checkSplit(*bytes);
    }
    return 0;
}
