// The login strategy from start to end against the scripted module: sessions it leaves behind and
// the errors it reports.
#include "ScriptedModuleFixture.h"
#include "token/LoginStrategy.h"

#include <thread>

using namespace orvo;
using namespace orvo::test;
using ErrorKind = AuthenticationError::Kind;

namespace
{

AuthenticationResult logIn(std::uint64_t slotID = 5, std::string pin = "1234")
{
    TarvikLoginStrategy strategy;
    return strategy.authenticate({ slotID, std::move(pin) });
}

} // namespace

TEST_F(ScriptedModuleTest, LoginStrategySucceeds)
{
    TarvikLoginStrategy strategy;
    EXPECT_EQ(strategy.name(), "Tarvik Token");
    EXPECT_EQ(strategy.description(), "Login to Tarvik/Norvik token");

    // The two clock readings bracket the call, so the result's timestamp must fall between them. A
    // timestamp taken before the call or after it returned would fail one of the two range checks
    // below. The time-out of 0.001 and the retry count of 0 do not stop the login from succeeding.
    const TimePoint before = Clock::now();
    // Time-out and retry count are carried, not used.
    const AuthenticationResult result = strategy.authenticate({ 5, "1234", 0.001, 0 });
    const TimePoint after = Clock::now();
    ASSERT_TRUE(result.success);
    ASSERT_TRUE(result.token);
    EXPECT_EQ(result.token->label, "Scripted Token");
    EXPECT_EQ(result.token->slotID, 5u);
    ASSERT_TRUE(result.sessionID);
    // Comparing against a one-element set checks two things at once: the returned session is still
    // open, and no other session was opened and left behind.
    EXPECT_EQ(script->openSessions, std::set<CK_SESSION_HANDLE> { *result.sessionID }) << "the session stays open";
    EXPECT_FALSE(result.error);
    EXPECT_GE(result.timestamp, before);
    EXPECT_LE(result.timestamp, after);
    EXPECT_EQ(script->count("C_Login"), 1);
    // The PIN reaches the module as its four characters only, with no terminator: "1234" arrives
    // as four bytes.
    EXPECT_EQ(script->lastPIN, (Bytes { '1', '2', '3', '4' }));
}

