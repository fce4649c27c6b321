// OrvoError, OrvoHash, OrvoSign and OrvoLibrary: mapping of statuses, input checks, logging, round trips.
#include "EngineTestSupport.h"
#include "core/Log.h"
#include "crypto/engine/OrvoError.h"
#include "crypto/engine/OrvoHash.h"
#include "crypto/engine/OrvoLibrary.h"
#include "crypto/engine/OrvoSign.h"

#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace orvo;
using namespace orvo::test;

namespace
{

// The log sink can be called from several threads at once in the initialisation race test, so
// appends are serialised.
std::mutex g_logMutex;
std::vector<std::string> g_log;

void captureLog(std::string_view line)
{
    std::lock_guard<std::mutex> lock(g_logMutex);
    g_log.emplace_back(line);
}

// Each test starts with an empty capture list. TearDown removes the sink so later tests do not
// write into g_log.
class OrvoWrapperLog : public ::testing::Test
{
protected:
    void SetUp() override
    {
        g_log.clear();
        Log::setTestSink(captureLog);
    }
    void TearDown() override { Log::setTestSink(nullptr); }
    // Counts lines containing text; a line with several occurrences counts once.
    int count(const std::string& text)
    {
        int n = 0;
        for (const auto& l : g_log)
            n += l.find(text) != std::string::npos;
        return n;
    }
};

// Returns the code of a thrown OrvoError, or success when f returns normally. Exceptions of other
// types propagate to the test.
template <typename F> OrvoError::Code thrownCode(F&& f)
{
    try {
        f();
    } catch (const OrvoError& e) {
        return e.code();
    }
    return OrvoError::Code::success;
}

} // namespace

TEST(OrvoErrorTest, MapsRawValues)
{
    // Raw values absent from the table still produce unknown with the text "Unknown error", but
    // fromRawValue gives no value for them. 0xFFFFFFFF is the one raw value that maps to unknown
    // and is known.
    const struct {
        std::uint32_t raw;
        OrvoError::Code from;
        bool known;
        const char* text;
    } cases[] = {
        { 0, OrvoError::Code::success, true, "Success" },
        { 0x8009000E, OrvoError::Code::noMemory, true, "Not enough memory" },
        { 0x80090003, OrvoError::Code::badKey, true, "Private key not set" },
        { 0x80090015, OrvoError::Code::badPublicKey, true, "Public key not set" },
        { 0x8009001F, OrvoError::Code::badKeysetParam, true, "Invalid algorithm parameters" },
        { 0x80090026, OrvoError::Code::invalidHandle, true, "Invalid algorithm handle" },
        { 0x80090027, OrvoError::Code::invalidParameter, true, "Invalid function parameter" },
        { 0x80090028, OrvoError::Code::bufferTooSmall, true, "Output buffer too small" },
        { 0x8009002D, OrvoError::Code::internalError, true, "Internal error" },
        { 0xFFFFFFFF, OrvoError::Code::unknown, true, "Unknown error" },
        { 0x80090006, OrvoError::Code::unknown, false, "Unknown error" },
        { 0x80090032, OrvoError::Code::unknown, false, "Unknown error" },
        { 0x80090001, OrvoError::Code::unknown, false, "Unknown error" },
    };
    for (const auto& tc : cases) {
        const OrvoError e = OrvoError::from(tc.raw);
        EXPECT_EQ(e.code(), tc.from) << std::hex << tc.raw;
        EXPECT_STREQ(e.what(), tc.text);
        EXPECT_EQ(OrvoError::fromRawValue(tc.raw).has_value(), tc.known) << std::hex << tc.raw;
        // rawValue round-trips only for known values, so it is checked only for those.
        if (tc.known) {
            EXPECT_EQ(e.rawValue(), tc.raw);
        }
    }
    // Equality compares errors built from a raw value and from a code.
    EXPECT_EQ(OrvoError::from(0x80090027), OrvoError(OrvoError::Code::invalidParameter));
}

