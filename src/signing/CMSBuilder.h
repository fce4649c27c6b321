// Assembles CMS SignedData (one signer, one certificate) and the small DER pieces around it.
#pragma once

#include "core/Models.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace orvo
{

using Bytes = std::vector<std::uint8_t>;

// What the bytes handed to a CMS signer are: the content, carried or left out, or the messageDigest
// of a content the requester hashed itself, which the CMS always leaves out. A plain flag converts
// to the first kind: whether the content is left out.
struct CMSContent {
    bool detached = false;
    bool isDigest = false;
    // With isDigest: the digests the requester named, each computed by its own hash and held in the
    // data in this order (digestSHA256, then digestGOST); none: the data is the key's own digest.
    std::uint8_t namedDigests = 0;
    static constexpr std::uint8_t digestSHA256 = 1;
    static constexpr std::uint8_t digestGOST = 2;

    constexpr CMSContent(bool leftOut = false) // NOLINT(google-explicit-constructor): a flag reads as one
        : detached(leftOut)
    {
    }
    static constexpr CMSContent digest()
    {
        CMSContent content(true);
        content.isDigest = true;
        return content;
    }
};

// Pure functions from bytes to bytes; the only outside input is the signing time handed in.
// A certificate that cannot be walked gives the default signer id (empty issuer, serial 1) and
// still produces a CMS: callers hand in certificates they have already loaded.
namespace CMSBuilder
{

// OID contents (no tag, no length).
extern const Bytes oidSignedData; // 1.2.840.113549.1.7.2
extern const Bytes oidData; // 1.2.840.113549.1.7.1
extern const Bytes oidSHA256; // 2.16.840.1.101.3.4.2.1
extern const Bytes oidSHA256WithRSA; // 1.2.840.113549.1.1.11
extern const Bytes oidRSAEncryption; // 1.2.840.113549.1.1.1

// SEQUENCE { OID, NULL }.
Bytes algorithmIdentifier(const Bytes& oidContent);

// The AlgorithmIdentifiers a SignerInfo names (and digestAlgorithms repeats).
struct Algorithms {
    Bytes digest;
    Bytes signature;
};

// contentType id-data, signingTime (UTCTime), messageDigest, in the order DER gives a SET OF;
// [0] IMPLICIT form (first byte A0).
Bytes buildCMSSignedAttributes(std::span<const std::uint8_t> digest, TimePoint signingTime = Clock::now());
// The SET OF form a signature covers: the same bytes with the first one 31.
Bytes signedAttributesSetForm(const Bytes& signedAttrs);

// ContentInfo of SignedData with one certificate and one signer. The content is carried only when
// given and not empty, and is copied once, straight into the output. `signedAttrs` in either form
// go in as [0] IMPLICIT: they must be the bytes that were signed.
Bytes signedData(std::optional<std::span<const std::uint8_t>> content, const Bytes& certificate,
    const Bytes& signedAttrs, const Bytes& signature, const Algorithms& algorithms);

// Room a content buffer keeps beyond its bytes for the CMS around it (the headers before the content
// and the certificate and signer after it), so that signedDataAround builds the CMS in that buffer.
inline constexpr std::size_t roomAroundContent = 64 * 1024;
// The capacity to give a buffer for content of `size` bytes: the room only from a megabyte on,
// where it costs little beside the content and saves a copy of it.
inline constexpr std::size_t capacityForContent(std::size_t size)
{
    return size >= 1024 * 1024 ? size + roomAroundContent : size;
}

// The same CMS as signedData with `content` carried, built in the content's own buffer: the bytes
// move up by the headers' length and the rest is appended, so that megabytes are not copied into a
// new buffer (one that has no room left is grown once). `content` is left as it was when this
// throws, and is empty when it returns.
Bytes signedDataAround(Bytes& content, const Bytes& certificate, const Bytes& signedAttrs, const Bytes& signature,
    const Algorithms& algorithms);

// The content a signature carries: none when detached.
inline std::optional<std::span<const std::uint8_t>> attached(const Bytes& data, bool detached)
{
    if (detached)
        return std::nullopt;
    return std::span<const std::uint8_t>(data.data(), data.size());
}

// (serial content bytes, issuer Name TLV); (01, 30 00) where the walk fails.
std::pair<Bytes, Bytes> extractCertificateInfo(const Bytes& certificate);
// "yyMMddHHmmss'Z'" in UTC.
std::string utcTimeText(TimePoint time);

Bytes encodeX500Name(const std::string& distinguishedName);
std::vector<std::pair<std::string, std::string>> parseDistinguishedName(const std::string& distinguishedName);

} // namespace CMSBuilder

} // namespace orvo
