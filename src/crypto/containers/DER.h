// DER (ITU-T X.690) encoder: each operation returns one complete encoding, built bottom-up.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace orvo
{

using Bytes = std::vector<std::uint8_t>;

// A value the encoder cannot write as asked (negative lengths, integers or arcs).
class DERError : public std::invalid_argument
{
public:
    using std::invalid_argument::invalid_argument;
};

namespace DER
{

inline constexpr std::uint8_t tagInteger = 0x02;
inline constexpr std::uint8_t tagBitString = 0x03;
inline constexpr std::uint8_t tagOctetString = 0x04;
inline constexpr std::uint8_t tagNull = 0x05;
inline constexpr std::uint8_t tagOID = 0x06;
inline constexpr std::uint8_t tagUTF8String = 0x0C;
inline constexpr std::uint8_t tagPrintableString = 0x13;
inline constexpr std::uint8_t tagIA5String = 0x16;
inline constexpr std::uint8_t tagSequence = 0x30;
inline constexpr std::uint8_t tagSet = 0x31;

// Length octets only. Throws DERError for a negative length.
Bytes length(std::int64_t contentLength);
Bytes tlv(std::uint8_t tag, const Bytes& content);

Bytes sequence(const std::vector<Bytes>& items);
Bytes set(const std::vector<Bytes>& items);
// Tag 0xA0 | n; n above 30 would need a multi-octet tag and is refused.
Bytes contextConstructed(std::uint8_t n, const std::vector<Bytes>& items);

// Throws DERError for a negative value.
Bytes integer(std::int64_t value);
// The bytes are an unsigned big-endian magnitude.
Bytes integer(const Bytes& bigEndianMagnitude);

Bytes bitString(const Bytes& content, std::uint8_t unusedBits = 0);
Bytes octetString(const Bytes& content);
Bytes null();

// The text's UTF-8 bytes under the tag; the character set is the caller's choice.
Bytes utf8String(std::string_view text);
Bytes printableString(std::string_view text);
Bytes ia5String(std::string_view text);

// Dotted-decimal text; empty or unreadable arcs are skipped, fewer than two arcs give 06 00.
// Throws DERError for a negative arc or a first sub-identifier beyond 64 bits.
Bytes oid(std::string_view dotted);

// One RelativeDistinguishedName: SET { SEQUENCE { OID, value } }.
Bytes rdn(std::string_view oidText, const Bytes& encodedValue);

} // namespace DER

} // namespace orvo
