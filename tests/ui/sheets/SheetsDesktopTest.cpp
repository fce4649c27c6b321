// The popover and sheet screens as a person sees them: on Xvfb with a tray host, the popover opened
// at the agent's tray icon, each sheet in its host window, the certificate windows in the light and
// the dark theme, and the forms fresh and filled. Every picture is taken from the X screen and kept
// in ORVO_SCREENSHOT_DIR (scripts/screenshots sets it), else in desktop-screenshots/ of this build
// folder.
#include "DarkPalette.h"
#include "SheetsDesktopSupport.h"
#include "SheetsTestSupport.h"
#include "platform/AppConfig.h"
#include "platform/EndpointFileLogger.h"
#include "platform/SettingsStore.h"
#include "server/http/HTTPServerService.h"
#include "server/ws/NativeActionHandler.h"
#include "server/ws/WebSocketService.h"
#include "store/PINVerifier.h"
#include "support/FreePort.h"
#include "support/TestPKI.h"
#include "support/TestTime.h"
#include "ui/main/Symbols.h"
#include "ui/sheets/CertificateDetailWindow.h"
#include "ui/sheets/CertificateListWindow.h"
#include "ui/sheets/CertificateText.h"
#include "ui/sheets/FormSheets.h"
#include "ui/sheets/LoginView.h"
#include "ui/sheets/MenuPopover.h"
#include "ui/sheets/RussianCertificateDetailsWindow.h"
#include "ui/sheets/SettingsView.h"

#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSystemTrayIcon>
#include <set>

namespace orvo::test
{
namespace
{

using namespace std::chrono_literals;

// Fixture for the desktop pictures, built on SheetsTest: each test opens real windows on the Xvfb
// display, grabs them with shoot or shootScreen, and save writes each grab as a PNG and checks
// that it is not blank. importDated and certificateNamed put dated certificates on the logged-in
// token and find them again by common name.
class SheetsDesktopTest : public SheetsTest
{
protected:
    // The skip check comes before SheetsTest::SetUp, so a skipped test sets nothing up. TearDown
    // checks the same condition, because gtest still runs TearDown after a skip in SetUp.
    void SetUp() override
    {
        if (!SheetsDesktop::display)
            GTEST_SKIP() << "needs Xvfb, trayer, xdotool and ImageMagick";
        SheetsTest::SetUp();
        // The session's clock at the wall clock's time, so the countdown reads what a user sees.
        clock.advance(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - clock.now()));
        // Every test starts in English, because several tests switch to Russian and end without
        // switching back.
        LanguageService::shared().setCurrentLanguage(AppLanguage::english);
    }
    void TearDown() override
    {
        // Without a display SheetsTest::SetUp never ran, so its TearDown must not run either.
        if (!SheetsDesktop::display)
            return;
        LanguageService::shared().setCurrentLanguage(AppLanguage::english);
        // Windows left open by a test, such as the import sheet, would otherwise stay on the X
        // screen and show up in the next test's screen grabs.
        for (auto* widget : QApplication::topLevelWidgets())
            if (widget->isVisible())
                widget->close();
        // Lets the closed windows' deferred deletions run before the base fixture tears down what
        // they use.
        pump(50);
        SheetsTest::TearDown();
    }

