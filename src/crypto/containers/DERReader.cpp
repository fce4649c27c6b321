/*
 * Walks DER bytes with a cursor over a [position, end) window of one shared span, so every offset,
 * at any nesting level, counts from the start of the outermost data. headerAt parses the
 * identifier and length octets alone, elementAt adds the rule that the value must fit, and peek
 * and next apply that rule to the window. enter and nextInside make a child reader one level
 * deeper over an element's value. A malformed element sets failed_, which makes atEnd true and
 * ends all further reads.
 */
#include "crypto/containers/DERReader.h"

#include <algorithm>

namespace orvo
{

DERReader::DERReader(std::span<const std::uint8_t> data, int maxDepth)
    : DERReader(data, 0, data.size(), 0, maxDepth)
{
}

// Clamps both ends into the data and keeps to at or above from: with 8 bytes, from 10 and to 5
// become from 8 and to 8, an empty reader.
DERReader::DERReader(std::span<const std::uint8_t> data, std::size_t from, std::size_t to, int maxDepth)
    : DERReader(data, std::min(from, data.size()), std::min(std::max(from, to), data.size()), 0, maxDepth)
{
}

DERReader::DERReader(std::span<const std::uint8_t> data, std::size_t from, std::size_t to, int depth, int maxDepth)
    : data_(data)
    , position_(from)
    , end_(to)
    , depth_(depth)
    , maxDepth_(maxDepth)
{
}

std::optional<DERHeader> DERReader::headerAt(std::span<const std::uint8_t> data, std::size_t offset)
{
    const std::size_t size = data.size();
    if (offset >= size)
        return std::nullopt;
    DERHeader header;
    header.offset = offset;
    header.identifier = data[offset];
    std::size_t at = offset + 1;
    // Low five bits below 0x1F hold the tag number itself; 0x1F says base-128 octets follow.
    if ((header.identifier & 0x1F) != 0x1F) {
        header.tagNumber = header.identifier & 0x1F;
    } else {
        // High tag number: base 128, no leading 0x80 octet, at most 32 bits, and above 30.
        std::uint32_t number = 0;
        bool first = true;
        while (true) {
            if (at >= size)
                return std::nullopt;
            const std::uint8_t octet = data[at++];
            if (first && octet == 0x80)
                return std::nullopt;
            first = false;
            // Checked before the shift: above 0x1FFFFFF, seven more bits would push the top ones
            // out of 32 bits.
            if (number > (0xFFFF'FFFFu >> 7))
                return std::nullopt;
            number = number << 7 | (octet & 0x7F);
            if ((octet & 0x80) == 0)
                break;
        }
        // Numbers up to 30 fit the one-octet form, so writing them in the long form is refused.
        if (number < 31)
            return std::nullopt;
        header.tagNumber = number;
    }
    if (at >= size)
        return std::nullopt;
    const std::uint8_t first = data[at++];
    std::size_t length = 0;
    if (first == 0x80) {
        header.indefinite = true;
    } else if (first < 0x80) {
        length = first;
    } else {
        // 0xFF is reserved; a length beyond the address space cannot describe real data.
        const std::size_t count = first & 0x7F;
        // For example 0x82 0x01 0x00 gives count 2 and length 256, and with a one-octet tag
        // headerLength is 4.
        if (count == 0x7F || count > sizeof(std::size_t))
            return std::nullopt;
        // Compared as a difference with the remaining bytes, so at + count cannot wrap.
        if (count > size - at)
            return std::nullopt;
        for (std::size_t i = 0; i < count; ++i) {
            if (length > (SIZE_MAX >> 8))
                return std::nullopt;
            length = length << 8 | data[at++];
        }
    }
    header.headerLength = at - offset;
    header.length = length;
    return header;
}

std::optional<DERElement> DERReader::elementAt(std::span<const std::uint8_t> data, std::size_t offset)
{
    const auto header = headerAt(data, offset);
    // DER has no indefinite form, and a value must end inside the data.
    if (!header || header->indefinite || header->length > data.size() - header->valueOffset())
        return std::nullopt;
    DERElement element;
    element.identifier = header->identifier;
    element.tagNumber = header->tagNumber;
    element.offset = offset;
    element.headerLength = header->headerLength;
    element.value = data.subspan(header->valueOffset(), header->length);
    return element;
}

std::optional<DERElement> DERReader::peek() const
{
    if (atEnd())
        return std::nullopt;
    // first(end_) keeps the start of the span, so offsets stay absolute while no value can run
    // past this reader's end.
    return elementAt(data_.first(end_), position_);
}

std::optional<DERElement> DERReader::next()
{
    auto element = peek();
    if (!element) {
        // Only a bad element at a live position marks failure; reaching the end is not an error.
        if (!atEnd())
            failed_ = true;
        return std::nullopt;
    }
    position_ = element->end();
    return element;
}

std::optional<DERElement> DERReader::next(std::uint8_t tag)
{
    const auto element = peek();
    if (!element) {
        if (!atEnd())
            failed_ = true;
        return std::nullopt;
    }
    // A different tag leaves failed_ and the cursor unchanged, so callers can test optional fields
    // in turn.
    if (!element->is(tag))
        return std::nullopt;
    position_ = element->end();
    return element;
}

bool DERReader::skip(std::uint8_t tag)
{
    return next(tag).has_value();
}

std::optional<DERReader> DERReader::enter(const DERElement& element) const
{
    // Only an element of this range: its value must lie where its offsets say.
    if (depth_ + 1 > maxDepth_ || element.end() > end_ || element.value.data() != data_.data() + element.valueOffset())
        return std::nullopt;
    return DERReader(data_, element.valueOffset(), element.end(), depth_ + 1, maxDepth_);
}

std::optional<DERReader> DERReader::nextInside(std::uint8_t tag)
{
    const auto element = next(tag);
    if (!element)
        return std::nullopt;
    return enter(*element);
}

} // namespace orvo
