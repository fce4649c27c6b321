// The login screen's view model over a scripted UI service: slot loading and its failures, the
// token badge, the checks before a login, overlapping loads and logins, and a screen that
// closes while its tasks wait.
#include "app/LoginViewModel.h"

#include "app/ScriptedUIService.h"
#include "l10n/LanguageService.h"
#include "support/EventLoop.h"
#include "token/AuthenticationTestSupport.h"
#include "token/PCSCService.h"
#include "token/PKCS11Definitions.h"
#include "token/TokenMonitorService.h"

#include <QPointer>
#include <atomic>
#include <functional>
#include <gtest/gtest.h>

namespace orvo::test
{
namespace
{

const std::string noTokens = "No tokens found. Please ensure your Tarvik token is connected.";

class LoginViewModelTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The language is stored for the whole process; a test before may have chosen another.
        english.setCurrentLanguage(AppLanguage::english);
        service = std::make_shared<ScriptedUIService>();
        model = std::make_unique<LoginViewModel>(service, english);
    }

    void loadSlots() { QCoro::waitFor(model->loadSlots()); }
    void login() { QCoro::waitFor(model->login()); }
    LanguageService english { "en" };
    std::shared_ptr<ScriptedUIService> service;
    std::unique_ptr<LoginViewModel> model;
};

TEST_F(LoginViewModelTest, LoadingSlotsSelectsTheFirstTokenAndSaysWhyNoneIsThere)
{
    const SlotData first = slotNumbered(3);
    const SlotData second = slotNumbered(7);
    const TokenModelAndSerial token { "Tarvik Pro", "0042" };
    struct Step {
        const char* name;
        ScriptedUIService::SlotAnswer answer;
        std::optional<TokenModelAndSerial> tokenInfo;
        std::vector<SlotData> listed; // expected afterwards
        std::optional<SlotData> selected;
        std::string model;
        std::string serial;
        std::optional<std::string> message;
    };
    // One view model goes through the steps in order, as a screen that follows the token monitor
    // would. No token connected while the smart-card service runs is a state the card shows, not an
    // error; a service that stops leaves no token to show, with its message. An empty reader is
    // listed ("(No Token)"), and no token.
    const std::string stopped = PCSCService::stoppedText;
    SlotData emptyReader = slotNumbered(9);
    emptyReader.isTokenPresent = false;
    const Step steps[] = {
        { "no token at start", { {}, noTokens }, token, {}, std::nullopt, "", "", std::nullopt },
        { "a token appears", { { first, second }, std::nullopt }, token, { first, second }, first, "Tarvik Pro", "0042",
            std::nullopt },
        { "the service stops: no token, and why", { {}, stopped }, std::nullopt, {}, std::nullopt, "", "", stopped },
        { "the service runs with the tokens again", { { first, second }, std::nullopt }, token, { first, second },
            first, "Tarvik Pro", "0042", std::nullopt },
        { "the token is pulled out: no token is connected", { {}, noTokens }, std::nullopt, {}, std::nullopt, "", "",
            std::nullopt },
        { "an unreadable token: empty model and serial, no message", { { second }, std::nullopt }, std::nullopt,
            { second }, second, "", "", std::nullopt },
        { "a reader left empty is listed, with no token", { { emptyReader }, std::nullopt }, std::nullopt,
            { emptyReader }, emptyReader, "", "", std::nullopt },
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        service->slotAnswers = { step.answer };
        service->tokenAnswer = step.tokenInfo;
        loadSlots();
        EXPECT_EQ(model->availableSlots(), step.listed);
        EXPECT_EQ(model->selectedSlot(), step.selected);
        EXPECT_EQ(model->tokenModel(), step.model);
        EXPECT_EQ(model->tokenSerial(), step.serial);
        EXPECT_EQ(model->errorMessage(), step.message);
        EXPECT_FALSE(model->isLoading());
    }
}

