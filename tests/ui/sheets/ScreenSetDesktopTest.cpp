// The screens a person sees, on a 1366x768 X display with a window manager, in English, Russian
// and Uzbek, light and dark: the login face, the signing-PIN dialog (empty, after Return, a long
// origin, the key it names, the token pulled out), the consent dialog, the panel's home, certificates, certificate
// detail, settings (with the pages' kept answers, and the question Stop asks) and about, the virtual tokens with the
// bank issue form and a banner, the change-PIN and import sheets, the certificate list and detail windows, the settings
// sheet with the servers running (every screenful of it, scrolled to its end) and its restart question, the agent's
// questions and notices (the trust offer, the warning before an expired certificate is made active, the log export's
// notice), and Qt's file dialogs (the log export's and the import's) with their list's sizes, kinds and dates. The
// desktop's palette is the other appearance than the one chosen. Each picture is the whole screen, kept in
// ORVO_SCREENSHOT_DIR (scripts/screenshots sets it), else in screen-set/ of this build folder. Each window must lie on
// the screen with its frame, the PIN dialog's texts and the form's button must be whole, every text must be readable
// (4.5:1), every word must be of the chosen language, and a window naming the agent in its title must be wide enough to
// show the title whole.
#include "DarkPalette.h"
#include "ScreenChecks.h"
#include "SheetsDesktopSupport.h"
#include "SheetsTestSupport.h"
#include "app/BrowserTrustControl.h"
#include "app/ClassicAppInfo.h"
#include "platform/AppConfig.h"
#include "platform/LogExport.h"
#include "platform/SettingsStore.h"
#include "server/common/OriginConsent.h"
#include "support/EventLoop.h"
#include "support/FreePort.h"
#include "support/ScriptedConsent.h"
#include "ui/main/ActivationWarning.h"
#include "ui/main/ClassicControls.h"
#include "ui/main/ClassicSettingsScreen.h"
#include "ui/sheets/CertificateDetailWindow.h"
#include "ui/sheets/CertificateListWindow.h"
#include "ui/sheets/SettingsView.h"
#include "ui/shell/BrowserTrustNotice.h"
#include "ui/shell/ConsentDialogController.h"
#include "ui/shell/QtFileOpenChooser.h"
#include "ui/shell/QtFileSaveChooser.h"
#include "ui/shell/SignaturePINDialogController.h"
#include "ui/virtual/VirtualTokenIssuePage.h"
#include "ui/virtual/VirtualTokenListPage.h"
#include "ui/virtual/VirtualTokenParts.h"
#include "ui_VirtualTokenIssuePage.h"
#include "ui_VirtualTokenListPage.h"

#include <QDir>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTreeView>
#include <algorithm>
#include <fstream>
#include <functional>
#include <map>

namespace orvo::test
{
namespace
{

// Every shown label of the window has the room its text needs.
void expectLabelsWhole(QWidget& window, const std::string& where)
{
    for (auto* label : window.findChildren<QLabel*>()) {
        if (!label->isVisibleTo(&window) || label->text().isEmpty())
            continue;
        const std::string name = where + ": " + label->objectName().toStdString();
        if (label->wordWrap())
            EXPECT_LE(label->heightForWidth(label->width()), label->height()) << name << " loses lines";
        else
            EXPECT_LE(label->sizeHint().width(), label->width()) << name << " is cut";
    }
}

// A window that names the agent in its title is wide enough for a title bar to show that title
// whole: the title in a bold face of the window's font and room for the bar's icon and buttons.
// Narrower, Openbox cut the title in its middle, the agent's name ("Orvo Token Manage… ерять в
// браузерах").
void expectTitleWhole(const QWidget& shown, const std::string& where)
{
    const QWidget& window = *shown.window();
    if (!window.windowTitle().startsWith(QString::fromUtf8(ClassicAppInfo::name.data())))
        return;
    QFont bold = window.font();
    bold.setBold(true);
    EXPECT_GE(window.width(), QFontMetrics(bold).horizontalAdvance(window.windowTitle()) + 2 * 48)
        << where << ": \"" << window.windowTitle().toStdString() << "\" in " << window.width() << " pixels";
}

class ScreenSetTest : public SheetsTest, protected SheetServers
{
protected:
    void SetUp() override
    {
        if (!SheetsDesktop::display)
            GTEST_SKIP() << "needs Xvfb, trayer, xdotool and ImageMagick";
        SheetsTest::SetUp();
        clock.advance(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - clock.now()));
    }
    void TearDown() override
    {
        if (!SheetsDesktop::display)
            return;
        useLanguage(AppLanguage::english);
        window.reset();
        for (auto* widget : QApplication::topLevelWidgets())
            if (widget->isVisible())
                widget->close();
        pump(50);
        SheetsTest::TearDown();
    }

