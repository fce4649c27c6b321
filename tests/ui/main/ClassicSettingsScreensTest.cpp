// Settings and about: the API switch and buttons over the real loopback servers, a start that
// fails on a taken port, log export through the exporter (a place that cannot be written), start
// at login, appearance and language (clicked, and toggled as a screen reader does), and the way
// back from about.
#include "app/APIServerControl.h"
#include "app/ClassicAppInfo.h"
#include "platform/AppConfig.h"
#include "platform/EndpointFileLogger.h"
#include "platform/LogExport.h"
#include "platform/LoginAutostart.h"
#include "platform/SettingsStore.h"
#include "server/common/OriginConsent.h"
#include "server/common/TLSIdentity.h"
#include "server/http/HTTPServerService.h"
#include "server/ws/NativeActionHandler.h"
#include "server/ws/WebSocketService.h"
#include "support/ScopedEnvironment.h"
#include "support/ScriptedConsent.h"
#include "ui/main/ClassicAboutScreen.h"
#include "ui/main/ClassicComponents.h"
#include "ui/main/ClassicControls.h"
#include "ui/main/ClassicHomeScreen.h"
#include "ui/main/ClassicSettingsScreen.h"
#include "ui/main/ClassicSwitch.h"
#include "ui/main/ScreenParts.h"
#include "ui/main/ScreensTestSupport.h"

#include <QAccessible>
#include <QComboBox>
#include <QCoro/QCoroTask>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTcpServer>
#include <QTest>
#include <functional>

namespace orvo::test
{
namespace
{

// The save dialog answers with a place chosen by the test; notices are kept.
class ScriptedSaveChooser : public FileSaveChooser
{
public:
    // Calls `done` before returning, so whatever the exporter does with the chosen place has
    // already happened when the triggering action returns. LogExportShowsTheExportersNotices
    // therefore reads `asked` and `notices` right after `trigger()` without waiting.
    void chooseSaveLocation(const Request& request, Chosen done) override
    {
        asked.push_back(request.suggestedName);
        done(answer);
    }
    // Joins the two texts with " | " so each notice is one string. The nothing-to-export check in
    // LogExportShowsTheExportersNotices builds its expected value in the same form.
    void showNotice(const std::string& message, const std::string& informativeText) override
    {
        notices.push_back(message + " | " + informativeText);
    }
    // Does nothing, so no folder window opens while tests run.
    void revealFolder(const std::filesystem::path&) override { }

    // The place handed back to the exporter. It is an empty optional until a test sets it, and it
    // stays as set for every later request.
    std::optional<std::filesystem::path> answer;
    // Suggested file names, one per save dialog the exporter asked for, in order.
    std::vector<std::string> asked;
    // Notices in the order shown, each as "message | informative text". Tests clear it between
    // steps.
    std::vector<std::string> notices;
};

// Runs the settings screen against real HTTP and WebSocket services on loopback. A test calls
// makeHTTP first, then openSettings, and the fixture tears both down after the window is gone.
class SettingsTest : public ScreensTest
{
protected:
    // Removes the stored API switch and API auto-start values before the defaults are registered,
    // so a value written by an earlier test does not carry over.
    // ATakenHTTPPortShowsTheFailureAndTheSwitchStopsBoth relies on this when it expects the API
    // switch on.
    void SetUp() override
    {
        ScreensTest::SetUp();
        SettingsStore::shared().remove(Settings::apiServerEnabled.key);
        SettingsStore::shared().remove(Settings::autoStartAPI.key);
        AppConfig::registerDefaults();
        EndpointFileLogger::Options logOptions;
        // Endpoint logs go under the test folder, not the user's real log directory.
        logOptions.baseDir = folder / "endpoint-logs";
        logOptions.ownerPublicKey = [] { return std::optional<LogCrypto::Key32>(); };
        endpointLog = std::make_unique<EndpointFileLogger>(logOptions);
        webSocket = std::make_unique<WebSocketService>(*endpointLog, native, nullptr);
        // Port 0 lets the system pick a free port for each listener, so tests never collide with
        // each other or a running agent. The real port is read back through port(), as at the
        // WebSocket status checks.
        webSocket->setPort(0);
        webSocket->setAdditionalPort(0);
        UIServiceActions actions;
        // Both the Save and Send actions go through the same save dialog with the scripted chooser
        // and `logsRoot`. That is why the Send action in the export test writes the chosen archive
        // just as Save does.
        actions.saveLogs = [this] { LogExporter::saveWithPanel(chooser, logsRoot); };
        actions.shareLogs = [this] { LogExporter::saveWithPanel(chooser, logsRoot); };
        // Hands the base fixture's auth and manager to the service the settings screen uses for
        // log actions (passed as `built.logs`).
        logs = std::make_unique<BaseUIService>(*auth, manager, SessionPolicy::classic(), actions);
    }

