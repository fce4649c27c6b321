/*
 * Builds DER-encoded CMS SignedData: the signed attributes, the ContentInfo wrapped around a
 * content, and X.500 names from distinguished-name text. signedDataFrame works out every header
 * from the lengths below it and returns the bytes before and after the content. signedData then
 * copies the content between them into a new buffer, while signedDataAround wraps the caller's own
 * buffer in place. Signed attributes are produced with the [0] tag used inside a SignerInfo, and
 * signedAttributesSetForm gives back the SET-tagged form.
 */
#include "signing/CMSBuilder.h"

#include "core/HugePages.h"
#include "crypto/containers/DER.h"
#include "crypto/containers/DERReader.h"
#include "crypto/containers/NameAttributes.h"

#include <algorithm>
#include <cctype>
#include <ctime>

namespace orvo::CMSBuilder
{

const Bytes oidSignedData { 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02 };
const Bytes oidData { 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01 };
const Bytes oidSHA256 { 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01 };
const Bytes oidSHA256WithRSA { 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B };
const Bytes oidRSAEncryption { 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01 };

namespace
{

const Bytes oidContentType { 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x03 };
const Bytes oidSigningTime { 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x05 };
const Bytes oidMessageDigest { 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x04 };

// Only the tag and the DER length, with no content: a tag 0x04 with a length of 300 becomes 04 82
// 01 2C, four bytes.
Bytes header(std::uint8_t tag, std::size_t contentLength)
{
    Bytes out { tag };
    const Bytes length = DER::length(std::int64_t(contentLength));
    out.insert(out.end(), length.begin(), length.end());
    return out;
}

void append(Bytes& out, std::span<const std::uint8_t> part)
{
    out.insert(out.end(), part.begin(), part.end());
}

// The cast to unsigned char keeps std::isspace defined for bytes above 0x7F.
std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    return text;
}

// A name a request writes that is not a known attribute is taken as the common name (2.5.4.3).
std::string nameAttributeOID(std::string_view key)
{
    return std::string(NameAttributes::oidOf(key).value_or("2.5.4.3"));
}

} // namespace

// Each identifier here is the OID's content bytes, wrapped with the OID tag and followed by a NULL
// parameter inside one SEQUENCE.
Bytes algorithmIdentifier(const Bytes& oidContent)
{
    return DER::sequence({ DER::tlv(DER::tagOID, oidContent), DER::null() });
}

// Two-digit-year UTCTime in UTC, always 13 characters plus the terminator, which fits the 16-byte
// buffer.
std::string utcTimeText(TimePoint time)
{
    const std::time_t seconds = Clock::to_time_t(time);
    std::tm parts {};
    gmtime_r(&seconds, &parts);
    char text[16];
    std::strftime(text, sizeof text, "%y%m%d%H%M%SZ", &parts);
    return text;
}

// The three attributes are content type (data), signing time as UTCTime (tag 0x17) and the digest.
// std::sort on Bytes compares them byte by byte, as their encodings.
Bytes buildCMSSignedAttributes(std::span<const std::uint8_t> digest, TimePoint signingTime)
{
    const std::string time = utcTimeText(signingTime);
    const auto attribute = [](const Bytes& type, const Bytes& value) {
        return DER::sequence({ DER::tlv(DER::tagOID, type), DER::set({ value }) });
    };
    std::vector<Bytes> attributes {
        attribute(oidContentType, DER::tlv(DER::tagOID, oidData)),
        attribute(oidSigningTime, DER::tlv(0x17, Bytes(time.begin(), time.end()))),
        attribute(oidMessageDigest, DER::octetString(Bytes(digest.begin(), digest.end()))),
    };
    // DER orders a SET OF by encoding; with a 32-byte digest this is the order above.
    std::sort(attributes.begin(), attributes.end());
    Bytes set = DER::set(attributes);
    // Only the tag byte changes, from SET to the context tag [0], so every length stays valid.
    set[0] = 0xA0;
    return set;
}

