// The verdict on a CMS message a page sends: its first signer's signature over the enclosed
// content (or, for a detached one, over the content's digest the page gives), and a chain from
// that signer to a root the store trusts.
#include "signing/CMSVerifier.h"

#include "support/OpenSSLTool.h"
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

Bytes flipped(Bytes bytes, std::size_t fromEnd)
{
    bytes[bytes.size() - fromEnd] ^= 0x01;
    return bytes;
}

Bytes replaced(Bytes bytes, const std::string& from, const std::string& to)
{
    const auto at = std::search(bytes.begin(), bytes.end(), from.begin(), from.end());
    EXPECT_NE(at, bytes.end());
    std::copy(to.begin(), to.end(), at);
    return bytes;
}

Bytes sha256(const Bytes& data)
{
    Bytes digest(32);
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(), nullptr);
    return digest;
}

TEST(CMSVerifier, TrustsOnlyAnIntactFirstSignerChainedToARoot)
{
    TestPKI pki;
    const auto signer = pki.issue("Orvo Signer");
    const auto behindIntermediate = pki.issue("Orvo Branch Signer", true);
    const auto stranger = pki.selfSigned("Orvo Stranger");
    const Bytes data = { 'p', 'a', 'y', ' ', '1', '0', '0' };
    const Bytes attached = pki.signCMS(signer, data, { "-nodetach" });
    const Bytes bare = pki.signCMS(signer, data, { "-nodetach", "-noattr" });

    Bytes trailing = attached;
    trailing.push_back(0);
    const Bytes detached = pki.signCMS(signer, data, {});
    const Bytes altered = { 'p', 'a', 'y', ' ', '9', '0', '0' };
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
    const CMSVerifier verifier(pki.rootCertificate());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(verdictName(verifier.check(c.message, c.digest)), verdictName(c.verdict));
        if (!c.digest) {
            EXPECT_EQ(verifier.verifyAttached(c.message), c.verdict == CMSVerdict::trusted);
        }
    }
    EXPECT_EQ(CMSVerifier(pki.intermediate().certificate).check(attached), CMSVerdict::untrusted)
        << "a store without the signer's root trusts nothing of it";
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
    const Bytes tampered = replaced(attached, "pay", "pax");

    TempDir folder("orvo-roots");
    TrustedRoots roots;
    roots.folder = folder.path() / "roots";
    const CMSVerifier verifier(roots);

    const auto readBytes = [](const std::filesystem::path& file) {
        std::ifstream in(file, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    };
    const Bytes rootPEM = readBytes(pki.rootCertificate());
    const auto rootDER
        = runOpenSSL({ "x509", "-in", pki.rootCertificate().string(), "-outform", "DER" }, folder.path());
    ASSERT_EQ(rootDER.exitCode, 0);

    EXPECT_EQ(verifier.check(attached), CMSVerdict::untrusted) << "no folder yet";
    std::filesystem::create_directories(*roots.folder);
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
    for (const auto& form : forms) {
        SCOPED_TRACE(form.name);
        const auto written = folder.write(std::string("roots/") + form.file, form.contents);
        EXPECT_EQ(verifier.check(attached), CMSVerdict::trusted);
        EXPECT_EQ(verifier.check(tampered), CMSVerdict::invalid);
        std::filesystem::remove(written);
        EXPECT_EQ(verifier.check(attached), CMSVerdict::untrusted) << "the root taken out again";
    }
}

} // namespace
} // namespace orvo::test