    // The window goes first, so the screens and header connected to the services are destroyed
    // before the services stop and emit their state changes.
    void TearDown() override
    {
        window.reset();
        // `http` is only set once makeHTTP has run.
        if (http)
            http->stop();
        webSocket->stop();
        ScreensTest::TearDown();
    }

    // With an identity the server also listens over HTTPS, once the identity is loaded.
    void makeHTTP(quint16 port, bool https = false)
    {
        HTTPServerService::Options options;
        options.port = port;
        // HTTPS also asks for port 0, so it gets its own free port; the switch test expects it to
        // differ from the HTTP port.
        options.httpsPort = 0;
        if (https)
            options.loadIdentity = [tls = folder / "tls"] { return TLSIdentity::loadOrCreate(tls); };
        http = std::make_unique<HTTPServerService>(options);
    }

    // Builds the main window around the fixture's services and navigates to settings. makeHTTP
    // must come first: the window keeps `http.get()`, and replacing `http` afterwards would
    // destroy the service the window holds. Returns null if the settings screen did not appear,
    // which tests guard with ASSERT_TRUE.
    ClassicSettingsScreen* openSettings()
    {
        MainWindowServices built = screenServices();
        // The screen lists and forgets answers from the same OriginConsent that answerPages fills.
        built.pageAnswers = &consent;
        built.httpService = http.get();
        built.webSocketService = webSocket.get();
        built.logs = logs.get();
        // The header's view of the servers follows them, as the composition root has it.
        const auto follow = [this] {
            // `http &&` keeps the header correct in tests where no HTTP service exists.
            httpServer.setRunning(http && http->isRunning());
            webSocketServer.setRunning(webSocket->isRunning());
        };
        // Each connection uses the header's model as context, so it ends if that model is
        // destroyed first.
        if (http)
            QObject::connect(http.get(), &HTTPServerService::isRunningChanged, &httpServer, follow);
        QObject::connect(webSocket.get(), &WebSocketService::isRunningChanged, &webSocketServer, follow);
        // Signals only report changes, so the header is set once by hand to match the services
        // before the window reads it.
        follow();
        window = std::make_unique<ClassicMainWindow>(built);
        window->activate();
        // The route change waits until the window has finished showing its first screen.
        settle();
        go(ClassicRoute::settings());
        return screen<ClassicSettingsScreen>();
    }