    void useLanguage(AppLanguage chosen)
    {
        chosen_ = chosen;
        language.setCurrentLanguage(chosen);
        LanguageService::shared().setCurrentLanguage(chosen);
    }

    // Words that are data, not interface: the tokens, their certificates, the origins asked about,
    // the banks, the product, the languages' own names, and the labels every language shows alike.
    QSet<QString> data() const
    {
        QSet<QString> words = dataWords({ ClassicAppInfo::name, ClassicAppInfo::company, "Alisher Navoiy", "Orvo Bank",
            "UZ", "Zahiriddin Muhammad Bobur", "Samarqand Savdo Banki", "Signer One", "Signer Two", "Orvo Second",
            "OrvoTest", "SoftHSM project", "SoftHSM", "online-banking branch-services very-long-subdomain bank example",
            "https http localhost WS", "ИНН ПИНФЛ uzINN uzPINFL", "Tarvik", "SHA RSA", "OID CN",
            // The API's own names, shown as a page calls them.
            "GET POST api status tokens slots login logout certificates sign verify",
            // The token a virtual certificate is kept on.
            "virtual",
            // The browsers the trust offer names.
            "Chromium Firefox" });
        for (const AppLanguage each : allLanguages)
            words.unite(dataWords({ displayName(each) }));
        for (const auto& bank : KMSClient::banks())
            words.unite(dataWords({ bank.name }));
        words.unite(shownData_);
        return words;
    }

    // The two checks every picture's window passes.
    void check(QWidget& shown, const QString& name)
    {
        expectReadable(shown, name.toStdString());
        expectVisiblyDisabled(shown, name.toStdString());
        expectVisibleOutlines(shown, name.toStdString());
        expectVisibleSymbols(shown, name.toStdString());
        expectInLanguage(shown, chosen_, data(), name.toStdString());
        expectTitleWhole(shown, name.toStdString());
    }

