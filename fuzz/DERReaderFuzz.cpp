// libFuzzer entry for the DER reader, the one way the agent reads DER: any input must be walked
// element by element inside its bounds, and every header read must stay inside the data.
#include "crypto/containers/DERReader.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace
{

void walk(orvo::DERReader& reader, std::size_t dataSize)
{
    while (!reader.atEnd()) {
        const auto element = reader.next();
        if (!element) {
            if (!reader.failed())
                __builtin_trap();
            return;
        }
        if (element->end() > reader.end() || element->end() > dataSize || element->totalLength() == 0)
            __builtin_trap();
        if (auto inside = reader.enter(*element)) {
            if (inside->position() != element->valueOffset() || inside->end() != element->end())
                __builtin_trap();
            walk(*inside, dataSize);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::span<const std::uint8_t> input(data, size);
    orvo::DERReader reader(input);
    walk(reader, size);

    // Header reads anywhere, and the element read agreeing with them.
    for (std::size_t offset = 0; offset < size && offset < 4096; ++offset) {
        const auto header = orvo::DERReader::headerAt(input, offset);
        const auto element = orvo::DERReader::elementAt(input, offset);
        if (element
            && (!header || header->indefinite || header->length != element->value.size()
                || header->headerLength != element->headerLength))
            __builtin_trap();
        if (header && header->valueOffset() > size)
            __builtin_trap();
    }
    return 0;
}
