// The change-PIN form: its live messages, its refusals, and a real change on SoftHSM2 followed by
// the logout 1.5 s later on a hand-moved clock.
#include "app/ChangePINViewModel.h"

#include "core/Constants.h"
#include "l10n/LanguageService.h"
#include "l10n/MenuPINValidator.h"
#include "platform/SecretService.h"
#include "token/SessionActivity.h"
#include "ui/shell/ShellTestSupport.h"

#include <QSignalSpy>
#include <QThread>

namespace orvo::test
{
namespace
{

// The tests accept this as a valid new PIN. TearDown restores the token's user PIN whenever a test
// has actually changed it to this one.
constexpr const char* goodNewPIN = "Orvo*Pin1";

// The real manager; records each PIN change and the thread it ran on.
class ChangeRecordingManager : public RecordingManager
{
public:
    // Runs on the thread where the model makes the token call (asserted off the main thread). It
    // records that thread, and whether SessionActivity marks the session busy at that moment,
    // before handing the change to the real manager.
    void changePIN(CK_SESSION_HANDLE session, const std::string& oldPIN, const std::string& newPIN) override
    {
        {
            std::lock_guard lock(mutex);
            changes.push_back(QThread::currentThread());
            // activity is null-checked, so a change made before SetUp wires it records false.
            busyDuringChange = activity && activity->isBusy(session);
        }
        // The base call performs the real change on the SoftHSM2 token; a failure there propagates
        // to the model as it would in normal use.
        PKCS11Manager::changePIN(session, oldPIN, newPIN);
    }
    // The mutex is held while the thread and the busy flag are recorded.
    std::mutex mutex;
    std::vector<QThread*> changes;
    SessionActivity* activity = nullptr;
    bool busyDuringChange = false;
};

class ChangePINTest : public ::testing::Test
{
protected:
    // Order matters here: English first, so the message texts match; initialize() before
    // getSlots(); auth before the model, because the model is built from *auth.
    void SetUp() override
    {
        LanguageService::shared().setCurrentLanguage(AppLanguage::english);
        manager.initialize();
        manager.activity = &activity;
        // Picks the slot whose token label matches the shared SoftHSM2 token. If several match,
        // the last one wins; if none match, slot stays 0.
        for (const auto& candidate : manager.getSlots()) {
            if (candidate.isTokenPresent && manager.getTokenInfo(candidate.slotID).label == token().label())
                slot = candidate.slotID;
        }
        auth = std::make_unique<AuthenticationService>(manager, clock);
        model = makeModel();
    }

    // The token is shared by every test of the process: a test that changed its PIN gives it back.
    void TearDown() override
    {
        // The model is built from *auth, so it is destroyed before auth logs out and the manager
        // is called directly.
        model.reset();
        QCoro::waitFor(auth->logout());
        // A separate session opened straight on the manager. Logging in with goodNewPIN succeeds
        // only if a test changed the PIN, and the PKCS11Error thrown otherwise is swallowed.
        const auto session = manager.openSession(slot);
        try {
            manager.login(session, goodNewPIN);
            // The qualified call skips the override, so restoring the PIN is neither recorded in
            // changes nor checked against activity.
            manager.PKCS11Manager::changePIN(session, goodNewPIN, token().userPin());
            manager.logout(session);
        } catch (const PKCS11Error&) {
            // the PIN was never changed
        }
        // Reached on both paths, so the session opened above is always closed.
        manager.closeSession(session);
    }

    std::unique_ptr<ChangePINViewModel> makeModel()
    {
        // activity is passed by pointer so that the model can mark the session busy during the
        // change, as the test at 641 checks.
        return std::make_unique<ChangePINViewModel>(
            ChangePINViewModel::Services { .auth = *auth, .pkcs11 = manager, .clock = clock, .activity = &activity });
    }