    std::unique_ptr<EndpointFileLogger> endpointLog;
    NativeActionHandler native { {} };
    std::unique_ptr<HTTPServerService> http;
    std::unique_ptr<WebSocketService> webSocket;
    ScriptedSaveChooser chooser;
    // Sits under the fixture folder, so `folder.write("Logs/...")` in the export test lands inside
    // it.
    std::filesystem::path logsRoot = folder / "Logs";
    std::unique_ptr<BaseUIService> logs;
    ScriptedConsent pages;
    // Declared after `pages` because it keeps a pointer to it: `pages` is constructed first and
    // destroyed last.
    OriginConsent consent { &pages };
};

// Pages answered as a person would: `answers` in order, true "Allow", false "Deny".
void answerPages(OriginConsent& consent, ScriptedConsent& pages, const std::vector<std::string>& origins,
    const std::vector<bool>& answers)
{
    // Each request takes the next scripted answer. For origins {shop, bank} and answers {true,
    // false}, shop is allowed and bank is denied. The answers must be set before the loop.
    pages.answers = answers;
    for (const auto& origin : origins)
        QCoro::waitFor(consent.mayIdentify(SigningRequester::untrusted(origin), "/crypto/getTokenSN"));
}

// "Forget answers given to pages" forgets every origin's answer and says that it did, whether or
// not any was kept.
TEST_F(SettingsTest, ForgettingThePagesAnswersSaysSo)
{
    makeHTTP(0);
    login();
    answerPages(consent, pages, { "https://shop.example", "https://bank.example" }, { true, false });
    ClassicSettingsScreen* settings = openSettings();
    ASSERT_TRUE(settings && settings->forgetPagesButton());
    // The list is sorted by origin, not by the order asked: bank comes before shop although shop
    // answered first.
    EXPECT_EQ(settings->keptOrigins(), (QStringList { "https://bank.example", "https://shop.example" }));
    EXPECT_TRUE(settings->forgottenLabel()->isHidden());
    // The same checks run twice. The second click has nothing left to forget and must still show
    // the notice and the empty-list placeholder.
    for (const char* pass : { "two kept", "none kept" }) {
        SCOPED_TRACE(pass);
        settings->forgetPagesButton()->click();
        settle();
        EXPECT_TRUE(consent.keptAnswers().empty());
        EXPECT_TRUE(settings->keptOrigins().isEmpty());
        EXPECT_TRUE(settings->findChild<QWidget*>(QStringLiteral("noPageAnswers"))->isVisible());
        EXPECT_FALSE(settings->forgottenLabel()->isHidden());
        EXPECT_EQ(settings->forgottenLabel()->text(), "Forgotten: each page will be asked again.");
    }
}

// Each kept answer is listed with its origin and whether it allowed or denied; Forget on a row takes
// that origin's answer alone and names it; an answer given while the screen is open joins the list.
TEST_F(SettingsTest, OneOriginsAnswerIsForgottenFromItsRow)
{
    makeHTTP(0);
    login();
    // A long origin with a port, used to check that the row wraps rather than clips.
    const std::string longOrigin = "https://online-banking.branch-services.very-long-subdomain.bank.example.uz:8443";
    answerPages(consent, pages, { "https://shop.example", "https://bank.example", longOrigin }, { true, false, true });
    ClassicSettingsScreen* settings = openSettings();
    ASSERT_TRUE(settings);
    // Finds the state label in the same row as the origin's Forget button, via the button's parent
    // widget.
    const auto stateOf = [&](const QString& origin) {
        return settings->forgetOriginButton(origin)
            ->parentWidget()
            ->findChild<QLabel*>(QStringLiteral("pageAnswerState"))
            ->text();
    };
    EXPECT_EQ(stateOf("https://shop.example"), "Allowed");
    EXPECT_EQ(stateOf("https://bank.example"), "Denied");
    struct Case {
        QString forget;
        QStringList left;
        const char* said;
    };
    const Case cases[] = {
        { "https://bank.example", { QString::fromStdString(longOrigin), "https://shop.example" },
            "Forgotten: https://bank.example will be asked again." },
        { QString::fromStdString(longOrigin), { "https://shop.example" },
            "Forgotten: https://online-banking.branch-services.very-long-subdomain.bank.example.uz:8443 will be asked "
            "again." },
        { "https://shop.example", {}, "Forgotten: https://shop.example will be asked again." },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.forget.toStdString());
        ClassicSmallButton* forget = settings->forgetOriginButton(c.forget);
        ASSERT_TRUE(forget);
        // Heard one after another, each row's button says which page's answer it forgets.
        EXPECT_EQ(forget->accessibleName(), QStringLiteral("Forget the answer given to ") + c.forget);
        forget->click();
        settle();
        EXPECT_EQ(settings->keptOrigins(), c.left);
        // After a forget the origin is neither allowed nor denied, so the next request from it
        // asks again.
        EXPECT_FALSE(consent.isAllowed(c.forget.toStdString()) || consent.isDenied(c.forget.toStdString()));
        EXPECT_EQ(settings->forgottenLabel()->text().toStdString(), c.said);
        EXPECT_TRUE(settings->forgottenLabel()->isVisible());
    }
    // The long origin was shown whole, wrapped within the panel.
    answerPages(consent, pages, { longOrigin }, { false });
    settle();
    ASSERT_EQ(settings->keptOrigins(), QStringList { QString::fromStdString(longOrigin) });
    auto* origin = settings->forgetOriginButton(QString::fromStdString(longOrigin))
                       ->parentWidget()
                       ->findChild<QLabel*>(QStringLiteral("pageOrigin"));
    // The shown text has zero-width spaces (U+200B) inserted as break points; removing them must
    // give back the exact origin.
    EXPECT_EQ(origin->text().remove(QChar(0x200B)).toStdString(), longOrigin);
    EXPECT_EQ(origin->accessibleName().toStdString(), longOrigin) << "said without the breaks placed for the eye";
    // The height the label needs at its current width fits within its actual height, so no wrapped
    // line is cut off.
    EXPECT_LE(origin->heightForWidth(origin->width()), origin->height()) << "no line lost";
    // The label's right edge, mapped into window coordinates, stays inside the window.
    EXPECT_LE(origin->mapTo(window.get(), QPoint(origin->width(), 0)).x(), window->width()) << "nothing runs off";
    shoot(QStringLiteral("settings-page-answers"));
}

// Stop asks first; only its own button stops the servers. The header says so, and "Ready" again
// once they are started.
TEST_F(SettingsTest, StopAsksFirstAndTheHeaderFollowsTheServers)
{
    makeHTTP(0);
    login();
    ClassicSettingsScreen* settings = openSettings();
    ASSERT_TRUE(settings);
    // Reads the header's status pill, which follows the services through the connections made in
    // openSettings.
    const auto pillText
        = [this] { return panel()->findChild<ClassicStatusPill*>(QStringLiteral("statusPill"))->text().toStdString(); };
    settings->startButton()->click();
    // Starting is asynchronous, so the test polls until both services report running.
    ASSERT_TRUE(waitUntil([&] { return http->isRunning() && webSocket->isRunning(); }));
    settle();
    EXPECT_EQ(pillText(), "Ready");

    struct Case {
        const char* name;
        std::function<void(QMessageBox&)> answer;
        bool stops;
    };
    // Finds a dialog button by its object name, which stays the same in every language, and clicks
    // it.
    const auto press = [](const char* button) {
        return [button](QMessageBox& box) { box.findChild<QPushButton*>(QString::fromLatin1(button))->click(); };
    };
    const auto key = [](Qt::Key pressed) { return [pressed](QMessageBox& box) { QTest::keyClick(&box, pressed); }; };
    // Every case starts with both servers running, so the only stopping case comes last. "Return
    // as it opens" checks that the default button is Keep running, so Enter cancels.
    const Case cases[] = {
        { "Cancel", press("keepRunningButton"), false },
        { "Escape", key(Qt::Key_Escape), false },
        { "Return as it opens", key(Qt::Key_Return), false },
        { "Stop", press("confirmStopButton"), true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        settings->stopButton()->click();
        // Held in a QPointer because the dialog may be deleted once answered. The check after the
        // answer accepts either deleted or hidden.
        QPointer<QMessageBox> question = settings->stopQuestion();
        ASSERT_TRUE(question && question->isVisible());
        EXPECT_EQ(question->text(), QStringLiteral("Stop the servers?"));
        EXPECT_EQ(question->defaultButton()->objectName(), QStringLiteral("keepRunningButton"));
        EXPECT_TRUE(http->isRunning()) << "nothing stops before the answer";
        c.answer(*question);
        settle();
        EXPECT_FALSE(question && question->isVisible());
        EXPECT_EQ(http->isRunning(), !c.stops);
        EXPECT_EQ(webSocket->isRunning(), !c.stops);
        EXPECT_EQ(pillText(), c.stops ? "Servers stopped" : "Ready");
    }
    // After a stop, Start must bring both servers back and the pill must say "Ready" again.
    settings->startButton()->click();
    ASSERT_TRUE(waitUntil([&] { return http->isRunning() && webSocket->isRunning(); }));
    settle();
    EXPECT_EQ(pillText(), "Ready");
}

// The question and its buttons in the chosen language.
TEST_F(SettingsTest, TheStopQuestionSpeaksTheChosenLanguage)
{
    makeHTTP(0);
    login();
    // Expected texts for the stop dialog in each language. The buttons are found by object name,
    // so the lookup does not depend on language.
    const struct {
        AppLanguage language;
        const char* question;
        const char* stop;
        const char* cancel;
    } cases[] = {
        { AppLanguage::english, "Stop the servers?", "Stop Servers", "Cancel" },
        { AppLanguage::russian, "Остановить серверы?", "Остановить серверы", "Отмена" },
        { AppLanguage::uzbek, "Serverlar to'xtatilsinmi?", "Serverlarni to'xtatish", "Bekor qilish" },
    };
    ClassicSettingsScreen* settings = openSettings();
    settings->startButton()->click();
    ASSERT_TRUE(waitUntil([&] { return http->isRunning(); }));
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.language)));
        // Both the shared language service and the fixture's `language` are set, so the whole
        // window switches language.
        LanguageService::shared().setCurrentLanguage(c.language);
        language.setCurrentLanguage(c.language);
        settle();
        // Navigating again gives a screen built in the new language; the earlier `settings`
        // pointer may no longer be valid.
        go(ClassicRoute::settings());
        settings = screen<ClassicSettingsScreen>();
        ASSERT_TRUE(settings);
        settings->stopButton()->click();
        QPointer<QMessageBox> question = settings->stopQuestion();
        ASSERT_TRUE(question);
        EXPECT_EQ(question->text().toStdString(), c.question);
        EXPECT_TRUE(question->windowTitle().contains(QStringLiteral("Orvo"))) << "the title names the agent";
        EXPECT_EQ(question->findChild<QPushButton*>(QStringLiteral("confirmStopButton"))->text().toStdString(), c.stop);
        EXPECT_EQ(
            question->findChild<QPushButton*>(QStringLiteral("keepRunningButton"))->text().toStdString(), c.cancel);
        EXPECT_FALSE(question->informativeText().isEmpty());
        // Reject acts as Cancel, so the servers keep running for the next language's dialog.
        question->reject();
        settle();
        EXPECT_TRUE(http->isRunning());
    }
    // The shared language service outlives this test, so it is set back to English.
    LanguageService::shared().setCurrentLanguage(AppLanguage::english);
    language.setCurrentLanguage(AppLanguage::english);
}

