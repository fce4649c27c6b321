/*
 * Reads fields out of a DER X.509 certificate by walking the TBSCertificate's elements in order
 * with DERReader, checking the tag of each element it passes, rather than parsing the whole
 * structure. Distinguished names are decoded attribute by attribute, with each ASN.1 string type
 * converted to UTF-8, and are printed in reverse of DER order. Extensions are found by locating
 * the [3] wrapper and then the extension with a given OID, whose OCTET STRING content the key
 * usage, extended key usage and basic constraints readers decode. parse() runs every reader over
 * the same bytes and fills a CertificateInfo, putting a fallback value wherever a field is missing
 * or unreadable.
 */
#include "signing/X509CertificateParser.h"

#include "core/Conversions.h"
#include "crypto/containers/DERReader.h"
#include "crypto/containers/NameAttributes.h"
#include "signing/KeyAlgorithms.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <openssl/evp.h>

namespace orvo
{

namespace
{

constexpr std::uint8_t tagInteger = 0x02;
constexpr std::uint8_t tagOID = 0x06;
constexpr std::string_view commonNameOID = "2.5.4.3";
constexpr std::uint8_t tagSequence = 0x30;
// Marks a walk step whose tag is not checked; it is negative, so it can never equal a one-byte
// tag.
constexpr int anyTag = -1;

std::span<const std::uint8_t> view(const Bytes& bytes)
{
    return { bytes.data(), bytes.size() };
}

// The fields of the TBSCertificate from the serial number on (a version is stepped over).
std::optional<DERReader> tbsFields(const Bytes& cert)
{
    DERReader top(view(cert));
    auto certificate = top.nextInside(tagSequence);
    if (!certificate)
        return std::nullopt;
    auto tbs = certificate->nextInside(tagSequence);
    if (!tbs)
        return std::nullopt;
    // The version is optional and tagged [0] (0xA0). Stepping over it means the next element is
    // the serial number whether or not a version was present.
    tbs->skip(0xA0);
    return tbs;
}

// The TBSCertificate field after those named by `onTheWay` (each one's tag, or anyTag).
std::optional<DERElement> tbsField(const Bytes& cert, std::initializer_list<int> onTheWay)
{
    auto tbs = tbsFields(cert);
    if (!tbs)
        return std::nullopt;
    // Each entry consumes one element and must match its tag unless it is anyTag. For example,
    // issuerWalk {INTEGER, SEQUENCE} passes the serial number and the signature algorithm, so the
    // next element returned is the issuer.
    for (const int tag : onTheWay) {
        const auto element = tbs->next();
        if (!element || (tag != anyTag && !element->is(std::uint8_t(tag))))
            return std::nullopt;
    }
    return tbs->next();
}

// serialNumber, signature, issuer, validity, subject, subjectPublicKeyInfo.
const std::initializer_list<int> serialWalk {};
const std::initializer_list<int> issuerWalk { tagInteger, tagSequence };
// These walks differ in how strictly they check what they pass. The validity and public key walks
// check no tags, while the issuer and subject walks do, so a certificate whose issuer is not a
// SEQUENCE yields no subject.
const std::initializer_list<int> validityWalk { anyTag, anyTag, anyTag };
const std::initializer_list<int> subjectWalk { tagInteger, tagSequence, tagSequence, tagSequence };
const std::initializer_list<int> publicKeyWalk { anyTag, anyTag, anyTag, anyTag, anyTag };

// The distinguished name at the end of a walk through the certificate's fields.
std::optional<std::string> nameAt(const Bytes& cert, std::initializer_list<int> walk)
{
    const auto name = tbsField(cert, walk);
    if (!name || !name->is(tagSequence))
        return std::nullopt;
    // The name's content is given to parseDN as a position and length within the whole
    // certificate, because parseDN reads from the bytes it is given.
    return X509CertificateParser::parseDN(cert, name->valueOffset(), name->value.size());
}

// An attribute the agent does not know is shown by its OID.
std::string nameOfAttribute(const std::string& oid)
{
    return std::string(NameAttributes::shortNameOf(oid).value_or(oid));
}

std::string ascii(const std::uint8_t* data, std::size_t size)
{
    // A byte at or above 0x80 makes the whole string empty, rather than returning the part that
    // came before it.
    if (std::any_of(data, data + size, [](std::uint8_t byte) { return byte >= 0x80; }))
        return {};
    return std::string(data, data + size);
}

std::string utf8(const std::uint8_t* data, std::size_t size)
{
    std::string text(data, data + size);
    return isValidUtf8(text) ? text : std::string {};
}

// The text of `size` bytes of big-endian code units of `unit` bytes: `point` reads the code point
// at a unit, moving `at` past any further unit it takes, and gives none where the units are not
// allowed.
template <typename Point> std::string unitText(std::size_t size, std::size_t unit, Point point)
{
    // A length that is not a whole number of units gives an empty string. For example, 3 bytes of
    // a 2-byte string.
    if (size % unit != 0)
        return {};
    std::string out;
    // The loop steps by one unit after `point` returns, so `point` advances `at` only for units
    // beyond the first.
    for (std::size_t at = 0; at < size; at += unit) {
        const std::optional<std::uint32_t> cp = point(at);
        if (!cp)
            return {};
        appendUtf8(out, *cp);
    }
    return out;
}

std::string latin1(const std::uint8_t* data, std::size_t size)
{
    // Each byte is its own code point (0 to 255), so this conversion never fails.
    return unitText(size, 1, [data](std::size_t at) { return std::optional<std::uint32_t>(data[at]); });
}

std::string utf16BigEndian(const std::uint8_t* data, std::size_t size)
{
    const auto unitAt = [data](std::size_t at) { return std::uint32_t(data[at]) << 8 | data[at + 1]; };
    return unitText(size, 2, [&](std::size_t& at) -> std::optional<std::uint32_t> {
        const std::uint32_t high = unitAt(at);
        // A low surrogate with no high surrogate before it is refused.
        if (high >= 0xDC00 && high <= 0xDFFF)
            return std::nullopt;
        if (high < 0xD800 || high > 0xDBFF)
            return high;
        // Since `size` and `at` are both even, this checks that the low unit's two bytes lie
        // inside the string.
        if (at + 3 >= size)
            return std::nullopt;
        const std::uint32_t low = unitAt(at + 2);
        if (low < 0xDC00 || low > 0xDFFF)
            return std::nullopt;
        // Together with the loop's own step of 2, this skips the low unit. For example, D83D DE00
        // gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        at += 2;
        return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
    });
}

std::string utf32BigEndian(const std::uint8_t* data, std::size_t size)
{
    return unitText(size, 4, [data](std::size_t at) -> std::optional<std::uint32_t> {
        const std::uint32_t cp = std::uint32_t(data[at]) << 24 | std::uint32_t(data[at + 1]) << 16
            | std::uint32_t(data[at + 2]) << 8 | data[at + 3];
        // Values above the Unicode range, and surrogate values, make the whole string empty.
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return std::nullopt;
        return cp;
    });
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day)
{
    // Counting years from March puts the leap day at the end of the year. A 400-year era is 146097
    // days, and 719468 is the day count from 0000-03-01 to 1970-01-01. For example, 1970-01-01
    // becomes year 1969 and month index 10, which gives era 4, yearOfEra 369, dayOfYear 306 and
    // dayOfEra 135080; then 4*146097 + 135080 - 719468 = 0.
    year -= month <= 2;
    // Subtracting 399 first makes the division round down for negative years.
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const unsigned yearOfEra = unsigned(year - era * 400);
    const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + std::int64_t(dayOfEra) - 719468;
}

// There is no bounds check here: the caller must make sure `text` holds at + count characters,
// which parseASN1Date does by checking the size first. Any non-digit gives nullopt.
std::optional<unsigned> digits(const std::string& text, std::size_t at, std::size_t count)
{
    unsigned value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return std::nullopt;
        value = value * 10 + unsigned(text[i] - '0');
    }
    return value;
}

std::optional<Bytes> extensionContent(const Bytes& cert, const std::string& oid)
{
    const auto extensions = X509CertificateParser::findExtensions(cert);
    if (!extensions)
        return std::nullopt;
    return X509CertificateParser::findExtension(cert, extensions->offset, extensions->length, oid);
}

std::string digestHex(const Bytes& data, const EVP_MD* md)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // If the digest fails, the result is an empty string rather than an exception.
    if (EVP_Digest(data.data(), data.size(), digest, &size, md, nullptr) != 1)
        return {};
    return upperHexString(digest, size);
}

} // namespace