    // The whole screen once the window has drawn; the window with its frame must be on it.
    void shoot(QWidget& shown, const QString& name)
    {
        shown.raise();
        shown.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&shown)) << name.toStdString();
        pump(400);
        const QRect area = shown.screen()->availableGeometry();
        EXPECT_TRUE(area.contains(shown.frameGeometry()))
            << name.toStdString() << ": the window runs off the screen, frame at " << shown.frameGeometry().x() << ","
            << shown.frameGeometry().y() << " of " << shown.frameGeometry().width() << "x"
            << shown.frameGeometry().height() << " on " << area.width() << "x" << area.height();
        const QImage image = shown.screen()->grabWindow(0).toImage();
        QDir().mkpath(outputFolder());
        const QString path = outputFolder() + QLatin1Char('/') + name + QStringLiteral(".png");
        EXPECT_TRUE(image.save(path)) << path.toStdString();
        EXPECT_EQ(image.size(), QSize(1366, 768));
        check(shown, name);
    }

    // A window whose content scrolls, screenful by screenful from the top to the end: each step
    // two thirds of a page, so that a text cut at one screen's edge is whole on the next.
    void shootEveryScreenful(QWidget& shown, QScrollArea& scroll, const QString& name)
    {
        QScrollBar* bar = scroll.verticalScrollBar();
        bar->setValue(bar->minimum());
        for (int screen = 1;; ++screen) {
            settle();
            shoot(shown, screen == 1 ? name : name + QStringLiteral("-") + QString::number(screen));
            if (bar->value() >= bar->maximum())
                break;
            bar->setValue(std::min(bar->maximum(), bar->value() + std::max(1, bar->pageStep() * 2 / 3)));
        }
        bar->setValue(bar->minimum());
    }

    void pinDialogs(const QString& prefix)
    {
        const struct {
            const char* name;
            std::string origin;
        } asks[] = {
            { "pin-dialog", "https://bank.example" },
            { "pin-dialog-long-origin",
                "https://online-banking.branch-services.very-long-subdomain.bank.example.uz:8443" },
        };
        SignaturePINDialogController controller;
        for (const auto& ask : asks) {
            auto task = controller.requestPIN({ ask.origin, PINRequestContext::Purpose::signing });
            QWidget* dialog = controller.currentWindow();
            ASSERT_TRUE(dialog);
            // Pictured as a person meets it once it takes input: its buttons are disabled before.
            ASSERT_TRUE(waitUntil([&] { return dialog->property("acceptsInput").toBool(); }));
            shoot(*dialog, prefix + QString::fromLatin1(ask.name));
            expectLabelsWhole(*dialog, ask.name);
            if (std::string_view(ask.name) == "pin-dialog") {
                auto* field = dialog->findChild<QLineEdit*>(QStringLiteral("pinField"));
                field->setFocus();
                QTest::keyClick(field, Qt::Key_Return);
                shoot(*dialog, prefix + QStringLiteral("pin-dialog-error"));
                expectLabelsWhole(*dialog, "pin-dialog-error");
            }
            dialog->findChild<QPushButton*>(QStringLiteral("cancelButton"))->click();
            EXPECT_EQ(QCoro::waitFor(std::move(task)), PINInputResult::cancelled());
        }
        {
            // The key named before the PIN, what is signed, and the window left when the token is
            // pulled out (its Confirm gone, Close focused).
            PINRequestContext context { "https://bank.example" };
            context.key.store = PINKeyDescription::Store::usbToken;
            context.key.holder = "CN=Alisher Navoiy, O=Orvo Bank";
            context.key.tokenModel = "SoftHSM v2";
            context.key.tokenSerial = "5c1f0a7d9e2b";
            context.key.slotID = 7;
            context.content = { 1, 12 * 1024 };
            auto task = controller.requestPIN(context);
            QWidget* dialog = controller.currentWindow();
            ASSERT_TRUE(dialog);
            ASSERT_TRUE(waitUntil([&] { return dialog->property("acceptsInput").toBool(); }));
            shoot(*dialog, prefix + QStringLiteral("pin-dialog-key"));
            expectLabelsWhole(*dialog, "pin-dialog-key");
            controller.tokenRemoved(7);
            shoot(*dialog, prefix + QStringLiteral("pin-dialog-token-removed"));
            expectLabelsWhole(*dialog, "pin-dialog-token-removed");
            EXPECT_EQ(QCoro::waitFor(std::move(task)), PINInputResult::tokenRemoved());
            dialog->findChild<QPushButton*>(QStringLiteral("cancelButton"))->click();
            ASSERT_TRUE(waitUntil([&] { return controller.currentWindow() == nullptr; }));
        }
        ConsentDialogController consent;
        auto asking = consent.askConsent(ConsentRequest { ConsentRequest::Kind::identify, "https://bank.example",
            "getTokens", nullptr, "read your token serial numbers" });
        QDialog* window = consent.currentWindow();
        ASSERT_TRUE(window);
        ASSERT_TRUE(waitUntil([&] { return window->property("acceptsInput").toBool(); }));
        shoot(*window, prefix + QStringLiteral("consent-dialog"));
        window->findChild<QPushButton*>(QStringLiteral("denyButton"))->click();
        QCoro::waitFor(std::move(asking));
    }

    void loginFace(const QString& prefix)
    {
        window = std::make_unique<ClassicMainWindow>(sheetServices());
        window->activate();
        settle();
        pump(200);
        shoot(*window, prefix + QStringLiteral("login"));
        window.reset();
        settle();
    }

    void panelScreens(const QString& prefix)
    {
        // With the servers running: the settings screen shows its Stop Servers button, and the
        // pages' kept answers, one allowed and one denied.
        MainWindowServices services = withServers(sheetServices());
        services.pageAnswers = &pageConsent;
        window = std::make_unique<ClassicMainWindow>(services);
        window->activate();
        settle();
        go(ClassicRoute::home());
        shoot(*window, prefix + QStringLiteral("home"));
        // The product's name and the token card's title are whole; the parts of the header fit.
        for (const char* name : { "productName", "tokenCardTitle" }) {
            auto* label = window->findChild<QLabel*>(QString::fromLatin1(name));
            if (label && label->isVisible()) {
                EXPECT_LE(label->sizeHint().width(), label->width())
                    << name << " \"" << label->text().toStdString() << "\"";
            }
        }
        for (const char* name : { "statusPill", "gearButton" }) {
            auto* part = window->findChild<QWidget*>(QString::fromLatin1(name));
            ASSERT_TRUE(part) << name;
            const QRect placed(part->mapTo(window.get(), QPoint(0, 0)), part->size());
            EXPECT_TRUE(window->rect().contains(placed)) << name << " runs off the header";
        }
        go(ClassicRoute::certificates());
        ASSERT_TRUE(waitUntil([&] { return listings > 0; }));
        pump(300);
        shoot(*window, prefix + QStringLiteral("certificates"));
        go(ClassicRoute::certificateDetail(detailed));
        shoot(*window, prefix + QStringLiteral("certificate-detail"));
        go(ClassicRoute::settings());
        EXPECT_TRUE(window->findChild<QWidget*>(QStringLiteral("stopButton"))->isVisible()) << "the servers run";
        shoot(*window, prefix + QStringLiteral("settings"));
        // Stop asks first; the question is answered Cancel, so the servers go on running.
        auto* settings = screen<ClassicSettingsScreen>();
        ASSERT_TRUE(settings);
        settings->stopButton()->click();
        ASSERT_TRUE(settings->stopQuestion());
        shoot(*settings->stopQuestion(), prefix + QStringLiteral("stop-question"));
        settings->stopQuestion()->findChild<QPushButton*>(QStringLiteral("keepRunningButton"))->click();
        settle();
        ASSERT_TRUE(http->isRunning());
        go(ClassicRoute::about());
        shoot(*window, prefix + QStringLiteral("about"));

        go(ClassicRoute::virtualToken());
        auto* manager = screen<VirtualTokenView>();
        ASSERT_TRUE(manager);
        shoot(*window, prefix + QStringLiteral("virtual-tokens"));
        manager->listPage()->form().createButton->click();
        settle();
        manager->issuePage()->form().issueButton->click();
        settle();
        ASSERT_TRUE(manager->issuePage()->form().errorBanner->isVisible());
        QWidget* button = manager->issuePage()->form().issueButton;
        shoot(*window, prefix + QStringLiteral("virtual-token-issue-banner"));
        const QRect placed(button->mapTo(window.get(), QPoint(0, 0)), button->size());
        EXPECT_TRUE(window->rect().contains(placed)) << "the issue button is out of reach";
        window.reset();
        settle();
    }

    // A sheet or window the tray menu opens is drawn in the appearance chosen in the agent, not the
    // desktop's (the other one here): most of what it draws is dark in the dark appearance and
    // light in the light one.
    static void expectChosenAppearance(QWidget& sheet, const QString& name)
    {
        const QImage picture = sheet.grab().toImage();
        std::map<QRgb, int> counts;
        for (int y = 0; y < picture.height(); y += 3) {
            for (int x = 0; x < picture.width(); x += 3)
                ++counts[picture.pixel(x, y)];
        }
        ASSERT_FALSE(counts.empty()) << name.toStdString();
        const QColor most(std::ranges::max_element(counts, {}, [](const auto& c) { return c.second; })->first);
        const bool dark = name.contains(QStringLiteral("-dark-"));
        EXPECT_EQ(most.lightness() < 128, dark) << name.toStdString() << ": mostly " << most.name().toStdString();
    }

    void sheets(const QString& prefix)
    {
        for (const auto& [sheet, name] : { std::pair { MenuSheetType::changePIN, "change-pin-sheet" },
                 std::pair { MenuSheetType::importCertificate, "import-sheet" } }) {
            QPointer<SheetWindow> hosted = showSheet(sheet, sheetServices());
            settle();
            shoot(*hosted, prefix + QString::fromLatin1(name));
            expectChosenAppearance(*hosted, prefix + QString::fromLatin1(name));
            for (auto* button : hosted->findChildren<QPushButton*>()) {
                if (!button->isVisible())
                    continue;
                const QRect placed(button->mapTo(hosted.data(), QPoint(0, 0)), button->size());
                EXPECT_TRUE(hosted->rect().contains(placed))
                    << name << ": " << button->text().toStdString() << " is out of reach";
            }
            hosted->close();
            settle();
        }
    }

    // The windows the tray menu opens: the certificate list with a row chosen, a certificate's own
    // window (top and end), and the settings sheet over running servers.
    void sheetWindows(const QString& prefix)
    {
        QPointer<SheetWindow> host = showSheet(MenuSheetType::certificates, sheetServices());
        auto* list = qobject_cast<CertificateListView*>(host->content());
        ASSERT_TRUE(list);
        ASSERT_TRUE(waitUntil([&] { return list->state() == CertificateListView::State::list; }));
        list->list()->setCurrentRow(0);
        settle();
        shoot(*host, prefix + QStringLiteral("certificate-list-window"));
        expectChosenAppearance(*host, prefix + QStringLiteral("certificate-list-window"));
        host->close();
        settle();

        CertificateDetailView* detail = CertificateDetailWindowController::shared().showCertificateDetails(detailed);
        shoot(*detail, prefix + QStringLiteral("certificate-window"));
        expectChosenAppearance(*detail, prefix + QStringLiteral("certificate-window"));
        auto* scroll = detail->findChild<QScrollArea*>();
        scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
        shoot(*detail, prefix + QStringLiteral("certificate-window-end"));
        detail->close();
        settle();

        MainWindowServices services = withServers(sheetServices());
        QPointer<SheetWindow> settingsHost = showSheet(MenuSheetType::settings, services);
        auto* settings = qobject_cast<SettingsView*>(settingsHost->content());
        ASSERT_TRUE(settings);
        ASSERT_TRUE(http->isRunning());
        settle();
        // Every screenful of it: what lies below the first is read as much.
        auto* settingsScroll = settings->findChild<QScrollArea*>();
        ASSERT_TRUE(settingsScroll);
        shootEveryScreenful(*settingsHost, *settingsScroll, prefix + QStringLiteral("settings-sheet"));
        expectChosenAppearance(*settingsHost, prefix + QStringLiteral("settings-sheet"));
        settings->askRestart();
        ASSERT_TRUE(waitUntil([&] { return settings->restartAlert() && settings->restartAlert()->isVisible(); }));
        shoot(*settings->restartAlert(), prefix + QStringLiteral("restart-question"));
        settings->restartAlert()->reject();
        settle();
        settingsHost->close();
        settle();
    }

    // The agent's questions and notices that open over the main window: the first start's trust
    // offer, the warning before an expired certificate is made active, and the log export's notice.
    void questions(const QString& prefix)
    {
        window = std::make_unique<ClassicMainWindow>(sheetServices());
        window->activate();
        settle();
        const auto shootQuestion = [&](const char* name, const QString& picture) {
            QMessageBox* box = nullptr;
            ASSERT_TRUE(waitUntil([&] {
                for (QWidget* widget : QApplication::topLevelWidgets())
                    if (widget->objectName() == QLatin1String(name) && widget->isVisible())
                        box = qobject_cast<QMessageBox*>(widget);
                return box != nullptr;
            })) << name;
            shoot(*box, prefix + picture);
            // The agent's name stands in the title whole, before what is asked.
            EXPECT_TRUE(box->windowTitle().startsWith(QString::fromUtf8(ClassicAppInfo::name.data())))
                << box->windowTitle().toStdString();
            box->reject();
            settle();
        };
        SettingsStore::shared().remove(Settings::browserTrustOffered.key);
        BrowserTrustNotice::offerOnce(window.get());
        shootQuestion("browserTrustNotice", QStringLiteral("trust-offer"));
        CertificateInfo expired = detailed;
        expired.validTo = expired.validFrom;
        activateWithWarning(window.get(), expired, Clock::now(), [] {});
        shootQuestion("activationWarning", QStringLiteral("activation-warning"));
        const std::filesystem::path saved = folder / "OrvoTokenManager-logs.zip";
        shownData_ = dataWords({ saved.string() });
        QtFileSaveChooser saver(window.get());
        saver.reportSaved(saved);
        shootQuestion("exportSaved", QStringLiteral("log-saved"));
        shownData_.clear();
        window.reset();
        settle();
    }

    // Qt's file dialogs the agent opens, the log export's save dialog and the import's open dialog,
    // over a folder with files and a folder: their words, and the list's sizes, kinds and dates, in
    // the chosen language.
    void fileDialogs(const QString& prefix)
    {
        const std::filesystem::path files = folder / "files";
        std::filesystem::create_directories(files / "inner");
        std::ofstream(files / "signer.pem") << std::string(12, 'x');
        std::ofstream(files / "OrvoTokenManager-logs.zip") << std::string(2600, 'x');
        const QString path = QString::fromStdString(files.string());
        const auto shootDialog = [&](const QString& name) {
            QFileDialog* dialog = nullptr;
            ASSERT_TRUE(waitUntil([&] {
                for (QWidget* widget : QApplication::topLevelWidgets())
                    if (auto* found = qobject_cast<QFileDialog*>(widget); found && found->isVisible())
                        dialog = found;
                return dialog != nullptr;
            }));
            // The folder's path and the file names are data; so are the words of Qt's own
            // translation of the type filter, which the dialog shows when none is set.
            shownData_ = dataWords({ files.string(), "signer pem inner zip" });
            shownData_.unite(dataWords({ QCoreApplication::translate("QFileDialog", "All Files (*)").toStdString() }));
            // So are the names and tooltips of its own buttons and places, as its translation has them.
            for (const char* own :
                { "Back", "Go back", "Forward", "Go forward", "Parent Directory", "Go to the parent directory",
                    "Create New Folder", "Create a New Folder", "List View", "Change to list view mode", "Detail View",
                    "Change to detail view mode", "Sidebar", "List of places and bookmarks" })
                shownData_.unite(dataWords({ QCoreApplication::translate("QFileDialog", own).toStdString() }));
            dialog->setDirectory(path);
            auto* list = dialog->findChild<QTreeView*>(QStringLiteral("treeView"));
            ASSERT_TRUE(list);
            // Qt reads the folder in the background.
            const auto listed = [&](const QString& file) {
                for (int row = 0; row < list->model()->rowCount(list->rootIndex()); ++row)
                    if (list->model()->index(row, 0, list->rootIndex()).data().toString() == file)
                        return true;
                return false;
            };
            ASSERT_TRUE(waitUntil([&] {
                return list->rootIndex().data(QFileSystemModel::FilePathRole).toString() == path
                    && listed(QStringLiteral("signer.pem")) && listed(QStringLiteral("inner"));
            }));
            shoot(*dialog, name);
            expectCellsInLanguage(*list, { 1, 2, 3 }, chosen_, data(), name.toStdString());
            shownData_.clear();
            dialog->reject();
            settle();
        };
        QtFileSaveChooser saver;
        saver.chooseSaveLocation(
            { "OrvoTokenManager-logs.zip", std::string(LogExporter::saveTitle), std::string(LogExporter::saveMessage) },
            [](std::optional<std::filesystem::path>) {});
        shootDialog(prefix + QStringLiteral("log-save-dialog"));
        QtFileOpenChooser opener;
        opener.chooseFile({ "Select a certificate file to import", { "pem", "crt", "pfx" } },
            [](std::optional<std::filesystem::path>) {});
        shootDialog(prefix + QStringLiteral("import-open-dialog"));
    }

    // The API servers on free ports, for the settings sheet's status lines.
    void startServers()
    {
        for (auto key : { Settings::apiServerEnabled.key, Settings::httpPort.key, Settings::wsPort.key })
            SettingsStore::shared().remove(key);
        AppConfig::registerDefaults();
        makeServers(folder.path());
        MainWindowServices services = withServers(sheetServices());
        QPointer<SheetWindow> host = showSheet(MenuSheetType::settings, services);
        auto* settings = qobject_cast<SettingsView*>(host->content());
        ASSERT_TRUE(settings);
        settings->model().setHTTPPort(freePort());
        settings->model().setWSPort(freePort());
        settings->startButton()->click();
        ASSERT_TRUE(waitUntil([&] { return !settings->model().isStarting(); }));
        ASSERT_TRUE(http->isRunning()) << settings->model().errorMessage().value_or("");
        host->close();
        settle();
    }

    AppLanguage chosen_ = AppLanguage::english;
    ScriptedConsent pages;
    OriginConsent pageConsent { &pages };
    // Data of the window being checked (a file dialog's folder), beside the fixed data above.
    QSet<QString> shownData_;
    CertificateInfo detailed;
};

