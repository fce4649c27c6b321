// The login screen over a card in a reader (support/VirtualCard.h), wired as the agent wires it: the
// token monitor over OpenSC's module and the login, woken by pcscd's word of its readers. pcscd
// started after the screen, then the card put in, then pulled out: the screen follows each without a
// click; pcscd stopped under a login is told as the service gone. The card's PIN counter is said
// before any key and obeyed, and a refused PIN reaches the card once (pkcs11-spy's record).
#include "app/LoginViewModel.h"
#include "app/UIBusinessService.h"
#include "l10n/LanguageService.h"
#include "support/EventLoop.h"
#include "support/PKCS11SpyRecord.h"
#include "support/PrivateSettings.h"
#include "support/TempDir.h"
#include "support/TestMain.h"
#include "support/TestTime.h"
#include "support/VirtualCard.h"
#include "token/AuthenticationSeams.h"
#include "token/ReaderEvents.h"
#include "token/TokenMonitorService.h"
#include "ui/main/ClassicControls.h"
#include "ui/main/ClassicLoginView.h"

#include <QComboBox>
#include <QCoro/QCoroTask>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace orvo::test
{

const TestMain testMain({
    .application = TestMainOptions::Application::widgets,
    .platform = TestMainOptions::Platform::offscreen,
    .environments = { newEnvironment<PrivateSettings> },
    .englishLocale = true,
});

namespace
{

using namespace std::chrono_literals;

// The card's PIN counter taken away when a test ends, however it ends.
struct CounterCleared {
    VirtualCard* card;
    ~CounterCleared() { card->clearPINCounter(); }
};

const std::string openscModule = "/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so";

class LoginOverACard : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (const auto why = VirtualCard::unavailable())
            GTEST_SKIP() << "no virtual card: " << *why;
        card = &VirtualCard::shared();
    }

    void TearDown() override
    {
        if (card)
            card->ready();
    }

    QString title() const { return view->findChild<QLabel*>(QStringLiteral("tokenTitle"))->text(); }
    QString error() const { return view->shownError(); }
    bool canLogIn() const { return view->findChild<ClassicPrimaryButton*>(QStringLiteral("loginButton"))->isEnabled(); }

    // The screen as the agent shows it: the monitor follows pcscd's readers. `module`: OpenSC's, or
    // pkcs11-spy in front of it (recordThroughSpy first).
    void openScreen(const std::string& module = openscModule)
    {
        PKCS11Manager::ModuleSearch search;
        search.openscPaths = { module };
        manager = std::make_unique<PKCS11Manager>(search);
        auth = std::make_unique<AuthenticationService>(*manager, clock);
        monitor = std::make_unique<TokenMonitorService>(TokenMonitorService::slotSource(*manager));
        QObject::connect(&events, &ReaderEvents::readersChanged, monitor.get(), &TokenMonitorService::readersChanged);
        QObject::connect(&events, &ReaderEvents::serviceChanged, monitor.get(), &TokenMonitorService::readersChanged);
        monitor->startMonitoring();
        ASSERT_TRUE(events.start()) << "libpcsclite is installed with the card";
        monitor->followDeviceEvents();
        monitor->followReaderEvents();
        auth->followReaderEvents(events);
        view = std::make_unique<ClassicLoginView>(
            *auth, language, std::make_shared<BaseUIService>(*auth, *manager, SessionPolicy::classic()), monitor.get());
        view->show();
    }

    // How long the screen took to show what `shows` asks for; a failure past `deadline`.
    std::chrono::milliseconds timeUntil(const std::function<bool()>& shows, std::chrono::milliseconds deadline)
    {
        const auto from = std::chrono::steady_clock::now();
        EXPECT_TRUE(waitUntil(shows, int(scaled(deadline + 8s).count())))
            << "shows " << title().toStdString() << " / " << error().toStdString();
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from);
    }

    // pkcs11-spy records every call this process makes on OpenSC's module into `spyLog`.
    void recordThroughSpy()
    {
        if (!std::filesystem::exists(spyModule))
            GTEST_SKIP() << "no pkcs11-spy";
        spyLog = (folder.path() / "spy.log").string();
        ::setenv("PKCS11SPY", openscModule.c_str(), 1);
        ::setenv("PKCS11SPY_OUTPUT", spyLog.c_str(), 1);
    }
    // The PINs C_Login was given; a record without a C_GetTokenInfo is a spy that recorded nothing.
    std::vector<std::string> recordedPINs() const
    {
        std::ifstream recorded(spyLog);
        const std::string calls((std::istreambuf_iterator<char>(recorded)), std::istreambuf_iterator<char>());
        EXPECT_NE(calls.find("C_GetTokenInfo"), std::string::npos) << "pkcs11-spy recorded nothing";
        return loginPINs(calls);
    }

    QLineEdit* pinField() const { return view->findChild<ClassicSecureField*>(QStringLiteral("pinField"))->lineEdit(); }
    // As a person does: the PIN typed into the field, then Return.
    void typePIN(const QString& pin)
    {
        QTest::keyClicks(pinField(), pin);
        QTest::keyClick(pinField(), Qt::Key_Return);
    }

    VirtualCard* card = nullptr;
    TempDir folder;
    std::string spyLog;
    FakeClock clock;
    LanguageService language { "en" };
    ReaderEvents events;
    std::unique_ptr<PKCS11Manager> manager;
    std::unique_ptr<AuthenticationService> auth;
    std::unique_ptr<TokenMonitorService> monitor;
    std::unique_ptr<ClassicLoginView> view;
};