std::string X509CertificateParser::decodeOID(const std::uint8_t* data, std::size_t size)
{
    std::string text;
    std::uint64_t value = 0;
    bool first = true;
    for (std::size_t i = 0; i < size; ++i) {
        // Each byte gives 7 bits of a subidentifier, and a set high bit means more bytes follow. A
        // subidentifier still unfinished at the end of the input is dropped.
        value = value << 7 | (data[i] & 0x7F);
        if (data[i] & 0x80)
            continue;
        // The first subidentifier holds two arcs as 40*X + Y, and anything at 80 or above goes to
        // arc 2. For example, 55 04 03 gives 85, which is "2.5", then ".4.3".
        if (first) {
            if (value < 40)
                text = "0." + std::to_string(value);
            else if (value < 80)
                text = "1." + std::to_string(value - 40);
            else
                text = "2." + std::to_string(value - 80);
            first = false;
        } else {
            text += "." + std::to_string(value);
        }
        value = 0;
    }
    return text;
}

std::string X509CertificateParser::decodeString(const std::uint8_t* data, std::size_t size, std::uint8_t tag)
{
    // The cases are UTF8String (0x0C), PrintableString and IA5String (0x13, 0x16), TeletexString
    // read as Latin-1 (0x14), UniversalString (0x1C) and BMPString (0x1E). A value that fails its
    // decoding becomes an empty string.
    switch (tag) {
    case 0x0C:
        return utf8(data, size);
    case 0x13:
    case 0x16:
        return ascii(data, size);
    case 0x14:
        return latin1(data, size);
    case 0x1C:
        return utf32BigEndian(data, size);
    case 0x1E:
        return utf16BigEndian(data, size);
    default:
        // ASCII is a subset of UTF-8, so the ASCII retry could never succeed where UTF-8 failed.
        return utf8(data, size);
    }
}