// The screen follows the token monitor: a change of what the monitor lists brings a new listing
// without a click; a poll that lists the same brings none.
TEST_F(LoginViewModelTest, FollowsTheMonitorsListing)
{
    auto present = std::make_shared<std::atomic<bool>>(false);
    TokenMonitorService monitor(
        [present] {
            SlotData reader = slotNumbered(4);
            reader.isTokenPresent = *present;
            return std::vector<SlotData> { reader };
        },
        std::chrono::hours(1));
    model->followTokens(monitor);
    const auto listings = [&] {
        // Each listing of the view model ends before the next poll is looked at.
        EXPECT_TRUE(waitUntil([&] { return !model->isLoading(); }));
        return service->slotCalls.size();
    };
    service->slotAnswers = { { {}, noTokens } };
    QCoro::waitFor(monitor.refreshTokens());
    EXPECT_EQ(listings(), 1u) << "the first poll is news";
    QCoro::waitFor(monitor.refreshTokens());
    EXPECT_EQ(listings(), 1u) << "the same list again";

    *present = true;
    service->slotAnswers = { { { slotNumbered(4) }, std::nullopt } };
    QCoro::waitFor(monitor.refreshTokens());
    EXPECT_EQ(listings(), 2u) << "a token came";
    EXPECT_EQ(model->availableSlots(), std::vector<SlotData> { slotNumbered(4) });
}

TEST_F(LoginViewModelTest, TokenTypeLabel)
{
    const std::pair<const char*, const char*> cases[] = {
        { "Tarvik", "Tarvik" },
        { "TARVIK PRO 2", "Tarvik" },
        { "tarvik", "Tarvik" },
        { "SuperTarvikToken", "Tarvik" },
        { "SoftHSM v2", "SoftHSM v2" },
        { "", "\u2014" },
    };
    for (const auto& [tokenModel, label] : cases) {
        SCOPED_TRACE(tokenModel);
        service->slotAnswers = { { { slotNumbered(1) }, std::nullopt } };
        service->tokenAnswer = TokenModelAndSerial { tokenModel, "1" };
        loadSlots();
        EXPECT_EQ(model->tokenTypeLabel(), label);
    }
}

