/*
 * Builds a PKCS#10 certification request for a freshly generated engine key pair. generate encodes
 * the request info from name, subjectPublicKeyInfo and attributes, hashes it with OrvoHash, and
 * signs that digest with the same OrvoSign instance that made the key. The signed DER is returned
 * raw, as one Base64 line and as a PEM block made from that Base64.
 */
#include "crypto/containers/PKCS10CSR.h"

#include "crypto/containers/NameAttributes.h"
#include "crypto/engine/OrvoHash.h"
#include "crypto/engine/OrvoSign.h"

#include <algorithm>

namespace orvo::PKCS10CSR
{

namespace
{

// Accepts only ASCII letters, digits and the listed punctuation. '@', '&' and any octet at or
// above 0x80 fail, so no byte of a multi-byte UTF-8 character passes.
bool isPrintableStringCharacter(char c)
{
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
        return true;
    constexpr std::string_view extra = " '()+,-./:=?";
    return extra.find(c) != std::string_view::npos;
}

// Compares as unsigned char so that UTF-8 octets, which are negative where char is signed, count
// as non-ASCII.
bool isASCII(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

} // namespace

// One character outside the set moves the whole value to UTF8String: "Toshkent" stays
// PrintableString, while "Tashkent & Co" or a Cyrillic name goes as UTF8String.
Bytes directoryString(std::string_view text)
{
    if (std::all_of(text.begin(), text.end(), isPrintableStringCharacter))
        return DER::printableString(text);
    return DER::utf8String(text);
}

Bytes name(const CSRSubject& subject)
{
    // emailAddress is an IA5String; non-ASCII text cannot be one and goes as UTF8String.
    const Bytes email = isASCII(subject.email) ? DER::ia5String(subject.email) : DER::utf8String(subject.email);
    // The order of this table is the order of the RDNs in the encoded subject, one RDN per
    // non-empty field.
    const std::pair<std::string_view, const std::string*> fields[] = {
        { "CN", &subject.commonName },
        { "STREET", &subject.street },
        { "L", &subject.locality },
        { "ST", &subject.state },
        { "C", &subject.country },
        { "E", &subject.email },
        { "O", &subject.organisation },
        { "OU", &subject.organisationUnit },
        { "uzINN", &subject.uzINN },
        { "uzPINFL", &subject.uzPINFL },
    };
    // An empty attribute says nothing and CAs refuse requests that carry one: it is left out.
    std::vector<Bytes> rdns;
    for (const auto& [attribute, text] : fields) {
        // Every name above is one the attribute table lists.
        const std::string_view oid = *NameAttributes::oidOf(attribute);
        if (!text->empty())
            rdns.push_back(DER::rdn(oid, attribute == "E" ? email : directoryString(*text)));
    }
    return DER::sequence(rdns);
}

// The key is the point x || y as one OCTET STRING inside the BIT STRING, 64 octets for 32-octet
// coordinates, each kept in the octet order the engine gives.
Bytes subjectPublicKeyInfo(const Bytes& x, const Bytes& y)
{
    Bytes point = x;
    point.insert(point.end(), y.begin(), y.end());
    return DER::sequence({
        DER::sequence({ DER::oid(oidPubKeyAlg), DER::sequence({ DER::oid(oidPubKeyParam) }) }),
        DER::bitString(DER::octetString(point)),
    });
}

Bytes attributes()
{
    // DER BOOLEAN TRUE (tag, length, value), placed after each extension OID to mark it critical.
    const Bytes critical = { 0x01, 0x01, 0xFF };
    // digitalSignature, nonRepudiation, keyEncipherment, dataEncipherment.
    const Bytes keyUsage = DER::sequence({
        DER::oid(oidKeyUsage),
        critical,
        DER::octetString(DER::bitString({ 0xF0 }, 4)),
    });
    // emailProtection.
    const Bytes extKeyUsage = DER::sequence({
        DER::oid(oidExtKeyUsage),
        critical,
        DER::octetString(DER::sequence({ DER::oid("1.3.6.1.5.5.7.3.4") })),
    });
    const Bytes extensionRequest
        = DER::sequence({ DER::oid(oidExtReq), DER::set({ DER::sequence({ keyUsage, extKeyUsage }) }) });
    return DER::contextConstructed(0, { extensionRequest });
}

std::string base64(const Bytes& data)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        const std::uint32_t v = static_cast<std::uint32_t>(data[i] << 16 | data[i + 1] << 8 | data[i + 2]);
        out.push_back(alphabet[(v >> 18) & 0x3F]);
        out.push_back(alphabet[(v >> 12) & 0x3F]);
        out.push_back(alphabet[(v >> 6) & 0x3F]);
        out.push_back(alphabet[v & 0x3F]);
    }
    const std::size_t rest = data.size() - i;
    if (rest > 0) {
        // Leftover octets are shifted as if the group were full and the gap is padded. "Ma" (4D
        // 61) gives v = 0x4D6100 and "TWE=", while "M" alone gives "TQ==".
        const std::uint32_t v = static_cast<std::uint32_t>(data[i] << 16 | (rest == 2 ? data[i + 1] << 8 : 0));
        out.push_back(alphabet[(v >> 18) & 0x3F]);
        out.push_back(alphabet[(v >> 12) & 0x3F]);
        out.push_back(rest == 2 ? alphabet[(v >> 6) & 0x3F] : '=');
        out.push_back('=');
    }
    return out;
}

std::string pem(const Bytes& der)
{
    const std::string text = base64(der);
    std::string out = "-----BEGIN CERTIFICATE REQUEST-----\n";
    // A 100-character text gives lines of 64 and 36; empty DER gives only the two marker lines.
    for (std::size_t i = 0; i < text.size(); i += 64)
        out += text.substr(i, 64) + "\n";
    out += "-----END CERTIFICATE REQUEST-----\n";
    return out;
}

GeneratedCSR generate(const CSRSubject& subject)
{
    OrvoSign signer;
    signer.generateKeyPair();
    Bytes privateKey = signer.getPrivateKey();
    OrvoSign::PublicKey publicKey = signer.getPublicKey();

    // Version 0, then subject, key and attributes; these exact octets are what the digest and
    // signature cover.
    const Bytes requestInfo = DER::sequence({
        DER::integer(std::int64_t { 0 }),
        name(subject),
        subjectPublicKeyInfo(publicKey.x, publicKey.y),
        attributes(),
    });
    const Bytes digest = OrvoHash::hash(requestInfo);
    const Bytes signature = signer.signHash(digest);

    Bytes der = DER::sequence({
        requestInfo,
        DER::sequence({ DER::oid(oidSignature) }),
        DER::bitString(signature),
    });
    // pem and derBase64 read der before it is moved into the result, so moving it earlier would
    // encode a moved-from buffer.
    GeneratedCSR result;
    result.pem = pem(der);
    result.derBase64 = base64(der);
    result.der = std::move(der);
    result.privateKey = std::move(privateKey);
    result.publicX = std::move(publicKey.x);
    result.publicY = std::move(publicKey.y);
    return result;
}

} // namespace orvo::PKCS10CSR