std::string X509CertificateParser::parseDN(const Bytes& bytes, std::size_t offset, std::size_t length)
{
    // The check is written as a subtraction so that offset + length cannot wrap around.
    if (offset > bytes.size() || length > bytes.size() - offset)
        return {};
    std::vector<std::string> components;
    DERReader name(view(bytes).subspan(offset, length));
    while (!name.atEnd()) {
        auto set = name.nextInside(0x31);
        // A malformed SET or attribute ends the reading at that point. The components read so far
        // are still printed, unlike parseSubjectAttributes, which then returns nothing.
        if (!set)
            break;
        while (!set->atEnd()) {
            auto attribute = set->nextInside(tagSequence);
            if (!attribute)
                break;
            const auto oid = attribute->next(tagOID);
            const auto value = oid ? attribute->next() : std::nullopt;
            if (!value)
                break;
            components.push_back(nameOfAttribute(decodeOID(oid->value.data(), oid->value.size())) + "="
                + decodeString(value->value.data(), value->value.size(), value->identifier));
        }
    }
    std::string rendered;
    // Components are printed in reverse, so a DER order of C, O, CN prints as "CN=..., O=...,
    // C=...". Members of one multi-valued RDN are also separate components and are reversed too.
    for (auto it = components.rbegin(); it != components.rend(); ++it) {
        if (!rendered.empty())
            rendered += ", ";
        rendered += *it;
    }
    return rendered;
}

std::optional<std::string> X509CertificateParser::parseSubjectDN(const Bytes& cert)
{
    return nameAt(cert, subjectWalk);
}

std::vector<SubjectAttribute> X509CertificateParser::parseSubjectAttributes(const Bytes& cert)
{
    std::vector<SubjectAttribute> attributes;
    const auto name = tbsField(cert, subjectWalk);
    if (!name || !name->is(tagSequence))
        return attributes;
    DERReader rdns(view(cert).subspan(name->valueOffset(), name->value.size()));
    while (!rdns.atEnd()) {
        auto set = rdns.nextInside(0x31);
        // Unlike parseDN, OIDs are kept in dotted form here rather than given short names, and any
        // malformed part empties the whole list.
        if (!set)
            return {};
        while (!set->atEnd()) {
            auto attribute = set->nextInside(tagSequence);
            const auto oid = attribute ? attribute->next(tagOID) : std::nullopt;
            const auto value = oid ? attribute->next() : std::nullopt;
            // A name that does not read whole gives nothing to check against.
            if (!value)
                return {};
            attributes.push_back({ decodeOID(oid->value.data(), oid->value.size()),
                decodeString(value->value.data(), value->value.size(), value->identifier) });
        }
    }
    return attributes;
}