TEST_F(ScreenSetTest, EveryScreenInEveryLanguageAndAppearance)
{
    const auto each = [this](const std::function<void(const QString&)>& screens) {
        for (const AppLanguage chosen : allLanguages) {
            for (const bool dark : { false, true }) {
                const QString prefix = QString::fromLatin1(rawValue(chosen).data(), qsizetype(rawValue(chosen).size()))
                    + (dark ? QStringLiteral("-dark-") : QStringLiteral("-light-"));
                SCOPED_TRACE(prefix.toStdString());
                useLanguage(chosen);
                appearance.setPreference(dark ? AppearancePreference::dark : AppearancePreference::light);
                // The desktop gives the other appearance than the one chosen: every window and value
                // takes its colours from the choice, none from the desktop's palette or a copy of it.
                DarkPalette desktop(!dark);
                screens(prefix);
            }
        }
    };
    each([this](const QString& prefix) { loginFace(prefix); });
    login();
    detailed = virtualCertificate("/CN=Alisher Navoiy/O=Orvo Bank/C=UZ");
    // Usages as the parser names them, and one it does not know (shown as its number).
    detailed.keyUsage = { "Digital Signature", "Non-Repudiation" };
    detailed.extendedKeyUsage = { "Client Authentication", "1.2.860.3.16.1.1" };
    startServers();
    pages.answers = { true, false };
    for (const char* origin : { "https://bank.example", "https://online-banking.bank.example.uz:8443" })
        QCoro::waitFor(pageConsent.mayIdentify(SigningRequester::untrusted(origin), "/crypto/getTokenSN"));
    each([this](const QString& prefix) {
        pinDialogs(prefix);
        panelScreens(prefix);
        sheets(prefix);
        sheetWindows(prefix);
        questions(prefix);
        fileDialogs(prefix);
    });
    stopServers();
    appearance.setPreference(AppearancePreference::light);
}

