// The verdict on a CMS message a page sends: its first signer's signature over the enclosed
// content, and a chain from that signer to a root the store trusts.
#include "signing/CMSVerifier.h"

#include "support/TestPKI.h"

#include <gtest/gtest.h>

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
    const struct {
        const char* name;
        Bytes message;
        bool trusted;
    } cases[] = {
        { "attached", attached, true },
        { "no signed attributes", bare, true },
        { "chain through the intermediate it carries", pki.signCMS(behindIntermediate, data, { "-nodetach" }, true),
            true },
        { "intermediate missing", pki.signCMS(behindIntermediate, data, { "-nodetach" }), false },
        { "detached", pki.signCMS(signer, data, {}), false },
        { "signer not trusted", pki.signCMS(stranger, data, { "-nodetach" }), false },
        { "broken signature", flipped(attached, 5), false },
        { "broken signature, no attributes", flipped(bare, 5), false },
        { "content altered", replaced(attached, "pay 100", "pay 900"), false },
        { "content altered, no attributes", replaced(bare, "pay 100", "pay 900"), false },
        { "trailing byte", trailing, false },
        { "certificate, not CMS", signer.certificateDER, false },
        { "empty", {}, false },
    };
    const CMSVerifier verifier(pki.rootCertificate());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(verifier.verifyAttached(c.message), c.trusted);
    }
    EXPECT_FALSE(CMSVerifier(pki.intermediate().certificate).verifyAttached(attached))
        << "a store without the signer's root trusts nothing of it";
    EXPECT_FALSE(CMSVerifier().verifyAttached(attached)) << "the system's roots do not hold the test root";
}

} // namespace
} // namespace orvo::test
