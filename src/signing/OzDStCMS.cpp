#include "signing/OzDStCMS.h"

#include "crypto/containers/DER.h"
#include "crypto/engine/OrvoHash.h"
#include "crypto/engine/OrvoLibrary.h"
#include "crypto/engine/OrvoSign.h"
#include "signing/CMSBuilder.h"

#include <algorithm>
#include <exception>

namespace orvo::OzDStCMS
{

const Bytes oidAlgorithm { 0x2A, 0x86, 0x5C, 0x03, 0x0F, 0x01, 0x03, 0x02, 0x01, 0x01 };

namespace
{

bool at(const Bytes& bytes, std::size_t offset, std::uint8_t tag)
{
    return offset < bytes.size() && bytes[offset] == tag;
}

void advance(const Bytes& bytes, std::size_t& offset, std::int64_t length)
{
    if (length < 0 || std::uint64_t(length) > bytes.size() - std::min(offset, bytes.size()))
        offset = bytes.size();
    else
        offset += std::size_t(length);
}

// Steps over the element at `offset` when its tag matches.
void skipIf(const Bytes& bytes, std::size_t& offset, std::uint8_t tag)
{
    if (!at(bytes, offset, tag))
        return;
    ++offset;
    advance(bytes, offset, CMSBuilder::decodeASN1Length(bytes, offset));
}

Bytes slice(const Bytes& bytes, std::size_t from, std::size_t to)
{
    return Bytes(bytes.begin() + std::ptrdiff_t(from), bytes.begin() + std::ptrdiff_t(to));
}

std::optional<Bytes> keyAfterOctetStringHeader(const Bytes& inner)
{
    if (inner.size() < 34)
        return std::nullopt;
    for (std::size_t i = 0; i + 34 <= inner.size(); ++i) {
        if (inner[i] == 0x04 && inner[i + 1] == 0x20)
            return slice(inner, i + 2, i + 34);
    }
    return std::nullopt;
}

std::optional<Bytes> keyInSequence(const Bytes& inner)
{
    if (!at(inner, 0, 0x30))
        return std::nullopt;
    std::size_t offset = 1;
    CMSBuilder::decodeASN1Length(inner, offset);
    while (offset < inner.size()) {
        const std::uint8_t tag = inner[offset++];
        const std::int64_t length = CMSBuilder::decodeASN1Length(inner, offset);
        const std::size_t start = offset;
        advance(inner, offset, length);
        const std::size_t size = offset - start;
        if (tag == 0x02) {
            if (size == 32)
                return slice(inner, start, offset);
            if (size == 33 && inner[start] == 0x00)
                return slice(inner, start + 1, offset);
        } else if (tag == 0x04) {
            if (size == 32)
                return slice(inner, start, offset);
        } else {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<PublicKey> extractPublicKeyFromCertificate(const Bytes& certificate)
{
    const Bytes& cert = certificate;
    if (cert.size() < 21 || cert[0] != 0x30)
        return std::nullopt;
    std::size_t offset = 1;
    CMSBuilder::decodeASN1Length(cert, offset);
    if (!at(cert, offset, 0x30))
        return std::nullopt;
    ++offset;
    CMSBuilder::decodeASN1Length(cert, offset);
    for (const std::uint8_t tag : { 0xA0, 0x02, 0x30, 0x30, 0x30, 0x30 })
        skipIf(cert, offset, tag);
    if (!at(cert, offset, 0x30))
        return std::nullopt;
    ++offset;
    CMSBuilder::decodeASN1Length(cert, offset);
    skipIf(cert, offset, 0x30);
    if (!at(cert, offset, 0x03))
        return std::nullopt;
    ++offset;
    if (CMSBuilder::decodeASN1Length(cert, offset) < 1)
        return std::nullopt;
    const std::size_t p = offset;
    if (p + 67 > cert.size() || cert[p] != 0x00 || cert[p + 1] != 0x04 || cert[p + 2] != 0x40)
        return std::nullopt;
    return PublicKey { slice(cert, p + 3, p + 35), slice(cert, p + 35, p + 67) };
}

std::optional<Bytes> extractRawKeyFromPKCS8(const Bytes& der)
{
    if (der.size() < 11)
        return std::nullopt;
    if (der[0] != 0x30)
        return der.size() == 32 ? std::optional<Bytes>(der) : std::nullopt;
    std::size_t offset = 1;
    CMSBuilder::decodeASN1Length(der, offset);
    skipIf(der, offset, 0x02);
    skipIf(der, offset, 0x30);
    if (!at(der, offset, 0x04))
        return std::nullopt;
    ++offset;
    const std::int64_t length = CMSBuilder::decodeASN1Length(der, offset);
    const std::size_t start = std::min(offset, der.size());
    advance(der, offset, length);
    const Bytes inner = slice(der, start, offset);
    if (inner.size() == 32)
        return inner;
    if (inner.size() < 32)
        return std::nullopt;
    if (inner.size() > 33) {
        if (auto key = keyAfterOctetStringHeader(inner))
            return key;
    }
    return keyInSequence(inner);
}

bool verifyKeyMatchesCertificate(const Bytes& privateKey, const Bytes& x, const Bytes& y)
{
    if (privateKey.size() != 32)
        return false;
    try {
        OrvoLibrary::initialize();
        static constexpr std::string_view message = "key-check-orvo16";
        const Bytes hash = OrvoHash::hash(Bytes(message.begin(), message.end()));
        OrvoSign signer;
        signer.setPrivateKey(privateKey);
        const Bytes signature = signer.signHash(hash);
        OrvoSign verifier;
        verifier.setPublicKey(x, y);
        return verifier.verifySignature(hash, signature);
    } catch (const std::exception&) {
        return false;
    }
}

Bytes buildSignedAttributesDER(const Bytes& messageDigest, TimePoint signingTime)
{
    // The attributes the RSA builder writes, re-sorted: DER orders a SET OF by encoding.
    const Bytes contentType = DER::sequence({ DER::tlv(0x06, { 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x03 }),
        DER::set({ DER::tlv(0x06, CMSBuilder::oidData) }) });
    const std::string time = CMSBuilder::utcTimeText(signingTime);
    const Bytes signingTimeAttribute
        = DER::sequence({ DER::tlv(0x06, { 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x05 }),
            DER::set({ DER::tlv(0x17, Bytes(time.begin(), time.end())) }) });
    const Bytes digest = DER::sequence({ DER::tlv(0x06, { 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x04 }),
        DER::set({ DER::octetString(messageDigest) }) });
    std::vector<Bytes> attributes { contentType, signingTimeAttribute, digest };
    std::sort(attributes.begin(), attributes.end());
    return DER::set(attributes);
}

namespace
{

Bytes header(std::uint8_t tag, std::size_t contentLength)
{
    Bytes out { tag };
    const Bytes length = DER::length(std::int64_t(contentLength));
    out.insert(out.end(), length.begin(), length.end());
    return out;
}

// The same DER as nesting the content level by level, with the content copied once: each level
// is only a header before it. Megabytes of content otherwise pass through a new buffer per level.
Bytes withContent(const Bytes& data, const Bytes& algorithm, const Bytes& certificates, const Bytes& signerInfos)
{
    const Bytes version = DER::integer(1);
    const Bytes algorithms = DER::set({ algorithm });
    const Bytes dataType = CMSBuilder::asn1Tag(0x06, CMSBuilder::oidData);
    const Bytes octetHeader = header(0x04, data.size());
    const std::size_t explicitLength = octetHeader.size() + data.size();
    const Bytes explicitHeader = header(0xA0, explicitLength);
    const std::size_t contentInfoLength = dataType.size() + explicitHeader.size() + explicitLength;
    const Bytes contentInfoHeader = header(0x30, contentInfoLength);
    const std::size_t signedDataLength = version.size() + algorithms.size() + contentInfoHeader.size()
        + contentInfoLength + certificates.size() + signerInfos.size();
    const Bytes signedDataHeader = header(0x30, signedDataLength);
    const std::size_t wrapperLength = signedDataHeader.size() + signedDataLength;
    const Bytes wrapperHeader = header(0xA0, wrapperLength);
    const Bytes signedDataType = DER::tlv(0x06, CMSBuilder::oidSignedData);
    const std::size_t outerLength = signedDataType.size() + wrapperHeader.size() + wrapperLength;

    Bytes out = header(0x30, outerLength);
    out.reserve(out.size() + outerLength);
    for (const Bytes* part : { &signedDataType, &wrapperHeader, &signedDataHeader, &version, &algorithms,
             &contentInfoHeader, &dataType, &explicitHeader, &octetHeader, &data, &certificates, &signerInfos })
        out.insert(out.end(), part->begin(), part->end());
    return out;
}

} // namespace

Bytes createCMSSignedDataOzDStWithAttrs(
    const Bytes& data, const Bytes& signature, const Bytes& certificate, const Bytes& signedAttrs, bool detached)
{
    const auto [serial, issuer] = CMSBuilder::extractCertificateInfo(certificate);
    const Bytes sid = DER::sequence({ issuer, CMSBuilder::asn1Integer(serial) });
    const Bytes algorithm = CMSBuilder::buildAlgorithmIdentifier(oidAlgorithm);
    Bytes attributes = signedAttrs;
    if (!attributes.empty() && attributes[0] == 0x31)
        attributes[0] = 0xA0;
    const Bytes signerInfo
        = DER::sequence({ DER::integer(1), sid, algorithm, attributes, algorithm, DER::octetString(signature) });
    Bytes certificates = CMSBuilder::asn1Set(certificate);
    certificates[0] = 0xA0;
    if (!detached && !data.empty())
        return withContent(data, algorithm, certificates, DER::set({ signerInfo }));
    const Bytes content = CMSBuilder::buildCMSContentInfo(detached ? std::nullopt : std::optional<Bytes>(data));
    const Bytes signedData
        = DER::sequence({ DER::integer(1), DER::set({ algorithm }), content, certificates, DER::set({ signerInfo }) });
    return DER::sequence({ DER::tlv(0x06, CMSBuilder::oidSignedData), DER::contextConstructed(0, { signedData }) });
}

} // namespace orvo::OzDStCMS