    static SoftHSMToken& token() { return SoftHSMEnvironment::token(); }
    // A wrong PIN leaves isAuthenticated() false instead of aborting the test, which the last test
    // uses to try the old PIN.
    void login(const std::string& pin = token().userPin()) { QCoro::waitFor(auth->authenticate(slot, pin)); }
    void fill(const std::string& current, const std::string& fresh, const std::string& repeat)
    {
        model->setCurrentPin(current);
        model->setNewPin(fresh);
        model->setConfirmPin(repeat);
    }
    // Blocks until the model's task ends, so every check after change() sees the final state.
    void change() { QCoro::waitFor(model->changePIN()); }

    ChangeRecordingManager manager;
    FakeClock clock;
    SessionActivity activity;
    CK_SLOT_ID slot = 0;
    std::unique_ptr<AuthenticationService> auth;
    std::unique_ptr<ChangePINViewModel> model;
};

// The validator's own verdict, so expected messages follow its rules rather than copying their
// text. An empty optional means the PIN is acceptable.
std::optional<std::string> rule(const std::string& pin, const std::string& old = "")
{
    return MenuPINValidator::validate(pin, old);
}

TEST_F(ChangePINTest, MessagesFollowTheTyping)
{
    enum Field { current, fresh, repeat };
    struct Step {
        Field field;
        std::string value;
        std::optional<std::string> message;
    };
    // Steps run in order on one model, each checking the message after a single field changes. The
    // message is recomputed for the new and repeat fields; setting the current PIN leaves the
    // message as it was.
    const Step steps[] = {
        { fresh, "abc", rule("abc") }, { fresh, goodNewPIN, "Repeat new PIN" },
        { repeat, "Orvo*Pin2", "PINs do not match" }, { repeat, goodNewPIN, std::nullopt },
        { current, goodNewPIN, std::nullopt }, // the current PIN has no observer
        { fresh, "Orvo*Pin3", "PINs do not match" },
        { repeat, "", rule("Orvo*Pin3", goodNewPIN) }, // an empty repeat shows the rules' answer
        { fresh, goodNewPIN, rule(goodNewPIN, goodNewPIN) }, // same as the current PIN
        { fresh, "", std::nullopt }, { repeat, "anything", std::nullopt }, // with no new PIN the repeat changes nothing
    };
    // These two asserts make sure the steps that expect rule(...) expect a real message, not an
    // empty one.
    ASSERT_TRUE(rule("abc"));
    ASSERT_TRUE(rule(goodNewPIN, goodNewPIN));
    for (const Step& step : steps) {
        SCOPED_TRACE(std::to_string(int(step.field)) + " = " + step.value);
        if (step.field == current)
            model->setCurrentPin(step.value);
        else if (step.field == fresh)
            model->setNewPin(step.value);
        else
            model->setConfirmPin(step.value);
        EXPECT_EQ(model->validationMessage(), step.message);
    }
}

TEST_F(ChangePINTest, FormValidity)
{
    struct Case {
        const char* current;
        const char* fresh;
        const char* repeat;
        bool valid;
    };
    // Valid only when every field is filled, the repeat matches, the new PIN passes the rules and
    // differs from the current one; "weakpin" fails the rules.
    const Case cases[] = {
        { "123456", goodNewPIN, goodNewPIN, true },
        { "", goodNewPIN, goodNewPIN, false },
        { "123456", "", "", false },
        { "123456", goodNewPIN, "", false },
        { "123456", goodNewPIN, "Orvo*Pin2", false },
        { goodNewPIN, goodNewPIN, goodNewPIN, false },
        { "123456", "weakpin", "weakpin", false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.current) + "/" + c.fresh + "/" + c.repeat);
        fill(c.current, c.fresh, c.repeat);
        EXPECT_EQ(model->isFormValid(), c.valid);
    }
}

TEST_F(ChangePINTest, RefusalsStopBeforeTheToken)
{
    struct Case {
        const char* current;
        const char* fresh;
        const char* repeat;
        bool loggedIn;
        std::string error;
    };
    // Each case sets a field or the login state that must be refused before any call reaches the
    // token; the error text is checked as written.
    const Case cases[] = {
        { "", goodNewPIN, goodNewPIN, true, "Please enter current PIN" },
        { "123456", "", "", true, "Please enter new PIN" },
        { "123456", "weakpin", "weakpin", true, *rule("weakpin") },
        { "123456", goodNewPIN, "", true, "PINs do not match" },
        { "123456", goodNewPIN, "Orvo*Pin2", true, "PINs do not match" },
        { "123456", goodNewPIN, goodNewPIN, false, "No active session. Please login first." },
        // Shorter than SoftHSM2 takes (4 to 255): never sent, so no try is spent.
        { "12", goodNewPIN, goodNewPIN, true, "The PIN must have 4 to 255 characters; it was not tried on the token." },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        // The login state is switched only when it differs from the case's, so the order of the
        // cases drives it: logged in, then out, then in again.
        if (c.loggedIn != auth->isAuthenticated())
            c.loggedIn ? login() : QCoro::waitFor(auth->logout());
        fill(c.current, c.fresh, c.repeat);
        change();
        EXPECT_EQ(model->errorMessage(), c.error);
        EXPECT_FALSE(model->isLoading());
        EXPECT_EQ(model->currentPin(), c.current) << "the fields are kept";
    }
    // Across all cases, including the two-character current PIN, changePIN never ran.
    EXPECT_TRUE(manager.changes.empty()) << "nothing reached the token";
}

TEST_F(ChangePINTest, AChangeOnTheTokenThenTheLogoutAfterOneAndAHalfSeconds)
{
    login();
    ASSERT_TRUE(auth->isAuthenticated());
    const std::string tokenID = auth->currentToken()->id;
    // Records the logout, the dismissal and the notification in the order they happen, so their
    // sequence can be checked.
    std::vector<std::string> order;
    PostedNotifications posted({ Notifications::pinChangedSuccessfully });
    // model.get() is the context object, so this connection ends with the model.
    QObject::connect(auth.get(), &AuthenticationService::authenticationStateChanged, model.get(), [&] {
        if (!auth->isAuthenticated())
            order.push_back("logout");
    });
    QObject::connect(model.get(), &ChangePINViewModel::shouldDismissChanged, [&] { order.push_back("dismiss"); });
    NotificationCenter::shared().addObserver(Notifications::pinChangedSuccessfully, model.get(),
        [&](const Notification&) { order.push_back("notification"); });

    fill(token().userPin(), goodNewPIN, goodNewPIN);
    change();
    EXPECT_EQ(model->errorMessage(), std::nullopt);
    EXPECT_EQ(model->successMessage(), "PIN changed successfully. Logging out...");
    EXPECT_EQ(model->currentPin(), "");
    EXPECT_EQ(model->newPin(), "");
    EXPECT_EQ(model->confirmPin(), "");
    EXPECT_EQ(model->validationMessage(), std::nullopt);
    EXPECT_FALSE(model->isLoading());
    ASSERT_EQ(manager.changes.size(), 1u);
    EXPECT_NE(manager.changes.front(), QThread::currentThread()) << "the token call runs off the main thread";
    EXPECT_TRUE(manager.busyDuringChange) << "the session is marked busy while the PIN changes";
    // The busy mark is cleared once the change returns, while the session itself stays open until
    // the logout.
    EXPECT_FALSE(activity.isBusy(*auth->currentSessionID()));
    // Until the logout a request's PIN step takes the new PIN as the login's, never the old one.
    EXPECT_FALSE(auth->isCurrentLoginPIN(token().userPin())) << "the old PIN still passes as the login's";
    EXPECT_TRUE(auth->isCurrentLoginPIN(goodNewPIN));
    // The PIN lives in memory only: no keychain item holds the token's PIN, old or new, where
    // earlier versions kept it.
    if (SecretService::shared().available()) {
        const SecretService::Result kept
            = QCoro::waitFor(SecretService::shared().read(std::string(Constants::Keychain::serviceName),
                std::string(Constants::Keychain::pinAccountPrefix) + tokenID));
        EXPECT_EQ(kept.status, SecretService::entryNotFound) << "a keychain item holds the token's PIN";
    }

    // 1499 ms on the fake clock must still be too early; 1 ms more reaches 1500 ms. The logout
    // then runs through the event loop, which is why waitUntil is used instead of a direct check.
    clock.advance(std::chrono::milliseconds(1499));
    QCoreApplication::processEvents();
    EXPECT_TRUE(auth->isAuthenticated());
    EXPECT_TRUE(order.empty());
    clock.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(waitUntil([&] { return order.size() == 3; }));
    EXPECT_EQ(order, (std::vector<std::string> { "logout", "dismiss", "notification" }));
    EXPECT_TRUE(model->shouldDismiss());
    EXPECT_EQ(posted.count(Notifications::pinChangedSuccessfully), 1u);

    // Each login attempt goes through auth against the real token, which proves the change
    // happened on the device and not only in the model.
    login(token().userPin());
    EXPECT_FALSE(auth->isAuthenticated()) << "the old PIN no longer opens the token";
    login(goodNewPIN);
    EXPECT_TRUE(auth->isAuthenticated()) << "the new one does";
}

TEST_F(ChangePINTest, AWrongCurrentPINKeepsTheForm)
{
    login();
    // "654321" is not the token's PIN, so the change fails inside the token call and not in the
    // form's checks.
    fill("654321", goodNewPIN, goodNewPIN);
    change();
    ASSERT_TRUE(model->errorMessage());
    EXPECT_TRUE(model->errorMessage()->starts_with("PIN change error: ")) << *model->errorMessage();
    EXPECT_GT(model->errorMessage()->size(), std::string("PIN change error: ").size())
        << "the token layer's description follows";
    EXPECT_EQ(model->successMessage(), std::nullopt);
    // The fields keep the typed values, so the user can correct only the current PIN and try
    // again.
    EXPECT_EQ(model->currentPin(), "654321");
    EXPECT_EQ(model->newPin(), goodNewPIN);
    EXPECT_FALSE(model->isLoading());
    EXPECT_EQ(clock.pendingBetween(
                  AuthenticationService::sessionWatchInterval, AuthenticationService::sessionRecheckInterval),
        0u)
        << "no logout is scheduled";
    EXPECT_TRUE(auth->isAuthenticated());
}

TEST_F(ChangePINTest, AFormClosedBeforeTheDelayLogsNobodyOut)
{
    login();
    PostedNotifications posted({ Notifications::pinChangedSuccessfully });
    fill(token().userPin(), goodNewPIN, goodNewPIN);
    change();
    ASSERT_TRUE(model->successMessage());
    // The model is destroyed after the change succeeded but before the 1.5 s delay. Advancing 2000
    // ms runs past that point, and no logout or notification may follow.
    model.reset();
    clock.advance(std::chrono::milliseconds(2000));
    QCoreApplication::processEvents();
    EXPECT_TRUE(auth->isAuthenticated());
    EXPECT_EQ(posted.count(Notifications::pinChangedSuccessfully), 0u);
}

TEST_F(ChangePINTest, ClearMessagesClearsOnlyTheMessages)
{
    // "abc" breaks the rules, so change() refuses it and leaves both an error and a validation
    // message to clear.
    fill("123456", "abc", "");
    change();
    ASSERT_TRUE(model->errorMessage());
    ASSERT_TRUE(model->validationMessage());
    // The show-password flag is set so that the test can show clearMessages() does not reset it.
    model->setShowNewPassword(true);
    model->clearMessages();
    EXPECT_EQ(model->errorMessage(), std::nullopt);
    EXPECT_EQ(model->successMessage(), std::nullopt);
    EXPECT_EQ(model->validationMessage(), std::nullopt);
    EXPECT_EQ(model->newPin(), "abc");
    EXPECT_TRUE(model->showNewPassword());
}

} // namespace
} // namespace orvo::test
