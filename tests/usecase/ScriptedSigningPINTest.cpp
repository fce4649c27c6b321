// The signing-PIN policy's checks against the scripted module, which can do what
// SoftHSM2 never does: refuse or leave out C_Logout, keep a token logged in through another
// session, count wrong PINs per token, and hold two tokens with their own serial numbers.
#include "support/EventLoop.h"
#include "support/PCSCDSocket.h"
#include "support/ScopedEnvironment.h"
#include "token/AuthenticationSeams.h"
#include "token/ScriptedModuleFixture.h"
#include "token/TokenPINState.h"
#include "usecase/SigningPINPolicy.h"

namespace orvo::test
{
namespace
{

using Outcome = SigningPINOutcome;

constexpr const char* rightPIN = "1234";
constexpr const char* wrongPIN = "9999";
constexpr CK_SLOT_ID slotA = 5;
constexpr CK_SLOT_ID slotB = 6;

// One way the agent checks a PIN the user or a page gives it; true when the PIN passed.
struct PINCheck {
    const char* name;
    std::function<bool(SigningPINPolicy&, AuthenticationService&, ScriptedPrompt&, const std::string&)> run;
};

const std::vector<PINCheck>& signingChecks()
{
    static const std::vector<PINCheck> checks = {
        { "verifyPINForSigning",
            [](SigningPINPolicy& policy, AuthenticationService&, ScriptedPrompt&, const std::string& pin) {
                return QCoro::waitFor(policy.verifyPINForSigning(pin));
            } },
        { "request PIN",
            [](SigningPINPolicy& policy, AuthenticationService&, ScriptedPrompt&, const std::string& pin) {
                return QCoro::waitFor(policy.resolveSigningPIN(true, pin, SigningRequester::local()))
                    == Outcome::proceed;
            } },
        { "dialog",
            [](SigningPINPolicy& policy, AuthenticationService&, ScriptedPrompt& prompt, const std::string& pin) {
                prompt.answers = { PINInputResult::success(pin) };
                return QCoro::waitFor(policy.resolveSigningPIN(false, std::nullopt, SigningRequester::local()))
                    == Outcome::proceed;
            } },
    };
    return checks;
}

const PINCheck loginScreen
    = { "login screen", [](SigningPINPolicy&, AuthenticationService& auth, ScriptedPrompt&, const std::string& pin) {
           QCoro::waitFor(auth.authenticate(slotA, pin));
           return auth.isAuthenticated();
       } };

class ScriptedAuthenticationTest : public ScriptedModuleTest
{
protected:
    void SetUp() override
    {
        ScriptedModuleTest::SetUp();
        restart();
    }

    // A fresh module script (one token in slot A, PIN rightPIN) and a fresh service.
    void restart()
    {
        script = resetScriptedModule();
        script->userPIN = rightPIN;
        prompt.answers.clear();
        policy.reset();
        auth = std::make_unique<AuthenticationService>(manager(), clock);
        policy = std::make_unique<SigningPINPolicy>(*auth);
        policy->setPINPrompt(&prompt);
    }

    bool logIn(CK_SLOT_ID slot, const std::string& pin)
    {
        QCoro::waitFor(auth->authenticate(slot, pin));
        return auth->isAuthenticated();
    }

    Outcome request(const std::string& pin)
    {
        return QCoro::waitFor(policy->resolveSigningPIN(true, pin, SigningRequester::local()));
    }

    // Calls that would present a PIN to a token or start to.
    int tokenTouches() const { return script->count("C_OpenSession") + script->count("C_Login"); }

