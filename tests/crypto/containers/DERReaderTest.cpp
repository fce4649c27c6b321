/*
 * Tests the DER reader by tracing whole inputs into compact strings and by probing its header,
 * element and optional-field calls. trace walks a reader recursively, entering each constructed
 * element through a child reader, so one expected string covers nesting, primitive values,
 * refusals and the depth limit. nested and opened build matching input and trace for deep SEQUENCE
 * chains. The offsets checked are positions in the whole data, even for elements read through a
 * child reader.
 */
#include "crypto/containers/DERReader.h"

#include "ContainerTestSupport.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace orvo
{
namespace
{

using test::fromHex;
using test::toHex;

// A trace of everything the reader gives: an element as its identifier (and "#n" for a high tag
// number), then "{...}" around a constructed value or "(hex)" for a primitive one; "!" where the
// reader refuses an element, "^" where entering would pass the depth limit.
std::string trace(DERReader& reader)
{
    std::string out;
    while (!reader.atEnd()) {
        const auto element = reader.next();
        // A null element must both set failed and end the reader, so nothing after a refused
        // element is traced.
        if (!element) {
            EXPECT_TRUE(reader.failed());
            EXPECT_TRUE(reader.atEnd()) << "a refused element stops the reader";
            return out + "!";
        }
        out += toHex(Bytes { element->identifier });
        // All five low identifier bits set mark the high-tag-number form, whose number is shown
        // separately.
        if ((element->identifier & 0x1F) == 0x1F)
            out += "#" + std::to_string(element->tagNumber);
        if (!element->constructed()) {
            out += "(" + toHex(Bytes(element->value.begin(), element->value.end())) + ")";
            continue;
        }
        // No child reader means the depth limit was reached; the element is skipped and its
        // siblings are still traced.
        auto inside = reader.enter(*element);
        if (!inside) {
            out += "^";
            continue;
        }
        EXPECT_LE(inside->end(), reader.end()) << "a child never reaches past its parent";
        out += "{" + trace(*inside) + "}";
    }
    return out;
}

// Wraps NULL (0500) in SEQUENCEs, each length being the byte count so far: one level gives
// 30020500, two give 300430020500. Each level adds two bytes, so 40 levels put 80 bytes in the
// outermost, still within the one-octet short form.
std::string nested(int levels)
{
    std::string hex = "0500";
    for (int i = 0; i < levels; ++i) {
        const std::size_t length = hex.size() / 2;
        hex = "30" + toHex(Bytes { std::uint8_t(length) }) + hex;
    }
    return hex;
}

// The trace of `levels` SEQUENCEs around `inner`.
std::string opened(int levels, const std::string& inner)
{
    std::string out;
    for (int i = 0; i < levels; ++i)
        out += "30{";
    return out + inner + std::string(std::size_t(levels), '}');
}

TEST(DERReader, ReadsDefiniteLengthsInsideTheirParentsAndRefusesTheRest)
{
    struct Case {
        const char* name;
        std::string hex;
        std::string expected;
        // Cases use the reader's own limit unless they set one.
        int maxDepth = DERReader::defaultMaxDepth;
    };
    // With the default limit, 32 SEQUENCEs open and the 33rd traces as "30^". A child claiming
    // more than its parent holds is refused inside the child only, so the parent still reads the
    // sibling after it.
    const Case cases[] = {
        { "empty input reads nothing", "", "" },
        { "short form", "0402aabb", "04(aabb)" },
        { "long forms, also a needless one", "048102aabb04820001cc", "04(aabb)04(cc)" },
        { "a SEQUENCE with two children then a sibling", "300502010105000101ff", "30{02(01)05()}01(ff)" },
        { "a tag without its length", "04", "!" },
        { "a truncated long-form length", "048201", "!" },
        { "a long form with no length octets left", "0481", "!" },
        { "a value cut short", "0403aabb", "!" },
        { "a length beyond any size", "04890100000000000000000000", "!" },
        { "eight length octets far past the data", "0488ffffffffffffffff00", "!" },
        { "the indefinite form", "30800401aa0000", "!" },
        { "the reserved length octet", "04ff", "!" },
        { "an element past its parent's end, inside the data", "30030405020403aabbcc", "30{!}04(aabbcc)" },
        { "a good element before a bad one", "0101ff0405aa", "01(ff)!" },
        { "high tag number 31 in two octets", "9f1f01aa", "9f#31(aa)" },
        { "high tag number 201 in context class", "bf814903020105", "bf#201{02(05)}" },
        { "a high tag number with a leading 0x80 octet", "9f801f00", "!" },
        { "a high tag number below 31", "9f1e00", "!" },
        { "a high tag number beyond 32 bits", "9f90808080800000", "!" },
        { "a high tag number without its last octet", "9f81", "!" },
        { "40 levels stop at the default depth", nested(40), opened(32, "30^") },
        { "40 levels read whole under a higher limit", nested(40), opened(40, "05()"), 64 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes data = fromHex(c.hex);
        DERReader reader(data, c.maxDepth);
        EXPECT_EQ(trace(reader), c.expected);
    }
}

TEST(DERReader, TakesOptionalFieldsByTagAndKeepsOffsetsOfTheWholeData)
{
    // SEQUENCE { [0] { INTEGER 2 }, INTEGER 7, SEQUENCE {} }
    const Bytes data = fromHex("300aa003020102020107300000");
    DERReader top(data);
    // Takes the next element only when its identifier is 0x30 and returns a reader over its
    // content.
    auto fields = top.nextInside(0x30);
    ASSERT_TRUE(fields);
    // The first skip consumes the [0] field; the second finds INTEGER next and reports false
    // without moving or failing.
    EXPECT_TRUE(fields->skip(0xA0));
    EXPECT_FALSE(fields->skip(0xA0)) << "a missing optional field leaves the cursor";
    const auto serial = fields->next(0x02);
    ASSERT_TRUE(serial);
    // The outer header takes 2 bytes and [0] takes 5, so INTEGER 7 starts at 7, its value at 9,
    // and it ends at 10.
    EXPECT_EQ(serial->offset, 7u);
    EXPECT_EQ(serial->valueOffset(), 9u);
    EXPECT_EQ(serial->end(), 10u);
    EXPECT_FALSE(fields->next(0x02)) << "a wrong tag is not taken";
    EXPECT_FALSE(fields->failed());
    EXPECT_TRUE(fields->next(0x30));
    EXPECT_TRUE(fields->atEnd());
    EXPECT_FALSE(fields->failed());
    // The trailing 00 after the SEQUENCE is a bad element of the outer reader only.
    EXPECT_FALSE(top.next());
    EXPECT_TRUE(top.failed());

    // An element of other data is not entered.
    const Bytes other = fromHex("3000");
    const auto foreign = DERReader::elementAt(other, 0);
    ASSERT_TRUE(foreign);
    // enter refuses an element whose bytes lie in another buffer, though its shape is valid.
    EXPECT_FALSE(DERReader(data).enter(*foreign));
}

// What a lone header read gives beside the element read: the header stands when its own octets are
// there, the element only when its value is too.
TEST(DERReader, ReadsHeadersOfValuesThatRunPastTheData)
{
    struct Header {
        std::size_t headerLength;
        std::size_t length;
        bool indefinite = false;
    };
    struct Case {
        const char* name;
        std::string hex;
        std::size_t offset;
        std::optional<Header> header;
        bool element;
    };
    // headerAt needs only the identifier and length octets; elementAt also needs the whole value
    // inside the data. Eight length octets with the top bit set give 2^63 and a 10-byte header
    // (tag, 0x88, eight octets), so they stand as a header only, while nine length octets are
    // refused by both. The indefinite form reads as length 0 with its flag set and yields no
    // element.
    const Case cases[] = {
        { "short form", "0403aabbcc", 0, Header { 2, 3 }, true },
        { "long form of one octet", "0481c8" + std::string(400, 'a'), 0, Header { 3, 200 }, true },
        { "long form of two octets", "04820100" + std::string(512, 'b'), 0, Header { 4, 256 }, true },
        { "a value past the end is reported, not read", "04820100", 0, Header { 4, 256 }, false },
        { "a value one octet short", "0403aabb", 0, Header { 2, 3 }, false },
        { "the indefinite form reads as length 0", "30800000", 0, Header { 2, 0, true }, false },
        { "eight length octets, the top bit set",
            "048880000000000000"
            "00",
            0, Header { 10, std::size_t(1) << 63 }, false },
        { "nine length octets", "0489010000000000000000ff", 0, std::nullopt, false },
        { "a length octet missing", "048201", 0, std::nullopt, false },
        { "a tag without its length", "04", 0, std::nullopt, false },
        { "an offset at the end", "0403aabbcc", 5, std::nullopt, false },
        { "an offset inside", "0403aabb0500", 4, Header { 2, 0 }, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes data = fromHex(c.hex);
        const auto header = DERReader::headerAt(data, c.offset);
        ASSERT_EQ(header.has_value(), c.header.has_value());
        if (header) {
            EXPECT_EQ(header->offset, c.offset);
            EXPECT_EQ(header->headerLength, c.header->headerLength);
            EXPECT_EQ(header->length, c.header->length);
            EXPECT_EQ(header->indefinite, c.header->indefinite);
        }
        // A read element must agree with the header on header length, value size and total length.
        const auto element = DERReader::elementAt(data, c.offset);
        ASSERT_EQ(element.has_value(), c.element);
        if (element) {
            EXPECT_EQ(element->headerLength, c.header->headerLength);
            EXPECT_EQ(element->value.size(), c.header->length);
            EXPECT_EQ(element->totalLength(), c.header->headerLength + c.header->length);
        }
    }
}

} // namespace
} // namespace orvo