    // The window's pixels as the X server shows them.
    QImage shoot(QWidget& window, const QString& name)
    {
        // Showing and raising puts the window on top, because grabWindow reads the X screen's
        // pixels, and anything covering the window would be grabbed too.
        window.show();
        window.raise();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window, orvo::test::scaledMs(5000))) << name.toStdString();
        // The wait for exposure only means the window is mapped; the extra 250 ms of event
        // processing gives it time to paint.
        pump(250);
        const QImage image = window.screen()->grabWindow(window.winId()).toImage();
        save(image, name);
        return image;
    }
    // A part of the whole screen.
    QImage shootScreen(const QRect& area, const QString& name)
    {
        // Window id 0 grabs from the root window, so the rectangle is in screen coordinates and
        // takes in whatever is drawn there, such as the tray bar.
        pump(250);
        const QImage image = QGuiApplication::primaryScreen()
                                 ->grabWindow(0, area.x(), area.y(), area.width(), area.height())
                                 .toImage();
        save(image, name);
        return image;
    }
    // The file is named after the picture, so reusing a name in one run overwrites the earlier
    // PNG. Fewer than 41 distinct colours counts as a blank grab.
    static void save(const QImage& image, const QString& name)
    {
        QDir().mkpath(outputFolder());
        const QString path = outputFolder() + QLatin1Char('/') + name + QStringLiteral(".png");
        EXPECT_TRUE(image.save(path)) << path.toStdString();
        EXPECT_GT(distinctColors(image), 40) << name.toStdString() << " looks blank";
    }

    // A test-CA certificate on the token, imported once per process whatever test asks first.
    void importDated(
        const std::string& commonName, std::chrono::system_clock::duration from, std::chrono::system_clock::duration to)
    {
        // Both statics live for the whole process, so a name already imported returns early and
        // its dates stay as the first caller gave them. For example, -300 days and 10 days plus 2
        // hours give a certificate issued 300 days ago that expires a little over 10 days from
        // now.
        static TestPKI pki;
        static std::set<std::string> done;
        if (!done.insert(commonName).second)
            return;
        const auto now = std::chrono::system_clock::now();
        const auto identity = pki.issue(commonName, now + from, now + to);
        importer->importCertificate(identity.certificate, *auth->currentSessionID(), commonName, std::nullopt);
        // The notification is posted after the import so that open views pick up the new
        // certificate.
        NotificationCenter::shared().post(Notifications::certificatesUpdated);
    }

    std::vector<CertificateInfo> tokenCertificates()
    {
        auto listed = listing->getCertificates(*auth->currentSessionID(), auth->currentToken()->label);
        // Blocks until the coroutine finishes, using the token label of the current session.
        return QCoro::waitFor(std::move(listed));
    }
    CertificateInfo certificateNamed(const std::string& commonName)
    {
        // A substring match on the subject, so the first certificate whose subject contains the
        // name is returned.
        for (const auto& certificate : tokenCertificates())
            if (certificate.subject.find(commonName) != std::string::npos)
                return certificate;
        // The test records the failure and goes on with an empty CertificateInfo, not stopping.
        ADD_FAILURE() << commonName << " is not on the token";
        return {};
    }
};

// First, so that the orange picture is taken before any expired certificate is on the token.
TEST_F(SheetsDesktopTest, PopoverAtTheTrayIcon)
{
    // The picture is taken at the real tray icon, so the popover's placement is checked against
    // where the tray host put it.
    QSystemTrayIcon tray;
    tray.setIcon(QIcon(Symbols::pixmap(Symbols::lockShieldFill, 22, QColor(0, 122, 255))));
    tray.show();
    // The icon's place is known once the tray host has taken it in (it starts at the origin).
    ASSERT_TRUE(waitUntil([&] {
        // All three conditions must hold, because the geometry can be valid while the icon still
        // sits at the origin.
        return QSystemTrayIcon::isSystemTrayAvailable() && tray.geometry().isValid()
            && tray.geometry().topLeft() != QPoint(0, 0);
    })) << "the tray host shows the icon";
    // The tray host may still move the icon after taking it in (a loaded machine lays it out late):
    // the popover is opened once its place has held for a moment.
    QRect last = tray.geometry();
    // Restarted on every move, so the wait ends only after 300 ms in which the icon's geometry has
    // not changed.
    QElapsedTimer held;
    held.start();
    ASSERT_TRUE(waitUntil([&] {
        if (tray.geometry() != last) {
            last = tray.geometry();
            held.restart();
        }
        return held.elapsed() >= 300;
    })) << "the tray icon keeps moving";
    QRect icon;
    const QRect screen = QGuiApplication::primaryScreen()->geometry();

    // Opens the popover, waits until its certificates have loaded, checks its placement and grabs
    // the tray area. The popover's top must lie from 0 to 8 pixels below the icon's bottom, its
    // horizontal span must cover the icon's centre, and the whole popover must be on the screen.
    auto open = [&](const QString& name) {
        // Where the icon is now: the tray host may still move it after taking it in.
        icon = tray.geometry();
        QPointer<MenuBarView> popover = showMenuPopover(
            *auth,
            [this](std::uint64_t session, std::string label) {
                return listing->getCertificates(session, std::move(label));
            },
            &tray);
        EXPECT_TRUE(QTest::qWaitForWindowExposed(popover, orvo::test::scaledMs(5000)));
        EXPECT_TRUE(waitUntil([&] { return !popover->expiryViewModel().isLoadingCertificates(); }));
        pump(100);
        // Under the icon, the icon's centre above it, on the screen.
        const QRect placed = popover->frameGeometry();
        EXPECT_GE(placed.top(), icon.bottom()) << name.toStdString();
        EXPECT_LE(placed.top(), icon.bottom() + 8) << name.toStdString();
        EXPECT_TRUE(placed.left() <= icon.center().x() && icon.center().x() <= placed.right()) << name.toStdString();
        EXPECT_TRUE(screen.contains(placed)) << name.toStdString();
        // The tray bar and the popover under it.
        const QRect area = placed.united(icon).adjusted(-40, -4, 0, 8).intersected(screen);
        shootScreen(area, name);
        return popover;
    };

    // Logged out, the popover has no expiry banner.
    QPointer<MenuBarView> popover = open(QStringLiteral("popover-logged-out"));
    EXPECT_FALSE(visible<QPushButton>(*popover, "expiryBanner"));
    popover->close();
    pump(50);

    login();
    // After login, a certificate that expires in about ten days must give the orange banner.
    importDated("Sardor Karimov", -300 * day, 10 * day + 2h);
    popover = open(QStringLiteral("popover-orange-banner"));
    ASSERT_TRUE(visible<QPushButton>(*popover, "expiryBanner"));
    EXPECT_EQ(
        visible<QPushButton>(*popover, "expiryBanner")->property("shade").toInt(), int(CertificateText::Shade::orange));
    popover->close();
    pump(50);

    // Adding an already expired certificate must turn the banner red, even though the orange one
    // is still on the token.
    importDated("Dilnoza Rahimova", -400 * day, -3 * day);
    popover = open(QStringLiteral("popover-red-banner"));
    ASSERT_TRUE(visible<QPushButton>(*popover, "expiryBanner"));
    EXPECT_EQ(
        visible<QPushButton>(*popover, "expiryBanner")->property("shade").toInt(), int(CertificateText::Shade::red));
    // The language changes while the popover is open, so the grab shows the text retranslated in
    // place. It reuses the icon rectangle from the last open.
    LanguageService::shared().setCurrentLanguage(AppLanguage::russian);
    pump(100);
    shootScreen(popover->frameGeometry().united(icon).adjusted(-40, -4, 0, 8).intersected(screen),
        QStringLiteral("popover-russian"));
    popover->close();
}