TEST_F(OrvoWrapperLog, HashDigestsWithTheCryptoProSbox)
{
    // Empty message under the CryptoPro hash parameters (RFC 5831).
    EXPECT_EQ(toHex(OrvoHash::hash({})), "981e5f3ca30c841487830f84fb433e13ac1101569b9c13584ac483234cd656c0");
    // The one-shot hash creates an engine context with set 13 and logs it exactly once.
    EXPECT_EQ(count("  ✅ orvo_ghash initialized with param set 13"), 1);

    const Bytes abc = { 'a', 'b', 'c' };
    OrvoHash h;
    // Updates of "a", nothing and "bc" must digest like "abc" in one piece, which the reset below
    // confirms.
    h.update(Bytes { 'a' });
    h.update(Bytes {});
    h.update(Bytes { 'b', 'c' });
    const Bytes d = h.finalize();
    EXPECT_EQ(toHex(d), "b285056dbf18d7392d7677369524dd14747459ed8143997e163b2986f92fd42c");
    h.reset();
    h.update(abc);
    EXPECT_EQ(h.finalize(), d);

    // A moved-from hasher has no handle. finalize then gives an empty result and update does
    // nothing.
    OrvoHash moved(std::move(h));
    EXPECT_EQ(h.handle(), nullptr);
    EXPECT_TRUE(h.finalize().empty());
    h.update(abc); // no context: nothing happens
}

TEST_F(OrvoWrapperLog, SignerChecksLengthsAndLogsEngineFailures)
{
    OrvoSign signer;
    // Constructing the signer logs the set 10 initialisation once.
    EXPECT_EQ(count("  ✅ orvo_gsign initialized with param set 10"), 1);
    const Bytes hash = randomBytes(32, 2);
    const struct {
        const char* name;
        std::function<void()> call;
        OrvoError::Code expected;
    } cases[] = {
        { "31-byte key", [&] { signer.setPrivateKey(Bytes(31, 1)); }, OrvoError::Code::invalidParameter },
        { "33-byte key", [&] { signer.setPrivateKey(Bytes(33, 1)); }, OrvoError::Code::invalidParameter },
        { "zero key", [&] { signer.setPrivateKey(Bytes(32, 0)); }, OrvoError::Code::badKey },
        { "no key to sign with", [&] { signer.signHash(hash); }, OrvoError::Code::badKey },
        { "20-byte hash", [&] { signer.signHash(Bytes(20, 1)); }, OrvoError::Code::invalidParameter },
        { "31-byte x", [&] { signer.setPublicKey(Bytes(31, 1), Bytes(32, 1)); }, OrvoError::Code::invalidParameter },
        { "point off the curve", [&] { signer.setPublicKey(Bytes(32, 1), Bytes(32, 1)); },
            OrvoError::Code::badPublicKey },
        { "63-byte signature", [&] { signer.verifySignature(hash, Bytes(63, 1)); }, OrvoError::Code::invalidParameter },
        { "no private key", [&] { signer.getPrivateKey(); }, OrvoError::Code::badKey },
        { "no public key", [&] { signer.getPublicKey(); }, OrvoError::Code::badPublicKey },
        // Zero keys of the wrong length would be refused by the engine too: only the wrapper may answer.
        { "31 zero bytes", [&] { signer.setPrivateKey(Bytes(31, 0)); }, OrvoError::Code::invalidParameter },
        { "33 zero bytes", [&] { signer.setPrivateKey(Bytes(33, 0)); }, OrvoError::Code::invalidParameter },
        { "33-byte hash", [&] { signer.signHash(Bytes(33, 1)); }, OrvoError::Code::invalidParameter },
        { "31-byte y", [&] { signer.setPublicKey(Bytes(32, 1), Bytes(31, 1)); }, OrvoError::Code::invalidParameter },
        { "31-byte hash to verify", [&] { signer.verifySignature(Bytes(31, 1), Bytes(64, 1)); },
            OrvoError::Code::invalidParameter },
        { "65-byte signature", [&] { signer.verifySignature(hash, Bytes(65, 1)); }, OrvoError::Code::invalidParameter },
    };
    for (const auto& tc : cases)
        EXPECT_EQ(thrownCode(tc.call), tc.expected) << tc.name;
    // Of all the cases, only the 32-byte zero key reaches orvo_gsign_setprivkey and produces this
    // log line.
    EXPECT_EQ(count("  ⚠️ orvo_gsign_setprivkey returned: 0x80090003"), 1);
    // The keyless signHash is logged with the 0 bytes the engine wrote.
    EXPECT_EQ(count("  ⚠️ orvo_gsign_signhash returned: 0x80090003 (bytesWritten: 0)"), 1);
    // Verification reports engine failures as false.
    EXPECT_FALSE(signer.verifySignature(hash, Bytes(64, 0)));

    OrvoSign moved(std::move(signer));
    // After the move, the source has no context and throws invalidHandle.
    EXPECT_EQ(thrownCode([&] { signer.generateKeyPair(); }), OrvoError::Code::invalidHandle);
    EXPECT_EQ(thrownCode([&] { signer.verifySignature(hash, Bytes(64, 0)); }), OrvoError::Code::invalidHandle);
    // Without a context every operation answers invalidHandle, before any length check.
    const struct {
        const char* name;
        std::function<void()> call;
    } noContext[] = {
        { "setPrivateKey", [&] { signer.setPrivateKey(Bytes(31, 1)); } },
        { "getPrivateKey", [&] { signer.getPrivateKey(); } },
        { "setPublicKey", [&] { signer.setPublicKey(Bytes(31, 1), Bytes(32, 1)); } },
        { "getPublicKey", [&] { signer.getPublicKey(); } },
        { "signHash", [&] { signer.signHash(Bytes(20, 1)); } },
        { "verifySignature", [&] { signer.verifySignature(hash, Bytes(63, 1)); } },
    };
    for (const auto& tc : noContext)
        EXPECT_EQ(thrownCode(tc.call), OrvoError::Code::invalidHandle) << tc.name;
}

