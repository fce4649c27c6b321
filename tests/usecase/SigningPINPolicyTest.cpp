// Deciding the PIN of a token signature over a SoftHSM2 login: every outcome, untrusted requests,
// and the refusal of request PINs after repeated wrong ones.
#include "SigningPINPolicyFixture.h"
#include "support/PCSCDSocket.h"
#include "token/RequestPeer.h"

#include <algorithm>

namespace orvo::test
{
namespace
{

using Outcome = SigningPINOutcome;
using namespace std::chrono_literals;

std::size_t indexOf(const std::vector<std::string>& calls, const std::string& call)
{
    return std::size_t(std::find(calls.begin(), calls.end(), call) - calls.begin());
}

constexpr const char* good = "<good PIN>";
constexpr const char* origin = "https://pages.example";

std::string resolve(const std::string& pin)
{
    return pin == good ? SoftHSMEnvironment::token().userPin() : pin;
}

class SigningPINTest : public SigningPINPolicyTest
{
protected:
    Outcome resolveSigning(bool silent, std::optional<std::string> pin, SigningRequester requester = {})
    {
        if (pin)
            pin = resolve(*pin);
        return QCoro::waitFor(policy->resolveSigningPIN(silent, pin, requester));
    }
    std::string serial() { return manager.getTokenInfo(slot).serialNumber; }
};

TEST_F(SigningPINTest, EveryOutcome)
{
    struct Case {
        const char* name;
        bool loggedIn;
        bool silent;
        std::optional<std::string> providedPIN;
        SigningRequester requester;
        std::optional<PINInputResult> dialog; // absent: the dialog must not be shown
        std::optional<PKCS11Error> loginFailure;
        Outcome expected;
        bool loggedInAfter;
        bool tokenUntouched = false;
        bool hideTokens = false;
    };
    const auto typed = [](const char* pin) { return PINInputResult::success(resolve(pin)); };
    const auto local = SigningRequester::local();
    const auto page = SigningRequester::untrusted(origin);
    const Case cases[] = {
        { "dialog ignores the request's PIN", true, false, "999999", local, typed(good), {}, Outcome::proceed, true },
        { "dialog cancelled", true, false, {}, local, PINInputResult::cancelled(), {}, Outcome::cancelled, true, true },
        { "dialog, wrong PIN ends the login", true, false, {}, local, typed("000000"), {}, Outcome::wrongPIN, false },
        { "dialog answers wrong PIN", true, false, {}, local, PINInputResult::wrongPIN(), {}, Outcome::wrongPIN, true,
            true },
        // The token was pulled out while the dialog asked: the request ends as a token error.
        { "the token pulled out while asked", true, false, {}, local, PINInputResult::tokenRemoved(), {},
            Outcome::tokenError, true, true },
        // Only asked whether the token still holds the login (a pulled card would not).
        { "silent, the login's own PIN: not checked on the token again", true, true, good, local, {}, {},
            Outcome::proceed, true },
        // Another wrong PIN than the dialog's above: that one stays refused, and is not tried again.
        { "silent, wrong PIN ends the login", true, true, "000001", local, {}, {}, Outcome::wrongPIN, false },
        { "silent, no PIN, logged in", true, true, {}, local, {}, {}, Outcome::proceed, true, true },
        { "silent, empty PIN, logged in", true, true, "", local, {}, {}, Outcome::proceed, true, true },
        { "silent, empty PIN, nobody logged in", false, true, "", local, {}, {}, Outcome::notLoggedIn, false, true },
        { "silent, right PIN logs in on demand", false, true, good, local, {}, {}, Outcome::proceed, true },
        { "dialog PIN logs in on demand", false, false, {}, local, typed(good), {}, Outcome::proceed, true },
        { "on demand, wrong PIN", false, true, "000000", local, {}, {}, Outcome::wrongPIN, false },
        { "on demand, no token present", false, true, good, local, {}, {}, Outcome::noToken, false, false, true },
        { "untrusted silent request asks the user", true, true, good, page, PINInputResult::cancelled(), {},
            Outcome::cancelled, true, true },
        { "untrusted request, user types the PIN", true, true, "000000", page, typed(good), {}, Outcome::proceed,
            true },
        // A check that reaches the token (the dialog's) and fails there for another reason than a
        // wrong PIN: told in the token's words, never as a wrong PIN; a locked PIN as the lock.
        { "locked PIN ends the login", true, false, {}, local, typed(good), PKCS11Error::loginFailed(CKR_PIN_LOCKED),
            Outcome::pinLocked, false },
        // The token failed, not the PIN: no wrong PIN is reported.
        { "device error ends the login", true, false, {}, local, typed(good),
            PKCS11Error::deviceError(CKR_DEVICE_ERROR), Outcome::tokenError, false },
        // The kept PIN never logs in again behind the user's back.
        { "other login error ends the login", true, false, {}, local, typed(good),
            PKCS11Error::loginFailed(CKR_PIN_EXPIRED), Outcome::tokenError, false },
        // The token dropped the login (pulled out and back, reset): the PIN given logs in afresh.
        { "a dropped session: the dialog's PIN logs in afresh", true, false, {}, local, typed(good),
            PKCS11Error::sessionFailed(CKR_SESSION_HANDLE_INVALID), Outcome::proceed, true },

    };
    // pcscd runs: a token that is not there is missing, not out of reach.
    std::optional<PCSCDSocket> pcscd;
    pcscd.emplace();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.loggedIn) {
            login();
            ASSERT_TRUE(auth->isAuthenticated());
        }
        manager.clearCalls();
        manager.hideTokens = c.hideTokens;
        prompt.asked.clear();
        if (c.dialog)
            prompt.answers = { *c.dialog };
        if (c.loginFailure)
            manager.failNextLogin(*c.loginFailure);

