// Which raw signature mechanism a requester may ask for, over which data.
#include "usecase/SignatureMechanisms.h"

#include <gtest/gtest.h>

using namespace orvo;

namespace
{

// A DigestInfo of `digestSize` bytes of 0x11 after `prefix`.
Bytes digestInfo(Bytes prefix, std::size_t digestSize)
{
    // The prefix is taken by value, so adding the filler bytes changes only this copy and the
    // shared constants below stay as they are. digestInfo(sha256Prefix, 31) and
    // digestInfo(sha256Prefix, 33) therefore differ from the 32-byte case by just one byte at the
    // end.
    prefix.insert(prefix.end(), digestSize, 0x11);
    return prefix;
}

// clang-format off
const Bytes sha1Prefix { 0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14 };
const Bytes sha256Prefix { 0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20 };
const Bytes sha512Prefix { 0x30, 0x51, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40 };
// clang-format on

} // namespace

TEST(SignatureMechanisms, AllowListByRequester)
{
    using Kind = MechanismDecision::Kind;
    // The table tells three requesters apart: a local program, a page built as trusted, and a page
    // built through untrusted(). SHA-1 and raw RSA_PKCS get different answers across them.
    const SigningRequester local = SigningRequester::local();
    const SigningRequester trustedPage { true, "https://bank.example", nullptr };
    const SigningRequester untrustedPage = SigningRequester::untrusted("https://shop.example");
    const Bytes text { 'h', 'i' };
    const Bytes sha256Info = digestInfo(sha256Prefix, 32);
    struct Case {
        const char* name;
        std::optional<std::string> mechanism;
        // Held by reference, which works because each case names one of the three locals above,
        // and those live until the loop ends.
        const SigningRequester& requester;
        Bytes data;
        Kind kind;
        // Null in every case that is not allowed, since the loop compares the algorithm only for
        // allowed decisions.
        const char* algorithm; // when allowed
    };
    // Rows with the same mechanism differ only in requester or data. For RSA_PKCS the exact length
    // counts, so a DigestInfo one byte short or long, a bare 32-byte digest and empty data all
    // give notDigestInfo. A SHA-1 DigestInfo is allowed locally but not for the trusted page.
    const Case cases[] = {
        { "none named: the default", std::nullopt, untrustedPage, text, Kind::allowed, "SHA256withRSA" },
        { "SHA-256", "SHA256withRSA", untrustedPage, text, Kind::allowed, "SHA256withRSA" },
        { "SHA-384", "SHA384withRSA", untrustedPage, text, Kind::allowed, "SHA384withRSA" },
        { "SHA-512", "SHA512withRSA", trustedPage, text, Kind::allowed, "SHA512withRSA" },
        { "a name not listed", "foo", local, text, Kind::unknown, nullptr },
        { "names match exactly", "sha256withrsa", local, text, Kind::unknown, nullptr },
        { "an empty name", "", local, text, Kind::unknown, nullptr },
        { "a hash the signer would not make", "MD5withRSA", local, text, Kind::unknown, nullptr },
        { "SHA-1 for a local program", "SHA1withRSA", local, text, Kind::allowed, "SHA1withRSA" },
        { "SHA-1 for a trusted page", "SHA1withRSA", trustedPage, text, Kind::refused, nullptr },
        { "SHA-1 for an untrusted page", "SHA1withRSA", untrustedPage, text, Kind::refused, nullptr },
        { "raw over a DigestInfo, local", "RSA_PKCS", local, sha256Info, Kind::allowed, "RSA_PKCS" },
        { "raw over a SHA-512 DigestInfo, trusted page", "RSA_PKCS", trustedPage, digestInfo(sha512Prefix, 64),
            Kind::allowed, "RSA_PKCS" },
        { "raw for an untrusted page, even over a DigestInfo", "RSA_PKCS", untrustedPage, sha256Info, Kind::refused,
            nullptr },
        { "raw over bytes that are no DigestInfo", "RSA_PKCS", local, text, Kind::notDigestInfo, nullptr },
        { "raw over a DigestInfo one byte short", "RSA_PKCS", local, digestInfo(sha256Prefix, 31), Kind::notDigestInfo,
            nullptr },
        { "raw over a DigestInfo with a byte more", "RSA_PKCS", local, digestInfo(sha256Prefix, 33),
            Kind::notDigestInfo, nullptr },
        { "raw over a bare digest", "RSA_PKCS", local, Bytes(32, 0x11), Kind::notDigestInfo, nullptr },
        { "raw over nothing", "RSA_PKCS", local, {}, Kind::notDigestInfo, nullptr },
        { "raw over a SHA-1 DigestInfo, local", "RSA_PKCS", local, digestInfo(sha1Prefix, 20), Kind::allowed,
            "RSA_PKCS" },
        { "raw over a SHA-1 DigestInfo, trusted page", "RSA_PKCS", trustedPage, digestInfo(sha1Prefix, 20),
            Kind::notDigestInfo, nullptr },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A decision either allows, with an algorithm name and no message, or denies, with an
        // empty algorithm and a non-empty message. The checks below hold that split for every
        // kind.
        const MechanismDecision decision = decideRawSignatureMechanism(c.mechanism, c.requester, c.data);
        EXPECT_EQ(decision.kind, c.kind);
        if (c.kind == Kind::allowed) {
            EXPECT_EQ(decision.algorithm, c.algorithm);
            EXPECT_TRUE(decision.message.empty());
        } else {
            EXPECT_TRUE(decision.algorithm.empty());
            EXPECT_FALSE(decision.message.empty());
        }
    }
}

TEST(SignatureMechanisms, VerifiableNames)
{
    // Every mechanism listed must pass isVerifiableMechanism, and the second loop checks that an
    // empty name, near misses and other key types do not.
    for (const std::string_view name : rawSignatureMechanisms())
        EXPECT_TRUE(isVerifiableMechanism(name)) << name;
    for (const char* name : { "foo", "", "RSA", "SHA256_RSA_PKCS", "ECDSA" })
        EXPECT_FALSE(isVerifiableMechanism(name)) << name;
}