TEST(OrvoSignTest, KeysSignaturesAndStaticHelpersRoundTrip)
{
    OrvoSign signer;
    // The generated pair is exported at its fixed sizes: 32 bytes for the key and each coordinate.
    signer.generateKeyPair();
    const Bytes d = signer.getPrivateKey();
    const OrvoSign::PublicKey pub = signer.getPublicKey();
    ASSERT_EQ(d.size(), 32u);
    ASSERT_EQ(pub.x.size(), 32u);
    ASSERT_EQ(pub.y.size(), 32u);

    const Bytes hash = OrvoHash::hash(Bytes { 'd', 'a', 't', 'a' });
    const Bytes signature = signer.signHash(hash);
    ASSERT_EQ(signature.size(), 64u);

    // A separate verifier holding only the public coordinates must accept the signature and reject
    // it with one bit changed.
    OrvoSign verifier;
    verifier.setPublicKey(pub.x, pub.y);
    EXPECT_TRUE(verifier.verifySignature(hash, signature));
    Bytes altered = signature;
    altered[40] ^= 0x04;
    EXPECT_FALSE(verifier.verifySignature(hash, altered));

    // A key set from bytes yields the same public key.
    OrvoSign again;
    again.setPrivateKey(d);
    EXPECT_EQ(again.getPublicKey().x, pub.x);
    EXPECT_EQ(again.getPublicKey().y, pub.y);

    const Bytes data = randomBytes(1000, 8);
    // The static helpers take raw data with key bytes. Changing the first data byte must make
    // verification fail.
    const Bytes dataSignature = OrvoSign::signData(data, d);
    EXPECT_TRUE(OrvoSign::verifyData(data, dataSignature, pub.x, pub.y));
    Bytes otherData = data;
    otherData[0] ^= 1;
    EXPECT_FALSE(OrvoSign::verifyData(otherData, dataSignature, pub.x, pub.y));
}

TEST_F(OrvoWrapperLog, LibraryInitialisesOnceUnderRaces)
{
    // cleanup first, so the race starts uninitialised whatever earlier tests did. The log is
    // cleared so only this race's lines are counted.
    OrvoLibrary::cleanup();
    g_log.clear();
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([] { OrvoLibrary::initialize(); });
    for (auto& t : threads)
        t.join();
    // Eight racing calls plus one more must log the initialisation exactly once.
    OrvoLibrary::initialize();
    EXPECT_EQ(count("🔐 OrvoLib initialized for O'zDSt cryptography"), 1);
    EXPECT_TRUE(OrvoLibrary::isInitialized());
    EXPECT_TRUE(OrvoLibrary::isAvailable);
    OrvoLibrary::cleanup();
    // The second cleanup finds nothing to release and logs nothing.
    OrvoLibrary::cleanup();
    EXPECT_EQ(count("🔐 OrvoLib cleaned up"), 1);
}