    FakeClock clock;
    ScriptedPrompt prompt;
    std::unique_ptr<AuthenticationService> auth;
    std::unique_ptr<SigningPINPolicy> policy;
};

// A PIN passes only when the token took it. While the token stays logged in (here through a
// second session of the agent), C_Login answers CKR_USER_ALREADY_LOGGED_IN without looking at the
// PIN, so a check whose logout fails, or whose module has no C_Logout, must fail.
TEST_F(ScriptedAuthenticationTest, PINChecksProveThePIN)
{
    enum class Logout { works, refused, missing };
    const char* const logoutNames[] = { "works", "is refused", "is missing" };
    std::vector<PINCheck> checks = signingChecks();
    checks.push_back(loginScreen);
    for (const auto& check : checks) {
        for (const Logout logout : { Logout::works, Logout::refused, Logout::missing }) {
            for (const std::string pin : { rightPIN, wrongPIN }) {
                SCOPED_TRACE(std::string(check.name) + ", logout " + logoutNames[int(logout)] + ", PIN " + pin);
                restart();
                ASSERT_TRUE(logIn(slotA, rightPIN));
                const CK_SESSION_HANDLE other = manager().openSession(slotA);
                if (logout == Logout::refused)
                    script->logoutResult = CKR_GENERAL_ERROR;
                if (logout == Logout::missing) {
                    script->missingEntries = { FunctionIndex::C_Logout };
                    applyScriptedEntries();
                }

                // A request PIN that is the one the login was made with has been proven by that
                // login: the token is not asked again (which would log out the shared session).
                const bool known = std::string(check.name) == "request PIN" && pin == rightPIN;
                EXPECT_EQ(
                    check.run(*policy, *auth, prompt, pin), known || (logout == Logout::works && pin == rightPIN));

                manager().closeSession(other);
            }
        }
    }
}

// Another program's wrong PIN or lock on the token ends the agent's login (a card forgets its
// verified PIN on a wrong one) though the driver still calls the session logged in: the token's
// flags, worse than at the login, say so. Warnings the token gave at the login end nothing.
TEST_F(ScriptedAuthenticationTest, AnotherProgramsWrongPINOrLockEndsTheLogin)
{
    struct Case {
        const char* name;
        CK_FLAGS atLogin;
        CK_FLAGS after;
        bool ended;
        std::optional<AuthenticationError::Kind> said;
    };
    const Case cases[] = {
        { "nothing happened", 0, 0, false, std::nullopt },
        { "a wrong PIN elsewhere", 0, CKF_USER_PIN_COUNT_LOW, true, AuthenticationError::Kind::sessionError },
        { "locked elsewhere", 0, CKF_USER_PIN_LOCKED, true, AuthenticationError::Kind::pinLocked },
        { "a warning already there at the login", CKF_USER_PIN_COUNT_LOW, CKF_USER_PIN_COUNT_LOW, false, std::nullopt },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        script->tokenInfo.flags |= c.atLogin;
        ASSERT_TRUE(logIn(slotA, rightPIN));
        const std::uint64_t session = *auth->currentSessionID();
        script->tokenInfo.flags = (script->tokenInfo.flags & ~c.atLogin) | c.after;
        EXPECT_EQ(QCoro::waitFor(auth->sessionDropped(session)), c.ended);
        if (c.ended) {
            // The watch's check, as pcscd's word or its timer runs it; waited for to its end, so
            // that no call of it meets the next case's module.
            auth->readersChanged();
            // The login ends at once; its reason once the token was asked what became of it.
            EXPECT_TRUE(waitUntil([&] { return !auth->isAuthenticated() && auth->authenticationError(); }, 5000));
        }
        EXPECT_EQ(auth->isAuthenticated(), !c.ended);
        const auto& error = auth->authenticationError();
        EXPECT_EQ(error ? std::optional(error->kind()) : std::nullopt, c.said);
        EXPECT_EQ(script->count("C_Login"), 1) << "no login follows behind the user's back";
    }
}

// A wrong PIN leaves the token's own count of wrong PINs standing: no login with the kept PIN
// follows it, nor follows a login lost without a PIN being judged: the kept PIN never logs in
// behind the user's back.
TEST_F(ScriptedAuthenticationTest, NoLoginWithTheKeptPINAfterAWrongOne)
{
    struct Case {
        const char* name;
        std::function<void(ScriptedModuleState&)> arrange;
        std::string pin;
        int logins; // C_Login calls of the check
        bool loggedInAfter;
        int wrongOnToken;
        // The token's flags say it first: no dialog is shown, nothing is tried, and the login stands.
        bool noDialog = false;
    };
    const Case cases[] = {
        { "wrong PIN ends the login", [](ScriptedModuleState&) {}, wrongPIN, 1, false, 1 },
        // The token's flags say the lock: no PIN is presented, and the login ends.
        { "locked PIN ends the login", [](ScriptedModuleState& s) { s.wrongPINs[slotA] = s.pinTries; }, rightPIN, 0,
            false, 3, true },
        { "token error without a verdict ends the login",
            [](ScriptedModuleState& s) { s.nextLoginResults = { CKR_DEVICE_MEMORY }; }, rightPIN, 1, false, 0 },
        { "logout refused: the session was never lost",
            [](ScriptedModuleState& s) { s.logoutResult = CKR_GENERAL_ERROR; }, wrongPIN, 0, true, 0 },
    };
    for (const auto& check : signingChecks()) {
        for (const auto& c : cases) {
            if (std::string(check.name) == "request PIN" && c.pin == rightPIN)
                continue; // the login's own PIN: not checked on the token again
            SCOPED_TRACE(std::string(check.name) + ": " + c.name);
            restart();
            ASSERT_TRUE(logIn(slotA, rightPIN));
            c.arrange(*script);
            script->calls.clear();

            EXPECT_FALSE(check.run(*policy, *auth, prompt, c.pin));

            const bool untouched = c.noDialog && std::string(check.name) == "dialog";
            EXPECT_EQ(script->count("C_Login"), untouched ? 0 : c.logins);
            EXPECT_EQ(script->wrongPINs[slotA], c.wrongOnToken);
            EXPECT_EQ(auth->isAuthenticated(), c.loggedInAfter || untouched);
            EXPECT_EQ(auth->currentSessionID().has_value(), c.loggedInAfter || untouched);
            EXPECT_EQ(script->loggedIn.contains(slotA), c.loggedInAfter || untouched)
                << "the login shown is the token's";
        }
    }
}

// Nobody logged in and no token present: no PIN typed now could go anywhere, so no dialog opens
// and the request hears at once that no token is connected (with pcscd running), or what keeps
// the tokens out of reach (without it).
TEST_F(ScriptedAuthenticationTest, NoTokenIsToldBeforeAnyDialog)
{
    for (const bool serviceRuns : { true, false }) {
        SCOPED_TRACE(serviceRuns ? "pcscd runs" : "no pcscd");
        std::optional<PCSCDSocket> pcscd;
        std::optional<ScopedEnvironment> noService;
        if (serviceRuns)
            pcscd.emplace();
        else
            noService.emplace(std::vector<std::pair<std::string, std::optional<std::string>>> {
                { "PCSCLITE_CSOCK_NAME", "/nonexistent/pcscd.comm" } });
        restart();
        script->slotTable[0].flags = 0;
        script->tokenInfoResult = CKR_TOKEN_NOT_PRESENT;
        prompt.typed = { rightPIN };
        const SigningGrant grant = QCoro::waitFor(
            policy->authorizeSigning(false, std::nullopt, SigningRequester::untrusted("https://a.example")));
        EXPECT_TRUE(prompt.asked.empty()) << "no dialog that could only be cancelled";
        // No token either way; without pcscd, the words say why and what to start.
        EXPECT_EQ(grant.outcome, Outcome::noToken);
        if (serviceRuns) {
            EXPECT_EQ(grant.message, "");
        } else {
            EXPECT_NE(grant.message.find("pcscd"), std::string::npos) << grant.message;
        }
        EXPECT_FALSE(auth->isAuthenticated());
    }
}

// The dialog opens saying what the token's flags tell of its count, checks each typed PIN while it
// stays open and says why one was refused: the count, the lock, and a login the wrong PIN ended
// (which the login screen then names). A token gone before the dialog: NoTokenIsToldBeforeAnyDialog.
TEST_F(ScriptedAuthenticationTest, TheDialogChecksTypedPINsAndSaysWhy)
{
    struct Case {
        const char* name;
        bool loggedIn;
        std::function<void(ScriptedModuleState&)> arrange;
        std::deque<std::string> typed;
        std::vector<std::string> said; // kind/finalTry/fewLeft/loginEnded per PIN
        Outcome outcome;
        bool loginEndedShown;
        std::string_view before = {}; // what the dialog says on opening, before any key
    };
    const auto none = [](ScriptedModuleState&) {};
    const Case cases[] = {
        { "a wrong PIN ends the login", true, none, { wrongPIN }, { "1/0/0/1" }, Outcome::cancelled, true },
        { "wrong, then right", true, none, { wrongPIN, rightPIN }, { "1/0/0/1", "0/0/0/0" }, Outcome::proceed, false },
        { "the final try", false, [](ScriptedModuleState& s) { s.tokenInfo.flags |= CKF_USER_PIN_FINAL_TRY; },
            { wrongPIN }, { "1/1/0/0" }, Outcome::cancelled, false, tokenPINStateText::finalTry },
        { "few tries left", false, [](ScriptedModuleState& s) { s.tokenInfo.flags |= CKF_USER_PIN_COUNT_LOW; },
            { wrongPIN }, { "1/0/1/0" }, Outcome::cancelled, false, tokenPINStateText::fewTriesLeft },
        // The wrong PIN that was the last try: the dialog says the PIN is locked, and the request
        // hears so at once, never a cancel. (Locked before the dialog: ALockedPINIsToldWithoutADialog.)
        { "the last try locks the PIN", false,
            [](ScriptedModuleState& s) {
                s.wrongPINs[slotA] = s.pinTries - 1;
                s.tokenInfo.flags |= CKF_USER_PIN_FINAL_TRY;
            },
            { wrongPIN, rightPIN }, { "2/0/0/0" }, Outcome::pinLocked, false, tokenPINStateText::finalTry },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        if (c.loggedIn) {
            ASSERT_TRUE(logIn(slotA, rightPIN));
        }
        c.arrange(*script);
        prompt.typed = c.typed;
        prompt.verdicts.clear();
        const SigningGrant grant = QCoro::waitFor(
            policy->authorizeSigning(false, std::nullopt, SigningRequester::untrusted("https://a.example")));
        EXPECT_EQ(grant.outcome, c.outcome);
        std::vector<std::string> said;
        for (const orvo::PINCheck& v : prompt.verdicts)
            said.push_back(std::to_string(int(v.kind)) + "/" + std::to_string(int(v.finalTry)) + "/"
                + std::to_string(int(v.fewTriesLeft)) + "/" + std::to_string(int(v.loginEnded)));
        EXPECT_EQ(said, c.said);
        ASSERT_FALSE(prompt.asked.empty());
        EXPECT_EQ(prompt.asked.back().key.store, PINKeyDescription::Store::usbToken);
        EXPECT_EQ(prompt.asked.back().stateNotice, c.before);
        const bool shown = auth->authenticationError()
            && auth->authenticationError()->kind() == AuthenticationError::Kind::loginEnded;
        EXPECT_EQ(shown, c.loginEndedShown);
        EXPECT_EQ(auth->isAuthenticated(), c.outcome == Outcome::proceed);
    }
}

// A token whose flags say its PIN is locked gets no dialog (logged in or not: the flags are read
// afresh), and nothing is presented to it; a request's PIN and the login screen hear the lock too,
// never a refused login.
TEST_F(ScriptedAuthenticationTest, ALockedPINIsToldWithoutADialog)
{
    for (const bool loggedIn : { false, true }) {
        SCOPED_TRACE(loggedIn ? "logged in" : "nobody logged in");
        restart();
        if (loggedIn) {
            ASSERT_TRUE(logIn(slotA, rightPIN));
        }
        script->wrongPINs[slotA] = script->pinTries;
        script->calls.clear();
        prompt.typed = { rightPIN };
        const SigningGrant grant = QCoro::waitFor(
            policy->authorizeSigning(false, std::nullopt, SigningRequester::untrusted("https://a.example")));
        EXPECT_EQ(grant.outcome, Outcome::pinLocked);
        EXPECT_EQ(grant.message, pinLockedMessage);
        EXPECT_TRUE(prompt.asked.empty()) << "no dialog that could only be cancelled";
        EXPECT_EQ(script->count("C_Login"), 0);
        const SigningPINResult window = QCoro::waitFor(policy->requestAndVerifyPINForSigning());
        EXPECT_EQ(window, SigningPINResult::pinLocked());
    }
    restart();
    script->wrongPINs[slotA] = script->pinTries;
    EXPECT_EQ(request(rightPIN), Outcome::pinLocked);
    EXPECT_FALSE(logIn(slotA, rightPIN));
    ASSERT_TRUE(auth->authenticationError());
    EXPECT_EQ(auth->authenticationError()->kind(), AuthenticationError::Kind::pinLocked);
    // The wrong PIN that locks it at the login screen is told as the lock.
    restart();
    script->wrongPINs[slotA] = script->pinTries - 1;
    EXPECT_FALSE(logIn(slotA, wrongPIN));
    ASSERT_TRUE(auth->authenticationError());
    EXPECT_EQ(auth->authenticationError()->kind(), AuthenticationError::Kind::pinLocked);
}

// A PIN outside the token's own length bounds never reaches C_Login, on any path: it spends no
// try, counts nothing toward the pause of request PINs, and leaves a login as it was; the dialog
// says the bounds and stays open for the right PIN. Bounds a token reports that cannot be true
// are no bounds.
TEST_F(ScriptedAuthenticationTest, APINOutsideTheTokensBoundsIsNeverPresented)
{
    struct Bounds {
        CK_ULONG minimum, maximum;
        bool believed; // "12" is refused
    };
    const Bounds reported[] = {
        { 4, 8, true }, { 4, CK_UNAVAILABLE_INFORMATION, true }, // no upper bound
        { 0, 0, false }, { 9, 4, false }, // the minimum above the maximum
        { 300, 400, false }, // past any PIN
    };
    std::vector<PINCheck> checks = signingChecks();
    checks.push_back(loginScreen);
    for (const auto& bounds : reported) {
        for (const auto& check : checks) {
            for (const bool loggedIn : { false, true }) {
                SCOPED_TRACE(std::string(check.name) + ", bounds " + std::to_string(bounds.minimum) + "/"
                    + std::to_string(bounds.maximum) + (loggedIn ? ", logged in" : ""));
                restart();
                script->tokenInfo.ulMinPinLen = bounds.minimum;
                script->tokenInfo.ulMaxPinLen = bounds.maximum;
                if (loggedIn) {
                    ASSERT_TRUE(logIn(slotA, rightPIN));
                }
                script->calls.clear();
                EXPECT_FALSE(check.run(*policy, *auth, prompt, "12"));
                if (!bounds.believed) {
                    EXPECT_EQ(script->count("C_Login"), 1) << "the token judges it";
                    continue;
                }
                EXPECT_EQ(script->count("C_Login"), 0);
                EXPECT_EQ(script->wrongPINs[slotA], 0);
                EXPECT_EQ(policy->requestPINFailureStreak("0001"), 0);
                // The login screen's is a new login, which ends the one before; a signature's is not.
                const bool newLogin = std::string(check.name) == loginScreen.name;
                EXPECT_EQ(auth->isAuthenticated(), loggedIn && !newLogin);
                if (!newLogin) {
                    EXPECT_EQ(script->count("C_Logout"), 0);
                }
            }
        }
    }
    restart();
    script->tokenInfo.ulMinPinLen = 4;
    script->tokenInfo.ulMaxPinLen = 8;
    EXPECT_FALSE(logIn(slotA, "123456789"));
    ASSERT_TRUE(auth->authenticationError());
    EXPECT_EQ(auth->authenticationError()->kind(), AuthenticationError::Kind::pinOutsideBounds);
    EXPECT_EQ(
        auth->authenticationError()->message(), "The PIN must have 4 to 8 characters; it was not tried on the token.");
    EXPECT_EQ(QCoro::waitFor(policy->authorizeSigning(true, std::string("12"), SigningRequester::local())).message,
        "The PIN must have 4 to 8 characters; it was not tried on the token.");
    prompt.typed = { "12", rightPIN };
    const SigningGrant grant = QCoro::waitFor(
        policy->authorizeSigning(false, std::nullopt, SigningRequester::untrusted("https://a.example")));
    EXPECT_EQ(grant.outcome, Outcome::proceed);
    ASSERT_EQ(prompt.verdicts.size(), 2u);
    EXPECT_EQ(prompt.verdicts[0].kind, orvo::PINCheck::Kind::pinOutsideBounds);
    EXPECT_EQ(prompt.verdicts[0].bounds, PINBounds::reported(4, 8));
    EXPECT_EQ(script->count("C_Login"), 1) << "the right PIN alone";
}

// A token pulled out under the login: a PIN check that reaches it answers a token error that says
// what to do, never a wrong PIN, and counts nothing toward the refusal of request PINs; once the
// login is gone, a request finds no token to sign with.
TEST_F(ScriptedAuthenticationTest, APulledOutTokenIsATokenErrorNeverAWrongPIN)
{
    struct Case {
        const char* name;
        bool silent;
        std::string pin;
    };
    const Case cases[] = {
        { "request PIN that needs the token's verdict", true, wrongPIN },
        { "dialog PIN", false, rightPIN },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        ASSERT_TRUE(logIn(slotA, rightPIN));
        // Pulled out: its sessions are gone, and every call that needs it says so.
        script->slotTable[0].flags = 0;
        script->sessionSlots.clear();
        script->loggedIn.clear();
        script->logoutResult = CKR_DEVICE_REMOVED;
        script->loginResult = CKR_DEVICE_REMOVED;
        script->openSessionResult = CKR_TOKEN_NOT_PRESENT;
        script->tokenInfoResult = CKR_TOKEN_NOT_PRESENT;
        if (!c.silent)
            prompt.answers = { PINInputResult::success(c.pin) };

        const SigningGrant grant = QCoro::waitFor(policy->authorizeSigning(
            c.silent, c.silent ? std::optional(c.pin) : std::nullopt, SigningRequester::local()));

        EXPECT_EQ(grant.outcome, Outcome::tokenError);
        EXPECT_EQ(grant.message, "The token is not connected. Connect it, log in and try again.");
        EXPECT_EQ(policy->requestPINFailureStreak("0001"), 0);
        EXPECT_FALSE(auth->isAuthenticated()) << "a login that can no longer sign is not shown as alive";
        {
            const PCSCDSocket pcscd; // running: the token is missing, not out of reach
            EXPECT_EQ(request(rightPIN), Outcome::noToken);
        }
        EXPECT_EQ(policy->requestPINFailureStreak("0001"), 0);
    }
}

// A token that fails the PIN check itself, whichever call says so (C_Logout before the check,
// C_Login, or C_OpenSession of a login on demand), gives a token error with what to do, never a
// wrong PIN, however often it is asked; none of it counts toward the refusal of request PINs. (A
// C_Logout that finds the session gone is a dropped login: the PIN logs in afresh, and is judged
// there; SigningPINPolicyTest.)
TEST_F(ScriptedAuthenticationTest, TokenFailuresInThePINCheckAreTokenErrors)
{
    const std::string gone = "The token is not connected. Connect it, log in and try again.";
    const std::string ended = "The token session has ended. Log in to the token again and try again.";
    const std::string silent = "The token did not answer. Reconnect it, log in and try again.";
    struct Case {
        const char* name;
        bool loggedIn;
        std::function<void(ScriptedModuleState&)> arrange;
        std::string message;
    };
    const Case cases[] = {
        { "C_Login: session handle invalid", true, [](auto& s) { s.loginResult = CKR_SESSION_HANDLE_INVALID; }, ended },
        { "C_Login: session closed", true, [](auto& s) { s.loginResult = CKR_SESSION_CLOSED; }, ended },
        { "C_Login: device removed", true, [](auto& s) { s.loginResult = CKR_DEVICE_REMOVED; }, gone },
        { "C_Login: token not present", true, [](auto& s) { s.loginResult = CKR_TOKEN_NOT_PRESENT; }, gone },
        { "C_Login: device error", true, [](auto& s) { s.loginResult = CKR_DEVICE_ERROR; }, silent },
        { "C_Logout: device error", true, [](auto& s) { s.logoutResult = CKR_DEVICE_ERROR; }, silent },
        { "on demand, C_OpenSession: token not present", false,
            [](auto& s) { s.openSessionResult = CKR_TOKEN_NOT_PRESENT; }, gone },
        { "on demand, C_Login: device removed", false, [](auto& s) { s.loginResult = CKR_DEVICE_REMOVED; }, gone },
    };
    struct Path {
        const char* name;
        std::function<std::pair<Outcome, std::string>(SigningPINPolicy&, ScriptedPrompt&)> run;
    };
    const Path paths[] = {
        { "request PIN",
            [](SigningPINPolicy& policy, ScriptedPrompt&) {
                // Not the login's own PIN: only the token can judge it.
                const SigningGrant grant
                    = QCoro::waitFor(policy.authorizeSigning(true, std::string(wrongPIN), SigningRequester::local()));
                return std::pair(grant.outcome, grant.message);
            } },
        { "dialog",
            [](SigningPINPolicy& policy, ScriptedPrompt& prompt) {
                prompt.answers = { PINInputResult::success(rightPIN) };
                const SigningGrant grant
                    = QCoro::waitFor(policy.authorizeSigning(false, std::nullopt, SigningRequester::local()));
                return std::pair(grant.outcome, grant.message);
            } },
        { "dialog through requestAndVerifyPINForSigning",
            [](SigningPINPolicy& policy, ScriptedPrompt& prompt) {
                prompt.answers = { PINInputResult::success(rightPIN) };
                const SigningPINResult result = QCoro::waitFor(policy.requestAndVerifyPINForSigning());
                EXPECT_TRUE(result.pin.empty());
                const Outcome outcome = result.kind == SigningPINResult::Kind::tokenError ? Outcome::tokenError
                    : result.kind == SigningPINResult::Kind::wrongPIN                     ? Outcome::wrongPIN
                    : result.kind == SigningPINResult::Kind::cancelled                    ? Outcome::cancelled
                                                                                          : Outcome::proceed;
                return std::pair(outcome, result.message);
            } },
    };
    for (const auto& path : paths) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(path.name) + ": " + c.name);
            restart();
            if (c.loggedIn) {
                ASSERT_TRUE(logIn(slotA, rightPIN));
            }
            c.arrange(*script);
            // Past the refusal's limit: a failing token never turns into refused PINs.
            for (int i = 0; i <= SigningPINPolicy::requestPINFailureLimit; ++i) {
                SCOPED_TRACE("attempt " + std::to_string(i + 1));
                const auto [outcome, message] = path.run(*policy, prompt);
                EXPECT_EQ(outcome, Outcome::tokenError);
                EXPECT_EQ(message, c.message);
                EXPECT_EQ(policy->requestPINFailureStreak("0001"), 0);
            }
            EXPECT_EQ(script->wrongPINs[slotA], 0) << "no PIN was judged";