TEST_F(ScriptedModuleTest, LoginStrategyFailures)
{
    // Each case scripts one fault into a freshly reset module. It names the error kind and the
    // exact user-facing text to expect, and how often C_CloseSession must run: 0 where opening the
    // session was refused, 1 where a session existed.
    struct Case {
        const char* name;
        std::function<void(ScriptedModuleState&)> arrange;
        ErrorKind kind;
        const char* description;
        int closeCalls;
    };
    const Case cases[] = {
        { "wrong PIN", [](ScriptedModuleState& s) { s.loginResult = CKR_PIN_INCORRECT; }, ErrorKind::invalidPIN,
            "Invalid PIN code", 1 },
        { "invalid PIN", [](ScriptedModuleState& s) { s.loginResult = CKR_PIN_INVALID; }, ErrorKind::invalidPIN,
            "Invalid PIN code", 1 },
        { "locked PIN", [](ScriptedModuleState& s) { s.loginResult = CKR_PIN_LOCKED; }, ErrorKind::pinLocked,
            "The token's PIN is locked. Unlock it with its PUK, or ask your administrator or bank to unlock it.", 1 },
        { "unlisted login code", [](ScriptedModuleState& s) { s.loginResult = CKR_GENERAL_ERROR; },
            ErrorKind::sessionError, "Session error: The token refused the login.", 1 },
        { "session handle 0 is still closed",
            [](ScriptedModuleState& s) {
                // The next session gets handle 0 and the PIN is refused. A closeCalls of 1 shows
                // that handle 0 is still closed and is not taken to mean that no session was
                // opened.
                s.nextSession = 0;
                s.loginResult = CKR_PIN_INCORRECT;
            },
            ErrorKind::invalidPIN, "Invalid PIN code", 1 },
        { "open refused: nothing to close", [](ScriptedModuleState& s) { s.openSessionResult = CKR_TOKEN_NOT_PRESENT; },
            ErrorKind::sessionError, "Session error: The token is not connected. Connect it, log in and try again.",
            0 },
        { "device error on open", [](ScriptedModuleState& s) { s.openSessionResult = CKR_DEVICE_ERROR; },
            ErrorKind::sessionError,
            "Session error: Token communication error. Please try:\n1. Reconnect the token\n"
            "2. Check if the token is properly inserted\n3. Restart the application",
            0 },
        { "token info fails after a good login", [](ScriptedModuleState& s) { s.tokenInfoResult = CKR_DEVICE_MEMORY; },
            ErrorKind::sessionError, "Session error: The token did not answer. Reconnect it, log in and try again.",
            1 },
        { "failed close keeps the first error",
            [](ScriptedModuleState& s) {
                // Both the login and the cleanup close fail. The reported error is still the
                // login's expired-PIN text, not the close failure.
                s.loginResult = CKR_PIN_EXPIRED;
                s.closeSessionResult = CKR_GENERAL_ERROR;
            },
            ErrorKind::sessionError, "Session error: PIN has expired. Please change your PIN.", 1 },
        { "a login the token kept and cannot end",
            [](ScriptedModuleState& s) {
                // Slot 5 already counts as logged in and logging out fails. The expected text is
                // the already-logged-in message, and the session is still closed once.
                s.loggedIn.insert(5);
                s.logoutResult = CKR_GENERAL_ERROR;
            },
            ErrorKind::sessionError, "Session error: User already logged in", 1 },
        { "missing login entry",
            [](ScriptedModuleState& s) {
                // C_Login is dropped from the scripted function list and the entries are applied
                // again. The expected text names the missing function, and the session opened
                // before the missing entry was found is closed once.
                s.missingEntries = { FunctionIndex::C_Login };
                applyScriptedEntries();
            },
            ErrorKind::sessionError, "Session error: Unknown error: C_Login not available", 1 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case resets the module, which gives it fresh state and call counts so that counts
        // do not add up across cases. script is reassigned because the reset returns the new
        // state.
        script = resetScriptedModule();
        c.arrange(*script);
        const AuthenticationResult result = logIn();
        EXPECT_FALSE(result.success);
        EXPECT_FALSE(result.token);
        EXPECT_FALSE(result.sessionID);
        ASSERT_TRUE(result.error);
        EXPECT_EQ(result.error->kind(), c.kind);
        EXPECT_EQ(result.error->errorDescription(), c.description);
        EXPECT_EQ(script->count("C_CloseSession"), c.closeCalls);
        // Whichever step failed, the set of open sessions must end empty.
        EXPECT_TRUE(script->openSessions.empty()) << "no half-open session is left behind";
    }
}

TEST_F(ScriptedModuleTest, LoginStrategyReportsUnloadableModule)
{
    // With initialization failing, the manager below cannot load the module. The strategy built on
    // it must report the library-not-found text and never reach C_OpenSession.
    script->initializeResult = CKR_GENERAL_ERROR;
    PKCS11Manager unloadable({ scriptedModulePath(), {}, {} });
    TarvikLoginStrategy strategy(unloadable);
    const AuthenticationResult result = strategy.authenticate({ 5, "1234" });
    EXPECT_FALSE(result.success);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->errorDescription(),
        "Session error: PKCS#11 library not found. Please install the Tarvik driver.");
    EXPECT_EQ(script->count("C_OpenSession"), 0);
}

TEST_F(ScriptedModuleTest, LoginStrategyTimestampPrecedesLoading)
{
    // Notes when loading starts and takes a moment, so a timestamp taken afterwards would show.
    class SlowToLoad : public PKCS11Manager
    {
    public:
        SlowToLoad()
            : PKCS11Manager(ModuleSearch {})
        {
        }
        // The manager records when loading starts, waits 2 ms and then throws. The strategy
        // therefore gets a load failure only after a measurable delay.
        void initialize() override
        {
            startedAt = Clock::now();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            throw PKCS11Error::libraryNotFound();
        }
        TimePoint startedAt;
    };
    SlowToLoad manager;
    const AuthenticationResult result = TarvikLoginStrategy(manager).authenticate({ 5, "1234" });
    EXPECT_FALSE(result.success);
    // A timestamp taken after initialize threw would be about 2 ms later than startedAt and would
    // fail this check. Passing shows the timestamp is taken before loading starts.
    EXPECT_LE(result.timestamp, manager.startedAt);
}

