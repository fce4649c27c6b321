/*
 * Provides the helpers behind the signing tests. Shared identities are made once per process with
 * the openssl command line: two RSA signers, an EC signer, one with a password full of quote and
 * shell characters, and one exported as a legacy PKCS#12. A further identity is built in-process
 * with OrvoSign, DER and PKCS12Builder. readSignedData walks a CMS ContentInfo with DERReader
 * against one fixed layout and reports any deviation as a gtest failure. The openssl and EVP
 * helpers give an outside check on what SigningService produces, and StoreFixture opens the
 * LocalPFXStorage each test signs from.
 */
#include "SigningTestSupport.h"

#include "core/Conversions.h"
#include "crypto/containers/DER.h"
#include "crypto/containers/DERReader.h"
#include "crypto/containers/PKCS12Builder.h"
#include "crypto/engine/OrvoHash.h"
#include "crypto/engine/OrvoLibrary.h"
#include "crypto/engine/OrvoSign.h"
#include "signing/SigningService.h"
#include "signing/X509CertificateParser.h"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace orvo::test
{

namespace
{

using TLV = DERElement;

// `whole` picks the full encoding, with tag and length, or only the value octets. The bytes are
// copied so the result does not depend on the span.
Bytes slice(const Bytes&, const TLV& element, bool whole)
{
    const auto bytes = whole ? element.encoding() : element.value;
    return Bytes(bytes.begin(), bytes.end());
}

// The elements inside a constructed element.
std::vector<TLV> children(const Bytes& bytes, const TLV& parent)
{
    std::vector<TLV> items;
    // The reader is bounded by the parent's value octets, from valueOffset to end, so nothing
    // outside the parent is read.
    DERReader reader(std::span<const std::uint8_t>(bytes.data(), bytes.size()), parent.valueOffset(), parent.end());
    while (const auto element = reader.next())
        items.push_back(*element);
    return items;
}

Bytes readFile(const std::filesystem::path& path)
{
    // A file that cannot be opened yields empty bytes, because the stream iterator starts at its
    // end.
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

Bytes oneName(const std::string& commonName)
{
    // A Name holding a single RDN with the common-name attribute.
    return DER::sequence({ DER::rdn("2.5.4.3", DER::utf8String(commonName)) });
}

} // namespace

// Three openssl runs: a self-signed certificate with an unencrypted key (-nodes), a DER copy of
// it, and a PKCS#12 export. keyOptions go right after "-x509", so a caller can choose the key
// type.
TestIdentity makeIdentity(const TempDir& folder, const std::string& name, const std::string& password,
    const std::vector<std::string>& keyOptions)
{
    TestIdentity identity;
    identity.password = password;
    identity.keyPEM = folder / (name + ".key");
    identity.certificatePEM = folder / (name + ".crt");
    std::vector<std::string> request { "req", "-x509" };
    request.insert(request.end(), keyOptions.begin(), keyOptions.end());
    request.insert(request.end(),
        { "-nodes", "-keyout", identity.keyPEM.string(), "-out", identity.certificatePEM.string(), "-subj",
            "/CN=" + name, "-days", "30" });
    // Run inside the folder, so the relative outputs name.der and name.p12 land there.
    runOpenSSL(request, folder.path());
    runOpenSSL(
        { "x509", "-in", identity.certificatePEM.string(), "-outform", "DER", "-out", name + ".der" }, folder.path());
    runOpenSSL({ "pkcs12", "-export", "-inkey", identity.keyPEM.string(), "-in", identity.certificatePEM.string(),
                   "-passout", "env:TEST_PFX_PASSWORD", "-out", name + ".p12" },
        folder.path(), { { "TEST_PFX_PASSWORD", password } });
    identity.certificateDER = readFile(folder / (name + ".der"));
    identity.pfx = readFile(folder / (name + ".p12"));
    // Computed by the service itself, so the thumbprints match those the service compares against.
    identity.thumbprint = SigningService::thumbprintOf(identity.certificateDER);
    return identity;
}

const SharedIdentities& SharedIdentities::get()
{
    // Owned to the end of the process, so that its folder goes with it.
    static const std::unique_ptr<SharedIdentities> identities = [] {
        // Every identity's files live in made->folder, which lasts as long as this object.
        auto made = std::make_unique<SharedIdentities>();
        made->signerA = makeIdentity(made->folder, "Signer A", "password A");
        made->signerB = makeIdentity(made->folder, "Signer B", "password B");
        made->ec = makeIdentity(
            made->folder, "EC Signer", "ec password", { "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256" });
        made->quoted = makeIdentity(made->folder, "Quoted", " p \"$\\ `q` 'x' ");
        made->legacy = makeIdentity(made->folder, "Legacy", "legacy", { "-newkey", "rsa:2048" });
        // The legacy identity is exported again with -legacy, which uses openssl's older PKCS#12
        // algorithms. Its pfx is then replaced with that export, while its password stays
        // "legacy".
        runOpenSSL({ "pkcs12", "-export", "-legacy", "-inkey", made->legacy.keyPEM.string(), "-in",
                       made->legacy.certificatePEM.string(), "-passout", "pass:legacy", "-out", "legacy-rc2.p12" },
            made->folder.path());
        made->legacy.pfx = readFile(made->folder / "legacy-rc2.p12");
        return made;
    }();
    return *identities;
}

GOSTIdentity makeGOSTIdentity(const std::string& commonName, const std::string& password, bool mismatchedKey)
{
    // The library is initialized before any OrvoSign object is used.
    OrvoLibrary::initialize();
    GOSTIdentity identity;
    identity.password = password;
    OrvoSign signer;
    signer.generateKeyPair();
    identity.privateKey = signer.getPrivateKey();
    OrvoSign::PublicKey point = signer.getPublicKey();
    // With mismatchedKey the certificate carries another pair's public point, while privateKey
    // stays the first pair's.
    if (mismatchedKey) {
        OrvoSign other;
        other.generateKeyPair();
        point = other.getPublicKey();
    }
    identity.x = point.x;
    identity.y = point.y;

    // The public point is stored behind this two-byte prefix as x followed by y.
    Bytes encodedPoint { 0x04, 0x40 };
    encodedPoint.insert(encodedPoint.end(), point.x.begin(), point.x.end());
    encodedPoint.insert(encodedPoint.end(), point.y.begin(), point.y.end());
    const Bytes signatureAlgorithm = DER::sequence({ DER::oid("1.2.860.3.15.1.3.2.1.1"), DER::null() });
    const Bytes publicKeyInfo = DER::sequence({
        DER::sequence({ DER::oid("1.2.860.3.15.1.1.2.1"), DER::sequence({ DER::oid("1.2.860.3.15.1.1.2.1.1") }) }),
        DER::bitString(encodedPoint),
    });
    // Fixed times make each generated certificate identical in layout.
    const Bytes validity
        = DER::sequence({ DER::tlv(0x17, asData("250101000000Z")), DER::tlv(0x17, asData("491231235959Z")) });
    // The same name serves as issuer and subject, with a fixed serial number.
    const Bytes tbs = DER::sequence({ DER::contextConstructed(0, { DER::integer(2) }), DER::integer(0x1A2B3C),
        signatureAlgorithm, oneName(commonName), validity, oneName(commonName), publicKeyInfo });
    // The TBS is signed with the first pair's key even when mismatchedKey swapped the embedded
    // point.
    const Bytes signature = signer.signHash(OrvoHash::hash(tbs));
    identity.certificateDER = DER::sequence({ tbs, signatureAlgorithm, DER::bitString(signature) });
    // Packed into PKCS#12 in-process rather than by openssl.
    identity.pfx = PKCS12Builder::build(identity.certificateDER, identity.privateKey, password);
    identity.thumbprint = SigningService::thumbprintOf(identity.certificateDER);
    return identity;
}

// Every byte of the 32-byte key is `fill`, so different fill values give different sealers.
SecretSealer testSealer(unsigned char fill)
{
    std::array<unsigned char, 32> key;
    key.fill(fill);
    return SecretSealer(key);
}

StoreFixture::StoreFixture()
{
    reopen();
}

void StoreFixture::reopen()
{
    // The old storage is destroyed before a new one is opened on the same file, so two instances
    // never hold it at once.
    storage.reset();
    storage = std::make_unique<LocalPFXStorage>(file(), testSealer(), "Lq7vR2pXe");
}

std::optional<SignedDataParts> readSignedData(const Bytes& contentInfo)
{
    // Each layout check records a gtest failure naming the part that failed and returns nothing.
    const auto fail = [](const char* what) -> std::optional<SignedDataParts> {
        ADD_FAILURE() << "not the expected SignedData layout: " << what;
        return std::nullopt;
    };
    const auto outer = DERReader::elementAt(std::span<const std::uint8_t>(contentInfo.data(), contentInfo.size()), 0);
    // Requiring the total length to equal the input size rejects trailing bytes after the
    // ContentInfo.
    if (!outer || outer->identifier != 0x30 || outer->totalLength() != contentInfo.size())
        return fail("ContentInfo");
    const auto top = children(contentInfo, *outer);
    if (top.size() != 2 || top[0].identifier != 0x06 || top[1].identifier != 0xA0)
        return fail("ContentInfo fields");
    const auto explicitBody = children(contentInfo, top[1]);
    if (explicitBody.size() != 1 || explicitBody[0].identifier != 0x30)
        return fail("[0] EXPLICIT");
    const auto fields = children(contentInfo, explicitBody[0]);
    // Exactly five SignedData fields are required, so there must be a certificates field and no
    // CRLs.
    if (fields.size() != 5 || fields[1].identifier != 0x31 || fields[2].identifier != 0x30
        || fields[3].identifier != 0xA0 || fields[4].identifier != 0x31)
        return fail("SignedData fields");

    SignedDataParts parts;
    parts.digestAlgorithms = slice(contentInfo, fields[1], true);
    parts.encapContentInfo = slice(contentInfo, fields[2], true);
    const auto encapsulated = children(contentInfo, fields[2]);
    // The encapsulated content has a second element only when it is attached. That element must
    // wrap exactly one OCTET STRING.
    if (encapsulated.size() == 2) {
        const auto octets = children(contentInfo, encapsulated[1]);
        if (octets.size() != 1 || octets[0].identifier != 0x04)
            return fail("eContent");
        parts.content = slice(contentInfo, octets[0], false);
    }
    const auto certificates = children(contentInfo, fields[3]);
    if (certificates.size() != 1)
        return fail("one certificate");
    parts.certificate = slice(contentInfo, certificates[0], true);
    const auto signers = children(contentInfo, fields[4]);
    if (signers.size() != 1)
        return fail("one signer");
    const auto signer = children(contentInfo, signers[0]);
    // The signed attributes are expected at index 3 and the signature at index 5 of the six
    // SignerInfo fields.
    if (signer.size() != 6 || signer[3].identifier != 0xA0 || signer[5].identifier != 0x04)
        return fail("SignerInfo fields");
    parts.signerDigestAlgorithm = slice(contentInfo, signer[2], true);
    // Kept with their tag, which is why the test checks their leading bytes.
    parts.signedAttributes = slice(contentInfo, signer[3], true);
    parts.signatureAlgorithm = slice(contentInfo, signer[4], true);
    parts.signature = slice(contentInfo, signer[5], false);
    // Takes the value of the single-valued attribute with this OID as messageDigest. If there is
    // none, messageDigest stays empty.
    for (const TLV& attribute : children(contentInfo, signer[3])) {
        const auto pieces = children(contentInfo, attribute);
        if (pieces.size() == 2 && slice(contentInfo, pieces[0], true) == DER::oid("1.2.840.113549.1.9.4")) {
            const auto values = children(contentInfo, pieces[1]);
            if (values.size() == 1)
                parts.messageDigest = slice(contentInfo, values[0], false);
        }
    }
    return parts;
}

bool opensslVerifiesCMS(const TempDir& folder, const Bytes& cms, const std::optional<Bytes>& detachedContent)
{
    const auto file = folder.write("verify.cms", cms);
    // -noverify skips chain validation so the self-signed signer passes, and -binary stops openssl
    // from translating line endings in the content.
    std::vector<std::string> argv { "/usr/bin/openssl", "cms", "-verify", "-binary", "-inform", "DER", "-noverify",
        "-in", file.string(), "-out", (folder / "verify.out").string() };
    if (detachedContent) {
        argv.push_back("-content");
        argv.push_back(folder.write("verify.content", *detachedContent).string());
    }
    const ProcessResult result = runProcess(argv);
    // A nonzero exit adds a gtest failure carrying openssl's stderr, as well as returning false.
    if (result.exitCode != 0)
        ADD_FAILURE() << "openssl cms -verify: " << result.err;
    return result.exitCode == 0;
}

Bytes opensslSignerCertificate(const TempDir& folder, const Bytes& cms, const std::optional<Bytes>& detachedContent)
{
    const auto file = folder.write("signer.cms", cms);
    std::vector<std::string> args { "cms", "-verify", "-binary", "-inform", "DER", "-noverify", "-in", file.string(),
        "-signer", (folder / "signer.pem").string(), "-out", (folder / "signer.out").string() };
    if (detachedContent) {
        args.push_back("-content");
        args.push_back(folder.write("signer.content", *detachedContent).string());
    }
    runOpenSSL(args, folder.path());
    runOpenSSL({ "x509", "-in", "signer.pem", "-outform", "DER", "-out", "signer.der" }, folder.path());
    return folder.read("signer.der");
}

Bytes sha256DigestInfo(const Bytes& data)
{
    // The fixed DER prefix is followed by the 32-byte SHA-256 digest, giving 51 bytes in all.
    Bytes info { 0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00,
        0x04, 0x20 };
    const Bytes digest = SigningService::sha256Hash(data);
    info.insert(info.end(), digest.begin(), digest.end());
    return info;
}

bool verifiesRSA(const Bytes& certificateDER, const Bytes& data, const Bytes& signature, const std::string& digest)
{
    const unsigned char* cursor = certificateDER.data();
    std::unique_ptr<X509, decltype(&X509_free)> certificate(
        d2i_X509(nullptr, &cursor, long(certificateDER.size())), &X509_free);
    // A certificate that does not parse counts as not verifying.
    if (!certificate)
        return false;
    // X509_get0_pubkey returns a borrowed key, so it is not freed here.
    EVP_PKEY* key = X509_get0_pubkey(certificate.get());
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // EVP_DigestVerify hashes `data` itself with the named digest, using RSA's default PKCS#1 v1.5
    // padding. The signature must therefore be over the hash of `data`.
    return EVP_DigestVerifyInit_ex(context.get(), nullptr, digest.c_str(), nullptr, nullptr, key, nullptr) == 1
        && EVP_DigestVerify(context.get(), signature.data(), signature.size(), data.data(), data.size()) == 1;
}

std::vector<std::string> entriesOf(const std::filesystem::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    // Sorted so that comparisons do not depend on the order of directory iteration.
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace orvo::test