std::optional<std::string> X509CertificateParser::parseIssuerDN(const Bytes& cert)
{
    return nameAt(cert, issuerWalk);
}

std::optional<std::string> X509CertificateParser::parseSerialNumber(const Bytes& cert)
{
    const auto serial = tbsField(cert, serialWalk);
    if (!serial || !serial->is(tagInteger))
        return std::nullopt;
    // The hex covers the INTEGER's content bytes as stored, so a leading 00 sign byte stays. For
    // example, content 00 9F gives "009F".
    return upperHexString(serial->value.data(), serial->value.size());
}

std::pair<CertificateTime, CertificateTime> X509CertificateParser::parseValidityDates(const Bytes& cert, TimePoint now)
{
    const CertificateTime from = wholeSeconds(now);
    // These defaults are `now` cut to whole seconds and that plus defaultValiditySeconds. Each one
    // is replaced only by a date that parses.
    std::pair<CertificateTime, CertificateTime> dates { from, from + std::chrono::seconds(defaultValiditySeconds) };
    const auto validity = tbsField(cert, validityWalk);
    if (!validity || !validity->is(tagSequence))
        return dates;
    const auto isTime
        = [](const std::optional<DERElement>& element) { return element && (element->is(0x17) || element->is(0x18)); };
    const auto readTime = [](const DERElement& element) {
        return parseASN1Date(ascii(element.value.data(), element.value.size()), element.is(0x18));
    };
    DERReader times(validity->value);
    const auto notBefore = times.next();
    // If notBefore is missing or not a time, notAfter is not read either, and both defaults stay.
    if (!isTime(notBefore))
        return dates;
    if (const auto from = readTime(*notBefore))
        dates.first = *from;
    if (const auto notAfter = times.next(); isTime(notAfter)) {
        if (const auto to = readTime(*notAfter))
            dates.second = *to;
    }
    return dates;
}