// A module that still holds the card it had before a pull refuses a fresh session's login as if
// the card were gone: the strategy looks at the reader again and presents the PIN to the card now
// there, and gives up in words when the card stays gone.
TEST_F(ScriptedModuleTest, LoginStrategyLooksAgainForACardPutBack)
{
    // logins queues the results of successive C_Login calls. In the first two cases the second
    // login succeeds, so loginCalls counts the retry. A refused PIN must not be retried, so it
    // stays at 1 call.
    const struct {
        const char* name;
        std::deque<CK_RV> logins;
        bool success;
        int loginCalls;
    } cases[] = {
        { "removed once, then there", { CKR_DEVICE_REMOVED }, true, 2 },
        { "session ended once, then there", { CKR_SESSION_HANDLE_INVALID }, true, 2 },
        { "a wrong PIN is not tried again", { CKR_PIN_INCORRECT }, false, 1 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script = resetScriptedModule();
        script->nextLoginResults = c.logins;
        const AuthenticationResult result = logIn();
        EXPECT_EQ(result.success, c.success);
        EXPECT_EQ(script->count("C_Login"), c.loginCalls);
        // On success exactly one session stays open, and on failure none does. So the session
        // whose login was refused before the retry is closed, not leaked.
        EXPECT_EQ(script->openSessions.size(), c.success ? 1u : 0u) << "only the login's own session stays open";
    }

    script = resetScriptedModule();
    // Every login now answers that the device was removed. The strategy must look again more than
    // once, then give up with the not-connected text. The exact number of tries is not pinned
    // here.
    script->loginResult = CKR_DEVICE_REMOVED;
    const AuthenticationResult gone = logIn();
    EXPECT_FALSE(gone.success);
    ASSERT_TRUE(gone.error);
    EXPECT_EQ(
        gone.error->errorDescription(), "Session error: The token is not connected. Connect it, log in and try again.");
    EXPECT_GT(script->count("C_Login"), 1);
    EXPECT_TRUE(script->openSessions.empty());
}

// What never reaches C_Login: any PIN for a token whose flags say it is locked, and a carried PIN
// the token refused last. A person who types the refused PIN again is let through; the last try is
// no lock.
TEST_F(ScriptedModuleTest, LoginStrategyKeepsPINsFromTheToken)
{
    using Attempt = std::pair<std::string, PINEntry>;
    // Each case runs several attempts that share one RefusedPINs, with a new strategy for every
    // attempt. What is remembered between attempts therefore lives in that shared object, not in
    // the strategy. logins counts C_Login over all attempts, and last is the error kind of the
    // final attempt.
    struct Case {
        const char* name;
        CK_FLAGS flags;
        CK_RV loginResult;
        std::vector<Attempt> attempts;
        int logins;
        ErrorKind last;
    };
    const Case cases[] = {
        { "locked: typed or carried, nothing is presented", CKF_USER_PIN_LOCKED, CKR_OK,
            { { "1234", PINEntry::typed }, { "1234", PINEntry::carried } }, 0, ErrorKind::pinLocked },
        { "a refused PIN carried again", 0, CKR_PIN_INCORRECT,
            { { "1111", PINEntry::carried }, { "1111", PINEntry::carried } }, 1, ErrorKind::invalidPIN },
        { "a refused PIN typed again", 0, CKR_PIN_INCORRECT,
            { { "1111", PINEntry::typed }, { "1111", PINEntry::typed } }, 2, ErrorKind::invalidPIN },
        { "another PIN after a refusal", 0, CKR_PIN_INCORRECT,
            { { "1111", PINEntry::carried }, { "2222", PINEntry::carried } }, 2, ErrorKind::invalidPIN },
        { "the last try is tried", CKF_USER_PIN_FINAL_TRY, CKR_PIN_INCORRECT, { { "1111", PINEntry::carried } }, 1,
            ErrorKind::invalidPIN },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        script = resetScriptedModule();
        // The flags are added to the scripted token info. With CKF_USER_PIN_LOCKED no PIN is
        // presented even though loginResult is CKR_OK, so logins is 0. With CKF_USER_PIN_FINAL_TRY
        // the single PIN is still presented, so logins is 1.
        script->tokenInfo.flags |= c.flags;
        script->loginResult = c.loginResult;
        RefusedPINs refused;
        AuthenticationResult result;
        for (const auto& [pin, entry] : c.attempts) {
            AuthenticationContext context { 5, pin };
            context.entry = entry;
            // The context holds a pointer to refused, which outlives every strategy built in this
            // loop. A carried "1111" refused once is kept back the second time (1 login). The same
            // PIN typed again, or a different carried PIN, is presented (2 logins).
            context.refused = &refused;
            TarvikLoginStrategy strategy;
            result = strategy.authenticate(context);
        }
        // Only the final result's error kind is checked, but the C_Login count covers every
        // attempt in the case.
        EXPECT_EQ(script->count("C_Login"), c.logins);
        ASSERT_TRUE(result.error);
        EXPECT_EQ(result.error->kind(), c.last);
        EXPECT_TRUE(script->openSessions.empty());
    }
}