// The first start's trust offer centres on the window it belongs to, yet never leaves the screen:
// over a short window at the screen's corners, placed as it shows, before the window manager has
// framed it, its frame stays whole and its buttons in reach.
TEST(TrustOfferPlacement, StaysOnTheScreenOverAWindowAtItsEdge)
{
    if (!SheetsDesktop::display)
        GTEST_SKIP() << "needs Xvfb and a window manager";
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    for (const QPoint corner : { area.topLeft(), QPoint(area.right() - 120, area.bottom() - 60) }) {
        SCOPED_TRACE(corner.y());
        QWidget window;
        window.setWindowTitle(QStringLiteral("Orvo Token Manager"));
        window.setFixedSize(120, 60);
        window.move(corner);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        SettingsStore::shared().remove(Settings::browserTrustOffered.key);
        BrowserTrustNotice::offerOnce(&window);
        QMessageBox* box = window.findChild<QMessageBox*>(QStringLiteral("browserTrustNotice"));
        ASSERT_TRUE(box);
        // Shown once the window has the keyboard, or after a moment.
        ASSERT_TRUE(waitUntil([&] { return box->isVisible(); }));
        ASSERT_TRUE(QTest::qWaitForWindowExposed(box));
        // Where the window manager leaves it once framed.
        waitUntil([&] { return box->frameGeometry().size() != box->size(); });
        pump(300);
        const QRect frame = box->frameGeometry();
        EXPECT_TRUE(area.contains(frame))
            << frame.x() << "," << frame.y() << " " << frame.width() << "x" << frame.height();
        box->reject();
        pump(100);
    }
}