// Turns the [0]-tagged attributes back into a SET (0x31), the encoding the signature is computed
// over in CMS. An empty input is returned as it is.
Bytes signedAttributesSetForm(const Bytes& signedAttrs)
{
    Bytes setForm = signedAttrs;
    if (!setForm.empty())
        setForm[0] = 0x31;
    return setForm;
}

namespace
{

// A SignedData ContentInfo as what comes before its content and what comes after it: every header
// is computed from the lengths beneath it, so the content itself is written once, wherever it is.
struct SignedDataFrame {
    Bytes before;
    Bytes after;
};

// The SignerInfo uses version 1 with the certificate's issuer and serial. signedAttrs is retagged
// to [0] here whichever of the two forms the caller passes.
SignedDataFrame signedDataFrame(std::size_t contentSize, const Bytes& certificate, const Bytes& signedAttrs,
    const Bytes& signature, const Algorithms& algorithms)
{
    const auto [serial, issuer] = extractCertificateInfo(certificate);
    const Bytes version = DER::integer(1);
    Bytes attributes = signedAttrs;
    if (!attributes.empty())
        attributes[0] = 0xA0;
    const Bytes signers = DER::set({ DER::sequence({ version, DER::sequence({ issuer, DER::integer(serial) }),
        algorithms.digest, attributes, algorithms.signature, DER::octetString(signature) }) });
    const Bytes digestAlgorithms = DER::set({ algorithms.digest });
    const Bytes certificates = DER::tlv(0xA0, certificate);
    const Bytes dataType = DER::tlv(DER::tagOID, oidData);

    Bytes encapsulated; // encapContentInfo up to the content bytes
    // With no content the encapContentInfo holds only its type, so the result is detached. An
    // empty content and an absent one give the same output.
    if (contentSize == 0) {
        encapsulated = DER::sequence({ dataType });
    } else {
        // For 1000 bytes of content, octetHeader is 04 82 03 E8 and explicitLength is 1004.
        // explicitHeader is A0 82 03 EC, and the SEQUENCE length is 11 for dataType plus 4 plus
        // 1004, which is 1019.
        const Bytes octetHeader = header(DER::tagOctetString, contentSize);
        const std::size_t explicitLength = octetHeader.size() + contentSize;
        const Bytes explicitHeader = header(0xA0, explicitLength);
        encapsulated = header(DER::tagSequence, dataType.size() + explicitHeader.size() + explicitLength);
        for (const Bytes* part : std::initializer_list<const Bytes*> { &dataType, &explicitHeader, &octetHeader })
            append(encapsulated, *part);
    }
    // encapsulated stops just before the content bytes, so contentSize is added on its own.
    const std::size_t signedDataLength = version.size() + digestAlgorithms.size() + encapsulated.size() + contentSize
        + certificates.size() + signers.size();
    const Bytes signedDataHeader = header(DER::tagSequence, signedDataLength);
    const Bytes explicitHeader = header(0xA0, signedDataHeader.size() + signedDataLength);
    const Bytes contentType = DER::tlv(DER::tagOID, oidSignedData);
    const std::size_t outerLength
        = contentType.size() + explicitHeader.size() + signedDataHeader.size() + signedDataLength;

    // before runs from the outer SEQUENCE header through the encapContentInfo headers. after holds
    // the certificates [0] and the signerInfos, the last two fields written.
    SignedDataFrame frame { header(DER::tagSequence, outerLength), {} };
    for (const Bytes* part : std::initializer_list<const Bytes*> {
             &contentType, &explicitHeader, &signedDataHeader, &version, &digestAlgorithms, &encapsulated })
        append(frame.before, *part);
    frame.after.reserve(certificates.size() + signers.size());
    append(frame.after, certificates);
    append(frame.after, signers);
    return frame;
}

} // namespace

