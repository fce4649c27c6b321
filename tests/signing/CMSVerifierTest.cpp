// The verdict on a CMS message a page sends: its first signer's signature over the enclosed
// content (or, for a detached one, over the content's digest the page gives), and a chain from
// that signer to a root the store trusts; O'z DSt signers and issuers checked with the GOST engine,
// and an algorithm the agent cannot check said as such.
#include "signing/CMSVerifier.h"

#include "crypto/containers/DER.h"
#include "crypto/engine/OrvoHash.h"
#include "crypto/engine/OrvoLibrary.h"
#include "signing/KeyAlgorithms.h"
#include "signing/SignatureAlgorithm.h"
#include "support/OpenSSLTool.h"
#include "support/OzDStPKI.h"
#include "support/TempDir.h"
#include "support/TestPKI.h"

#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <openssl/evp.h>
#include <optional>

namespace orvo::test
{
namespace
{

using Bytes = std::vector<std::uint8_t>;

// Returns a copy of the bytes with the lowest bit of the byte `fromEnd` places from the end
// flipped; `fromEnd` must be from 1 to the size, so 5 on a 1000-byte message changes index 995,
// which the callers' case names take to lie inside the signer's signature value.
Bytes flipped(Bytes bytes, std::size_t fromEnd)
{
    bytes[bytes.size() - fromEnd] ^= 0x01;
    return bytes;
}

// Returns a copy with the first occurrence of `from` overwritten in place by `to`. The callers
// pass strings of equal length, so every DER length around the content stays right and only the
// content's bytes differ.
Bytes replaced(Bytes bytes, const std::string& from, const std::string& to)
{
    const auto at = std::search(bytes.begin(), bytes.end(), from.begin(), from.end());
    // A missing match is recorded as a test failure rather than stopping the test.
    EXPECT_NE(at, bytes.end());
    std::copy(to.begin(), to.end(), at);
    return bytes;
}

// One-shot SHA-256 through OpenSSL's EVP interface; the 32-byte buffer is that digest's size, so
// the reported length is not read back.
Bytes sha256(const Bytes& data)
{
    Bytes digest(32);
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(), nullptr);
    return digest;
}

// A table of messages, each checked against a verifier whose only trust is the test PKI's root
// file.
TEST(CMSVerifier, TrustsOnlyAnIntactFirstSignerChainedToARoot)
{
    TestPKI pki;
    const auto signer = pki.issue("Orvo Signer");
    const auto behindIntermediate = pki.issue("Orvo Branch Signer", true);
    const auto stranger = pki.selfSigned("Orvo Stranger");
    const Bytes data = { 'p', 'a', 'y', ' ', '1', '0', '0' };
    // "-nodetach" puts the content inside the message; the second message also leaves out signed
    // attributes, so its signature covers the content itself.
    const Bytes attached = pki.signCMS(signer, data, { "-nodetach" });
    const Bytes bare = pki.signCMS(signer, data, { "-nodetach", "-noattr" });

    // One zero byte after a complete DER message must make it malformed, so the check has to
    // consume the whole input.
    Bytes trailing = attached;
    trailing.push_back(0);
    // Without "-nodetach" the content is left out, and checking this message needs the content's
    // digest.
    const Bytes detached = pki.signCMS(signer, data, {});
    // Same length as `data`, so it stands in as "another content" in the digest cases and in the
    // in-place `replaced` edits.
    const Bytes altered = { 'p', 'a', 'y', ' ', '9', '0', '0' };
    // Rules the table holds: a digest given for an attached message, or none for a detached one,
    // is malformed; an altered message by a stranger reads invalid, not untrusted, so a broken
    // signature outranks an unknown chain.
    const struct {
        const char* name;
        Bytes message;
        CMSVerdict verdict;
        std::optional<Bytes> digest = std::nullopt; // of the content left out
    } cases[] = {
        { "detached, its content's digest given", detached, CMSVerdict::trusted, sha256(data) },
        { "detached, another content's digest given", detached, CMSVerdict::invalid, sha256(altered) },
        { "detached, a digest of another length", detached, CMSVerdict::invalid, Bytes(20, 1) },
        { "detached without attributes, a digest given", pki.signCMS(signer, data, { "-noattr" }), CMSVerdict::invalid,
            sha256(data) },
        { "detached by a stranger, its digest given", pki.signCMS(stranger, data, {}), CMSVerdict::untrusted,
            sha256(data) },
        { "detached, broken signature, its digest given", flipped(detached, 5), CMSVerdict::invalid, sha256(data) },
        { "attached, a digest given", attached, CMSVerdict::malformed, sha256(data) },
        { "attached", attached, CMSVerdict::trusted },
        { "no signed attributes", bare, CMSVerdict::trusted },
        { "chain through the intermediate it carries", pki.signCMS(behindIntermediate, data, { "-nodetach" }, true),
            CMSVerdict::trusted },
        { "intermediate missing", pki.signCMS(behindIntermediate, data, { "-nodetach" }), CMSVerdict::untrusted },
        { "detached", pki.signCMS(signer, data, {}), CMSVerdict::malformed },
        { "signer not trusted", pki.signCMS(stranger, data, { "-nodetach" }), CMSVerdict::untrusted },
        { "broken signature", flipped(attached, 5), CMSVerdict::invalid },
        { "broken signature, no attributes", flipped(bare, 5), CMSVerdict::invalid },
        { "content altered", replaced(attached, "pay 100", "pay 900"), CMSVerdict::invalid },
        { "content altered, no attributes", replaced(bare, "pay 100", "pay 900"), CMSVerdict::invalid },
        { "stranger's content altered", replaced(pki.signCMS(stranger, data, { "-nodetach" }), "pay 100", "pay 900"),
            CMSVerdict::invalid },
        { "trailing byte", trailing, CMSVerdict::malformed },
        { "certificate, not CMS", signer.certificateDER, CMSVerdict::malformed },
        { "empty", {}, CMSVerdict::malformed },
    };
    // Built from the path of the test root's certificate file.
    const CMSVerifier verifier(pki.rootCertificate());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Comparing verdict names, not enum values, makes a failure print readable names.
        EXPECT_EQ(verdictName(verifier.check(c.message, c.digest)), verdictName(c.verdict));
        if (!c.digest) {
            // Only for messages checked without a digest, `verifyAttached` must answer true
            // exactly when the full verdict is trusted, and false for every other verdict.
            EXPECT_EQ(verifier.verifyAttached(c.message), c.verdict == CMSVerdict::trusted);
        }
    }
    // The signer here is issued straight from the root, so a store holding only the intermediate
    // has no anchor for its chain.
    EXPECT_EQ(CMSVerifier(pki.intermediate().certificate).check(attached), CMSVerdict::untrusted)
        << "a store without the signer's root trusts nothing of it";
    // A default-built verifier uses only the system's roots.
    EXPECT_EQ(CMSVerifier().check(attached), CMSVerdict::untrusted) << "the system's roots do not hold the test root";
}