// On a first start the offer is made as the main window first shows, before the window manager has
// placed it: the offer waits for the window, then stands centred over it with the keyboard, and the
// window does not take the keyboard back. Only its buttons answer it: closed otherwise, as quitting
// or the session's end closes every window, it is asked again at the next start.
TEST(TrustOfferPlacement, AFirstStartShowsItOverTheWindowWithTheKeyboard)
{
    if (!SheetsDesktop::display)
        GTEST_SKIP() << "needs Xvfb and a window manager";
    SettingsStore::shared().remove(Settings::browserTrustOffered.key);
    struct Case {
        const char* name;
        std::function<void(QMessageBox&)> end;
        bool answered;
    };
    const Case cases[] = {
        { "closed, as by quitting", [](QMessageBox& box) { box.close(); }, false },
        { "Not now", [](QMessageBox& box) { box.findChild<QPushButton*>(QStringLiteral("notNowButton"))->click(); },
            true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(BrowserTrustControl::offered());
        // As the agent's main window starts: shown, activated, and the offer made at once.
        QWidget window;
        window.setWindowTitle(QStringLiteral("Orvo Token Manager"));
        window.resize(560, 420);
        window.show();
        window.raise();
        window.activateWindow();
        BrowserTrustNotice::offerOnce(&window);
        QPointer<QMessageBox> box = window.findChild<QMessageBox*>(QStringLiteral("browserTrustNotice"));
        ASSERT_TRUE(box);
        ASSERT_TRUE(waitUntil([&] {
            return box->isVisible() && box->frameGeometry().size() != box->size()
                && QApplication::activeWindow() == box;
        })) << "active: "
            << (QApplication::activeWindow() ? QApplication::activeWindow()->objectName().toStdString() : "none");
        // Where the window manager leaves both, and whoever has the keyboard then.
        pump(500);
        const QRect frame = box->frameGeometry();
        const QPoint offset = frame.center() - window.frameGeometry().center();
        EXPECT_LE(offset.manhattanLength(), 8)
            << "window at " << window.frameGeometry().x() << "," << window.frameGeometry().y() << ", offer at "
            << frame.x() << "," << frame.y();
        EXPECT_EQ(QApplication::activeWindow(), box.data());
        EXPECT_TRUE(box->findChild<QPushButton*>(QStringLiteral("trustButton"))->hasFocus());
        c.end(*box);
        pump(100);
        EXPECT_FALSE(box) << "gone once closed";
        EXPECT_EQ(BrowserTrustControl::offered(), c.answered);
    }
    SettingsStore::shared().remove(Settings::browserTrustOffered.key);
}

} // namespace
} // namespace orvo::test
