#include "signing/OzDStVerification.h"

#include "crypto/containers/DER.h"
#include "crypto/containers/DERReader.h"
#include "crypto/engine/OrvoHash.h"
#include "crypto/engine/OrvoLibrary.h"
#include "crypto/engine/OrvoSign.h"

#include <algorithm>
#include <exception>
#include <span>

namespace orvo::OzDStVerification
{

namespace
{

using Span = std::span<const std::uint8_t>;

// OID contents (no tag, no length).
Bytes contentOf(std::string_view dotted)
{
    const Bytes tlv = DER::oid(dotted);
    return Bytes(tlv.begin() + 2, tlv.end());
}

// Compared as encoded: this reader links nothing of the signers (the key table's rows build them),
// so that the fuzz target compiles it alone.
struct OIDs {
    Bytes algorithm = contentOf(OzDStCMS::algorithmOID); // the CMS's hash and signature
    Bytes key1092 = contentOf(OzDStCMS::keyOID1092);
    Bytes key1106 = contentOf(OzDStCMS::keyOID1106);
    Bytes requestSignature = contentOf("1.2.860.3.15.1.1.2.2.2.2");
    Bytes keyParameters = contentOf(OzDStCMS::keyParametersOID);
    Bytes signedData = contentOf("1.2.840.113549.1.7.2");
    Bytes messageDigest = contentOf("1.2.840.113549.1.9.4");
};

const OIDs& oids()
{
    static const OIDs encoded;
    return encoded;
}

bool oidIs(Span oid, const Bytes& content)
{
    return std::equal(oid.begin(), oid.end(), content.begin(), content.end());
}

// An AlgorithmIdentifier: its OID's contents and its parameters' element, if any.
struct Algorithm {
    Span oid;
    std::optional<DERElement> parameters;
};

std::optional<Algorithm> algorithmIn(DERReader& fields)
{
    auto sequence = fields.nextInside(0x30);
    const auto oid = sequence ? sequence->next(0x06) : std::nullopt;
    if (!oid)
        return std::nullopt;
    Algorithm algorithm { oid->value, sequence->next() };
    if (sequence->failed() || !sequence->atEnd())
        return std::nullopt;
    return algorithm;
}

// The parameters of a hash or a signature: none or NULL.
bool noParameters(const Algorithm& algorithm)
{
    return !algorithm.parameters || (algorithm.parameters->is(0x05) && algorithm.parameters->value.empty());
}

struct CertificateParts {
    Span tbs; // its whole encoding, which the issuer signed
    Algorithm key;
    Span keyBits; // the BIT STRING's contents, its unused-bits octet first
    Algorithm signature;
    Span signatureBits;
};

std::optional<CertificateParts> certificateParts(const Bytes& der)
{
    DERReader top(Span(der.data(), der.size()));
    auto fields = top.nextInside(0x30);
    if (!fields || !top.atEnd())
        return std::nullopt;
    CertificateParts parts;
    const auto tbs = fields->next(0x30);
    auto signature = algorithmIn(*fields);
    const auto bits = fields->next(0x03);
    auto tbsFields = tbs ? fields->enter(*tbs) : std::nullopt;
    if (!signature || !bits || !tbsFields)
        return std::nullopt;
    tbsFields->skip(0xA0); // version
    // serial, signature algorithm, issuer, validity, subject
    for (const std::uint8_t tag : { 0x02, 0x30, 0x30, 0x30, 0x30 }) {
        if (!tbsFields->skip(tag))
            return std::nullopt;
    }
    auto publicKeyInfo = tbsFields->nextInside(0x30);
    auto key = publicKeyInfo ? algorithmIn(*publicKeyInfo) : std::nullopt;
    const auto keyBits = key ? publicKeyInfo->next(0x03) : std::nullopt;
    if (!keyBits)
        return std::nullopt;
    parts.tbs = tbs->encoding();
    parts.key = *key;
    parts.keyBits = keyBits->value;
    parts.signature = *signature;
    parts.signatureBits = bits->value;
    return parts;
}

bool isOzDStKeyOID(Span oid)
{
    return oidIs(oid, oids().key1092) || oidIs(oid, oids().key1106);
}

// The parameter set of the agent's own O'z DSt keys, or none named.
bool engineParameters(const Algorithm& key)
{
    if (noParameters(key))
        return true;
    if (!key.parameters->is(0x30))
        return false;
    DERReader inside(key.parameters->value);
    const auto set = inside.next(0x06);
    return set && inside.atEnd() && !inside.failed() && oidIs(set->value, oids().keyParameters);
}

// The signature algorithms of O'z DSt signatures the engine computes: the CMS's own hash-and-sign
// OID, the certificate requests', and the key's OID where a signer names the bare key.
bool ozdstSignature(const Algorithm& algorithm)
{
    return noParameters(algorithm)
        && (oidIs(algorithm.oid, oids().algorithm) || oidIs(algorithm.oid, oids().requestSignature)
            || isOzDStKeyOID(algorithm.oid));
}

Outcome signatureOver(const OzDStCMS::PublicKey& key, const Bytes& digest, Span signature)
{
    if (signature.size() != 64 || digest.size() != 32)
        return Outcome::altered;
    try {
        OrvoLibrary::initialize();
        OrvoSign verifier;
        verifier.setPublicKey(key.x, key.y);
        return verifier.verifySignature(digest, signature) ? Outcome::good : Outcome::altered;
    } catch (const std::exception&) {
        // A point off the curve: nothing verifies with it.
        return Outcome::altered;
    }
}

Bytes digestOf(Span bytes)
{
    OrvoLibrary::initialize();
    return OrvoHash::hash(bytes);
}

} // namespace

bool hasOzDStKey(const Bytes& certificate)
{
    const auto parts = certificateParts(certificate);
    return parts && isOzDStKeyOID(parts->key.oid);
}

std::optional<OzDStCMS::PublicKey> checkableKey(const Bytes& certificate)
{
    const auto parts = certificateParts(certificate);
    if (!parts || !isOzDStKeyOID(parts->key.oid) || !engineParameters(parts->key))
        return std::nullopt;
    // No unused bits, then the OCTET STRING 04 40 holding X and Y.
    const Span bits = parts->keyBits;
    if (bits.size() != 67 || bits[0] != 0x00 || bits[1] != 0x04 || bits[2] != 0x40)
        return std::nullopt;
    return OzDStCMS::PublicKey { Bytes(bits.begin() + 3, bits.begin() + 35), Bytes(bits.begin() + 35, bits.end()) };
}

Outcome certificateSignedBy(const Bytes& certificate, const OzDStCMS::PublicKey& issuer)
{
    const auto parts = certificateParts(certificate);
    if (!parts)
        return Outcome::malformed;
    if (!ozdstSignature(parts->signature))
        return Outcome::unchecked;
    if (parts->signatureBits.empty() || parts->signatureBits[0] != 0x00)
        return Outcome::altered;
    return signatureOver(issuer, digestOf(parts->tbs), parts->signatureBits.subspan(1));
}

namespace
{

// What the first SignerInfo and the content say, as found in the bytes.
struct FirstSigner {
    std::optional<DERElement> content; // the eContent's OCTET STRING, when enclosed
    Algorithm digest;
    std::optional<DERElement> signedAttributes;
    Algorithm signature;
    Span signatureValue;
};

std::optional<DERReader> signedDataFields(DERReader& top)
{
    auto contentInfo = top.nextInside(0x30);
    const auto type = contentInfo ? contentInfo->next(0x06) : std::nullopt;
    if (!type || !oidIs(type->value, oids().signedData))
        return std::nullopt;
    auto explicitly = contentInfo->nextInside(0xA0);
    return explicitly ? explicitly->nextInside(0x30) : std::nullopt;
}

std::optional<FirstSigner> firstSignerOf(const Bytes& contentInfo)
{
    DERReader top(Span(contentInfo.data(), contentInfo.size()));
    auto signedData = signedDataFields(top);
    if (!signedData || !signedData->next(0x02) || !signedData->next(0x31))
        return std::nullopt;
    FirstSigner first;
    auto encapsulated = signedData->nextInside(0x30);
    if (!encapsulated || !encapsulated->next(0x06))
        return std::nullopt;
    if (auto explicitly = encapsulated->nextInside(0xA0)) {
        first.content = explicitly->next();
        if (!first.content || !(first.content->is(0x04) || first.content->is(0x24)))
            return std::nullopt;
    }
    signedData->skip(0xA0); // certificates
    signedData->skip(0xA1); // CRLs
    auto signerInfos = signedData->nextInside(0x31);
    auto signer = signerInfos ? signerInfos->nextInside(0x30) : std::nullopt;
    if (!signer || !signer->next(0x02) || !signer->next()) // version, signer's id
        return std::nullopt;
    auto digest = algorithmIn(*signer);
    first.signedAttributes = digest ? signer->next(0xA0) : std::nullopt;
    auto signature = digest ? algorithmIn(*signer) : std::nullopt;
    const auto value = signature ? signer->next(0x04) : std::nullopt;
    if (!value)
        return std::nullopt;
    first.digest = *digest;
    first.signature = *signature;
    first.signatureValue = value->value;
    return first;
}

// The digest of the enclosed content: one OCTET STRING, or the pieces of a constructed one.
std::optional<Bytes> enclosedDigest(const DERElement& content)
{
    OrvoLibrary::initialize();
    OrvoHash hash;
    if (content.is(0x04)) {
        hash.update(content.value);
        return hash.finalize();
    }
    DERReader pieces(content.value);
    while (!pieces.atEnd()) {
        const auto piece = pieces.next(0x04);
        if (!piece)
            return std::nullopt;
        hash.update(piece->value);
    }
    return hash.finalize();
}

// The one messageDigest attribute's one value; none when it is missing, repeated or not so.
std::optional<Span> messageDigestIn(const DERElement& attributes)
{
    DERReader fields(attributes.value);
    std::optional<Span> found;
    while (!fields.atEnd()) {
        auto attribute = fields.nextInside(0x30);
        const auto type = attribute ? attribute->next(0x06) : std::nullopt;
        auto values = type ? attribute->nextInside(0x31) : std::nullopt;
        if (!values)
            return std::nullopt;
        if (!oidIs(type->value, oids().messageDigest))
            continue;
        const auto value = values->next(0x04);
        if (found || !value || !values->atEnd())
            return std::nullopt;
        found = value->value;
    }
    return found;
}

// The digest the signature covers: that of the signed attributes in their SET OF form (the form a
// signer signs, RFC 5652 5.4), or without them the content's digest itself.
Bytes signedDigest(const DERElement& attributes)
{
    OrvoLibrary::initialize();
    OrvoHash hash;
    const Span encoding = attributes.encoding();
    const std::uint8_t setOf = 0x31;
    hash.update(Span(&setOf, 1));
    hash.update(encoding.subspan(1));
    return hash.finalize();
}

} // namespace

Outcome firstSignerCovers(
    const Bytes& contentInfo, const Bytes& signerCertificate, const std::optional<Bytes>& contentDigest)
{
    const auto first = firstSignerOf(contentInfo);
    if (!first || first->content.has_value() == contentDigest.has_value())
        return Outcome::malformed;
    const auto key = checkableKey(signerCertificate);
    if (!key || !oidIs(first->digest.oid, oids().algorithm) || !noParameters(first->digest)
        || !ozdstSignature(first->signature))
        return Outcome::unchecked;
    const std::optional<Bytes> digest = contentDigest ? contentDigest : enclosedDigest(*first->content);
    if (!digest)
        return Outcome::malformed;
    if (!first->signedAttributes)
        return signatureOver(*key, *digest, first->signatureValue);
    const auto messageDigest = messageDigestIn(*first->signedAttributes);
    if (!messageDigest)
        return Outcome::malformed;
    if (!std::equal(messageDigest->begin(), messageDigest->end(), digest->begin(), digest->end()))
        return Outcome::altered;
    return signatureOver(*key, signedDigest(*first->signedAttributes), first->signatureValue);
}

} // namespace orvo::OzDStVerification