TEST_F(SettingsTest, ATakenHTTPPortShowsTheFailureAndTheSwitchStopsBoth)
{
    // Occupies a loopback port so the HTTP service, told to use it, cannot bind. The IPv6 listen
    // tries the same port, and its result is not checked in case IPv6 loopback is unavailable.
    QTcpServer v4;
    QTcpServer v6;
    ASSERT_TRUE(v4.listen(QHostAddress::LocalHost, 0));
    v6.listen(QHostAddress::LocalHostIPv6, v4.serverPort());
    makeHTTP(v4.serverPort());
    login();
    ClassicSettingsScreen* settings = openSettings();
    ASSERT_TRUE(settings);
    EXPECT_FALSE(http->isRunning() || webSocket->isRunning()) << "opening the screen starts nothing";
    EXPECT_TRUE(settings->apiSwitch()->isOn());
    EXPECT_FALSE(settings->autoStartSwitch()->isHidden());
    EXPECT_FALSE(settings->startButton()->isHidden());
    EXPECT_TRUE(settings->stopButton()->isHidden());
    EXPECT_EQ(settings->statusText("HTTP"), QStringLiteral("Stopped"));
    EXPECT_TRUE(settings->errorLabel()->isHidden());

    settings->startButton()->click();
    // Waits for the start attempt to end rather than for running, since a failed start never runs.
    ASSERT_TRUE(waitUntil([&] { return !settings->control()->isStarting(); }));
    settle();
    EXPECT_FALSE(settings->errorLabel()->isHidden());
    EXPECT_TRUE(settings->errorLabel()->text().startsWith(QStringLiteral("Failed to start server: ")))
        << settings->errorLabel()->text().toStdString();
    // HTTP starts first; once it fails, WebSocket is not attempted.
    EXPECT_EQ(settings->statusText("WebSocket"), QStringLiteral("Stopped")) << "no WebSocket start after HTTP failed";
    EXPECT_FALSE(settings->startButton()->isHidden());
    shoot(QStringLiteral("settings-failed-start"));
    shoot(QStringLiteral("settings-failed-start-dark"), AppearancePreference::dark);

    // Elsewhere the WebSocket server comes up: one runs, so Stop is offered.
    webSocket->start();
    settle();
    EXPECT_FALSE(settings->stopButton()->isHidden());
    EXPECT_TRUE(settings->startButton()->isHidden());
    EXPECT_EQ(settings->statusText("WebSocket"), QStringLiteral("port ") + QString::number(webSocket->port()));

    // The switch off stops both, clears the message and hides the auto-start and button lines.
    settings->apiSwitch()->click();
    settle();
    EXPECT_FALSE(webSocket->isRunning());
    EXPECT_FALSE(AppConfig::apiServerEnabled());
    EXPECT_TRUE(settings->errorLabel()->isHidden());
    EXPECT_FALSE(settings->autoStartSwitch()->isVisibleTo(settings));
    EXPECT_FALSE(settings->startButton()->isVisibleTo(settings) || settings->stopButton()->isVisibleTo(settings));
    EXPECT_FALSE(settings->apiSwitch()->isOn());
}

