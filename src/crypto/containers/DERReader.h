// Bounds-checked DER (ITU-T X.690) reader for untrusted input: definite lengths only, every
// element inside its parent, nesting bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace orvo
{

// One element as found in the data; offsets count from the start of the data the reader was made on.
struct DERElement {
    std::uint8_t identifier = 0; // first identifier octet: class, constructed bit, low tag bits
    std::uint32_t tagNumber = 0; // the tag number, also when written in the high-tag-number form
    std::size_t offset = 0; // of the identifier octet
    std::size_t headerLength = 0;
    std::span<const std::uint8_t> value;

    std::size_t valueOffset() const { return offset + headerLength; }
    std::size_t end() const { return valueOffset() + value.size(); }
    std::size_t totalLength() const { return headerLength + value.size(); }
    // Identifier, length and value octets.
    std::span<const std::uint8_t> encoding() const { return { value.data() - headerLength, totalLength() }; }
    bool constructed() const { return (identifier & 0x20) != 0; }
    // True for a one-octet identifier equal to `tag` (0x30, 0xA0, ...).
    bool is(std::uint8_t tag) const { return identifier == tag && (tag & 0x1F) != 0x1F; }
};

// An element's header alone: its value may reach past the end of the data (a file cut short).
struct DERHeader {
    std::uint8_t identifier = 0;
    std::uint32_t tagNumber = 0;
    std::size_t offset = 0;
    std::size_t headerLength = 0;
    std::size_t length = 0; // 0 for the indefinite form
    bool indefinite = false; // BER's 0x80 length, which DER does not have

    std::size_t valueOffset() const { return offset + headerLength; }
    bool is(std::uint8_t tag) const { return identifier == tag && (tag & 0x1F) != 0x1F; }
};

class DERReader
{
public:
    // Deep enough for certificates and PKCS#12 files (about a dozen levels); hostile nesting stops here.
    static constexpr int defaultMaxDepth = 32;

    explicit DERReader(std::span<const std::uint8_t> data, int maxDepth = defaultMaxDepth);
    // A reader over [from, to) of the data, cut at its end; offsets still count from the data's start.
    DERReader(std::span<const std::uint8_t> data, std::size_t from, std::size_t to, int maxDepth = defaultMaxDepth);

    // The element at the cursor when its header is well formed (definite length, tag number
    // within 32 bits) and its value ends inside this reader's range. Does not move.
    std::optional<DERElement> peek() const;
    // The same, moving past it. A malformed element stops the reader: it reads nothing more.
    std::optional<DERElement> next();
    // The next element only when its identifier is `tag`; otherwise the cursor stays.
    std::optional<DERElement> next(std::uint8_t tag);
    // Moves past the next element when its identifier is `tag`: for optional fields.
    bool skip(std::uint8_t tag);

    // A reader over the value of an element this reader (or one inside it) returned; none when
    // that would pass the depth limit.
    std::optional<DERReader> enter(const DERElement& element) const;
    // next(tag), then enter: a reader over the value of the next element when it has the tag.
    std::optional<DERReader> nextInside(std::uint8_t tag);

    bool atEnd() const { return failed_ || position_ >= end_; }
    bool failed() const { return failed_; }
    // Cursor and end, as offsets in the data the outermost reader was made on.
    std::size_t position() const { return position_; }
    std::size_t end() const { return end_; }
    int depth() const { return depth_; }

    // The header of an element at `offset` of `data` whose value ends inside `data`.
    static std::optional<DERElement> elementAt(std::span<const std::uint8_t> data, std::size_t offset);
    // The header at `offset` when its identifier and length octets lie inside `data`, whatever the
    // length says: for walks that go on over files cut short, reading each value through a reader.
    static std::optional<DERHeader> headerAt(std::span<const std::uint8_t> data, std::size_t offset);

private:
    DERReader(std::span<const std::uint8_t> data, std::size_t from, std::size_t to, int depth, int maxDepth);

    std::span<const std::uint8_t> data_;
    std::size_t position_ = 0;
    std::size_t end_ = 0;
    int depth_ = 0;
    int maxDepth_ = defaultMaxDepth;
    bool failed_ = false;
};

} // namespace orvo
