// The main window against a SoftHSM2 token through the real authentication and UI services:
// its faces, the login screen's rules, the panel's header, footer and routes, language and
// appearance changes, and screenshots of each face in both themes.
#include "app/ClassicPanelState.h"
#include "app/LoginViewModel.h"
#include "support/TempDir.h"
#include "token/PCSCService.h"
#include "ui/main/ClassicCertificatesScreen.h"
#include "ui/main/ClassicComponents.h"
#include "ui/main/ClassicControls.h"
#include "ui/main/ClassicHomeScreen.h"
#include "ui/main/ClassicLoginView.h"
#include "ui/main/ClassicPanelView.h"
#include "ui/main/ClassicPlaceholderScreen.h"
#include "ui/main/ClassicSettingsScreen.h"
#include "ui/main/WindowTestSupport.h"
#include "usecase/SigningPINPolicy.h"

#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QStringList>
#include <QTest>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace orvo::test
{
namespace
{

using ClassicStyle::Color;
using ClassicStyle::Theme;
using ClassicStyle::Tint;
using Face = ClassicRootState::Face;

// Finds a descendant of root with type T and the given object name; a null root returns null
// without searching. A miss is recorded as a test failure that names the widget, and null is still
// returned to the caller.
template <typename T> T* part(QWidget* root, const char* name)
{
    T* found = root ? root->findChild<T*>(QString::fromLatin1(name)) : nullptr;
    EXPECT_TRUE(found) << name;
    return found;
}

class MainWindowTest : public WindowTest
{
protected:
    // Both casts give null when the current face is the other kind of view, so a test can tell
    // which face shows by which one is non-null.
    ClassicLoginView* loginView() { return qobject_cast<ClassicLoginView*>(window->faceWidget()); }
    ClassicPanelView* panelView() { return qobject_cast<ClassicPanelView*>(window->faceWidget()); }
    static ClassicPanelView* panelViewOf(QWidget* widget) { return qobject_cast<ClassicPanelView*>(widget); }

    // Waits until the login screen's first slot listing has ended.
    ClassicLoginView& loadedLogin()
    {
        // The face is read once here; if the login view is absent the expectation fails, and the
        // dereferences below rely on it being present.
        ClassicLoginView* login = loginView();
        EXPECT_TRUE(login);
        const LoginViewModel& model = login->viewModel();
        // Waiting for hasListed as well as for loading to end keeps the wait from passing before
        // the first listing has even started.
        EXPECT_TRUE(waitUntil([&] { return !model.isLoading() && model.hasListed(); }));
        return *login;
    }

    // The face widget is looked up on every call, so the helper keeps working after a language
    // change or logout replaces the face.
    QString text(const char* name) { return part<QLabel>(window->faceWidget(), name)->text(); }

    void typePIN(const QString& pin)
    {
        QLineEdit* edit = part<ClassicSecureField>(window->faceWidget(), "pinField")->lineEdit();
        // Selecting everything first makes the typed PIN replace any earlier text instead of being
        // appended to it.
        edit->selectAll();
        QTest::keyClicks(edit, pin);
    }

    // Light, then dark, then back to light: the window restyles at once each time.
    void screenshotsInBothThemes(const QString& name)
    {
        // Light comes first and dark second, and the preference is set back to light afterwards,
        // so later steps and tests start from the light theme.
        const std::pair<AppearancePreference, const char*> themes[]
            = { { AppearancePreference::light, "-light" }, { AppearancePreference::dark, "-dark" } };
        for (const auto& [preference, suffix] : themes) {
            appearance.setPreference(preference);
            // Letting pending events run applies the restyle that the preference change triggered
            // before the image is captured.
            QCoreApplication::processEvents();
            const QImage image = screenshot(*window, name + QString::fromLatin1(suffix));
            const Theme theme = preference == AppearancePreference::dark ? Theme::dark : Theme::light;
            EXPECT_EQ(window->theme(), theme);
            // Just below the header, inside the body's margin, lies the panel background.
            const QFrame* header = part<QFrame>(window->faceWidget(), "header");
            // The sample point is 4 pixels in from the left and 4 pixels below the header's bottom
            // edge, in window coordinates: a header ending at window y 56 gives the point (4, 60).
            const QPoint body(4, header->mapTo(window.get(), QPoint(0, header->height())).y() + 4);
            EXPECT_EQ(image.pixelColor(body), ClassicStyle::color(Color::panelBg, theme)) << name.toStdString();
        }
        appearance.setPreference(AppearancePreference::light);
    }

    // Deferred deletions run only when control returns to an event loop; a test has none.
    static bool released(const QPointer<QWidget>& widget)
    {
        // Flushing DeferredDelete for all receivers runs every pending deleteLater, so the
        // QPointer turns null exactly when the widget was scheduled for deletion.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return widget.isNull();
    }

    CK_SLOT_ID tokenSlot()
    {
        // The first present token whose label matches the fixture token's label wins. Throwing
        // when none matches makes the calling test fail at once instead of working against a wrong
        // slot.
        for (const auto& candidate : manager.getSlots()) {
            if (candidate.isTokenPresent && manager.getTokenInfo(candidate.slotID).label == token().label())
                return candidate.slotID;
        }
        throw std::runtime_error("the SoftHSM2 token is not listed");
    }
};

// Without a token the card says "Token not found": with the smart-card service running that is all
// (no error box); a service that does not run, or is not installed, is the error, with what to do.
// Return still checks and sends nothing to the token.
TEST_F(MainWindowTest, WithoutATokenTheCardSaysWhyAndReturnStillChecks)
{
    // With noSlots set, the listing is expected to find no token, so the login card must report
    // one missing.
    manager.noSlots = true;
    // The service's socket: bound, or a name with nothing there.
    TempDir folder("orvo-window-pcsc");
    // A Unix socket bound at this path makes a socket file exist there, which stands for a running
    // smart-card service; the other case points at a name where nothing was ever created.
    const auto socketPath = folder / "pcscd.comm";
    const int service = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // The address was zero-initialised and at most size minus one bytes are copied, so sun_path
    // always stays NUL-terminated.
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(service, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    const char* before = std::getenv("PCSCLITE_CSOCK_NAME");
    // Keeping the old value in an optional separates "unset" from "set", so the end of the test
    // can restore exactly the state it found.
    const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
    // Without its socket the service is stopped or missing, as this machine has it.
    const char* notRunning = PCSCService::unreachableText(
        std::filesystem::exists(PCSCService::daemonPath) ? PCSCService::State::stopped : PCSCService::State::missing);
    // Each case gives the screenshot name, whether the socket variable points at the bound socket,
    // and the expected title, glyph tint and error text; an empty error means the error row must
    // stay hidden.
    const struct {
        const char* name;
        bool running;
        QString title;
        Tint glyph;
        QString error;
    } cases[] = {
        { "login-no-token", true, QStringLiteral("Token not found"), Tint { Color::orange }, QString() },
        { "login-no-pcscd", false, QStringLiteral("Token not found"), Tint { Color::orange },
            QString::fromUtf8(notRunning) },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::setenv("PCSCLITE_CSOCK_NAME", (c.running ? socketPath : folder / "missing.comm").c_str(), 1);
        openWindow();
        // On a busy machine the listing may already have ended while the window opened.
        const bool listedAtOpen = !loginView()->viewModel().isLoading();
        // The height before the listing ends is the baseline for the growth check further down.
        const int heightBefore = window->height();
        ClassicLoginView& login = loadedLogin();

        EXPECT_EQ(window->face(), Face::login);
        EXPECT_EQ(text("tokenTitle"), c.title);
        EXPECT_FALSE(part<QWidget>(&login, "serialRow")->isVisible());
        EXPECT_EQ(part<ClassicGlyph>(&login, "tokenGlyph")->foreground(), c.glyph);
        EXPECT_EQ(part<QFrame>(&login, "errorRow")->isVisible(), !c.error.isEmpty());
        if (!c.error.isEmpty()) {
            EXPECT_EQ(text("errorLabel"), c.error);
        }
        // With no slot selected the login button stays disabled.
        EXPECT_FALSE(part<ClassicPrimaryButton>(&login, "loginButton")->isEnabled());
        EXPECT_EQ(window->width(), ClassicStyle::panelWidth);
        if (!c.error.isEmpty()) {
            // The window takes its new size in an event of its own, after the listing.
            if (!listedAtOpen) {
                EXPECT_TRUE(waitUntil([&] { return window->height() > heightBefore; }))
                    << "the window grows with the error row";
            }
            const QWidget* errorRow = part<QLabel>(&login, "errorLabel");
            // The label's bottom edge, mapped into window coordinates, must not lie below the
            // window's height.
            EXPECT_LE(errorRow->mapTo(window.get(), QPoint(0, errorRow->height())).y(), window->height())
                << "the error row fits in the window";
        }
        screenshotsInBothThemes(QString::fromLatin1(c.name));

        typePIN(QStringLiteral("123456"));
        QTest::keyClick(part<ClassicSecureField>(&login, "pinField")->lineEdit(), Qt::Key_Return);
        // Return with a PIN but no selected slot sets the view model's own message and sends no
        // call to the token.
        EXPECT_EQ(text("errorLabel"), QStringLiteral("Please select a token"));
        EXPECT_TRUE(manager.calls().empty()) << "nothing was sent to the token";
        // The window is destroyed and its deferred deletions flushed before the next case opens a
        // fresh window under the new environment.
        window.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // The socket variable is put back as it was found, then the socket descriptor is closed.
    if (saved)
        ::setenv("PCSCLITE_CSOCK_NAME", saved->c_str(), 1);
    else
        ::unsetenv("PCSCLITE_CSOCK_NAME");
    ::close(service);
}

TEST_F(MainWindowTest, AWrongPINEmptiesTheFieldAndTheRightOneOpensThePanelUntilLogout)
{
    openWindow();
    ClassicLoginView& login = loadedLogin();
    // An assertion rather than an expectation, since every later check reads the fixture token's
    // info through this slot.
    ASSERT_EQ(login.viewModel().selectedSlot()->slotID, tokenSlot());
    const TokenInfo info = manager.getTokenInfo(tokenSlot());
    EXPECT_EQ(text("tokenTitle"), QString::fromStdString(info.model) + QStringLiteral(" token connected"));
    EXPECT_EQ(text("serialValue"), QString::fromStdString(info.serialNumber));
    EXPECT_FALSE(part<QFrame>(&login, "errorRow")->isVisible());
    EXPECT_TRUE(part<ClassicPrimaryButton>(&login, "loginButton")->isEnabled());
    screenshotsInBothThemes(QStringLiteral("login-token"));

    // While the login runs the button spins and takes no clicks.
    auto* button = part<ClassicPrimaryButton>(&login, "loginButton");
    std::vector<std::pair<bool, bool>> buttonWhileLoading; // (spinner, enabled)
    // The button is the connection's context, so the slot is dropped together with the button.
    // Each switch of loading to true records spinner and enabled; exactly one entry of (true,
    // false) means one login ran, with the button spinning and disabled throughout.
    QObject::connect(auth.get(), &AuthenticationService::loadingChanged, button, [&](bool loading) {
        if (loading)
            buttonWhileLoading.emplace_back(button->showsSpinner(), button->isEnabled());
    });
    typePIN(QStringLiteral("000000"));
    button->click();
    // The wait ends only once the error is set and loading has finished, so the button's state
    // checked next is final.
    ASSERT_TRUE(waitUntil([&] { return auth->authenticationError() && !auth->isLoading(); }));
    EXPECT_EQ(buttonWhileLoading, (std::vector<std::pair<bool, bool>> { { true, false } }));
    EXPECT_TRUE(button->isEnabled() && !button->showsSpinner());
    EXPECT_EQ(window->face(), Face::login);
    // SoftHSM2 counts the wrong PIN in its flags: the window says so under the refusal, and the
    // field is empty, so that Return pressed again sends nothing.
    EXPECT_EQ(text("errorLabel"), QStringLiteral("Invalid PIN code\nFew tries are left before the token locks."));
    EXPECT_EQ(part<ClassicSecureField>(&login, "pinField")->text(), QString());
    screenshotsInBothThemes(QStringLiteral("login-wrong-pin"));

    // The view model's own message comes before the service's error.
    QLineEdit* pinEdit = part<ClassicSecureField>(&login, "pinField")->lineEdit();
    // Emptying the field and pressing Return puts the view model's "Please enter PIN" first;
    // startsWith allows more text to follow it.
    pinEdit->selectAll();
    QTest::keyClick(pinEdit, Qt::Key_Backspace);
    QTest::keyClick(pinEdit, Qt::Key_Return);
    EXPECT_TRUE(text("errorLabel").startsWith(QStringLiteral("Please enter PIN\n")))
        << text("errorLabel").toStdString();

    // Return twice: one PIN check reaches the token.
    manager.clearCalls();
    typePIN(QString::fromStdString(token().userPin()));
    QTest::keyClick(pinEdit, Qt::Key_Return);
    // The second Return arrives while the first login is still running, and the count of "verify "
    // calls shows it sends nothing more.
    QTest::keyClick(pinEdit, Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return window->face() == Face::fullPanel; }));
    const auto calls = manager.calls();
    EXPECT_EQ(
        std::count_if(calls.begin(), calls.end(), [](const std::string& call) { return call.starts_with("verify "); }),
        1);
    // The session length is checked as exactly 600 seconds.
    EXPECT_EQ(auth->sessionTotalSeconds(), 600.0) << "the classic session of ten minutes";

    ClassicPanelView* panel = panelView();
    ASSERT_TRUE(panel);
    auto* pill = part<ClassicStatusPill>(panel, "statusPill");
    EXPECT_EQ(pill->text(), QStringLiteral("Ready"));
    EXPECT_EQ(pill->color(), (Tint { Color::green }));
    EXPECT_EQ(part<ClassicServerDot>(panel, "httpDot")->portText(), QStringLiteral("6210"));
    EXPECT_EQ(part<ClassicServerDot>(panel, "webSocketDot")->portText(), QStringLiteral("8181"));
    EXPECT_EQ(part<QPushButton>(panel, "sessionButton")->text(), QStringLiteral("Logout"));
    auto* home = qobject_cast<ClassicHomeScreen*>(panel->screen());
    ASSERT_TRUE(home);
    EXPECT_EQ(home->findChildren<ClassicActionTile*>().size(), 3);
    EXPECT_TRUE(part<ClassicServerDot>(panel, "httpDot")->isRunning());
    // Neither server running: the header stops saying "Ready" until one runs again.
    httpServer.setRunning(false);
    webSocketServer.setRunning(false);
    EXPECT_FALSE(part<ClassicServerDot>(panel, "httpDot")->isRunning());
    EXPECT_EQ(pill->text(), QStringLiteral("Servers stopped"));
    EXPECT_EQ(pill->color(), (Tint { Color::orange }));
    httpServer.setRunning(true);
    webSocketServer.setRunning(true);
    EXPECT_EQ(pill->text(), QStringLiteral("Ready"));
    screenshotsInBothThemes(QStringLiteral("panel-full"));

    part<QPushButton>(panel, "sessionButton")->click();
    ASSERT_TRUE(waitUntil([&] { return window->face() == Face::login; }));
    EXPECT_FALSE(auth->isAuthenticated());
}

TEST_F(MainWindowTest, TheGuestPanelSaysGuestModeAndExitLeavesTheSessionAlone)
{
    openWindow();
    loadedLogin();
    // The guest button changes the face at once, with no event loop; an assertion stops the test
    // if it did not.
    part<QPushButton>(window->faceWidget(), "guestButton")->click();
    ASSERT_EQ(window->face(), Face::guestPanel);
    ClassicPanelView* panel = panelView();
    ASSERT_TRUE(panel);
    auto* pill = part<ClassicStatusPill>(panel, "statusPill");
    EXPECT_EQ(pill->text(), QStringLiteral("Guest mode"));
    EXPECT_EQ(pill->color(), (Tint { Color::gray }));
    EXPECT_EQ(part<QPushButton>(panel, "sessionButton")->text(), QStringLiteral("Exit"));
    EXPECT_EQ(panel->screen()->findChildren<ClassicActionTile*>().size(), 1) << "only the virtual tokens";
    screenshotsInBothThemes(QStringLiteral("panel-guest"));

    // Clearing the calls lets the Exit check prove that leaving guest mode sends nothing to the
    // token.
    manager.clearCalls();
    part<QPushButton>(panel, "sessionButton")->click();
    EXPECT_EQ(window->face(), Face::login);
    EXPECT_TRUE(manager.calls().empty()) << "Exit touches no session";

    // In every language the pill stands beside the product's name, both whole, inside the header.
    for (const AppLanguage chosen : allLanguages) {
        SCOPED_TRACE(std::string(rawValue(chosen)));
        // A language change rebuilds the window onto the login screen, so each round waits for the
        // listing and enters guest mode again.
        language.setCurrentLanguage(chosen);
        loadedLogin();
        part<QPushButton>(window->faceWidget(), "guestButton")->click();
        ASSERT_EQ(window->face(), Face::guestPanel);
        // Processing events lets the header's layout settle before its geometry is checked.
        QCoreApplication::processEvents();
        QWidget* header = part<QWidget>(window->faceWidget(), "header");
        const auto placed
            = [header](QWidget* widget) { return QRect(widget->mapTo(header, QPoint(0, 0)), widget->size()); };
        auto* name = part<QLabel>(header, "productName");
        auto* guestPill = part<ClassicStatusPill>(header, "statusPill");
        EXPECT_FALSE(placed(name).intersects(placed(guestPill))) << "the pill covers the name";
        EXPECT_LE(name->minimumSizeHint().width(), name->width()) << "the name is cut";
        // heightForWidth at the label's current width gives the height a wrapped name needs; a
        // smaller actual height means a line is cut.
        EXPECT_LE(name->heightForWidth(name->width()), name->height()) << "a line of the name is cut";
        EXPECT_LE(guestPill->sizeHint().width(), guestPill->width());
        EXPECT_TRUE(header->rect().contains(placed(guestPill)));
        EXPECT_TRUE(header->rect().contains(placed(part<QWidget>(header, "gearButton"))));
        // Exit brings the window back to the login screen for the next language.
        part<QPushButton>(window->faceWidget(), "sessionButton")->click();
    }
    // English is set back so later tests start from it.
    language.setCurrentLanguage(AppLanguage::english);
}

TEST_F(MainWindowTest, TheGearTilesAndMenuRequestsMoveBetweenScreens)
{
    // Authenticating before the window opens makes it open directly on the full panel.
    QCoro::waitFor(auth->authenticate(tokenSlot(), token().userPin()));
    openWindow();
    ClassicPanelView* panel = panelView();
    ASSERT_TRUE(panel);
    auto* gear = part<SymbolButton>(panel, "gearButton");

    gear->click();
    EXPECT_EQ(panel->state().route(), ClassicRoute::settings());
    // A QPointer tracks the settings screen so that its deletion can be observed after the route
    // moves on.
    QPointer<QWidget> settings = panel->screen();
    EXPECT_TRUE(qobject_cast<ClassicSettingsScreen*>(settings));
    // A second gear click goes back to home rather than staying on settings.
    gear->click();
    EXPECT_EQ(panel->state().route(), ClassicRoute::home());
    EXPECT_TRUE(released(settings)) << "a screen left behind is released";

    auto* tiles = panel->screen();
    // The tile at index 1 leads to certificates; the test depends on the tiles' order.
    tiles->findChildren<ClassicActionTile*>().at(1)->click();
    EXPECT_EQ(panel->state().route(), ClassicRoute::certificates());
    auto* certificates = qobject_cast<ClassicCertificatesScreen*>(panel->screen());
    ASSERT_TRUE(certificates);
    certificates->header()->backButton()->click();
    EXPECT_EQ(panel->state().route(), ClassicRoute::home());

    // The window is minimized first so that the check below can show the menu request restored it.
    window->showMinimized();
    notifications.post(Notifications::showImportCertificateFromMenu);
    EXPECT_EQ(panel->state().route(), ClassicRoute::importCertificate());
    EXPECT_FALSE(window->isMinimized()) << "the request brings the window forward";
    // A certificate-details request while the import screen shows leaves the route where it is.
    notifications.post(Notifications::showCertificateDetails);
    EXPECT_EQ(panel->state().route(), ClassicRoute::importCertificate());

    // A request while the login screen shows is dropped; the next panel starts at home.
    part<QPushButton>(panel, "sessionButton")->click();
    ASSERT_TRUE(waitUntil([&] { return window->face() == Face::login; }));
    // A settings request posted while the login screen shows is dropped, so the panel opened by
    // the next login starts at home.
    notifications.post(Notifications::showSettingsFromMenu);
    QCoro::waitFor(auth->authenticate(tokenSlot(), token().userPin()));
    ASSERT_EQ(window->face(), Face::fullPanel);
    EXPECT_EQ(panelView()->state().route(), ClassicRoute::home());
}

// A wrong signing PIN ends the login: the login screen says why, and the change-PIN form being
// filled comes back with its input once the same token logs in again. A logout the user chose
// keeps nothing.
TEST_F(MainWindowTest, AnEndedLoginSaysWhyAndTheFormKeepsItsInput)
{
    QCoro::waitFor(auth->authenticate(tokenSlot(), token().userPin()));
    openWindow();
    ASSERT_TRUE(panelView());
    // The route is set to change-PIN and the form is kept by pointer so the same widget can be
    // recognised after logging in again.
    panelView()->state().setRoute(ClassicRoute::changePIN());
    QWidget* form = panelView()->screen();
    const std::pair<const char*, QString> typed[]
        = { { "currentField", QStringLiteral("1357") }, { "newField", QStringLiteral("864209") } };
    for (const auto& [name, text] : typed)
        QTest::keyClicks(part<ClassicSecureField>(form, name)->lineEdit(), text);

    SigningPINPolicy policy(*auth);
    // A wrong signing PIN makes the check return false and ends the login, which switches the
    // window to the login face.
    EXPECT_FALSE(QCoro::waitFor(policy.verifyPINForSigning("000000")));
    ASSERT_TRUE(waitUntil([&] { return window->face() == Face::login; }));
    QCoreApplication::processEvents();
    // After the forced logout the window keeps the panel aside for the next login.
    EXPECT_TRUE(panelViewOf(window->keptPanel())) << "the panel waits for the next login";
    ClassicLoginView& login = loadedLogin();
    EXPECT_TRUE(part<QFrame>(&login, "errorRow")->isVisible());
    EXPECT_TRUE(
        part<QLabel>(&login, "errorLabel")
            ->text()
            .startsWith(QStringLiteral("The login was ended: a wrong PIN was typed for a signature. Log in again.")))
        << part<QLabel>(&login, "errorLabel")->text().toStdString();

    QCoro::waitFor(auth->authenticate(tokenSlot(), token().userPin()));
    ASSERT_EQ(window->face(), Face::fullPanel);
    ASSERT_TRUE(panelView());
    EXPECT_EQ(panelView()->state().route(), ClassicRoute::changePIN());
    // The same form pointer comes back, still holding both typed values, and nothing stays kept
    // after that.
    EXPECT_EQ(panelView()->screen(), form) << "the same form, not a new one";
    for (const auto& [name, text] : typed)
        EXPECT_EQ(part<ClassicSecureField>(panelView()->screen(), name)->text(), text) << name;
    EXPECT_EQ(window->keptPanel(), nullptr);

    part<QPushButton>(panelView(), "sessionButton")->click();
    ASSERT_TRUE(waitUntil([&] { return window->face() == Face::login; }));
    // After a logout the user chose, the kept panel is released, and the next login opens a fresh
    // panel at home.
    EXPECT_TRUE(waitUntil([&] { return window->keptPanel() == nullptr; })) << "a chosen logout keeps nothing";
    QCoro::waitFor(auth->authenticate(tokenSlot(), token().userPin()));
    ASSERT_EQ(window->face(), Face::fullPanel);
    EXPECT_EQ(panelView()->state().route(), ClassicRoute::home());
}

// A start with a token brings the window forward; without a display (the offscreen platform) that
// must say nothing: Qt's offscreen windows cannot be raised, and it warned at every such start.
TEST_F(MainWindowTest, BroughtForwardWithoutADisplayTheWindowWarnsOfNothing)
{
    // A static list, because a lambda without captures converts to the QtMessageHandler function
    // pointer and can reach only statics; it is cleared in case the test runs more than once.
    static QStringList warnings;
    warnings.clear();
    const QtMessageHandler previous
        = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& message) {
              // Only warnings and worse are kept; debug and info messages are dropped.
              if (type != QtDebugMsg && type != QtInfoMsg)
                  warnings << message;
          });
    openWindow();
    window->activate();
    QCoreApplication::processEvents();
    // The earlier handler is restored before the checks, so messages after this point are handled
    // as usual again.
    qInstallMessageHandler(previous);
    EXPECT_TRUE(window->isVisible());
    // The test fails if any captured message mentions raise(), and the captured messages are
    // printed with the failure.
    EXPECT_FALSE(warnings.join(QLatin1Char('\n')).contains(QLatin1String("raise()")))
        << warnings.join(QLatin1Char('\n')).toStdString();
}