TEST_F(SettingsTest, TheSwitchStartsHTTPThenWebSocketAndTheStatusFollows)
{
    makeHTTP(0, true);
    // Stored before the window is built, so the screen opens with the API switch off and no button
    // line.
    SettingsStore::shared().setValue(Settings::apiServerEnabled.key, false);
    login();
    ClassicSettingsScreen* settings = openSettings();
    ASSERT_TRUE(settings);
    EXPECT_FALSE(settings->startButton()->isVisibleTo(settings)) << "no button line with the API off";
    EXPECT_FALSE(settings->autoStartSwitch()->isVisibleTo(settings));
    EXPECT_EQ(settings->statusText("HTTP"), QStringLiteral("Stopped"));
    EXPECT_EQ(settings->statusText("HTTPS"), QStringLiteral("Stopped"));

    settings->apiSwitch()->click();
    // HTTPS comes last, when the identity is loaded: the line follows without another redraw.
    ASSERT_TRUE(waitUntil([&] { return http->isHTTPSRunning() && webSocket->isRunning(); }));
    ASSERT_TRUE(waitUntil([&] { return settings->statusText("HTTPS") != QStringLiteral("Stopped"); }));
    EXPECT_TRUE(AppConfig::apiServerEnabled());
    EXPECT_EQ(settings->statusText("HTTP"), QStringLiteral("port ") + QString::number(http->port()));
    EXPECT_EQ(settings->statusText("HTTPS"), QStringLiteral("port ") + QString::number(http->httpsPort()));
    // Both listeners asked for port 0 and each got its own port.
    EXPECT_NE(http->httpsPort(), http->port());
    EXPECT_EQ(settings->statusText("WebSocket"), QStringLiteral("port ") + QString::number(webSocket->port()));
    EXPECT_FALSE(settings->stopButton()->isHidden());

    settings->stopButton()->click();
    ASSERT_TRUE(settings->stopQuestion());
    settings->stopQuestion()->findChild<QPushButton*>(QStringLiteral("confirmStopButton"))->click();
    settle();
    EXPECT_FALSE(http->isRunning() || webSocket->isRunning());
    EXPECT_EQ(settings->statusText("HTTPS"), QStringLiteral("Stopped"));
    EXPECT_TRUE(AppConfig::apiServerEnabled()) << "Stop leaves the switch on";

    // The auto-start switch was on by default after SetUp removed the stored value, so one click
    // turns it off.
    settings->autoStartSwitch()->click();
    settle();
    EXPECT_FALSE(AppConfig::autoStartAPI());
    EXPECT_FALSE(settings->autoStartSwitch()->isOn());
}