// pcscd stopped at first: "Token not found" and what to do about the service, Login disabled. pcscd
// started (no card): the service's text goes. The card put in: shown with Login enabled within 2 s
// of pcscd seeing it. The card pulled: "Token not found" within 2 s. No click anywhere.
TEST_F(LoginOverACard, FollowsPCSCDAndTheCardWithoutAClick)
{
    card->pull();
    card->stopService();
    openScreen();
    ASSERT_TRUE(waitUntil(
        [&] { return view->viewModel().hasListed() && !view->viewModel().isLoading(); }, int(scaled(20s).count())));
    EXPECT_EQ(title(), QStringLiteral("Token not found"));
    EXPECT_NE(error().indexOf(QStringLiteral("pcscd")), -1) << error().toStdString();
    EXPECT_FALSE(canLogIn());

    card->startService();
    timeUntil([&] { return error().isEmpty() && !view->viewModel().isLoading(); }, 2s);
    EXPECT_EQ(title(), QStringLiteral("Token not found"));
    EXPECT_FALSE(canLogIn());

    card->insert();
    const auto shown = timeUntil([&] { return canLogIn(); }, 2s);
    EXPECT_LE(shown, scaled(2s));
    EXPECT_TRUE(title().endsWith(QStringLiteral("token connected"))) << title().toStdString();
    EXPECT_TRUE(error().isEmpty()) << error().toStdString();

    card->pull();
    const auto gone = timeUntil([&] { return title() == QStringLiteral("Token not found"); }, 2s);
    EXPECT_LE(gone, scaled(2s));
    EXPECT_FALSE(canLogIn());
    events.stop();
}