TEST_F(LoginViewModelTest, ChecksBeforeALogin)
{
    struct Case {
        const char* name;
        bool slotLoaded;
        std::string pin;
        std::optional<std::string> message;
        bool sentToTheService;
    };
    const Case cases[] = {
        { "no slot, a PIN", false, "123456", "Please select a token", false },
        { "no slot, no PIN", false, "", "Please select a token", false },
        { "a slot, no PIN", true, "", "Please enter PIN", false },
        { "a PIN of blanks goes as typed", true, "   ", std::nullopt, true },
        { "a PIN", true, "123456", std::nullopt, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        service->slotAnswers = { { { slotNumbered(2) }, std::nullopt } };
        if (c.slotLoaded)
            loadSlots();
        model->setPinInput(c.pin);
        login();
        EXPECT_EQ(model->errorMessage(), c.message);
        EXPECT_EQ(service->loginPINs, c.sentToTheService ? std::vector { c.pin } : std::vector<std::string> {});
    }
}

TEST_F(LoginViewModelTest, MessagesAreTranslatedWhenSet)
{
    LanguageService russian("ru");
    russian.setCurrentLanguage(AppLanguage::russian);
    LoginViewModel viewModel(service, russian);
    QCoro::waitFor(viewModel.login());
    EXPECT_EQ(viewModel.errorMessage(), "Пожалуйста, выберите токен");
}

TEST_F(LoginViewModelTest, AFailureKeepsThePINARefusalOrASuccessEmptiesIt)
{
    service->slotAnswers = { { { slotNumbered(2) }, std::nullopt } };
    loadSlots();
    struct Case {
        const char* name;
        LoginResult result;
        std::string pinAfterwards;
        int tokenReads; // the token's state read again afterwards
    };
    const Case cases[] = {
        { "a failure that says nothing of the PIN", LoginResult::authFailed, "000000", 0 },
        { "a wrong PIN", LoginResult::wrongPIN, "", 1 },
        { "a locked PIN", LoginResult::pinLocked, "", 1 },
        { "success", LoginResult::success, "", 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service->loginAnswer = c.result;
        model->setPinInput("000000");
        const int readsBefore = service->tokenInfoCalls;
        login();
        EXPECT_EQ(model->pinInput(), c.pinAfterwards);
        EXPECT_EQ(service->tokenInfoCalls - readsBefore, c.tokenReads);
        EXPECT_FALSE(model->errorMessage()) << "the service publishes a failure, not the view model";
    }
}

// Return pressed again after a refusal sends nothing: the field is empty, and the token is not
// given the refused PIN a second time. A PIN typed anew goes; from the second refusal on each
// reads as new.
TEST_F(LoginViewModelTest, ARefusedPINIsNotSentAgainByReturn)
{
    service->slotAnswers = { { { slotNumbered(2) }, std::nullopt } };
    service->tokenAnswer = TokenModelAndSerial { "Tarvik Pro", "0042" };
    loadSlots();
    service->loginAnswer = LoginResult::wrongPIN;
    model->setPinInput("11112222");
    login();
    login();
    EXPECT_EQ(service->loginPINs, std::vector<std::string> { "11112222" });
    EXPECT_EQ(model->errorMessage(), "Please enter PIN");
    EXPECT_FALSE(model->stateNotice()) << "one refusal is said by the service alone";
    model->setPinInput("11112222");
    login();
    EXPECT_EQ(service->loginPINs.size(), 2u) << "typed anew, it is the person's choice";
    EXPECT_EQ(model->stateNotice(), "Wrong PINs typed here: 2");
}

// The token's own flags decide before any key: whether a login is offered and what is said.
TEST_F(LoginViewModelTest, TheTokensStateIsSaidAndObeyedBeforeAnyKey)
{
    const std::string locked
        = "The token's PIN is locked. Unlock it with its PUK, or ask your administrator or bank to unlock it.";
    struct Case {
        const char* name;
        std::uint64_t flags;
        bool offered;
        std::optional<std::string> said;
    };
    const Case cases[] = {
        { "nothing to say", 0, true, std::nullopt },
        { "few tries left", CKF_USER_PIN_COUNT_LOW, true, "Few tries are left before the token locks." },
        { "the last try", CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_COUNT_LOW, true,
            "Last try: one more wrong PIN will lock the token." },
        { "locked", CKF_USER_PIN_LOCKED | CKF_USER_PIN_FINAL_TRY, false, locked },
    };
    service->slotAnswers = { { { slotNumbered(2) }, std::nullopt } };
    service->loginAnswer = LoginResult::success;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service->tokenAnswer = TokenModelAndSerial { "Tarvik Pro", "0042", c.flags };
        service->loginPINs.clear();
        loadSlots();
        EXPECT_EQ(model->offersLogin(), c.offered);
        EXPECT_EQ(model->stateNotice(), c.said);
        model->setPinInput("11112222");
        login();
        EXPECT_EQ(service->loginPINs.size(), c.offered ? 1u : 0u) << "a locked PIN is given no PIN";
    }
}

// What the window says of the token's PIN before any key is said in the language shown: the last
// try, few tries left and the lock, in English, Russian and Uzbek.
TEST_F(LoginViewModelTest, TheTokensStateIsSaidInTheLanguageShown)
{
    struct Case {
        AppLanguage language;
        std::uint64_t flags;
        std::string said;
    };
    constexpr AppLanguage en = AppLanguage::english;
    constexpr AppLanguage ru = AppLanguage::russian;
    constexpr AppLanguage uz = AppLanguage::uzbek;
    const Case cases[] = {
        { en, CKF_USER_PIN_FINAL_TRY, "Last try: one more wrong PIN will lock the token." },
        { ru, CKF_USER_PIN_FINAL_TRY, "Последняя попытка: ещё один неверный PIN заблокирует токен." },
        { uz, CKF_USER_PIN_FINAL_TRY, "Oxirgi urinish: yana bitta noto'g'ri PIN tokenni bloklaydi." },
        { en, CKF_USER_PIN_COUNT_LOW, "Few tries are left before the token locks." },
        { ru, CKF_USER_PIN_COUNT_LOW, "До блокировки токена осталось мало попыток." },
        { uz, CKF_USER_PIN_COUNT_LOW, "Token bloklanishigacha kam urinish qoldi." },
        { en, CKF_USER_PIN_LOCKED,
            "The token's PIN is locked. Unlock it with its PUK, or ask your administrator or bank to unlock it." },
        { ru, CKF_USER_PIN_LOCKED,
            "PIN токена заблокирован. Разблокируйте его PUK-кодом или попросите администратора или банк "
            "разблокировать его." },
        { uz, CKF_USER_PIN_LOCKED,
            "Token PIN kodi bloklangan. Uni PUK kod bilan oching yoki administrator yoki bankdan ochib berishni "
            "so'rang." },
    };
    service->slotAnswers = { { { slotNumbered(2) }, std::nullopt } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.said);
        english.setCurrentLanguage(c.language);
        LoginViewModel viewModel(service, english);
        service->tokenAnswer = TokenModelAndSerial { "Tarvik Pro", "0042", c.flags };
        QCoro::waitFor(viewModel.loadSlots());
        EXPECT_EQ(viewModel.stateNotice(), c.said);
    }
    english.setCurrentLanguage(AppLanguage::english);
}

