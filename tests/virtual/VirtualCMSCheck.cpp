/*
 * Checks a CMS SignedData from a virtual token against the data and the signer's certificate.
 * parseCMS walks the DER by hand, using children() to split one span into its direct elements; it
 * pulls out the encapsulated content, the signed attributes, their messageDigest and the
 * signature. verifiesWith then compares the content and the digest with the data, and verifies the
 * signature over the hashed attributes with the certificate's key. Any index past an element list
 * ends parsing as "not a SignedData".
 */
#include "VirtualCMSCheck.h"

#include "crypto/engine/OrvoHash.h"
#include "crypto/engine/OrvoSign.h"
#include "signing/OzDStCMS.h"

#include <optional>
#include <stdexcept>

namespace orvo::test
{
namespace
{

// The parts of a CMS SignedData our check needs, read with a small DER walker.
struct ParsedCMS {
    Bytes content; // empty when detached
    Bytes signedAttributes; // as a SET (tag 31)
    Bytes messageDigest;
    Bytes signature;
};

// start is the tag's offset, valueStart the first byte after tag and length, and end one past the
// value.
struct Element {
    std::uint8_t tag;
    std::size_t start, valueStart, end;
};

// Reads one-byte tags, and both short and long length forms; in the long form, the low seven bits
// count big-endian length bytes. For example, 0x82 0x01 0x00 gives count 2, length 256 and header
// 4.
std::vector<Element> children(const Bytes& der, std::size_t from, std::size_t to)
{
    std::vector<Element> out;
    std::size_t at = from;
    // Two bytes are the least an element can have: a tag and a short length.
    while (at + 2 <= to) {
        const std::uint8_t tag = der[at];
        std::size_t length = der[at + 1];
        std::size_t header = 2;
        if (length & 0x80) {
            const std::size_t count = length & 0x7F;
            length = 0;
            for (std::size_t i = 0; i < count; ++i)
                length = (length << 8) | der.at(at + 2 + i);
            header += count;
        }
        out.push_back({ tag, at, at + header, at + header + length });
        at += header + length;
    }
    return out;
}

std::optional<ParsedCMS> parseCMS(const Bytes& cms)
{
    try {
        ParsedCMS parsed;
        const auto contentInfo = children(cms, 0, cms.size()).at(0);
        // Child 0 is the contentType OID; child 1 is the [0] wrapper around SignedData.
        const auto explicitSignedData = children(cms, contentInfo.valueStart, contentInfo.end).at(1);
        const auto signedData = children(cms, explicitSignedData.valueStart, explicitSignedData.end).at(0);
        const auto parts = children(cms, signedData.valueStart, signedData.end);
        // parts[2] follows version and digestAlgorithms; when content is attached, its second
        // child is the [0] holding the OCTET STRING.
        const auto encapsulated = children(cms, parts.at(2).valueStart, parts.at(2).end);
        if (encapsulated.size() > 1) {
            const auto octets = children(cms, encapsulated[1].valueStart, encapsulated[1].end).at(0);
            parsed.content.assign(cms.begin() + long(octets.valueStart), cms.begin() + long(octets.end));
        }
        // signerInfos is always the last field, so any certificates or CRLs before it do not shift
        // it.
        const auto signerInfos = parts.back();
        const auto signerInfo = children(cms, signerInfos.valueStart, signerInfos.end).at(0);
        for (const auto& field : children(cms, signerInfo.valueStart, signerInfo.end)) {
            if (field.tag == 0xA0) {
                // The signature covers the attributes encoded as a SET, not under their [0] tag,
                // so the copied tag byte is rewritten.
                parsed.signedAttributes.assign(cms.begin() + long(field.start), cms.begin() + long(field.end));
                parsed.signedAttributes[0] = 0x31;
                for (const auto& attribute : children(cms, field.valueStart, field.end)) {
                    const auto pieces = children(cms, attribute.valueStart, attribute.end);
                    const Bytes oid(cms.begin() + long(pieces.at(0).valueStart), cms.begin() + long(pieces.at(0).end));
                    // The value of the attribute with this OID goes into messageDigest; other
                    // attributes are skipped.
                    if (oid == Bytes { 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x04 }) {
                        const auto value = children(cms, pieces.at(1).valueStart, pieces.at(1).end).at(0);
                        parsed.messageDigest.assign(
                            cms.begin() + long(value.valueStart), cms.begin() + long(value.end));
                    }
                }
            }
            if (field.tag == 0x04)
                parsed.signature.assign(cms.begin() + long(field.valueStart), cms.begin() + long(field.end));
        }
        return parsed;
    } catch (const std::out_of_range&) {
        return std::nullopt;
    }
}

// True when the CMS carries `data` (or leaves it out when detached) and its signature verifies
// with the certificate's key under our engine.
} // namespace

::testing::AssertionResult verifiesWith(const Bytes& cms, const Bytes& data, bool detached, const Bytes& certificate)
{
    const auto parsed = parseCMS(cms);
    if (!parsed)
        return ::testing::AssertionFailure() << "not a SignedData";
    // Detached means no content at all; attached content must equal the data byte for byte.
    if (detached != parsed->content.empty() || (!detached && parsed->content != data))
        return ::testing::AssertionFailure() << "content does not match";
    if (parsed->messageDigest != OrvoHash::hash(data))
        return ::testing::AssertionFailure() << "messageDigest does not match the data";
    const auto key = OzDStCMS::extractPublicKeyFromCertificate(certificate);
    if (!key)
        return ::testing::AssertionFailure() << "no key in the certificate";
    OrvoSign verifier;
    verifier.setPublicKey(key->x, key->y);
    // The engine checks the signature against the hash of the re-tagged attribute SET.
    if (!verifier.verifySignature(OrvoHash::hash(parsed->signedAttributes), parsed->signature))
        return ::testing::AssertionFailure() << "signature does not verify";
    return ::testing::AssertionSuccess();
}

} // namespace orvo::test
