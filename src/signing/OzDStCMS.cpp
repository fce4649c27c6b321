/*
 * Pulls the raw key material for the O'zDSt rows out of DER. The 32-byte X and Y point comes from
 * a certificate's subjectPublicKeyInfo, and the 32-byte private scalar comes from a PKCS#8 blob or
 * a bare key. Outer lengths are trusted only where they have to be, and inner readers run to the
 * end of the buffer. `verifyKeyMatchesCertificate` ties the two together by signing with the
 * private key and verifying with the point.
 */
#include "signing/OzDStCMS.h"

#include "crypto/containers/DER.h"
#include "crypto/containers/DERReader.h"
#include "crypto/engine/OrvoHash.h"
#include "crypto/engine/OrvoLibrary.h"
#include "crypto/engine/OrvoSign.h"
#include "signing/CMSBuilder.h"

#include <algorithm>
#include <exception>

namespace orvo::OzDStCMS
{

// OID contents without tag or length; the O'zDSt rows of the key table name this as both the
// digest and the signature algorithm.
const Bytes oidAlgorithm { 0x2A, 0x86, 0x5C, 0x03, 0x0F, 0x01, 0x03, 0x02, 0x01, 0x01 };

namespace
{

std::span<const std::uint8_t> view(const Bytes& bytes)
{
    return { bytes.data(), bytes.size() };
}

Bytes bytesOf(std::span<const std::uint8_t> value)
{
    return Bytes(value.begin(), value.end());
}

// A reader over what follows the header at `offset` up to the end of `bytes`: key files seen in
// the field carry outer lengths that do not match their content, so only the inner elements count.
std::optional<DERReader> afterHeader(const Bytes& bytes, std::size_t offset, std::uint8_t tag)
{
    const auto header = DERReader::headerAt(view(bytes), offset);
    if (!header || !header->is(tag))
        return std::nullopt;
    // The reader's end is the end of the buffer, not the end the header's length gives.
    return DERReader(view(bytes), header->valueOffset(), bytes.size());
}

std::optional<Bytes> keyAfterOctetStringHeader(const Bytes& inner)
{
    // Anything shorter than 34 bytes cannot hold a two-byte header followed by 32 bytes of key.
    if (inner.size() < 34)
        return std::nullopt;
    // Returns the 32 bytes after the first 04 20 pair that has room for them. In 30 22 04 20
    // followed by the key, the match is found at i = 2.
    for (std::size_t i = 0; i + 34 <= inner.size(); ++i) {
        if (inner[i] == 0x04 && inner[i + 1] == 0x20)
            return Bytes(inner.begin() + std::ptrdiff_t(i + 2), inner.begin() + std::ptrdiff_t(i + 34));
    }
    return std::nullopt;
}

std::optional<Bytes> keyInSequence(const Bytes& inner)
{
    // Stops at the first element that is neither an INTEGER nor an OCTET STRING. An INTEGER or
    // OCTET STRING of any other size is passed over.
    auto fields = afterHeader(inner, 0, 0x30);
    if (!fields)
        return std::nullopt;
    while (const auto element = fields->next()) {
        const auto value = element->value;
        if (element->is(0x02)) {
            if (value.size() == 32)
                return bytesOf(value);
            // 33 bytes with a leading zero is a 32-byte positive INTEGER that carries a sign byte;
            // the zero is dropped.
            if (value.size() == 33 && value[0] == 0x00)
                return bytesOf(value.subspan(1));
        } else if (element->is(0x04)) {
            if (value.size() == 32)
                return bytesOf(value);
        } else {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<PublicKey> extractPublicKeyFromCertificate(const Bytes& certificate)
{
    // Anything under 21 bytes is refused before parsing.
    if (certificate.size() < 21)
        return std::nullopt;
    DERReader top(view(certificate));
    auto cert = top.nextInside(0x30);
    auto tbs = cert ? cert->nextInside(0x30) : std::nullopt;
    if (!tbs)
        return std::nullopt;
    // version, serial, signature algorithm, issuer, validity, subject: each where present
    for (const std::uint8_t tag : { 0xA0, 0x02, 0x30, 0x30, 0x30, 0x30 })
        tbs->skip(tag);
    auto publicKeyInfo = tbs->nextInside(0x30);
    if (!publicKeyInfo)
        return std::nullopt;
    publicKeyInfo->skip(0x30);
    // Only a BIT STRING directly after the algorithm SEQUENCE is read.
    const auto bits = publicKeyInfo->next(0x03);
    // unused-bits 00, then OCTET STRING 04 40 holding X and Y
    if (!bits || bits->value.size() < 67 || bits->value[0] != 0x00 || bits->value[1] != 0x04 || bits->value[2] != 0x40)
        return std::nullopt;
    // X is bytes 3 to 34 of the BIT STRING value and Y is bytes 35 to 66, which is why at least 67
    // bytes are required.
    return PublicKey { bytesOf(bits->value.subspan(3, 32)), bytesOf(bits->value.subspan(35, 32)) };
}

std::optional<Bytes> extractRawKeyFromPKCS8(const Bytes& der)
{
    // Anything under 11 bytes is refused before any check, so a too-short blob gives none.
    if (der.size() < 11)
        return std::nullopt;
    // Data that does not start with a SEQUENCE is accepted only as a bare 32-byte key.
    if (der[0] != 0x30)
        return der.size() == 32 ? std::optional<Bytes>(der) : std::nullopt;
    auto fields = afterHeader(der, 0, 0x30);
    if (!fields)
        return std::nullopt;
    fields->skip(0x02); // version
    fields->skip(0x30); // algorithm
    // The privateKey OCTET STRING, cut at the end of the data when its length says more.
    const auto privateKey = DERReader::headerAt(view(der), fields->position());
    if (!privateKey || !privateKey->is(0x04))
        return std::nullopt;
    const std::size_t start = privateKey->valueOffset();
    // The value is cut at the end of the buffer. A length of 40 with 34 bytes left keeps 34 bytes.
    const std::size_t end = start + std::min(privateKey->length, der.size() - start);
    const Bytes inner(der.begin() + std::ptrdiff_t(start), der.begin() + std::ptrdiff_t(end));
    // An OCTET STRING of exactly 32 bytes is the key itself.
    if (inner.size() == 32)
        return inner;
    if (inner.size() < 32)
        return std::nullopt;
    // Larger values first look for an embedded 04 20 key, and only then read the value as a
    // SEQUENCE.
    if (inner.size() > 33) {
        if (auto key = keyAfterOctetStringHeader(inner))
            return key;
    }
    return keyInSequence(inner);
}

bool verifyKeyMatchesCertificate(const Bytes& privateKey, const Bytes& x, const Bytes& y)
{
    // Any key that is not 32 bytes fails without touching the library.
    if (privateKey.size() != 32)
        return false;
    try {
        OrvoLibrary::initialize();
        static constexpr std::string_view message = "key-check-orvo16";
        // The hash of a fixed message is signed with the private key and checked against the
        // point. A match means the key belongs to the certificate.
        const Bytes hash = OrvoHash::hash(Bytes(message.begin(), message.end()));
        OrvoSign signer;
        signer.setPrivateKey(privateKey);
        const Bytes signature = signer.signHash(hash);
        OrvoSign verifier;
        verifier.setPublicKey(x, y);
        return verifier.verifySignature(hash, signature);
    } catch (const std::exception&) {
        // Any library error, such as a key or point the library rejects, counts as a mismatch.
        return false;
    }
}

} // namespace orvo::OzDStCMS