        EXPECT_EQ(resolveSigning(c.silent, c.providedPIN, c.requester), c.expected);

        ASSERT_EQ(prompt.asked.size(), c.dialog ? 1u : 0u);
        if (c.dialog) {
            EXPECT_EQ(prompt.asked[0].origin, c.requester.origin) << "the dialog names who asks";
        }
        EXPECT_EQ(auth->isAuthenticated(), c.loggedInAfter);
        EXPECT_EQ(auth->currentSessionID().has_value(), c.loggedInAfter);
        if (c.loggedInAfter) {
            EXPECT_TRUE(sessionIsLoggedIn()) << "the login's session can still sign";
        }
        if (c.tokenUntouched) {
            EXPECT_TRUE(manager.calls().empty());
        }
        if (!c.loggedIn && c.loggedInAfter) {
            EXPECT_EQ(auth->sessionTotalSeconds(), 600.0) << "an on-demand login arms the session policy";
        }

        QCoro::waitFor(auth->logout());
        manager.hideTokens = false;
        prompt.answers.clear();
    }

    // Without pcscd no card driver sees its readers: a request that finds no token is told so, and why.
    pcscd.reset();
    const ScopedEnvironment noService(
        { { std::string("PCSCLITE_CSOCK_NAME"), std::string("/nonexistent/pcscd.comm") } });
    manager.hideTokens = true;
    const SigningGrant none = QCoro::waitFor(policy->authorizeSigning(true, std::string(good), local));
    EXPECT_EQ(none.outcome, Outcome::noToken);
    EXPECT_NE(none.message.find("pcscd"), std::string::npos) << none.message;
    manager.hideTokens = false;
}

// Nobody reads the answer of a page that left: it is not asked, and a PIN typed for it after it
// left never reaches the token.
TEST_F(SigningPINTest, APageThatLeftIsNotAskedAndItsTypedPINIsNotTried)
{
    class LeavingWhileAsked : public PINPrompt
    {
    public:
        QCoro::Task<PINInputResult> requestPIN(PINRequestContext context) override
        {
            ++asked;
            EXPECT_TRUE(context.peer) << "the dialog hears when the page leaves";
            context.peer->markLeft();
            co_return PINInputResult::success(typed);
        }
        std::string typed;
        int asked = 0;
    };
    login();
    LeavingWhileAsked leaving;
    leaving.typed = "000000";
    policy->setPINPrompt(&leaving);
    auto page = SigningRequester::untrusted(origin);
    page.peer = std::make_shared<RequestPeer>();
    manager.clearCalls();

    EXPECT_EQ(resolveSigning(false, {}, page), Outcome::cancelled);
    EXPECT_EQ(leaving.asked, 1);
    EXPECT_EQ(resolveSigning(true, good, page), Outcome::cancelled) << "asked again after it left";
    EXPECT_EQ(leaving.asked, 1);
    EXPECT_TRUE(manager.calls().empty()) << "the wrong PIN typed never reached the token";
    EXPECT_TRUE(auth->isAuthenticated());
    EXPECT_EQ(QCoro::waitFor(policy->requestAndVerifyPINForSigning(page)), SigningPINResult::cancelled());
    policy->setPINPrompt(&prompt);
}

