#include "signing/CMSBuilder.h"

#include "core/AsciiCase.h"
#include "crypto/containers/DER.h"
#include "crypto/containers/DERReader.h"

#include <algorithm>
#include <array>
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

template <typename... Parts> Bytes concat(const Parts&... parts)
{
    Bytes out;
    out.reserve((parts.size() + ...));
    (out.insert(out.end(), parts.begin(), parts.end()), ...);
    return out;
}

Bytes signerInfo(const Bytes& signature, const Bytes& signedAttrs, const Bytes& certificate, const Bytes& signatureOID)
{
    const auto [serial, issuer] = extractCertificateInfo(certificate);
    const Bytes version = asn1Integer({ 0x01 });
    const Bytes sid = asn1Sequence(concat(issuer, asn1Integer(serial)));
    const Bytes digestAlgorithm = buildAlgorithmIdentifier(oidSHA256);
    const Bytes signatureAlgorithm = buildAlgorithmIdentifier(signatureOID);
    const Bytes signatureValue = asn1Tag(0x04, signature);
    return asn1Sequence(concat(version, sid, digestAlgorithm, signedAttrs, signatureAlgorithm, signatureValue));
}

Bytes signedData(const Bytes& data, const Bytes& signature, const Bytes& signedAttrs, const Bytes& certificate,
    bool detached, const Bytes& signatureOID)
{
    const Bytes version = asn1Integer({ 0x01 });
    const Bytes digestAlgorithms = asn1Set(buildAlgorithmIdentifier(oidSHA256));
    const Bytes content = buildCMSContentInfo(detached ? std::nullopt : std::optional<Bytes>(data));
    const Bytes certificates = asn1Tag(0xA0, certificate);
    const Bytes signers = asn1Set(signerInfo(signature, signedAttrs, certificate, signatureOID));
    const Bytes body = asn1Sequence(concat(version, digestAlgorithms, content, certificates, signers));
    const Bytes type = asn1Tag(0x06, oidSignedData);
    const Bytes explicitBody = asn1Tag(0xA0, body);
    return asn1Sequence(concat(type, explicitBody));
}

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    return text;
}

std::string nameAttributeOID(std::string key)
{
    key = asciiUppercased(key);
    static const std::array<std::pair<std::string_view, std::string_view>, 13> table { {
        { "CN", "2.5.4.3" },
        { "O", "2.5.4.10" },
        { "OU", "2.5.4.11" },
        { "C", "2.5.4.6" },
        { "S", "2.5.4.8" },
        { "ST", "2.5.4.8" },
        { "L", "2.5.4.7" },
        { "E", "1.2.840.113549.1.9.1" },
        { "EMAIL", "1.2.840.113549.1.9.1" },
        { "EMAILADDRESS", "1.2.840.113549.1.9.1" },
        { "STREET", "2.5.4.9" },
        // The taxpayer (INN) and personal (PINFL) numbers, as the certificate reader names them.
        { "UZINN", "1.2.860.3.16.1.1" },
        { "UZPINFL", "1.2.860.3.16.1.2" },
    } };
    for (const auto& [name, oid] : table) {
        if (name == key)
            return std::string(oid);
    }
    return "2.5.4.3";
}

} // namespace

Bytes asn1Sequence(const Bytes& content)
{
    return DER::sequence({ content });
}

Bytes asn1Set(const Bytes& content)
{
    return DER::set({ content });
}

Bytes asn1Integer(const Bytes& bigEndian)
{
    return DER::integer(bigEndian);
}

Bytes asn1BitString(const Bytes& content)
{
    return DER::bitString(content);
}

Bytes asn1Tag(std::uint8_t tag, const Bytes& content)
{
    return DER::tlv(tag, content);
}

Bytes createCMSSignedData(
    const Bytes& data, const Bytes& signature, const Bytes& signedAttrs, const Bytes& certificate, bool detached)
{
    return signedData(data, signature, signedAttrs, certificate, detached, oidSHA256WithRSA);
}

Bytes createCMSSignedDataWithSignedAttrs(
    const Bytes& data, const Bytes& signature, const Bytes& signedAttrs, const Bytes& certificate, bool detached)
{
    return signedData(data, signature, signedAttrs, certificate, detached, oidRSAEncryption);
}

Bytes buildCMSSignerInfo(const Bytes& signature, const Bytes& signedAttrs, const Bytes& certificate)
{
    return signerInfo(signature, signedAttrs, certificate, oidSHA256WithRSA);
}

std::string utcTimeText(TimePoint time)
{
    const std::time_t seconds = Clock::to_time_t(time);
    std::tm parts {};
    gmtime_r(&seconds, &parts);
    char text[16];
    std::strftime(text, sizeof text, "%y%m%d%H%M%SZ", &parts);
    return text;
}

Bytes buildCMSSignedAttributes(const Bytes& digest, TimePoint signingTime)
{
    const std::string time = utcTimeText(signingTime);
    const Bytes contentType = asn1Sequence(concat(DER::tlv(0x06, oidContentType), asn1Set(asn1Tag(0x06, oidData))));
    const Bytes signingTimeAttribute
        = asn1Sequence(concat(DER::tlv(0x06, oidSigningTime), asn1Set(asn1Tag(0x17, Bytes(time.begin(), time.end())))));
    const Bytes messageDigest = asn1Sequence(concat(DER::tlv(0x06, oidMessageDigest), asn1Set(asn1Tag(0x04, digest))));
    Bytes attributes = asn1Set(concat(contentType, signingTimeAttribute, messageDigest));
    attributes[0] = 0xA0;
    return attributes;
}

Bytes signedAttributesSetForm(const Bytes& signedAttrs)
{
    Bytes setForm = signedAttrs;
    if (!setForm.empty())
        setForm[0] = 0x31;
    return setForm;
}

Bytes buildCMSContentInfo(const std::optional<Bytes>& data)
{
    const Bytes type = asn1Tag(0x06, oidData);
    if (!data || data->empty())
        return asn1Sequence(type);
    const Bytes content = asn1Tag(0xA0, asn1Tag(0x04, *data));
    return asn1Sequence(concat(type, content));
}

Bytes buildAlgorithmIdentifier(const Bytes& oidContent)
{
    const Bytes oid = asn1Tag(0x06, oidContent);
    const Bytes null = DER::null();
    return asn1Sequence(concat(oid, null));
}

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
    const auto name = issuer->encoding();
    return { Bytes(serial->value.begin(), serial->value.end()), Bytes(name.begin(), name.end()) };
}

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

Bytes encodeX500Name(const std::string& distinguishedName)
{
    Bytes names;
    for (const auto& [key, value] : parseDistinguishedName(distinguishedName)) {
        const Bytes oid = DER::oid(nameAttributeOID(key));
        const Bytes text = DER::utf8String(value);
        const Bytes rdn = asn1Set(asn1Sequence(concat(oid, text)));
        names.insert(names.end(), rdn.begin(), rdn.end());
    }
    return asn1Sequence(names);
}

} // namespace orvo::CMSBuilder