            // The token answers again: a request's PIN goes on, never refused.
            script->loginResult = CKR_OK;
            script->logoutResult = CKR_OK;
            script->openSessionResult = CKR_OK;
            EXPECT_EQ(request(rightPIN), Outcome::proceed);
        }
    }
}

// A request's PIN the token refused stays refused while the token's PIN stands: logged in again
// with the right PIN, the same PIN carried again is refused without reaching the token, and the
// login stands; typed anew it goes. Once the PIN may have changed (changed here, the token put in
// again) it goes to the token again.
TEST_F(ScriptedAuthenticationTest, ARefusedRequestPINStaysRefusedUnderANewLogin)
{
    script->pinTries = 10;
    struct Case {
        const char* name;
        std::function<void()> meanwhile;
        int logins; // C_Login calls of the carried PIN
    };
    const Case cases[] = {
        { "the token's PIN stands", [] {}, 0 },
        { "the token put in again", [this] { auth->readersChanged(); }, 1 },
        { "the PIN changed here",
            [this] {
                auto change = auth->pinChange(rightPIN, rightPIN);
                change();
            },
            1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        script->pinTries = 10;
        ASSERT_TRUE(logIn(slotA, rightPIN));
        EXPECT_EQ(request(wrongPIN), Outcome::wrongPIN);
        EXPECT_FALSE(auth->isAuthenticated()) << "the wrong PIN ended the login";
        ASSERT_TRUE(logIn(slotA, rightPIN));
        c.meanwhile();
        script->calls.clear();
        EXPECT_EQ(request(wrongPIN), Outcome::wrongPIN);
        EXPECT_EQ(script->count("C_Login"), c.logins);
        EXPECT_EQ(auth->isAuthenticated(), c.logins == 0) << "a PIN not tried ends no login";
    }
    // Typed anew in the dialog, it is the person's choice: it goes.
    restart();
    ASSERT_TRUE(logIn(slotA, rightPIN));
    EXPECT_EQ(request(wrongPIN), Outcome::wrongPIN);
    ASSERT_TRUE(logIn(slotA, rightPIN));
    script->calls.clear();
    prompt.answers = { PINInputResult::success(wrongPIN) };
    EXPECT_EQ(
        QCoro::waitFor(policy->resolveSigningPIN(false, std::nullopt, SigningRequester::local())), Outcome::wrongPIN);
    EXPECT_EQ(script->count("C_Login"), 1);
}

// Two tokens, the first listed locked (an old one kept plugged in beside the new): every PIN check
// (a request's PIN, the dialog, the window's own) goes to the second, and whether a PIN is locked is
// judged by it: the lock bars nothing. No PIN reaches the locked token. Both locked: the lock is
// the answer, with no PIN tried.
TEST_F(ScriptedAuthenticationTest, ALockedTokenNeverBarsAnother)
{
    script->slotTable = { { slotA, CKF_TOKEN_PRESENT, "Reader A", CKR_OK, "A-0001" },
        { slotB, CKF_TOKEN_PRESENT, "Reader B", CKR_OK, "B-0002" } };
    script->wrongPINs[slotA] = script->pinTries;
    for (const PINCheck& check : signingChecks()) {
        SCOPED_TRACE(check.name);
        QCoro::waitFor(auth->logout());
        EXPECT_FALSE(QCoro::waitFor(policy->tokenPINLocked()));
        EXPECT_TRUE(check.run(*policy, *auth, prompt, rightPIN));
        ASSERT_TRUE(auth->currentToken());
        EXPECT_EQ(auth->currentToken()->serialNumber, "B-0002");
    }
    EXPECT_EQ(script->wrongPINs[slotA], script->pinTries) << "the locked token was given a PIN";

    QCoro::waitFor(auth->logout());
    script->wrongPINs[slotB] = script->pinTries;
    script->calls.clear();
    EXPECT_TRUE(QCoro::waitFor(policy->tokenPINLocked()));
    EXPECT_EQ(request(rightPIN), Outcome::pinLocked);
    prompt.answers = { PINInputResult::success(rightPIN) };
    EXPECT_EQ(
        QCoro::waitFor(policy->resolveSigningPIN(false, std::nullopt, SigningRequester::local())), Outcome::pinLocked);
    EXPECT_EQ(script->count("C_Login"), 0);
}

class TwoTokensTest : public ScriptedAuthenticationTest
{
protected:
    void SetUp() override
    {
        ScriptedAuthenticationTest::SetUp();
        script->slotTable = { { slotA, CKF_TOKEN_PRESENT, "Reader A", CKR_OK, "A-0001" },
            { slotB, CKF_TOKEN_PRESENT, "Reader B", CKR_OK, "B-0002" } };
        script->pinTries = 10; // the agent's refusal comes long before the token's
        // Nobody is logged in: request PINs go to the first token present.
        for (int i = 0; i < SigningPINPolicy::requestPINFailureLimit; ++i)
            EXPECT_EQ(request(wrongPIN), Outcome::wrongPIN);
        script->calls.clear();
        EXPECT_EQ(request(rightPIN), Outcome::paused) << "token A pauses request PINs";
        EXPECT_EQ(tokenTouches(), 0);
    }
};

TEST_F(TwoTokensTest, WrongRequestPINsCountForTheirTokenOnly)
{
    script->slotTable[0].flags = 0; // token A pulled out
    EXPECT_EQ(request(rightPIN), Outcome::proceed);
    ASSERT_TRUE(auth->currentToken());
    EXPECT_EQ(auth->currentToken()->serialNumber, "B-0002");
}

TEST_F(TwoTokensTest, AnotherTokensLoginDoesNotLiftTheRefusal)
{
    ASSERT_TRUE(logIn(slotB, rightPIN));
    EXPECT_EQ(request(rightPIN), Outcome::proceed) << "token B takes request PINs";
    QCoro::waitFor(auth->logout());
    script->calls.clear();
    EXPECT_EQ(request(rightPIN), Outcome::paused);
    EXPECT_EQ(tokenTouches(), 0);
}

} // namespace
} // namespace orvo::test