// The switch writes the user's own autostart entry that hides the installed one, and removes it.
TEST_F(SettingsTest, StartAtLoginWritesTheUsersOwnEntry)
{
    // Points the user config directory at the test folder, so the user's real autostart directory
    // is never touched while this test runs.
    const ScopedEnvironment config({ { "XDG_CONFIG_HOME", (folder / "config").string() } });
    const std::filesystem::path entry = folder / "config" / "autostart" / LoginAutostart::entryName;
    makeHTTP(0);
    login();
    ClassicSettingsScreen* settings = openSettings();
    ASSERT_TRUE(settings);
    // With no user entry yet, the switch starts on.
    ASSERT_TRUE(settings->loginStartSwitch()->isOn());

    // Turning it off writes the user's own entry, and a LoginAutostart reading that directory then
    // reports it disabled.
    settings->loginStartSwitch()->click();
    settle();
    EXPECT_FALSE(settings->loginStartSwitch()->isOn());
    EXPECT_TRUE(std::filesystem::exists(entry));
    EXPECT_FALSE(LoginAutostart(folder / "config" / "autostart").enabled());

    // Turning it back on removes the user's entry rather than writing another.
    settings->loginStartSwitch()->click();
    settle();
    EXPECT_TRUE(settings->loginStartSwitch()->isOn());
    EXPECT_FALSE(std::filesystem::exists(entry));
}