TEST_F(SheetsDesktopTest, EachHostCase)
{
    // A virtual token with its certificate, so that the manager lists something.
    const std::string container = VirtualTokenService::newContainerName();
    // The container is inserted as pending before its certificate is bound, so the manager has a
    // bound certificate to list.
    virtualTokens->store.insertPending(container, "ALIYEV VALI", "306512345", "", {}, "2024-05-02 09:00:00", "manual");
    virtualTokens->store.bindCert(container, "MIIB", "7A01B2C3", "", PINVerifier::make("Secret-1A", 1000));

    struct Case {
        MenuSheetType sheet;
        const char* name;
        bool loggedIn;
    };
    // The logged-out case comes first, because the login stays in place for the cases after it;
    // the certificates sheet is shot again at the end while logged in.
    const Case cases[] = { { MenuSheetType::certificates, "host-certificates-logged-out", false },
        { MenuSheetType::changePIN, "host-change-pin", true },
        { MenuSheetType::importCertificate, "host-import", true },
        { MenuSheetType::virtualToken, "host-virtual-token", true },
        { MenuSheetType::certificates, "host-certificates", true } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.loggedIn && !auth->isAuthenticated())
            login();
        QPointer<SheetWindow> window = open(c.sheet);
        // Only the certificate list needs to wait: the grab is taken once the list has loaded,
        // with its first row selected.
        if (auto* list = qobject_cast<CertificateListView*>(window->content())) {
            ASSERT_TRUE(waitUntil([&] { return list->state() == CertificateListView::State::list; }));
            list->list()->setCurrentRow(0);
        }
        shoot(*window, QString::fromLatin1(c.name));
        window->close();
        pump(50);
    }
}

