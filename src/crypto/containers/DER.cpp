/*
 * Builds DER encodings bottom-up as byte vectors. Each encoder produces its content and passes it
 * to tlv, which puts the tag and the definite length from length in front. Constructed values join
 * items that are already encoded, so callers nest the calls, as rdn does. Input that an encoder
 * cannot represent, such as a negative number, a negative OID arc or a context tag above 30,
 * raises DERError.
 */
#include "crypto/containers/DER.h"

#include <charconv>
#include <limits>

namespace orvo::DER
{

namespace
{

// Items are joined in the order given, and each must already be a complete encoding.
Bytes constructed(std::uint8_t tag, const std::vector<Bytes>& items)
{
    Bytes content;
    for (const Bytes& item : items)
        content.insert(content.end(), item.begin(), item.end());
    return tlv(tag, content);
}

Bytes textString(std::uint8_t tag, std::string_view text)
{
    return tlv(tag, Bytes(text.begin(), text.end()));
}

// Base 128, most significant group first, continuation bit on all but the last octet.
void appendBase128(Bytes& out, std::uint64_t value)
{
    // Ten groups of 7 bits cover any 64-bit value. Groups are collected least significant first
    // and written in reverse; for example, 840 gives the groups 0x48 and 0x06 and the octets 86
    // 48.
    std::uint8_t groups[10];
    int count = 0;
    // The do-while makes zero yield the one octet 00.
    do {
        groups[count++] = static_cast<std::uint8_t>(value & 0x7F);
        value >>= 7;
    } while (value != 0);
    while (count > 0) {
        --count;
        out.push_back(static_cast<std::uint8_t>(groups[count] | (count > 0 ? 0x80 : 0x00)));
    }
}

} // namespace

Bytes length(std::int64_t contentLength)
{
    if (contentLength < 0)
        throw DERError("DER length must not be negative");
    // Short form below 128: 5 gives 05. Long form otherwise: 300 gives 82 01 2C, that is, the
    // count of length octets with its top bit set, then the length big-endian.
    if (contentLength < 0x80)
        return { static_cast<std::uint8_t>(contentLength) };
    Bytes octets;
    auto remaining = static_cast<std::uint64_t>(contentLength);
    while (remaining != 0) {
        octets.insert(octets.begin(), static_cast<std::uint8_t>(remaining & 0xFF));
        remaining >>= 8;
    }
    octets.insert(octets.begin(), static_cast<std::uint8_t>(0x80 | octets.size()));
    return octets;
}

Bytes tlv(std::uint8_t tag, const Bytes& content)
{
    Bytes out;
    const Bytes len = length(static_cast<std::int64_t>(content.size()));
    out.reserve(1 + len.size() + content.size());
    out.push_back(tag);
    out.insert(out.end(), len.begin(), len.end());
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Bytes sequence(const std::vector<Bytes>& items)
{
    return constructed(tagSequence, items);
}

Bytes set(const std::vector<Bytes>& items)
{
    return constructed(tagSet, items);
}

Bytes contextConstructed(std::uint8_t n, const std::vector<Bytes>& items)
{
    // 0xA0 sets the context-specific class and the constructed bit; a tag number field of 31 would
    // signal that a multi-octet tag follows.
    if (n > 30)
        throw DERError("context tag number above 30 needs a multi-octet tag");
    return constructed(static_cast<std::uint8_t>(0xA0 | n), items);
}

Bytes integer(std::int64_t value)
{
    if (value < 0)
        throw DERError("DER integer must not be negative");
    Bytes content;
    auto remaining = static_cast<std::uint64_t>(value);
    // The do-while makes zero encode as the single octet 00.
    do {
        content.insert(content.begin(), static_cast<std::uint8_t>(remaining & 0xFF));
        remaining >>= 8;
    } while (remaining != 0);
    // A leading 1 bit would read as negative, so 128 gives the content 00 80 and not 80.
    if (content.front() & 0x80)
        content.insert(content.begin(), 0x00);
    return tlv(tagInteger, content);
}

Bytes integer(const Bytes& bigEndianMagnitude)
{
    std::size_t start = 0;
    // Leading zero octets are skipped only while the octet after them keeps the value positive.
    // For example, 00 00 7F becomes 7F, but 00 80 stays 00 80, and a lone 00 stays as it is.
    while (bigEndianMagnitude.size() - start >= 2 && bigEndianMagnitude[start] == 0x00
        && (bigEndianMagnitude[start + 1] & 0x80) == 0)
        ++start;
    const bool empty = start == bigEndianMagnitude.size();
    Bytes content;
    content.reserve(bigEndianMagnitude.size() - start + 1);
    // Empty input is zero; a top-bit octet needs a 00 in front to stay positive.
    if (empty || (bigEndianMagnitude[start] & 0x80))
        content.push_back(0x00);
    content.insert(
        content.end(), bigEndianMagnitude.begin() + static_cast<std::ptrdiff_t>(start), bigEndianMagnitude.end());
    return tlv(tagInteger, content);
}

Bytes bitString(const Bytes& content, std::uint8_t unusedBits)
{
    Bytes inner;
    inner.reserve(content.size() + 1);
    // The first content octet counts the unused bits in the last octet and is written as given.
    inner.push_back(unusedBits);
    inner.insert(inner.end(), content.begin(), content.end());
    return tlv(tagBitString, inner);
}

Bytes octetString(const Bytes& content)
{
    return tlv(tagOctetString, content);
}

Bytes null()
{
    // NULL has empty content: the tag, then the length 00.
    return { tagNull, 0x00 };
}

Bytes utf8String(std::string_view text)
{
    return textString(tagUTF8String, text);
}

Bytes printableString(std::string_view text)
{
    return textString(tagPrintableString, text);
}

Bytes ia5String(std::string_view text)
{
    return textString(tagIA5String, text);
}

Bytes oid(std::string_view dotted)
{
    std::vector<std::uint64_t> arcs;
    std::size_t pos = 0;
    // The loop runs once more with pos equal to the size, so the last segment is read. Empty
    // segments from doubled or trailing dots are skipped.
    while (pos <= dotted.size()) {
        std::size_t dot = dotted.find('.', pos);
        if (dot == std::string_view::npos)
            dot = dotted.size();
        const std::string_view segment = dotted.substr(pos, dot - pos);
        pos = dot + 1;
        if (segment.empty())
            continue;
        std::int64_t signedArc = 0;
        const char* first = segment.data();
        const char* last = segment.data() + segment.size();
        // A leading '+' is accepted here because from_chars rejects it.
        if (*first == '+')
            ++first;
        auto [end, ec] = std::from_chars(first, last, signedArc);
        if (ec == std::errc() && end == last && first != last) {
            if (signedArc < 0)
                throw DERError("object identifier arcs must not be negative");
            arcs.push_back(static_cast<std::uint64_t>(signedArc));
            continue;
        }
        // A negative number too large for the signed read is still rejected as negative and never
        // reaches the unsigned read.
        if (ec == std::errc::result_out_of_range && *first == '-')
            throw DERError("object identifier arcs must not be negative");
        // Arcs beyond the signed range still read as unsigned numbers.
        std::uint64_t unsignedArc = 0;
        // Values from 2^63 to 2^64−1 fail the signed read with out_of_range and succeed here.
        auto [uend, uec] = std::from_chars(first, last, unsignedArc);
        if (uec == std::errc() && uend == last && first != last)
            arcs.push_back(unsignedArc);
    }
    // Fewer than two usable arcs give an OID with empty content.
    if (arcs.size() < 2)
        return { tagOID, 0x00 };

    constexpr std::uint64_t maxArc = std::numeric_limits<std::uint64_t>::max();
    // This guards 40 * arcs[0] + arcs[1] against 64-bit overflow. For example, 1.2.840 gives the
    // first octet 42 (40·1 + 2), then 840 as 86 48.
    if (arcs[0] > (maxArc - arcs[1]) / 40)
        throw DERError("object identifier's first arcs are too large");
    Bytes content;
    appendBase128(content, 40 * arcs[0] + arcs[1]);
    for (std::size_t i = 2; i < arcs.size(); ++i)
        appendBase128(content, arcs[i]);
    return tlv(tagOID, content);
}

Bytes rdn(std::string_view oidText, const Bytes& encodedValue)
{
    // One attribute as SET { SEQUENCE { OID, value } }. The value must already be encoded, for
    // example by utf8String.
    return set({ sequence({ oid(oidText), encodedValue }) });
}

} // namespace orvo::DER