Bytes signedData(std::optional<std::span<const std::uint8_t>> content, const Bytes& certificate,
    const Bytes& signedAttrs, const Bytes& signature, const Algorithms& algorithms)
{
    const std::span<const std::uint8_t> carried = content ? *content : std::span<const std::uint8_t>();
    const SignedDataFrame frame = signedDataFrame(carried.size(), certificate, signedAttrs, signature, algorithms);
    Bytes out;
    out.reserve(frame.before.size() + carried.size() + frame.after.size());
    // Megabytes of content are paged in once per huge page, not once per small one.
    preferHugePages(out.data(), out.capacity());
    append(out, frame.before);
    append(out, carried);
    append(out, frame.after);
    return out;
}

// The result is built in the caller's buffer and returned by move, so the content vector passed in
// no longer holds the content.
Bytes signedDataAround(Bytes& content, const Bytes& certificate, const Bytes& signedAttrs, const Bytes& signature,
    const Algorithms& algorithms)
{
    const SignedDataFrame frame = signedDataFrame(content.size(), certificate, signedAttrs, signature, algorithms);
    // Everything that may throw comes first: past the reservation nothing allocates.
    content.reserve(frame.before.size() + content.size() + frame.after.size());
    // With the capacity reserved above, this insert shifts the content bytes once inside the same
    // allocation.
    content.insert(content.begin(), frame.before.begin(), frame.before.end());
    append(content, frame.after);
    return std::move(content);
}

// Walks Certificate, then TBSCertificate, past the [0] version, then reads the serial INTEGER, the
// signature AlgorithmIdentifier and the issuer Name. If any step fails it returns the fixed pair
// built below rather than throwing.
std::pair<Bytes, Bytes> extractCertificateInfo(const Bytes& certificate)
{
    const std::pair<Bytes, Bytes> unreadable { { 0x01 }, { 0x30, 0x00 } };
    DERReader top(std::span<const std::uint8_t>(certificate.data(), certificate.size()));
    auto cert = top.nextInside(0x30);
    auto tbs = cert ? cert->nextInside(0x30) : std::nullopt;
    if (!tbs)
        return unreadable;
    tbs->skip(0xA0); // version
    const auto serial = tbs->next(0x02);
    const auto signature = serial ? tbs->next(0x30) : std::nullopt;
    const auto issuer = signature ? tbs->next(0x30) : std::nullopt;
    if (!issuer)
        return unreadable;
    // The issuer keeps its own tag and length, so it can be placed whole into the
    // issuer-and-serial SEQUENCE.
    const auto name = issuer->encoding();
    return { Bytes(serial->value.begin(), serial->value.end()), Bytes(name.begin(), name.end()) };
}

// Splits only on ", " and cuts each piece at its first '='. A piece without '=' is dropped. For
// "CN=A, O=B,C" this gives (CN, A) and (O, "B,C"). An empty string gives no pairs.
std::vector<std::pair<std::string, std::string>> parseDistinguishedName(const std::string& distinguishedName)
{
    std::vector<std::pair<std::string, std::string>> pairs;
    std::string_view rest = distinguishedName;
    while (true) {
        const std::size_t comma = rest.find(", ");
        const std::string_view piece = rest.substr(0, comma);
        const std::size_t equals = piece.find('=');
        if (equals != std::string_view::npos)
            pairs.emplace_back(
                std::string(trimmed(piece.substr(0, equals))), std::string(trimmed(piece.substr(equals + 1))));
        if (comma == std::string_view::npos)
            break;
        rest.remove_prefix(comma + 2);
    }
    return pairs;
}

// Each pair becomes its own single-attribute RDN SET, in text order, with the value as a
// UTF8String. An empty name yields an empty SEQUENCE.
Bytes encodeX500Name(const std::string& distinguishedName)
{
    Bytes names;
    for (const auto& [key, value] : parseDistinguishedName(distinguishedName)) {
        const Bytes oid = DER::oid(nameAttributeOID(key));
        const Bytes text = DER::utf8String(value);
        append(names, DER::set({ DER::sequence({ oid, text }) }));
    }
    return DER::tlv(DER::tagSequence, names);
}

} // namespace orvo::CMSBuilder
