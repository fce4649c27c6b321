// Assembles CMS SignedData (one signer, one certificate) and the small DER pieces around it.
#pragma once

#include "core/Models.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvo
{

using Bytes = std::vector<std::uint8_t>;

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

Bytes asn1Sequence(const Bytes& content);
Bytes asn1Set(const Bytes& content);
Bytes asn1Integer(const Bytes& bigEndian);
Bytes asn1BitString(const Bytes& content);
Bytes asn1Tag(std::uint8_t tag, const Bytes& content);

// SignedData with signatureAlgorithm sha256WithRSAEncryption. `signedAttrs` are the [0] form from
// buildCMSSignedAttributes, placed as handed in: they must be the bytes that were signed.
Bytes createCMSSignedData(
    const Bytes& data, const Bytes& signature, const Bytes& signedAttrs, const Bytes& certificate, bool detached);
// The same with signatureAlgorithm rsaEncryption.
Bytes createCMSSignedDataWithSignedAttrs(
    const Bytes& data, const Bytes& signature, const Bytes& signedAttrs, const Bytes& certificate, bool detached);
Bytes buildCMSSignerInfo(const Bytes& signature, const Bytes& signedAttrs, const Bytes& certificate);
// contentType id-data, signingTime (UTCTime), messageDigest; [0] IMPLICIT form (first byte A0).
Bytes buildCMSSignedAttributes(const Bytes& digest, TimePoint signingTime = Clock::now());
// The SET OF form a signature covers: the same bytes with the first one 31.
Bytes signedAttributesSetForm(const Bytes& signedAttrs);
// encapContentInfo; the content goes in only when present and not empty.
Bytes buildCMSContentInfo(const std::optional<Bytes>& data);
Bytes buildAlgorithmIdentifier(const Bytes& oidContent);
// (serial content bytes, issuer Name TLV); (01, 30 00) where the walk fails.
std::pair<Bytes, Bytes> extractCertificateInfo(const Bytes& certificate);
// "yyMMddHHmmss'Z'" in UTC.
std::string utcTimeText(TimePoint time);

Bytes encodeX500Name(const std::string& distinguishedName);
std::vector<std::pair<std::string, std::string>> parseDistinguishedName(const std::string& distinguishedName);

} // namespace CMSBuilder

} // namespace orvo
