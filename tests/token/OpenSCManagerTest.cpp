// OpenSCManager on its own, over the fake card library: loading and its refusals, the states its
// operations need, the connection moving between readers, and its error texts.
#include "token/OpenSCManager.h"

#include "FakeOpenSCSupport.h"

namespace orvo::test
{
namespace
{

using Kind = OpenSCError::Kind;

// Runs the call and returns the OpenSCError it throws, so the caller can check its kind and text.
// Only OpenSCError is caught, so any other exception leaves the test as an error.
OpenSCError expectOpenSCError(const std::function<void()>& call)
{
    try {
        call();
    } catch (const OpenSCError& error) {
        return error;
    }
    // Reached only when the call returned normally. The test is marked failed, and an unknown
    // error with status 12345, which no case expects, is returned so that the caller's own checks
    // also fail instead of reading a missing value.
    ADD_FAILURE() << "no OpenSCError thrown";
    return OpenSCError::unknown(12345);
}

using OpenSCManagerTest = FakeOpenSCTest;

// Every case uses a manager whose first candidate path does not exist. Each refusal that comes
// from the second path therefore also shows that an absent candidate is passed over rather than
// reported.
TEST_F(OpenSCManagerTest, LoadingRefusesWhatItCannotUse)
{
    struct Case {
        const char* name;
        std::string path;
        std::function<void(FakeOpenSCState&)> prepare;
        Kind kind;
        std::string description;
        bool contextAsked; // whether sc_establish_context was reached
    };
    const std::vector<Case> cases = {
        { "no library file", "/nonexistent/libopensc.so.8", [](FakeOpenSCState&) {}, Kind::libraryNotFound,
            "OpenSC library (libopensc.so.8) not found", false },
        { "unknown release", fakeOpenSCPath, [](FakeOpenSCState& f) { f.version = "0.22.0"; }, Kind::unsupportedVersion,
            "Unsupported OpenSC version: 0.22.0", false },
        { "release not told", fakeOpenSCPath, [](FakeOpenSCState& f) { f.version.clear(); }, Kind::unsupportedVersion,
            "Unsupported OpenSC version: unknown", false },
        { "a call missing", fakeOpenSCWithoutBindPath, [](FakeOpenSCState&) {}, Kind::functionNotFound,
            "OpenSC function not found: sc_pkcs15_bind", false },
        { "context refused", fakeOpenSCPath, [](FakeOpenSCState& f) { f.establishStatus = -1101; },
            Kind::contextCreationFailed, "Failed to create OpenSC context: -1101", true },
        { "success without a context", fakeOpenSCPath, [](FakeOpenSCState& f) { f.contextMissing = true; },
            Kind::contextCreationFailed, "Failed to create OpenSC context: 0", true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fake is reset per case so that call counts and live objects left by the previous
        // case can neither satisfy nor spoil this case's checks.
        fake = resetFakeOpenSC();
        fake->readers = fixtureReaders();
        // The library lacking sc_pkcs15_bind keeps its own state, reset here. For that case,
        // prepare and the counts below read that state; for every other case they read the main
        // fake's.
        FakeOpenSCState* library = c.path == fakeOpenSCWithoutBindPath ? resetFakeOpenSC(c.path) : fake;
        c.prepare(*library);
        OpenSCManager opensc({ "/nonexistent/first/libopensc.so.8", c.path });
        const OpenSCError error = expectOpenSCError([&] { opensc.initialize(); });
        EXPECT_EQ(error.kind(), c.kind);
        EXPECT_STREQ(error.what(), c.description.c_str());
        EXPECT_FALSE(opensc.isContextInitialized());
        // An empty version after every refusal, including those after sc_establish_context was
        // reached, shows that the manager unloads the library on each failing path.
        EXPECT_EQ(opensc.libraryVersion(), "") << "nothing stays loaded";
        // contextAsked separates refusals found before a context is requested (missing file,
        // unknown or unreported release, missing call) from the two found after it. liveContexts
        // at zero shows that even a status-0 answer with no context leaves nothing open.
        EXPECT_EQ(library->count("sc_establish_context"), c.contextAsked ? 1 : 0);
        EXPECT_EQ(library->liveContexts, 0);
    }
}

TEST_F(OpenSCManagerTest, InitializesOnceAndCleansUpFully)
{
    OpenSCManager fresh({ fakeOpenSCPath });
    // cleanup before any initialize has nothing to release and must not throw.
    EXPECT_NO_THROW(fresh.cleanup()) << "nothing to release yet";

    OpenSCManager opensc({ fakeOpenSCPath });
    EXPECT_TRUE(opensc.isAvailable());
    // isAvailable answers without initialize: true for a path that can be loaded, false for one
    // that does not exist.
    EXPECT_FALSE(OpenSCManager({ "/nonexistent/libopensc.so.8" }).isAvailable());
    opensc.initialize();
    // The second initialize is a no-op, so sc_establish_context is counted once, under the
    // application name the manager passes.
    opensc.initialize();
    EXPECT_EQ(fake->count("sc_establish_context"), 1);
    EXPECT_EQ(fake->lastApplicationName, "OrvoTokenManager");
    EXPECT_EQ(opensc.libraryVersion(), "0.23.0");

    opensc.connectToCard(1);
    opensc.bindPKCS15();
    // cleanup with a card connected and PKCS#15 bound releases the binding, the card and the
    // context, bringing all three live counts back to zero.
    opensc.cleanup();
    EXPECT_FALSE(opensc.isContextInitialized());
    EXPECT_EQ(fake->liveContexts, 0);
    EXPECT_EQ(fake->liveCards, 0);
    EXPECT_EQ(fake->liveBindings, 0);
    opensc.initialize();
    EXPECT_TRUE(opensc.isContextInitialized()) << "loads again after a cleanup";
}

TEST_F(OpenSCManagerTest, OperationsNeedTheirState)
{
    OpenSCManager opensc({ fakeOpenSCPath });
    const std::string noContext = "Invalid state: Context not initialized";
    const std::string noCard = "Invalid state: Card not connected";
    const std::string notBound = "Invalid state: PKCS#15 not bound";
    // Without a context, bindPKCS15 still names the missing card, not the missing context.
    const std::vector<std::pair<std::function<void()>, std::string>> beforeContext = {
        { [&] { opensc.getReaders(); }, noContext },
        { [&] { opensc.getTokenInfo(1); }, noContext },
        { [&] { opensc.connectToCard(1); }, noContext },
        { [&] { opensc.bindPKCS15(); }, noCard },
    };
    // After initialize but with no card, every PKCS#15 call reports the missing binding rather
    // than the missing card; only bindPKCS15 reports the card.
    const std::vector<std::pair<std::function<void()>, std::string>> beforeBinding = {
        { [&] { opensc.bindPKCS15(); }, noCard },
        { [&] { opensc.verifyPIN("1234"); }, notBound },
        { [&] { opensc.getCertificateObjects(); }, notBound },
        { [&] { opensc.getCertificateObject(1); }, notBound },
        { [&] { opensc.getCertificateData(1); }, notBound },
    };
    const auto check = [](const auto& cases) {
        for (const auto& [call, description] : cases) {
            SCOPED_TRACE(description);
            const OpenSCError error = expectOpenSCError(call);
            EXPECT_EQ(error.kind(), Kind::invalidState);
            EXPECT_EQ(error.what(), description);
        }
    };
    check(beforeContext);
    opensc.initialize();
    check(beforeBinding);
    // logout with no card connected succeeds without doing anything.
    EXPECT_NO_THROW(opensc.logout()) << "no card, nothing to log out";
    opensc.connectToCard(1);
    // Once a card is connected, bindPKCS15 would succeed, so its entry is dropped and only the
    // calls that need a binding are checked again.
    check(std::vector<std::pair<std::function<void()>, std::string>>(beforeBinding.begin() + 1, beforeBinding.end()));
    // No refused call left a misuse in the fake's record: each refusal came before any library
    // call that its state forbids.
    EXPECT_TRUE(fake->misuses.empty());
}

TEST_F(OpenSCManagerTest, ReadersAndConnections)
{
    OpenSCManager opensc({ fakeOpenSCPath });
    opensc.initialize();
    const auto readers = opensc.getReaders();
    ASSERT_EQ(readers.size(), 3u);
    EXPECT_EQ(readers[0].name, "Empty Reader");
    EXPECT_FALSE(readers[0].hasCard);
    EXPECT_EQ(readers[2].name, "Unknown Reader 2");
    EXPECT_TRUE(readers[2].hasCard);

    // Reader 0 exists but holds no card. Index 3 is the first one past the three readers, and
    // 4000000000 is refused the same way rather than landing on some reader.
    const std::vector<std::tuple<std::uint32_t, Kind, std::string>> refused = {
        { 0, Kind::cardNotPresent, "No card present in reader" },
        { 3, Kind::noReadersFound, "No smart card readers found" },
        { 4000000000u, Kind::noReadersFound, "No smart card readers found" },
    };
    for (const auto& [reader, kind, description] : refused) {
        SCOPED_TRACE(reader);
        const OpenSCError error = expectOpenSCError([&] { opensc.connectToCard(reader); });
        EXPECT_EQ(error.kind(), kind);
        EXPECT_EQ(error.what(), description);
        // getTokenInfo checks the reader index the same way and gives the same kind of error.
        EXPECT_EQ(expectOpenSCError([&] { opensc.getTokenInfo(reader); }).kind(), kind);
    }

    opensc.connectToCard(1);
    opensc.bindPKCS15();
    // The first connection's number is kept and the call log is cleared, so the next connect's
    // calls can be compared in full.
    const std::uint64_t first = opensc.connectionNumber();
    fake->calls.clear();
    opensc.connectToCard(2);
    // The binding goes before its card, and both before the next card (the fake records misuse
    // of the order).
    EXPECT_EQ(fake->calls,
        (std::vector<std::string> { "sc_pkcs15_unbind", "sc_disconnect_card", "sc_ctx_get_reader_count",
            "sc_ctx_get_reader", "sc_detect_card_presence", "sc_connect_card" }));
    // Moving to reader 2 gives a new, nonzero connection number and leaves PKCS#15 unbound until
    // it is bound again.
    EXPECT_EQ(opensc.connectedReader(), 2u);
    EXPECT_NE(opensc.connectionNumber(), first);
    EXPECT_NE(opensc.connectionNumber(), 0u);
    EXPECT_FALSE(opensc.isPKCS15Bound());

    // With connect failing, the call still releases the card on reader 2 first, so the manager
    // ends with no card and connection number 0.
    fake->connectStatus = -1105;
    const OpenSCError failed = expectOpenSCError([&] { opensc.connectToCard(1); });
    EXPECT_EQ(failed.kind(), Kind::connectionFailed);
    EXPECT_STREQ(failed.what(), "Failed to connect to card: -1105");
    EXPECT_FALSE(opensc.isCardConnected()) << "the earlier card was let go first";
    EXPECT_EQ(opensc.connectionNumber(), 0u);
}

TEST(OpenSCError, Descriptions)
{
    const std::vector<std::pair<OpenSCError, std::string>> cases = {
        { OpenSCError::pinVerificationFailed(-1214), "Incorrect PIN" },
        { OpenSCError::pinVerificationFailed(-1212), "PIN is blocked" },
        { OpenSCError::pinVerificationFailed(-1300), "PIN verification failed: -1300" },
        { OpenSCError::pkcs15BindFailed(-1201), "Failed to bind PKCS#15: -1201" },
        { OpenSCError::unknown(-1407), "OpenSC error: -1407" },
        { OpenSCError::invalidState("Card not connected"), "Invalid state: Card not connected" },
        { OpenSCError::objectNotFound(), "PKCS#15 object not found" },
    };
    // Each factory's text is checked through what(). pinVerificationFailed picks its text by
    // status: two statuses have their own wording, and any other status shows the number.
    for (const auto& [error, description] : cases)
        EXPECT_EQ(error.what(), description);
    // status() keeps the raw value even where the text hides it.
    EXPECT_EQ(OpenSCError::pinVerificationFailed(-1214).status(), -1214);
}

} // namespace
} // namespace orvo::test