// Logged in on the card, then pcscd stopped (OpenSC's module keeps listing its readers, empty): the
// login ends and the screen says the service is not running and how to start it, never that the
// token was removed. pcscd back: that goes, and the card is shown with Login enabled again.
TEST_F(LoginOverACard, PCSCDStoppedUnderALoginIsToldAsTheServiceGone)
{
    card->ready();
    openScreen();
    ASSERT_TRUE(waitUntil([&] { return canLogIn(); }, int(scaled(20s).count())));
    ASSERT_TRUE(view->viewModel().selectedSlot());
    QCoro::waitFor(auth->authenticate(view->viewModel().selectedSlot()->slotID, card->pin()));
    ASSERT_TRUE(auth->isAuthenticated());
    // The login sleeps on pcscd's word: no look at it is due before the slow recheck.
    EXPECT_EQ(clock.pendingBetween(0ms, AuthenticationService::sessionRecheckInterval), 0u);

    card->stopService();
    timeUntil([&] { return !auth->isAuthenticated() && error().contains(QStringLiteral("pcscd")); }, 4s);
    EXPECT_TRUE(error().contains(QStringLiteral("systemctl"))) << error().toStdString();
    EXPECT_FALSE(error().contains(QStringLiteral("removed"))) << error().toStdString();
    EXPECT_FALSE(auth->tokenRemoved());
    EXPECT_FALSE(canLogIn());

    card->startService();
    timeUntil([&] { return canLogIn() && error().isEmpty(); }, 5s);
    events.stop();
}

// pcscd says nothing of a card reset by another program: the login stands until someone reads it,
// and the first that does (a status, a signature) finds the reset and ends the login at once.
TEST_F(LoginOverACard, AResetIsFoundByTheFirstReadOfTheLogin)
{
    card->ready();
    openScreen();
    ASSERT_TRUE(waitUntil([&] { return canLogIn(); }, int(scaled(20s).count())));
    QCoro::waitFor(auth->authenticate(view->viewModel().selectedSlot()->slotID, card->pin()));
    ASSERT_TRUE(auth->isAuthenticated());
    EXPECT_TRUE(QCoro::waitFor(auth->confirmLogin())) << "nothing happened to the card";

    card->reset();
    EXPECT_FALSE(QCoro::waitFor(auth->confirmLogin()));
    EXPECT_FALSE(auth->isAuthenticated());
    timeUntil([&] { return !error().isEmpty(); }, 2s);
    EXPECT_FALSE(error().contains(QStringLiteral("removed"))) << error().toStdString();
    events.stop();
}

// The card's counter as another program or earlier wrong PINs left it, said on opening before any
// key, and obeyed: at the last try the login is offered; locked, none is, and the PIN typed anyway
// never reaches the card (pkcs11-spy records no C_Login; the card was given no PIN).
TEST_F(LoginOverACard, TheCardsCounterIsSaidBeforeAnyKey)
{
    struct Case {
        const char* name;
        int left;
        QString said;
        bool offered;
    };
    const Case cases[] = {
        { "the last try", 1, QStringLiteral("Last try: one more wrong PIN will lock the token."), true },
        { "locked", 0, QStringLiteral("The token's PIN is locked."), false },
    };
    recordThroughSpy();
    const CounterCleared cleared { card };
    card->ready();
    openScreen(spyModule);
    ASSERT_TRUE(waitUntil([&] { return canLogIn(); }, int(scaled(20s).count())));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        card->setPINCounter(c.left, 3);
        // What opening the screen does: the token listed and read. The card's change may also
        // bring a reload of its own (pcscd's event), which replaces this one: what the screen
        // says is read once the newest listing has ended.
        QCoro::waitFor(view->viewModel().loadSlots());
        EXPECT_TRUE(waitUntil(
            [&] { return !view->viewModel().isLoading() && error().contains(c.said); }, int(scaled(10s).count())))
            << error().toStdString();
        EXPECT_EQ(canLogIn(), c.offered);
        EXPECT_EQ(pinField()->isEnabled(), c.offered);
    }
    typePIN(QString::fromStdString(card->pin()));
    QCoro::waitFor(view->viewModel().login());
    EXPECT_TRUE(recordedPINs().empty()) << "a PIN reached C_Login";
    EXPECT_EQ(card->pinCounter().value_or(VirtualCard::PINCounter {}).presented, 0) << "the card was given a PIN";
    events.stop();
}