TEST_F(SheetsDesktopTest, CertificateWindowsInBothThemes)
{
    // The three imports use the same names and dates as the popover test. Whichever test imports
    // first fixes the certificates for the process.
    login();
    importDated("Sardor Karimov", -300 * day, 10 * day + 2h);
    importDated("Dilnoza Rahimova", -400 * day, -3 * day);
    importDated("Jasur Toshmatov", 20 * day, 400 * day);
    // Not imported here, so it must already be on the sheet tokens.
    const CertificateInfo valid = certificateNamed("Alisher Navoiy");
    const CertificateInfo expired = certificateNamed("Dilnoza Rahimova");
    const CertificateInfo notYet = certificateNamed("Jasur Toshmatov");
    for (const bool dark : { false, true }) {
        SCOPED_TRACE(dark ? "dark" : "light");
        // The theme object lives for one pass of the loop, so the light pass is taken before it is
        // constructed with true.
        DarkPalette theme(dark);
        const QString suffix = dark ? QStringLiteral("-dark") : QString();

        QPointer<SheetWindow> host = open(MenuSheetType::certificates);
        auto* list = qobject_cast<CertificateListView*>(host->content());
        ASSERT_TRUE(list);
        ASSERT_TRUE(waitUntil([&] { return list->state() == CertificateListView::State::list; }));
        list->list()->setCurrentRow(0);
        shoot(*host, QStringLiteral("list-window") + suffix);
        // Every row fits the column: badge and chevron are not cut off at the right.
        const int room = list->list()->viewport()->width();
        for (int i = 0; i < list->list()->count(); ++i) {
            QWidget* row = list->list()->itemWidget(list->list()->item(i));
            EXPECT_LE(row->geometry().right(), room - 1) << "row " << i;
            EXPECT_LE(row->minimumSizeHint().width(), room) << "row " << i;
        }
        host->close();

        const std::pair<const CertificateInfo*, const char*> details[]
            = { { &valid, "detail-valid" }, { &expired, "detail-expired" }, { &notYet, "detail-not-yet-valid" } };
        // Each detail window is shot twice: at the top, then scrolled to the end for the lower
        // half.
        for (const auto& [certificate, name] : details) {
            CertificateDetailView* window
                = CertificateDetailWindowController::shared().showCertificateDetails(*certificate);
            shoot(*window, QString::fromLatin1(name) + suffix);
            // The lower half: identification, key, usages, properties and the buttons.
            auto* scroll = window->findChild<QScrollArea*>();
            scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
            shoot(*window, QString::fromLatin1(name) + suffix + QStringLiteral("-end"));
            window->close();
        }
        // The light picture of the virtual token manager comes from EachHostCase, so only the dark
        // one is taken here.
        if (dark) {
            QPointer<SheetWindow> manager = open(MenuSheetType::virtualToken);
            shoot(*manager, QStringLiteral("host-virtual-token-dark"));
            manager->close();
        }
        const std::pair<const CertificateInfo*, const char*> russian[]
            = { { &valid, "russian-valid" }, { &expired, "russian-expired" }, { &notYet, "russian-not-yet-valid" } };
        for (const auto& [certificate, name] : russian) {
            CertificateDetailsView* window = showRussianCertificateDetails(*certificate);
            shoot(*window, QString::fromLatin1(name) + suffix);
            window->close();
        }
        pump(50);
    }
}

TEST_F(SheetsDesktopTest, FormSheetsFreshAndFilled)
{
    login();
    QPointer<SheetWindow> pinWindow = open(MenuSheetType::changePIN);
    auto* pin = qobject_cast<ChangePINSheet*>(pinWindow->content());
    ASSERT_TRUE(pin);
    shoot(*pinWindow, QStringLiteral("change-pin-sheet-fresh"));
    // A repeat that does not match yet, then the whole form.
    type(pin->field(1), QStringLiteral("Orvo*2024"));
    type(pin->field(2), QStringLiteral("Orvo*20"));
    shoot(*pinWindow, QStringLiteral("change-pin-sheet-mismatch"));
    type(pin->field(2), QStringLiteral("Orvo*2024"));
    type(pin->field(0), QStringLiteral("123456"));
    shoot(*pinWindow, QStringLiteral("change-pin-sheet-filled"));
    auto* scroll = pin->findChild<QScrollArea*>();
    scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    shoot(*pinWindow, QStringLiteral("change-pin-sheet-filled-end"));
    // Scrolled back to the top so the Russian picture shows the start of the form.
    scroll->verticalScrollBar()->setValue(0);
    LanguageService::shared().setCurrentLanguage(AppLanguage::russian);
    shoot(*pinWindow, QStringLiteral("change-pin-sheet-russian"));
    // Back to English before the import part, so its pictures are in English until it switches on
    // purpose.
    LanguageService::shared().setCurrentLanguage(AppLanguage::english);
    pinWindow->close();

    writePFX("/CN=Bobur Aliyev/O=Orvo Bank", "Bobur Aliyev.pfx");
    QPointer<SheetWindow> importWindow = open(MenuSheetType::importCertificate);
    auto* import = qobject_cast<ImportCertificateSheet*>(importWindow->content());
    ASSERT_TRUE(import);
    shoot(*importWindow, QStringLiteral("import-sheet-fresh"));
    // The path is set before the click, so choosing a file gets the PFX written just above.
    chooser.answer = folder / "Bobur Aliyev.pfx";
    import->fileButton()->click();
    type(import->passwordField(), QStringLiteral("pfx-secret"));
    shoot(*importWindow, QStringLiteral("import-sheet-filled"));
    import->importButton()->click();
    // The imported picture is taken only after loading ends, so it shows the outcome and not the
    // progress state.
    ASSERT_TRUE(waitUntil([&] { return !import->viewModel().isLoading(); }));
    shoot(*importWindow, QStringLiteral("import-sheet-imported"));
    LanguageService::shared().setCurrentLanguage(AppLanguage::russian);
    shoot(*importWindow, QStringLiteral("import-sheet-russian"));
}