// A screen reader's Toggle action (what AT-SPI's action calls) checks a control without a click:
// the appearance's segments and the start-at-login switch act on it as on a click.
TEST_F(SettingsTest, CheckableControlsActOnTheirAccessibleToggle)
{
    const ScopedEnvironment config({ { "XDG_CONFIG_HOME", (folder / "config").string() } });
    const std::filesystem::path entry = folder / "config" / "autostart" / LoginAutostart::entryName;
    makeHTTP(0);
    appearance.setPreference(AppearancePreference::system);
    login();
    ClassicSettingsScreen* settings = openSettings();
    ASSERT_TRUE(settings);
    // Performs the accessibility Toggle action on the control, with no mouse event, after checking
    // that the control offers that action.
    const auto toggle = [](QWidget* control) {
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(control);
        ASSERT_TRUE(accessible && accessible->actionInterface());
        ASSERT_TRUE(accessible->actionInterface()->actionNames().contains(QAccessibleActionInterface::toggleAction()));
        accessible->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    };
    const struct {
        const char* name;
        QWidget* control;
        std::function<bool()> applied;
    } cases[] = {
        { "Dark", settings->appearancePicker()->segment(2),
            [&] { return appearance.preference() == AppearancePreference::dark; } },
        { "Light", settings->appearancePicker()->segment(1),
            [&] { return appearance.preference() == AppearancePreference::light; } },
        { "Start at login off", settings->loginStartSwitch(),
            [&] { return !settings->loginStartSwitch()->isOn() && std::filesystem::exists(entry); } },
        { "Start at login on", settings->loginStartSwitch(),
            [&] { return settings->loginStartSwitch()->isOn() && !std::filesystem::exists(entry); } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        toggle(c.control);
        settle();
        EXPECT_TRUE(c.applied());
        // Only the case named "... off" expects the control unchecked. Dark, Light and "on" expect
        // it checked.
        EXPECT_EQ(static_cast<QAbstractButton*>(c.control)->isChecked(), !std::string_view(c.name).ends_with("off"))
            << "the control shows what applies";
    }
    EXPECT_EQ(settings->appearancePicker()->currentIndex(), int(AppearancePreference::light));
}

TEST_F(SettingsTest, LogExportShowsTheExportersNotices)
{
    makeHTTP(0);
    login();
    ClassicSettingsScreen* settings = openSettings();
    ASSERT_TRUE(settings);
    // The menu actions are found by object name, which does not change with language.
    QAction* save = settings->exportMenu()->findChild<QAction*>(QStringLiteral("saveLogs"));
    QAction* send = settings->exportMenu()->findChild<QAction*>(QStringLiteral("sendLogs"));
    ASSERT_TRUE(save && send);
    EXPECT_EQ(save->text(), QStringLiteral("Save\u2026"));

    // No logs yet: both say so.
    save->trigger();
    send->trigger();
    const std::string nothing = std::string(LogExporter::nothingToExportMessage) + " | "
        + std::string(LogExporter::nothingToExportInformative);
    EXPECT_EQ(chooser.notices, (std::vector<std::string> { nothing, nothing }));
    EXPECT_TRUE(chooser.asked.empty());

    // A place that cannot be written: the user is told, not left believing it was saved.
    std::filesystem::create_directories(logsRoot / "session-1");
    folder.write("Logs/session-1/http.log.enc", { 1, 2, 3 });
    chooser.notices.clear();
    // New files cannot be created under /proc on Linux, so the save must fail.
    chooser.answer = std::filesystem::path("/proc/orvo-logs.zip");
    save->trigger();
    ASSERT_EQ(chooser.asked.size(), 1u);
    // The dialog is offered a file name starting with the agent's log prefix.
    EXPECT_TRUE(chooser.asked[0].starts_with("OrvoTokenManager-logs-"));
    ASSERT_EQ(chooser.notices.size(), 1u);
    // Only the message part is compared; the informative text after " | " is not checked.
    EXPECT_TRUE(chooser.notices[0].starts_with(std::string(LogExporter::saveFailedMessage))) << chooser.notices[0];

    // A writable place gets the archive.
    chooser.notices.clear();
    chooser.answer = folder / "saved.zip";
    // Send uses the same save path as Save, so it writes the archive to the chosen place.
    send->trigger();
    EXPECT_TRUE(chooser.notices.empty());
    EXPECT_TRUE(std::filesystem::exists(folder / "saved.zip"));
}

// Escape goes back from every screen however it was opened. A click on the header's gear leaves
// the focus there, outside the screen; the screen gives its first control the focus as it opens,
// and an Escape pressed while the gear has it again still goes back.
TEST_F(SettingsTest, EscapeGoesBackFromEveryScreenHoweverItWasOpened)
{
    makeHTTP(0);
    login();
    // Opens the certificates and virtual token screens as well, so each route in the list can be
    // shown.
    openScreens();
    settle();
    auto* gear = part<QAbstractButton>(panel(), "gearButton");
    ASSERT_TRUE(gear);
    const ClassicRoute routes[] = { ClassicRoute::settings(), ClassicRoute::about(), ClassicRoute::certificates(),
        ClassicRoute::virtualToken() };
    for (const ClassicRoute& route : routes) {
        SCOPED_TRACE(std::string(titleOf(route.kind())));
        // Gives the header's gear the focus as a mouse click on it would.
        gear->setFocus(Qt::MouseFocusReason);
        go(route);
        QWidget* shown = panel()->screen();
        // Passes only once the focus has moved into the newly shown screen.
        ASSERT_TRUE(waitUntil([&] {
            const QWidget* focused = window->focusWidget();
            return focused && shown->isAncestorOf(focused);
        })) << "the focus stays outside the screen";
        gear->setFocus(Qt::MouseFocusReason);
        // The route is checked right after the key, without settle, so going back must happen
        // while the key press is handled.
        QTest::keyClick(gear, Qt::Key_Escape);
        EXPECT_EQ(panel()->state().route(), ClassicRoute::home()) << "Escape did not go back";
        settle();
    }
}

TEST_F(SettingsTest, AppearanceLanguageAndAbout)
{
    makeHTTP(0);
    appearance.setPreference(AppearancePreference::system);
    login();
    ClassicSettingsScreen* settings = openSettings();
    ASSERT_TRUE(settings);
    // The picker's index equals the enum value of the preference.
    EXPECT_EQ(settings->appearancePicker()->currentIndex(), int(AppearancePreference::system));
    settings->appearancePicker()->segment(2)->click();
    EXPECT_EQ(appearance.preference(), AppearancePreference::dark);
    // Checked without settle: the window's theme changes during the click.
    EXPECT_EQ(window->theme(), ClassicStyle::Theme::dark) << "the window restyles at once";
    // The export menu, a popup window of its own, opens in the same appearance.
    settings->exportMenu()->popup(QPoint(10, 10));
    ASSERT_TRUE(QTest::qWaitFor([&] { return settings->exportMenu()->isVisible(); }));
    EXPECT_EQ(ClassicStyle::themeOf(settings->exportMenu()), ClassicStyle::Theme::dark);
    const QImage drawn = settings->exportMenu()->grab().toImage();
    // A pixel near the right edge, halfway down the menu, must have lightness below 100 out of
    // 255.
    EXPECT_LT(QColor(drawn.pixel(drawn.width() - 3, drawn.height() / 2)).lightness(), 100) << "drawn dark";
    settings->exportMenu()->hide();
    settings->appearancePicker()->segment(1)->click();
    EXPECT_EQ(appearance.preference(), AppearancePreference::light);

    // About, then its close button, lead back home.
    part<QAbstractButton>(settings, "aboutButton")->click();
    EXPECT_EQ(panel()->state().route(), ClassicRoute::about());
    settle();
    auto* about = screen<ClassicAboutScreen>();
    ASSERT_TRUE(about);
    // The expected form is "Version <version> (<build>)".
    EXPECT_EQ(about->versionLine(),
        QStringLiteral("Version ") + QString::fromStdString(ClassicAppInfo::version()) + QStringLiteral(" (")
            + QString::fromStdString(ClassicAppInfo::build()) + u')');
    EXPECT_TRUE(about->description().contains(QStringLiteral("Linux")));
    shoot(QStringLiteral("about"));
    about->closeButton()->click();
    EXPECT_EQ(panel()->state().route(), ClassicRoute::home());
    go(ClassicRoute::about());
    // Both the close button and the header's back button lead home.
    screen<ClassicAboutScreen>()->header()->backButton()->click();
    EXPECT_EQ(panel()->state().route(), ClassicRoute::home());
    // Escape goes back as the button does, from whichever control of the screen has the focus.
    for (const ClassicRoute& route : { ClassicRoute::about(), ClassicRoute::settings() }) {
        go(route);
        settle();
        QWidget* shown = route == ClassicRoute::about() ? static_cast<QWidget*>(screen<ClassicAboutScreen>())
                                                        : static_cast<QWidget*>(screen<ClassicSettingsScreen>());
        ASSERT_TRUE(shown);
        // The first button found in the screen receives the Escape, so going back does not depend
        // on which control has the focus.
        QAbstractButton* focused = shown->findChild<QAbstractButton*>();
        ASSERT_TRUE(focused);
        QTest::keyClick(focused, Qt::Key_Escape);
        EXPECT_EQ(panel()->state().route(), ClassicRoute::home()) << "Escape did not go back";
        settle();
    }

    // The language picker rebuilds the window in that language; a logged-in user lands home.
    go(ClassicRoute::settings());
    settings = screen<ClassicSettingsScreen>();
    QPointer<QWidget> before = settings;
    // Emits the user-choice signal directly, as a pick in the combo box would, without changing
    // its index first.
    emit settings->languagePicker()->activated(int(AppLanguage::uzbek));
    settle();
    // The rebuild destroyed the old settings screen, so the QPointer is now null.
    EXPECT_TRUE(before.isNull());
    EXPECT_EQ(language.currentLanguage(), AppLanguage::uzbek);
    ASSERT_TRUE(screen<ClassicHomeScreen>());
    go(ClassicRoute::settings());
    EXPECT_EQ(screen<ClassicSettingsScreen>()->languagePicker()->currentIndex(), int(AppLanguage::uzbek));
    // Sets the fixture's language back to English.
    language.setCurrentLanguage(AppLanguage::english);
}

} // namespace
} // namespace orvo::test
