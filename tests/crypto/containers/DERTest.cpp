/*
 * Checks the DER encoder against fixed hex outputs for lengths, integers, object identifiers,
 * strings and constructed types, and checks that it throws DERError on values it cannot encode.
 * Each encoding case pairs a readable name with a deferred call and the hex it must produce. A
 * single loop runs every call and reports a mismatch under that case's name.
 */
#include "crypto/containers/DER.h"

#include "ContainerTestSupport.h"

#include <functional>
#include <gtest/gtest.h>

namespace orvo
{
namespace
{

using test::fromHex;
using test::toHex;

// One table row: the encoder call is held in a std::function so that it runs only inside the
// checking loop, where a mismatch is reported with `name`.
struct EncodingCase {
    const char* name;
    std::function<Bytes()> encode;
    const char* expectedHex;
};

TEST(DER, EncodesTheTablesOfLengthsIntegersAndIdentifiers)
{
    // Lengths below 128 take the short form, one octet. From 128 on, the long form is used: 0x80
    // plus the count of length octets, then the value. So 200 becomes 81 c8, 65536 needs three
    // octets (83 01 00 00), and INT64_MAX needs eight (88 …). An integer whose top bit is set gets
    // a leading 00 so that it stays non-negative: 128 becomes 02 02 00 80.
    const EncodingCase cases[] = {
        { "length 0", [] { return DER::length(0); }, "00" },
        { "length 127", [] { return DER::length(127); }, "7f" },
        { "length 128", [] { return DER::length(128); }, "8180" },
        { "length 200", [] { return DER::length(200); }, "81c8" },
        { "length 255", [] { return DER::length(255); }, "81ff" },
        { "length 256", [] { return DER::length(256); }, "820100" },
        { "length 1000", [] { return DER::length(1000); }, "8203e8" },
        { "length 65535", [] { return DER::length(65535); }, "82ffff" },
        { "length 65536", [] { return DER::length(65536); }, "83010000" },
        { "length 2^63-1", [] { return DER::length(INT64_MAX); }, "887fffffffffffffff" },
        { "integer 0", [] { return DER::integer(std::int64_t { 0 }); }, "020100" },
        { "integer 3", [] { return DER::integer(std::int64_t { 3 }); }, "020103" },
        { "integer 127", [] { return DER::integer(std::int64_t { 127 }); }, "02017f" },
        { "integer 128", [] { return DER::integer(std::int64_t { 128 }); }, "02020080" },
        { "integer 256", [] { return DER::integer(std::int64_t { 256 }); }, "02020100" },
        { "integer 2000", [] { return DER::integer(std::int64_t { 2000 }); }, "020207d0" },
        { "integer bytes none", [] { return DER::integer(Bytes {}); }, "020100" },
        { "integer bytes 00 00 01",
            [] {
                // Redundant leading zero octets are dropped, leaving the minimal content 01.
                return DER::integer(Bytes { 0x00, 0x00, 0x01 });
            },
            "020101" },
        { "integer bytes 00 00",
            [] {
                // All-zero input shrinks to the single octet 00, the same as the empty input
                // above.
                return DER::integer(Bytes { 0x00, 0x00 });
            },
            "020100" },
        { "integer bytes 80", [] { return DER::integer(Bytes { 0x80 }); }, "02020080" },
        { "integer bytes 00 80",
            [] {
                // The one leading 00 that keeps 0x80 non-negative stays; with the case below, this
                // shows that any extra zeros beyond it are dropped.
                return DER::integer(Bytes { 0x00, 0x80 });
            },
            "02020080" },
        { "integer bytes 00 00 80",
            [] {
                // Two leading zeros shrink to one, giving the same encoding as the two cases
                // above.
                return DER::integer(Bytes { 0x00, 0x00, 0x80 });
            },
            "02020080" },
        { "oid rsaEncryption", [] { return DER::oid("1.2.840.113549.1.1.1"); }, "06092a864886f70d010101" },
        { "oid O'z DSt key", [] { return DER::oid("1.2.860.3.15.1.1.2.1"); }, "06092a865c030f01010201" },
        { "oid commonName", [] { return DER::oid("2.5.4.3"); }, "0603550403" },
        { "oid single arc", [] { return DER::oid("1"); }, "0600" },
        { "oid empty", [] { return DER::oid(""); }, "0600" },
        { "oid empty segment", [] { return DER::oid("1..2"); }, "06012a" },
        { "oid unreadable segment", [] { return DER::oid("1.2.x.3"); }, "06022a03" },
        { "null", [] { return DER::null(); }, "0500" },
        { "bit string",
            [] {
                // Expected bytes: tag 03, length 04, unused-bit count 00, then the three content
                // octets. The split hex literal is a single string.
                return DER::bitString({ 0x04, 0xAA, 0xBB }, 0);
            },
            "0304000"
            "4aabb" },
        { "bit string keeps padding bits", [] { return DER::bitString({ 0xFF }, 4); }, "030204ff" },
        { "rdn",
            [] {
                // The value bytes are written as given, inside SEQUENCE { OID, value }, and that
                // SEQUENCE is wrapped in a SET: 31 0a 30 08, then the OID, then 0c 01 41.
                return DER::rdn("2.5.4.3", { 0x0C, 0x01, 0x41 });
            },
            "310a300806035504030c0141" },
        { "set keeps order",
            [] {
                // Elements come out in call order (0b before 0a). The encoder does not sort the
                // SET members.
                return DER::set({ { 0x02, 0x01, 0x0B }, { 0x02, 0x01, 0x0A } });
            },
            "310602010b02010a" },
        { "context 0",
            [] {
                // A context-specific constructed tag is 0xa0 combined with the tag number, so [0]
                // is a0 and [3] below is a3.
                return DER::contextConstructed(0, { { 0x05, 0x00 } });
            },
            "a0020500" },
        { "context 3",
            [] {
                return DER::contextConstructed(3, { { 0x05, 0x00 } });
            },
            "a3020500" },
        { "context empty", [] { return DER::contextConstructed(0, {}); }, "a000" },
        { "utf8", [] { return DER::utf8String("Ф"); }, "0c02d0a4" },
        { "printable unchecked", [] { return DER::printableString("Ф"); }, "1302d0a4" },
        { "ia5", [] { return DER::ia5String("a@b"); }, "1603614062" },
        { "octet string long form", [] { return DER::octetString(Bytes(130, 0x11)); },
            "048182"
            "1111111111111111111111111111111111111111111111111111111111111111"
            "1111111111111111111111111111111111111111111111111111111111111111"
            "1111111111111111111111111111111111111111111111111111111111111111"
            "1111111111111111111111111111111111111111111111111111111111111111"
            "1111" },
    };
    // Hex comparison makes a failure show the whole encoding, and `name` says which row failed.
    for (const auto& c : cases)
        EXPECT_EQ(toHex(c.encode()), c.expectedHex) << c.name;
}

// Each call must throw rather than return bytes. Negative lengths and integers are refused, and so
// are negative or overflowing OID arcs. Tag number 31 would need the multi-octet tag form. A first
// arc of 2^64-1 cannot be combined with the second arc (first × 40 + second) in 64 bits.
TEST(DER, RefusesValuesItCannotEncodeInsteadOfWritingWrongBytes)
{
    EXPECT_THROW(DER::length(-1), DERError);
    EXPECT_THROW(DER::integer(std::int64_t { -1 }), DERError);
    EXPECT_THROW(DER::oid("1.2.-5"), DERError);
    EXPECT_THROW(DER::oid("1.-99999999999999999999999"), DERError);
    EXPECT_THROW(DER::contextConstructed(31, {}), DERError);
    EXPECT_THROW(DER::oid("18446744073709551615.1"), DERError);
}

} // namespace
} // namespace orvo