TEST_F(SheetsDesktopTest, SettingsSheet)
{
    // Stored values are removed so that registerDefaults supplies the defaults, and the first
    // picture shows a fresh settings sheet.
    for (auto key :
        { Settings::apiServerEnabled.key, Settings::autoStartAPI.key, Settings::httpPort.key, Settings::wsPort.key })
        SettingsStore::shared().remove(key);
    AppConfig::registerDefaults();
    EndpointFileLogger::Options logOptions;
    logOptions.baseDir = folder / "logs";
    logOptions.ownerPublicKey = [] { return std::optional<LogCrypto::Key32>(); };
    EndpointFileLogger endpointLog(logOptions);
    HTTPServerService::Options options;
    options.httpsPort = 0;
    HTTPServerService http(options);
    NativeActionHandler native { {} };
    WebSocketService webSocket(endpointLog, native, nullptr);
    webSocket.setAdditionalPort(0);
    // The sheet gets pointers to the local services, so they must outlive the window. Both are
    // stopped before it is closed at the end.
    MainWindowServices services = sheetServices();
    services.httpService = &http;
    services.webSocketService = &webSocket;

    QPointer<SheetWindow> window = showSheet(MenuSheetType::settings, services);
    auto* settings = qobject_cast<SettingsView*>(window->content());
    ASSERT_TRUE(settings);
    shoot(*window, QStringLiteral("settings-sheet"));

    // Running on free ports, with the stored ports changed since.
    const quint16 httpPort = freePort(), wsPort = freePort();
    settings->model().setHTTPPort(httpPort);
    settings->model().setWSPort(wsPort);
    settings->startButton()->click();
    ASSERT_TRUE(waitUntil([&] { return !settings->model().isStarting(); }));
    ASSERT_TRUE(http.isRunning()) << settings->model().errorMessage().value_or("");
    shoot(*window, QStringLiteral("settings-sheet-running"));
    auto* scroll = settings->findChild<QScrollArea*>();
    scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    shoot(*window, QStringLiteral("settings-sheet-running-end"));
    // The restart alert is dismissed with reject, so nothing is restarted.
    settings->askRestart();
    ASSERT_TRUE(waitUntil([&] { return settings->restartAlert() && settings->restartAlert()->isVisible(); }));
    shoot(*settings->restartAlert(), QStringLiteral("settings-restart-required"));
    settings->restartAlert()->reject();
    // Stopping first asks a question. It is grabbed, then confirmed through its confirmStopButton.
    settings->stopButton()->click();
    ASSERT_TRUE(settings->stopQuestion());
    shoot(*settings->stopQuestion(), QStringLiteral("settings-stop-question"));
    settings->stopQuestion()->findChild<QPushButton*>(QStringLiteral("confirmStopButton"))->click();
    // Turning the switch back on may start the server, so the test waits for starting to end
    // before stopping both services by hand.
    settings->apiSwitch()->click();
    shoot(*window, QStringLiteral("settings-sheet-api-off"));
    settings->apiSwitch()->click();
    ASSERT_TRUE(waitUntil([&] { return !settings->model().isStarting(); }));
    http.stop();
    webSocket.stop();
    window->close();
}

TEST_F(SheetsDesktopTest, LoginViewInBothLanguages)
{
    // A stack window outside the sheet host: it is resized and titled by hand, and waits until the
    // available slots have been listed before its first picture.
    LoginView view(*auth, std::make_shared<BaseUIService>(*auth, manager, SessionPolicy::classic()));
    view.resize(480, 720);
    view.setWindowTitle(QStringLiteral("Orvo Token Manager"));
    view.show();
    ASSERT_TRUE(waitUntil([&] { return !view.viewModel().availableSlots().empty(); }));
    shoot(view, QStringLiteral("login-view"));
    // Nothing has been typed, so the click gives the error picture. settle lets the attempt finish
    // before the grab.
    view.loginButton()->click();
    settle();
    shoot(view, QStringLiteral("login-view-error"));
    LanguageService::shared().setCurrentLanguage(AppLanguage::russian);
    shoot(view, QStringLiteral("login-view-russian"));
}

} // namespace
} // namespace orvo::test