std::optional<CertificateTime> X509CertificateParser::parseASN1Date(std::string text, bool isGeneralized)
{
    // Only a trailing 'Z' is removed. A longer tail such as fractional seconds or a "+0100" offset
    // is ignored, because only the first 12 or 14 characters are read, and every time is counted
    // as UTC.
    if (!text.empty() && text.back() == 'Z')
        text.pop_back();
    const std::size_t needed = isGeneralized ? 14 : 12;
    if (text.size() < needed)
        return std::nullopt;
    const std::size_t yearDigits = isGeneralized ? 4 : 2;
    const auto year = digits(text, 0, yearDigits);
    const auto month = digits(text, yearDigits, 2);
    const auto day = digits(text, yearDigits + 2, 2);
    const auto hour = digits(text, yearDigits + 4, 2);
    const auto minute = digits(text, yearDigits + 6, 2);
    const auto second = digits(text, yearDigits + 8, 2);
    if (!year || !month || !day || !hour || !minute || !second)
        return std::nullopt;
    std::int64_t fullYear = *year;
    if (!isGeneralized)
        fullYear += *year >= 50 ? 1900 : 2000;
    static constexpr std::array<unsigned, 12> monthDays { 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
    const bool leap = (fullYear % 4 == 0 && fullYear % 100 != 0) || fullYear % 400 == 0;
    // February 29 is accepted only in a leap year (1900 is not one, 2000 is). A second of 60 is
    // refused.
    if (*month < 1 || *month > 12 || *day < 1 || *day > monthDays[*month - 1] || (*month == 2 && *day == 29 && !leap)
        || *hour > 23 || *minute > 59 || *second > 59)
        return std::nullopt;
    const std::int64_t seconds
        = daysFromCivil(fullYear, *month, *day) * 86400 + std::int64_t(*hour) * 3600 + *minute * 60 + *second;
    return CertificateTime(std::chrono::seconds(seconds));
}

std::pair<std::string, std::string> X509CertificateParser::parsePublicKeyAlgorithm(const Bytes& cert)
{
    // This pair is the result when the SubjectPublicKeyInfo or its algorithm OID cannot be read.
    const std::pair<std::string, std::string> unknown { "", "Unknown" };
    const auto info = tbsField(cert, publicKeyWalk);
    if (!info || !info->is(tagSequence))
        return unknown;
    DERReader fields(info->value);
    // The algorithm OID is the first element of the AlgorithmIdentifier SEQUENCE at the start of
    // SubjectPublicKeyInfo. Its parameters are not read.
    auto algorithm = fields.nextInside(tagSequence);
    const auto oid = algorithm ? algorithm->next(tagOID) : std::nullopt;
    if (!oid)
        return unknown;
    std::string text = decodeOID(oid->value.data(), oid->value.size());
    std::string name = oidToAlgorithmName(text);
    return { std::move(text), std::move(name) };
}

std::string X509CertificateParser::oidToAlgorithmName(const std::string& oid)
{
    if (const KeyAlgorithm* algorithm = keyAlgorithmOf(keyAlgorithms(), oid))
        return std::string(algorithm->name);
    // An OID that the key table does not list is shown as "OID: " followed by its dotted text.
    return "OID: " + oid;
}

std::optional<X509CertificateParser::Span> X509CertificateParser::findExtensions(const Bytes& cert)
{
    auto tbs = tbsFields(cert);
    if (!tbs)
        return std::nullopt;
    // The scan continues from the serial number and skips every element until the first [3]
    // (0xA3). A malformed [3] ends the search rather than moving on to a later one.
    while (const auto element = tbs->next()) {
        if (!element->is(0xA3))
            continue;
        auto wrapper = tbs->enter(*element);
        const auto extensions = wrapper ? wrapper->next(tagSequence) : std::nullopt;
        if (!extensions)
            return std::nullopt;
        // The span is the SEQUENCE's content as a position within `cert`, which is how
        // findExtension reads it.
        return Span { extensions->valueOffset(), extensions->value.size() };
    }
    return std::nullopt;
}

std::optional<Bytes> X509CertificateParser::findExtension(
    const Bytes& cert, std::size_t extensionsOffset, std::size_t extensionsLength, const std::string& targetOID)
{
    // The check is written as a subtraction so that offset + length cannot wrap around.
    if (extensionsOffset > cert.size() || extensionsLength > cert.size() - extensionsOffset)
        return std::nullopt;
    DERReader extensions(view(cert).subspan(extensionsOffset, extensionsLength));
    while (!extensions.atEnd()) {
        auto extension = extensions.nextInside(tagSequence);
        const auto oid = extension ? extension->next(tagOID) : std::nullopt;
        // An extension that does not start with an OID ends the search with nullopt, even if the
        // target comes later.
        if (!oid)
            return std::nullopt;
        if (decodeOID(oid->value.data(), oid->value.size()) != targetOID)
            continue;
        // The critical flag is an optional BOOLEAN. Once it is stepped over, the next element must
        // be the OCTET STRING holding the extension's DER value, and the first matching extension
        // wins.
        extension->skip(0x01); // critical
        const auto value = extension->next(0x04);
        if (!value)
            return std::nullopt;
        return Bytes(value->value.begin(), value->value.end());
    }
    return std::nullopt;
}

std::vector<std::string> X509CertificateParser::parseKeyUsage(const Bytes& cert)
{
    const auto content = extensionContent(cert, "2.5.29.15");
    if (!content)
        return {};
    const auto bits = DERReader(view(*content)).next(0x03);
    // The first content byte of a BIT STRING counts the unused bits, so a usable KeyUsage needs at
    // least one byte of flags after it.
    if (!bits || bits->value.size() < 2)
        return {};
    static constexpr std::array<std::pair<std::uint8_t, std::string_view>, 8> names { {
        { 0x80, "Digital Signature" },
        { 0x40, "Non-Repudiation" },
        { 0x20, "Key Encipherment" },
        { 0x10, "Data Encipherment" },
        { 0x08, "Key Agreement" },
        { 0x04, "Certificate Signing" },
        { 0x02, "CRL Signing" },
        { 0x01, "Encipher Only" },
    } };
    std::vector<std::string> usages;
    // Bit 0 of the KeyUsage (digitalSignature) is the 0x80 bit of the first flag byte. For
    // example, content 05 A0 gives "Digital Signature" and "Key Encipherment".
    const std::uint8_t first = bits->value[1];
    for (const auto& [bit, name] : names) {
        if (first & bit)
            usages.emplace_back(name);
    }
    // decipherOnly is bit 8, so it sits in the top bit of a second flag byte.
    if (bits->value.size() > 2 && (bits->value[2] & 0x80))
        usages.emplace_back("Decipher Only");
    return usages;
}

std::vector<std::string> X509CertificateParser::parseExtendedKeyUsage(const Bytes& cert)
{
    const auto content = extensionContent(cert, "2.5.29.37");
    if (!content)
        return {};
    DERReader top(view(*content));
    auto sequence = top.nextInside(tagSequence);
    if (!sequence)
        return {};
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> names { {
        { "1.3.6.1.5.5.7.3.1", "Server Authentication" },
        { "1.3.6.1.5.5.7.3.2", "Client Authentication" },
        { "1.3.6.1.5.5.7.3.3", "Code Signing" },
        { "1.3.6.1.5.5.7.3.4", "Email Protection" },
        { "1.3.6.1.5.5.7.3.8", "Time Stamping" },
        { "1.3.6.1.5.5.7.3.9", "OCSP Signing" },
        { "1.3.6.1.4.1.311.10.3.4", "Encrypting File System" },
        { "1.3.6.1.4.1.311.20.2.2", "Smart Card Logon" },
        { "2.5.29.37.0", "Any Purpose" },
    } };
    std::vector<std::string> usages;
    // Reading stops at the first element that is not an OID. OIDs without a known name are kept as
    // dotted text.
    while (const auto oid = sequence->next(tagOID)) {
        std::string text = decodeOID(oid->value.data(), oid->value.size());
        const auto known = std::find_if(names.begin(), names.end(), [&](const auto& row) { return row.first == text; });
        usages.push_back(known != names.end() ? std::string(known->second) : std::move(text));
    }
    return usages;
}

bool X509CertificateParser::parseBasicConstraintsCA(const Bytes& cert)
{
    const auto content = extensionContent(cert, "2.5.29.19");
    if (!content)
        return false;
    DERReader top(view(*content));
    auto sequence = top.nextInside(tagSequence);
    const auto flag = sequence ? sequence->next(0x01) : std::nullopt;
    // cA comes first in BasicConstraints when it is present and is left out when false. So a
    // missing flag, or a SEQUENCE that starts with pathLen, answers false, and any nonzero byte
    // answers true.
    return flag && flag->value.size() == 1 && flag->value[0] != 0;
}

std::string X509CertificateParser::computeSHA1Thumbprint(const Bytes& data)
{
    // The digest covers every byte given, so trailing bytes after the certificate change the
    // thumbprint.
    return digestHex(data, EVP_sha1());
}

std::string X509CertificateParser::computeSHA256Thumbprint(const Bytes& data)
{
    return digestHex(data, EVP_sha256());
}

CertificateInfo X509CertificateParser::parse(const Bytes& derData, const std::string& tokenID, TimePoint now)
{
    CertificateInfo info;
    const std::optional<std::string> subject = parseSubjectDN(derData);
    info.subject = subject.value_or("Unknown Subject");
    // A certificate whose issuer cannot be read shows its subject as the issuer.
    info.issuer = parseIssuerDN(derData).value_or(info.subject);
    info.subjectAttributes = parseSubjectAttributes(derData);
    // The CN the printed subject shows first: the last in the DER's order.
    info.id = info.subject;
    // With several CNs the loop keeps the last one. With none, the id stays the whole printed
    // subject, or "Unknown Subject".
    for (const SubjectAttribute& attribute : info.subjectAttributes)
        if (attribute.oid == commonNameOID)
            info.id = attribute.value;
    // A missing or non-INTEGER serial number becomes an empty string.
    info.serialNumber = parseSerialNumber(derData).value_or("");
    std::tie(info.validFrom, info.validTo) = parseValidityDates(derData, now);
    info.thumbprint = computeSHA1Thumbprint(derData);
    info.thumbprintSHA256 = computeSHA256Thumbprint(derData);
    std::tie(info.algorithmOID, info.algorithm) = parsePublicKeyAlgorithm(derData);
    info.keyUsage = parseKeyUsage(derData);
    info.extendedKeyUsage = parseExtendedKeyUsage(derData);
    info.isCA = parseBasicConstraintsCA(derData);
    info.tokenID = tokenID;
    info.rawDataBase64 = base64String(derData);
    return info;
}

} // namespace orvo