TEST_F(SigningPINTest, DialogAnswersCarryTheVerifiedPIN)
{
    login();
    prompt.answers
        = { PINInputResult::success(goodPIN()), PINInputResult::success("000000"), PINInputResult::cancelled() };
    EXPECT_EQ(QCoro::waitFor(policy->requestAndVerifyPINForSigning()), SigningPINResult::success(goodPIN()));
    EXPECT_EQ(QCoro::waitFor(policy->requestAndVerifyPINForSigning()), SigningPINResult::wrongPIN());
    EXPECT_EQ(QCoro::waitFor(policy->requestAndVerifyPINForSigning()), SigningPINResult::cancelled());
    EXPECT_TRUE(SigningPINResult::success("x").isSuccess());
    EXPECT_FALSE(SigningPINResult::wrongPIN().isSuccess());
}

// Three wrong request PINs in a row pause request PINs, token untouched, until a PIN is accepted
// through the dialog or the login screen; a PIN not tried is answered as paused, never as wrong,
// so that the right PIN is never called wrong.
TEST_F(SigningPINTest, RepeatedWrongRequestPINsAreRefused)
{
    enum class Step { requestWrong, requestGood, dialogWrong, dialogGood, loginScreen };
    struct Case {
        const char* name;
        std::vector<Step> before;
        Outcome lastRequest; // a request with the right PIN after the steps
        bool refused; // that request is refused without reaching the token
    };
    using S = Step;
    const Case cases[] = {
        { "three wrong in a row", { S::requestWrong, S::requestWrong, S::requestWrong }, Outcome::paused, true },
        { "a right one breaks the row",
            { S::requestWrong, S::requestWrong, S::requestGood, S::requestWrong, S::requestWrong }, Outcome::proceed,
            false },
        { "dialog PINs do not count", { S::dialogWrong, S::dialogWrong, S::dialogWrong }, Outcome::proceed, false },
        { "dialog PIN lifts the refusal", { S::requestWrong, S::requestWrong, S::requestWrong, S::dialogGood },
            Outcome::proceed, false },
        { "a wrong dialog PIN does not", { S::requestWrong, S::requestWrong, S::requestWrong, S::dialogWrong },
            Outcome::paused, true },
        { "login screen lifts the refusal", { S::requestWrong, S::requestWrong, S::requestWrong, S::loginScreen },
            Outcome::proceed, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        renew();
        login();
        for (const Step step : c.before) {
            switch (step) {
            case S::requestWrong:
                EXPECT_EQ(resolveSigning(true, "000000"), Outcome::wrongPIN);
                break;
            case S::requestGood:
                EXPECT_EQ(resolveSigning(true, good), Outcome::proceed);
                break;
            case S::dialogWrong:
            case S::dialogGood:
                prompt.answers = { PINInputResult::success(step == S::dialogGood ? goodPIN() : "000000") };
                EXPECT_EQ(resolveSigning(false, {}), step == S::dialogGood ? Outcome::proceed : Outcome::wrongPIN);
                break;
            case S::loginScreen:
                login();
                break;
            }
        }
        manager.clearCalls();
        EXPECT_EQ(resolveSigning(true, good), c.lastRequest);
        if (c.refused) {
            EXPECT_TRUE(manager.calls().empty());
        }
        EXPECT_EQ(policy->requestPINsRefused(serial()), c.refused);
        QCoro::waitFor(auth->logout());
    }
}

// The login requests' stop after three wrong PINs holds for a token whose serial number is
// blank too: it is counted by slot and label.
TEST_F(SigningPINTest, RequestLoginsStopAtTheLimitAlsoForABlankSerial)
{
    for (const bool blank : { false, true }) {
        SCOPED_TRACE(blank ? "blank serial" : "serial");
        manager.blankSerial = blank;
        renew();
        const std::string counter = SigningPINPolicy::requestPINCounter(slot, manager.getTokenInfo(slot));
        EXPECT_FALSE(counter.empty());
        for (int i = 0; i < SigningPINPolicy::requestPINFailureLimit; ++i) {
            EXPECT_TRUE(QCoro::waitFor(policy->authenticateWithRequestPIN(slot, "000000")));
            EXPECT_FALSE(auth->isAuthenticated());
        }
        EXPECT_TRUE(policy->requestPINsRefused(counter));
        manager.clearCalls();
        EXPECT_FALSE(QCoro::waitFor(policy->authenticateWithRequestPIN(slot, goodPIN())));
        EXPECT_FALSE(auth->isAuthenticated());
        EXPECT_TRUE(manager.calls().empty()) << "a refused PIN reached the token";
        // The user's own login lifts the stop.
        login();
        EXPECT_FALSE(policy->requestPINsRefused(counter));
        QCoro::waitFor(auth->logout());
    }
    manager.blankSerial = false;
}

// Wrong request PINs sent at once queue behind each other and are counted as they run: the
// fourth never reaches the token.
TEST_F(SigningPINTest, ConcurrentWrongRequestPINsStopAtTheLimit)
{
    login();
    std::vector<QCoro::Task<Outcome>> requests;
    for (int i = 0; i < 4; ++i)
        requests.push_back(policy->resolveSigningPIN(true, std::string("000000"), SigningRequester::local()));
    std::vector<Outcome> outcomes;
    for (auto& request : requests)
        outcomes.push_back(QCoro::waitFor(std::move(request)));
    EXPECT_EQ(std::ranges::count(outcomes, Outcome::wrongPIN), SigningPINPolicy::requestPINFailureLimit);
    EXPECT_EQ(std::ranges::count(outcomes, Outcome::paused), 1);
    EXPECT_EQ(policy->requestPINFailureStreak(serial()), SigningPINPolicy::requestPINFailureLimit);
}

// Two checks at once must not log the same session out and in between each other's steps.
TEST_F(SigningPINTest, OverlappingChecksRunOneAfterTheOther)
{
    login();
    const std::string session = std::to_string(*auth->currentSessionID());
    manager.clearCalls();

    auto wrong = policy->verifyPINForSigning("000000");
    auto right = policy->verifyPINForSigning(goodPIN());
    EXPECT_FALSE(QCoro::waitFor(std::move(wrong)));
    EXPECT_TRUE(QCoro::waitFor(std::move(right)));

    // The wrong PIN ends the login; the right one then logs in on demand.
    const std::string next = std::to_string(*auth->currentSessionID());
    const std::vector<std::string> expected = { "logout " + session, "verify " + session, "logout " + session,
        "close " + session, "open " + next, "verify " + next };
    EXPECT_EQ(manager.calls(), expected);
    EXPECT_TRUE(sessionIsLoggedIn());
}

// The time-out fires while a PIN check holds the session and a new login waits behind it: the
// auto-logout of the old login must not end the new one.
TEST_F(SigningPINTest, StaleAutoLogoutLeavesANewerLoginAlone)
{
    login();
    auth->startSessionTimeout(1);
    manager.clearCalls();
    auto checking = policy->verifyPINForSigning(goodPIN()); // holds the session lock
    auto relogin = auth->authenticate(slot, goodPIN()); // waits for it
    clock.advance(60s); // the old login's auto-logout queues behind the new login
    // Runs after the auto-logout: checked on the new login's session if that still stands, else
    // on a session of an on-demand login.
    auto probe = policy->verifyPINForSigning(goodPIN());
    EXPECT_TRUE(QCoro::waitFor(std::move(checking)));
    QCoro::waitFor(std::move(relogin));
    EXPECT_TRUE(QCoro::waitFor(std::move(probe)));

    EXPECT_TRUE(auth->isAuthenticated());
    EXPECT_TRUE(sessionIsLoggedIn());
    const auto calls = manager.calls();
    const auto opened
        = std::count_if(calls.begin(), calls.end(), [](const std::string& call) { return call.starts_with("open "); });
    EXPECT_EQ(opened, 1) << "only the new login opened a session";
    EXPECT_EQ(indexOf(calls, "close " + std::to_string(*auth->currentSessionID())), calls.size());
}

} // namespace
} // namespace orvo::test