TEST_F(MainWindowTest, ALanguageChangeRebuildsTheWindowInThatLanguage)
{
    openWindow();
    loadedLogin();
    part<QPushButton>(window->faceWidget(), "guestButton")->click();
    ASSERT_EQ(window->face(), Face::guestPanel);
    language.setCurrentLanguage(AppLanguage::uzbek);
    // A language change while in guest mode leaves the window on the login screen.
    EXPECT_EQ(window->face(), Face::login) << "a guest lands on the login screen";

    // The picker replaces the screen it sits on.
    auto* picker = part<QComboBox>(window->faceWidget(), "languagePicker");
    QPointer<QWidget> before = window->faceWidget();
    // Emitting activated with the enum's value as the index relies on the picker listing its
    // languages in enum order.
    emit picker->activated(int(AppLanguage::russian));
    ASSERT_NE(window->faceWidget(), before.data());
    // The replaced login screen is deleted once deferred deletions run, and the choice reaches the
    // language setting.
    EXPECT_TRUE(released(before));
    EXPECT_EQ(language.currentLanguage(), AppLanguage::russian);
    ClassicLoginView& login = loadedLogin();
    EXPECT_EQ(part<ClassicPrimaryButton>(&login, "loginButton")->title(), QStringLiteral("Вход"));
    EXPECT_EQ(text("subtitleLabel"), QStringLiteral("Безопасная аутентификация по токену"));
    // The rebuilt login screen starts with an empty PIN field.
    EXPECT_TRUE(part<ClassicSecureField>(&login, "pinField")->text().isEmpty());
    screenshotsInBothThemes(QStringLiteral("login-ru"));

    // A logged-in user lands on home.
    QCoro::waitFor(auth->authenticate(tokenSlot(), token().userPin()));
    // The route is moved to about before the language change, so landing on home shows the rebuild
    // reset it.
    panelView()->state().setRoute(ClassicRoute::about());
    language.setCurrentLanguage(AppLanguage::english);
    ASSERT_EQ(window->face(), Face::fullPanel);
    EXPECT_EQ(panelView()->state().route(), ClassicRoute::home());
    EXPECT_EQ(part<ClassicStatusPill>(panelView(), "statusPill")->text(), QStringLiteral("Ready"));
}

} // namespace
} // namespace orvo::test