// Two tokens, the first listed locked (an old one kept plugged in beside the new): both are
// offered, the locked one named so, and the working one is chosen; the locked one, chosen, offers
// no login and is given no PIN; a listing after a token event keeps the person's choice, the
// person's own refresh chooses the working one again; all locked, the first is shown, locked.
TEST_F(LoginViewModelTest, ALockedTokenNeverBarsAnother)
{
    const SlotData old = slotNumbered(1);
    const SlotData fresh = slotNumbered(4);
    service->slotAnswers = { { { old, fresh }, std::nullopt } };
    service->tokenAnswers = { { old.slotID, { "Tarvik Pro", "0001", CKF_USER_PIN_LOCKED } },
        { fresh.slotID, { "Tarvik Pro", "0002", 0 } } };
    service->loginAnswer = LoginResult::success;
    loadSlots();
    ASSERT_EQ(model->presentTokens().size(), 2u);
    EXPECT_EQ(model->tokenChoiceText(model->presentTokens()[0]), "Tarvik Pro \u00b7 0001 \u2014 PIN locked");
    EXPECT_EQ(model->tokenChoiceText(model->presentTokens()[1]), "Tarvik Pro \u00b7 0002");
    EXPECT_EQ(model->selectedSlot(), fresh);
    EXPECT_TRUE(model->offersLogin());

    model->setSelectedSlot(old);
    ASSERT_TRUE(waitUntil([&] { return model->tokenSerial() == "0001"; }));
    EXPECT_FALSE(model->offersLogin());
    model->setPinInput("11112222");
    login();
    EXPECT_TRUE(service->loginPINs.empty()) << "the locked token was given a PIN";
    QCoro::waitFor(model->loadSlots(true));
    EXPECT_EQ(model->selectedSlot(), old) << "a token event keeps the person's choice";
    loadSlots();
    EXPECT_EQ(model->selectedSlot(), fresh);
    login();
    EXPECT_EQ(service->loginPINs, std::vector<std::string> { "11112222" });

    service->tokenAnswers[fresh.slotID].flags = CKF_USER_PIN_LOCKED;
    loadSlots();
    EXPECT_EQ(model->selectedSlot(), old) << "all locked: the first, whose lock is said";
    EXPECT_FALSE(model->offersLogin());
}