// A wrong PIN typed and Return: the card refuses it once. The field is emptied (Return again sends
// nothing), the refusal said, and the card's counter read again: its tries said before the next key.
TEST_F(LoginOverACard, ARefusedPINIsSentOnce)
{
    recordThroughSpy();
    const CounterCleared cleared { card };
    card->ready();
    card->setPINCounter(2, 3);
    openScreen(spyModule);
    ASSERT_TRUE(waitUntil([&] { return canLogIn(); }, int(scaled(20s).count())));
    const std::string wrong = "11112222";
    typePIN(QString::fromStdString(wrong));
    timeUntil([&] { return !auth->isLoading() && error().contains(QStringLiteral("Invalid PIN")); }, 10s);
    timeUntil([&] { return error().contains(QStringLiteral("Last try")); }, 5s);
    EXPECT_TRUE(pinField()->text().isEmpty());
    QTest::keyClick(pinField(), Qt::Key_Return);
    QTest::keyClick(pinField(), Qt::Key_Return);
    QCoro::waitFor(view->viewModel().login());
    EXPECT_EQ(recordedPINs(), std::vector<std::string> { wrong });
    EXPECT_EQ(card->pinCounter().value_or(VirtualCard::PINCounter {}).left, 1);
    EXPECT_FALSE(auth->isAuthenticated());
    events.stop();
}

// Two cards, the first listed locked (an old card kept beside the new one): the screen offers both,
// names the locked one so, and chooses the working one; chosen, the locked one offers no login; the
// working one logs in with its PIN. No PIN ever reaches the locked card.
TEST_F(LoginOverACard, ALockedCardNeverBarsTheOther)
{
    recordThroughSpy();
    const CounterCleared cleared { card };
    card->ready();
    card->setPINCounter(0, 3);
    VirtualCard::Second second(*card, "Orvo Second Signer", "27182818");
    openScreen(spyModule);
    auto* picker = view->findChild<QComboBox*>(QStringLiteral("tokenPicker"));
    ASSERT_TRUE(picker);
    ASSERT_TRUE(waitUntil(
        [&] { return view->viewModel().presentTokens().size() == 2 && !view->viewModel().isLoading() && canLogIn(); },
        int(scaled(20s).count())))
        << error().toStdString();
    EXPECT_TRUE(picker->isVisibleTo(view.get()));
    ASSERT_EQ(picker->count(), 2);
    EXPECT_TRUE(picker->itemText(0).contains(QStringLiteral("PIN locked"))) << picker->itemText(0).toStdString();
    EXPECT_FALSE(picker->itemText(1).contains(QStringLiteral("PIN locked"))) << picker->itemText(1).toStdString();
    EXPECT_EQ(picker->currentIndex(), 1) << "the working card is chosen";

    const auto choose = [&](int index) {
        picker->setCurrentIndex(index);
        emit picker->activated(index);
    };
    choose(0);
    EXPECT_TRUE(
        waitUntil([&] { return !canLogIn() && error().contains(QStringLiteral("locked")); }, int(scaled(10s).count())))
        << error().toStdString();
    choose(1);
    ASSERT_TRUE(waitUntil([&] { return canLogIn(); }, int(scaled(10s).count()))) << error().toStdString();
    typePIN(QString::fromStdString(second.pin()));
    EXPECT_TRUE(waitUntil([&] { return auth->isAuthenticated(); }, int(scaled(20s).count()))) << error().toStdString();
    ASSERT_TRUE(auth->currentToken());
    EXPECT_EQ(auth->currentToken()->label, "Orvo Second Signer");
    EXPECT_EQ(recordedPINs(), std::vector<std::string> { second.pin() });
    EXPECT_EQ(card->pinCounter().value_or(VirtualCard::PINCounter {}).presented, 0)
        << "the locked card was given a PIN";
    QCoro::waitFor(auth->logout());
    events.stop();
}

} // namespace
} // namespace orvo::test