// A bank's root put into the roots folder (PEM or DER) is trusted beside the system's, read at
// each check; files that hold no certificate are passed over.
TEST(CMSVerifier, TrustsTheRootsABankPutsIntoItsFolder)
{
    TestPKI pki;
    const auto signer = pki.issue("Orvo Bank Signer");
    const Bytes data = { 'p', 'a', 'y' };
    const Bytes attached = pki.signCMS(signer, data, { "-nodetach" });
    // Changes the content's first "pay" to "pax"; the length is kept, so only the signature check
    // can catch it.
    const Bytes tampered = replaced(attached, "pay", "pax");

    TempDir folder("orvo-roots");
    TrustedRoots roots;
    // The folder is named before it exists.
    roots.folder = folder.path() / "roots";
    // The verifier is built once, before any root file is written; every later change in the
    // folder must show in the next check without building it again.
    const CMSVerifier verifier(roots);

    // Reads a whole file as raw bytes.
    const auto readBytes = [](const std::filesystem::path& file) {
        std::ifstream in(file, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    };
    const Bytes rootPEM = readBytes(pki.rootCertificate());
    // The DER form comes from openssl's standard output.
    const auto rootDER
        = runOpenSSL({ "x509", "-in", pki.rootCertificate().string(), "-outform", "DER" }, folder.path());
    // Stops here if the conversion failed, since the DER case would then write an empty file.
    ASSERT_EQ(rootDER.exitCode, 0);

    // A roots folder that does not exist is no error; it just adds no trust.
    EXPECT_EQ(verifier.check(attached), CMSVerdict::untrusted) << "no folder yet";
    std::filesystem::create_directories(*roots.folder);
    // A file that holds no certificate must be passed over without making the check fail.
    folder.write("roots/notes.txt", { 'h', 'i' });
    EXPECT_EQ(verifier.check(attached), CMSVerdict::untrusted) << "a folder without the bank's root";

    const struct {
        const char* name;
        const char* file;
        Bytes contents;
    } forms[] = {
        { "PEM", "bank-root.pem", rootPEM },
        { "DER", "bank-root.cer", Bytes(rootDER.out.begin(), rootDER.out.end()) },
    };
    // Each form is written, checked and removed again, so the last check proves the folder is read
    // anew on every check.
    for (const auto& form : forms) {
        SCOPED_TRACE(form.name);
        const auto written = folder.write(std::string("roots/") + form.file, form.contents);
        EXPECT_EQ(verifier.check(attached), CMSVerdict::trusted);
        // Trust in the root does not hide a changed content.
        EXPECT_EQ(verifier.check(tampered), CMSVerdict::invalid);
        std::filesystem::remove(written);
        EXPECT_EQ(verifier.check(attached), CMSVerdict::untrusted) << "the root taken out again";
    }
}

// The text's bytes as they are, with no terminating zero.
Bytes asBytes(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// Like `replaced`, but rewrites every occurrence, which is needed for an OID that appears more
// than once in a CMS. After each rewrite the search restarts one byte past that match.
Bytes replacedBytes(Bytes bytes, const Bytes& from, const Bytes& to)
{
    auto at = std::search(bytes.begin(), bytes.end(), from.begin(), from.end());
    EXPECT_NE(at, bytes.end());
    // Searching from `at + 1` rather than past the whole match also finds overlapping occurrences.
    for (; at != bytes.end(); at = std::search(at + 1, bytes.end(), from.begin(), from.end()))
        std::copy(to.begin(), to.end(), at);
    return bytes;
}

// Flips the lowest bit of the middle byte of the first occurrence of `inside`. For the 16-byte
// `data` below, offset 8 holds '1' (0x31), which becomes '0' (0x30).
Bytes changedAt(Bytes bytes, const Bytes& inside)
{
    const auto at = std::search(bytes.begin(), bytes.end(), inside.begin(), inside.end());
    EXPECT_NE(at, bytes.end());
    at[std::ptrdiff_t(inside.size() / 2)] ^= 0x01;
    return bytes;
}

// A CMS as the agent makes it with a kept O'z DSt file: its key row, the engine, CMSBuilder.
Bytes agentCMS(const OzDStIdentity& signer, const Bytes& data, CMSContent content)
{
    // The key table's row for that key OID supplies the algorithm the key signs with.
    const KeyAlgorithm* row = keyAlgorithmOf(keyAlgorithms(), "1.2.860.3.15.1.1.2.1");
    // The key is put together from the identity's private key, its public point (x, y) and its
    // certificate.
    const OzDStKey key(*row, signer.privateKey, { signer.x, signer.y }, signer.certificateDER);
    // When the content is marked as a digest, the engine's hash of `data` is signed in place of
    // `data`, as for a digest a page hands over.
    return signCMS(key, content.isDigest ? OrvoHash::hash(data) : data, content);
}

// A CMS of GOST R 34.10-2012 made by openssl with the gost engine, which the agent does not load;
// none where the engine is not installed.
std::optional<Bytes> gost2012CMS(const TempDir& folder, const Bytes& data)
{
    // A fixed install path of the engine; when no library is there, the caller skips its check.
    const std::filesystem::path engine = "/usr/lib/x86_64-linux-gnu/engines-3/gost.so";
    if (!std::filesystem::exists(engine))
        return std::nullopt;
    // An OpenSSL config that loads the gost engine dynamically for all algorithms. It takes effect
    // only through OPENSSL_CONF in the two runs below.
    folder.write("gost.cnf",
        asBytes("openssl_conf = d\n[d]\nengines = e\n[e]\ngost = g\n[g]\nengine_id = gost\ndynamic_path = "
            + engine.string() + "\ndefault_algorithms = ALL\n"));
    folder.write("data", data);
    const Environment gost { { "OPENSSL_CONF", (folder.path() / "gost.cnf").string() } };
    // A self-signed GOST 2012 256-bit certificate and key with parameter set A.
    runOpenSSL({ "req", "-x509", "-newkey", "gost2012_256", "-pkeyopt", "paramset:A", "-nodes", "-subj",
                   "/CN=Orvo GOST 2012", "-days", "30", "-keyout", "g.key", "-out", "g.pem" },
        folder.path(), gost);
    // Signs `data` into an attached DER CMS with that key and the matching GOST 2012 digest.
    runOpenSSL({ "cms", "-sign", "-binary", "-nodetach", "-in", "data", "-signer", "g.pem", "-inkey", "g.key", "-md",
                   "md_gost12_256", "-outform", "DER", "-out", "g.cms" },
        folder.path(), gost);
    // The exit codes of both runs are not checked; the file read back is what is returned.
    return folder.read("g.cms");
}

// O'z DSt CMS as the agent makes them (attached, detached with the content's digest, over a digest
// the page gave, large) are checked with the engine, each signer chained to a root of the roots
// folder or file (its issuer O'z DSt, checked with the engine, or RSA, checked by OpenSSL); a CMS
// of an algorithm or parameters the engine does not compute is unchecked, never invalid.
TEST(CMSVerifier, ChecksOzDStSignersAndChainsWithTheEngine)
{
    // The engine must be set up before any O'z DSt hashing or signing below.
    OrvoLibrary::initialize();
    TestPKI pki;
    OzDStPKI ozdst;
    TempDir folder("orvo-ozdst-roots");
    std::filesystem::create_directories(folder.path() / "roots");
    // Trust in the O'z DSt root comes only from this folder file, written as DER.
    folder.write("roots/ozdst-root.cer", ozdst.root().certificateDER);
    const OzDStIdentity signer = ozdst.issue("Vali Aliyev");
    const OzDStIdentity selfSigned = ozdst.selfSigned("Orvo Self");
    const OzDStIdentity trustedSelf = ozdst.selfSigned("Orvo Self Trusted");
    // Written as PEM, so one folder holds both forms, and a self-signed certificate is trusted
    // only because it sits here.
    folder.write("roots/self.pem", asBytes(pemOf(trustedSelf.certificateDER)));
    // An O'z DSt certificate signed by the RSA test root, so its chain needs an OpenSSL check of
    // the RSA issuer.
    const OzDStIdentity byRSA = ozdst.issueByRSA("Orvo Under RSA", pki.root().certificate, pki.root().key);
    OzDStCertificateOptions expiredDates;
    // A validity window that has already ended, so the chain fails and the verdict is untrusted,
    // not invalid.
    expiredDates.notBefore = "190101000000Z";
    expiredDates.notAfter = "200101000000Z";
    const OzDStIdentity expired = ozdst.issue("Orvo Expired", expiredDates);
    OzDStCertificateOptions otherParameters;
    // Key parameters other than the default ones; the case table expects such keys to be
    // unchecked.
    otherParameters.keyParameters = "1.2.860.3.15.1.1.2.1.2";
    const OzDStIdentity otherKey = ozdst.issue("Orvo Other Parameters", otherParameters);
    // The same options reused with the CA flag give a root of those parameters. That root is put
    // in the folder, so an unchecked verdict for its child comes from the parameters, not from
    // trust.
    otherParameters.isCA = true;
    const OzDStIdentity otherRoot = ozdst.selfSigned("Orvo Other Root", otherParameters);
    folder.write("roots/other-root.cer", otherRoot.certificateDER);
    const OzDStIdentity underOtherRoot = ozdst.issue("Orvo Under Other Root", otherRoot);

    const Bytes data = { 'T', 'o', '\'', 'l', 'o', 'v', ':', ' ', '1', '0', '0', ' ', 's', 'o', '\'', 'm' };
    // 2 MiB of content, to take signing and hashing past any small buffer.
    Bytes large(2 * 1024 * 1024);
    for (std::size_t i = 0; i < large.size(); ++i)
        large[i] = std::uint8_t(i * 7 + i / 4096);
    const Bytes digest = OrvoHash::hash(data);
    const Bytes attached = agentCMS(signer, data, false);
    // The DER encoding of the hash OID, so `replacedBytes` can swap it in each place it appears in
    // the message.
    const Bytes ozdstHash = DER::oid("1.2.860.3.15.1.3.2.1.1");
    const Bytes rsaAttached = pki.signCMS(pki.issue("Orvo RSA"), data, { "-nodetach" });
    // The table expects a changed key byte to be invalid but a changed subject-name byte to be
    // untrusted: the signature still checks against the key, while the changed certificate no
    // longer chains.
    const struct {
        const char* name;
        Bytes message;
        CMSVerdict verdict;
        std::optional<Bytes> digest = std::nullopt; // of the content left out
    } cases[] = {
        { "attached", attached, CMSVerdict::trusted },
        { "detached, its content's digest given", agentCMS(signer, data, true), CMSVerdict::trusted, digest },
        { "over the digest a page gave", agentCMS(signer, data, CMSContent::digest()), CMSVerdict::trusted, digest },
        { "large, attached", agentCMS(signer, large, false), CMSVerdict::trusted },
        { "large, detached, its digest given", agentCMS(signer, large, true), CMSVerdict::trusted,
            OrvoHash::hash(large) },
        { "self-signed, in the roots folder", agentCMS(trustedSelf, data, false), CMSVerdict::trusted },
        { "issued by an RSA root", agentCMS(byRSA, data, false), CMSVerdict::trusted },
        { "a byte of the content changed", changedAt(attached, data), CMSVerdict::invalid },
        { "a byte of the signature changed", flipped(attached, 5), CMSVerdict::invalid },
        { "a byte of the certificate's key changed", changedAt(attached, signer.x), CMSVerdict::invalid },
        { "a byte of the certificate's name changed", replaced(attached, "Vali", "Wali"), CMSVerdict::untrusted },
        { "detached, another content's digest given", agentCMS(signer, data, true), CMSVerdict::invalid,
            OrvoHash::hash(large) },
        { "detached, a digest of another length", agentCMS(signer, data, true), CMSVerdict::invalid, Bytes(20, 1) },
        { "detached, no digest given", agentCMS(signer, data, true), CMSVerdict::malformed },
        { "attached, a digest given", attached, CMSVerdict::malformed, digest },
        { "self-signed, not a root", agentCMS(selfSigned, data, false), CMSVerdict::untrusted },
        { "expired", agentCMS(expired, data, false), CMSVerdict::untrusted },
        { "a key of other parameters", agentCMS(otherKey, data, false), CMSVerdict::unchecked },
        { "a hash the engine does not compute", replacedBytes(attached, ozdstHash, DER::oid("1.2.860.3.15.1.3.2.1.0")),
            CMSVerdict::unchecked },
        { "a root of other parameters", agentCMS(underOtherRoot, data, false), CMSVerdict::unchecked },
        { "RSA", rsaAttached, CMSVerdict::trusted },
        { "RSA, a hash OpenSSL does not know",
            replacedBytes(rsaAttached, DER::oid("2.16.840.1.101.3.4.2.1"), DER::oid("2.16.840.1.101.3.4.2.99")),
            CMSVerdict::unchecked },
    };
    TrustedRoots roots;
    // The system store is off, so every trusted verdict comes from the test PKI's root file (for
    // RSA and the RSA-issued signer) or the folder (for O'z DSt roots).
    roots.systemStore = false;
    roots.files = { pki.rootCertificate() };
    roots.folder = folder.path() / "roots";
    const CMSVerifier verifier(roots);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(verdictName(verifier.check(c.message, c.digest)), verdictName(c.verdict));
    }
    // Runs only where the gost engine is installed; the agent itself does not load it and must
    // call the result unchecked.
    if (const auto gost2012 = gost2012CMS(folder, data)) {
        EXPECT_EQ(verifier.check(*gost2012), CMSVerdict::unchecked)
            << "GOST R 34.10-2012, which the agent does not load";
    }
    // The verifier knows O'z DSt keys by the OIDs of the key table's O'z DSt rows.
    for (const KeyAlgorithm& row : keyAlgorithms()) {
        // Every key-table row with the O'z DSt digest must carry one of the two key OIDs the
        // verifier knows, or that row's keys would never be checked with the engine.
        if (row.digestOID == OzDStCMS::oidAlgorithm) {
            EXPECT_TRUE(row.keyOID == OzDStCMS::keyOID1092 || row.keyOID == OzDStCMS::keyOID1106) << row.keyOID;
        }
    }
    // The same roots without the folder: the RSA root file stays, but the O'z DSt root was only in
    // the folder.
    TrustedRoots none = roots;
    none.folder.reset();
    EXPECT_EQ(CMSVerifier(none).check(attached), CMSVerdict::untrusted) << "the O'z DSt root taken out of the folder";
}

} // namespace
} // namespace orvo::test