TEST_F(LoginViewModelTest, SessionMinutesFollowThePolicy)
{
    struct Case {
        const char* name;
        SessionPolicy policy;
        bool extended;
        int minutes;
    };
    const Case cases[] = {
        { "classic", SessionPolicy::classic(), false, 10 },
        { "classic, extended asked", SessionPolicy::classic(), true, 10 },
        { "extended policy", SessionPolicy::extended(), false, 2 },
        { "extended policy, extended asked", SessionPolicy::extended(), true, 60 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoginViewModel viewModel(std::make_shared<ScriptedUIService>(c.policy), english);
        viewModel.setExtendedSession(c.extended);
        EXPECT_EQ(viewModel.sessionMinutes(), c.minutes);
    }
}

TEST_F(LoginViewModelTest, TheLoadStartedLastDecidesWhicheverFinishesFirst)
{
    const SlotData older = slotNumbered(1);
    const SlotData newer = slotNumbered(2);
    for (const bool olderFirst : { true, false }) {
        SCOPED_TRACE(olderFirst ? "the older load finishes first" : "the newer load finishes first");
        SetUp();
        service->holdCalls = true;
        service->slotAnswers = { { { older }, std::nullopt }, { { newer }, std::nullopt } };
        auto olderTask = model->loadSlots();
        auto newerTask = model->loadSlots();
        ASSERT_EQ(service->slotCalls.size(), 2u);
        const auto olderCall = service->slotCalls[0];
        const auto newerCall = service->slotCalls[1];

        (olderFirst ? olderCall : newerCall)->finish();
        ASSERT_TRUE(waitUntil([&] { return (olderFirst ? olderTask : newerTask).isReady(); }));
        EXPECT_EQ(model->isLoading(), olderFirst) << "loading lasts until the newest load ends";
        (olderFirst ? newerCall : olderCall)->finish();
        ASSERT_TRUE(waitUntil([&] { return olderTask.isReady() && newerTask.isReady(); }));

        EXPECT_EQ(model->availableSlots(), std::vector { newer }) << "a replaced load writes nothing";
        EXPECT_EQ(model->selectedSlot(), newer);
        EXPECT_FALSE(model->isLoading());
    }
}

// The token read after a refusal is dropped once a listing started since or another slot was
// chosen: an old token's lock must not bar the login of the token now selected, nor its serial
// reset the refusals counted for it.
TEST_F(LoginViewModelTest, ATokenReadAfterARefusalNeverOverwritesANewerSelection)
{
    const SlotData refused = slotNumbered(2);
    const SlotData other = slotNumbered(7);
    const TokenModelAndSerial good { "Tarvik Pro", "0077" };
    const TokenModelAndSerial lockedNow { "Tarvik Pro", "0042", CKF_USER_PIN_LOCKED };
    struct Case {
        const char* name;
        std::function<void(LoginViewModel&, ScriptedUIService&)> meanwhile;
        std::string serial; // afterwards
    };
    const Case cases[] = {
        { "the monitor lists another token",
            [&](LoginViewModel& m, ScriptedUIService& s) {
                s.slotAnswers = { { { other }, std::nullopt } };
                s.tokenAnswer = good;
                auto listing = m.loadSlots(true);
                ASSERT_TRUE(waitUntil([&] { return s.tokenCalls.size() == 2; }));
                s.tokenCalls.back()->finish();
                ASSERT_TRUE(waitUntil([&] { return listing.isReady(); }));
            },
            "0077" },
        { "the person chooses another slot",
            [&](LoginViewModel& m, ScriptedUIService& s) {
                s.tokenAnswer = good;
                m.setSelectedSlot(other);
                EXPECT_EQ(m.tokenSerial(), "") << "the token chosen before still named";
                ASSERT_TRUE(waitUntil([&] { return s.tokenCalls.size() == 2; }));
                s.tokenCalls.back()->finish();
                ASSERT_TRUE(waitUntil([&] { return m.tokenSerial() == "0077"; }));
            },
            "0077" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        service->slotAnswers = { { { refused, other }, std::nullopt } };
        service->tokenAnswer = TokenModelAndSerial { "Tarvik Pro", "0042" };
        loadSlots();
        service->loginAnswer = LoginResult::wrongPIN;
        service->holdTokenInfo = true;
        service->tokenAnswer = lockedNow;
        model->setPinInput("11112222");
        auto loggingIn = model->login();
        ASSERT_TRUE(waitUntil([&] { return service->tokenCalls.size() == 1; }));
        c.meanwhile(*model, *service);
        service->tokenCalls.front()->finish();
        ASSERT_TRUE(waitUntil([&] { return loggingIn.isReady(); }));
        EXPECT_EQ(model->tokenSerial(), c.serial);
        EXPECT_TRUE(model->offersLogin()) << "the lock of a token no longer selected bars this one";
        EXPECT_FALSE(model->stateNotice());
    }
}

TEST_F(LoginViewModelTest, ASecondLoginWhileOneRunsIsIgnored)
{
    service->slotAnswers = { { { slotNumbered(2) }, std::nullopt } };
    loadSlots();
    model->setPinInput("123456");
    service->holdCalls = true;
    auto running = model->login();
    auto again = model->login(); // Return pressed again
    EXPECT_EQ(service->loginPINs.size(), 1u) << "two logins would race on one token";
    for (const auto& call : service->loginCalls)
        call->finish();
    ASSERT_TRUE(waitUntil([&] { return running.isReady() && again.isReady(); }));

    // Someone else's login (another screen, a request) counts as well.
    service->loggingIn = true;
    service->holdCalls = false;
    login();
    EXPECT_EQ(service->loginPINs.size(), 1u);
    // The checks before a login still answer.
    model->setPinInput("");
    login();
    EXPECT_EQ(model->errorMessage(), "Please enter PIN");
}

TEST_F(LoginViewModelTest, AViewModelGoneWhileItsCallsWaitIsLeftAlone)
{
    service->slotAnswers = { { { slotNumbered(2) }, std::nullopt } };
    loadSlots();
    model->setPinInput("123456");
    service->holdCalls = true;
    service->loginAnswer = LoginResult::success;
    auto loading = model->loadSlots();
    auto loggingIn = model->login();
    QPointer<LoginViewModel> watched(model.get());
    model.reset();
    ASSERT_FALSE(watched);

    service->slotCalls.back()->finish();
    service->loginCalls.back()->finish();
    ASSERT_TRUE(waitUntil([&] { return loading.isReady() && loggingIn.isReady(); }));
    EXPECT_EQ(service.use_count(), 1) << "the running tasks let go of the service";
}

} // namespace
} // namespace orvo::test
