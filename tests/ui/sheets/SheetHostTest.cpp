// The sheet host and its sheets against the SoftHSM2 token: the certificates sheet following the
// login, the list window's states, a real PIN change that closes only its own window, PEM and
// PFX imports shown by an open list, the settings over the real servers, and the login view.
#include "DarkPalette.h"
#include "SheetsTestSupport.h"
#include "app/ScriptedUIService.h"
#include "platform/AppConfig.h"
#include "platform/SettingsStore.h"
#include "server/common/RequestTrust.h"
#include "support/AgentProcess.h"
#include "support/Contrast.h"
#include "support/FreePort.h"
#include "support/OpenSSLTool.h"
#include "support/TestTime.h"
#include "ui/main/KeyboardFocus.h"
#include "ui/sheets/CertificateDetailWindow.h"
#include "ui/sheets/CertificateListWindow.h"
#include "ui/sheets/CertificateText.h"
#include "ui/sheets/FormSheets.h"
#include "ui/sheets/LoginView.h"
#include "ui/sheets/SettingsView.h"
#include "ui/virtual/VirtualTokenParts.h"

#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTcpServer>

namespace orvo::test
{
namespace
{

using namespace std::chrono_literals;

// Walks one certificates window through a session: logged out it shows the no-token message and
// asks for no listing, a login swaps in the list view and fills it, a logout brings the message
// back, and its close button destroys the window.
TEST_F(SheetsTest, CertificatesSheetFollowsTheLogin)
{
    // A QPointer turns null when the window object is destroyed, which lets the last check tell a
    // deleted window from one that is only hidden.
    QPointer<SheetWindow> window = open(MenuSheetType::certificates);
    ASSERT_TRUE(window);
    EXPECT_EQ(visible<QLabel>(*window, "sheetTitle")->text(), QStringLiteral("Certificates"));
    ASSERT_TRUE(visible<QLabel>(*window, "noTokenTitle"));
    EXPECT_EQ(visible<QLabel>(*window, "noTokenTitle")->text(), QStringLiteral("No Active Token"));
    // listings is the fixture's count of certificate listings asked for; zero here shows the sheet
    // waits for a session before it loads anything.
    EXPECT_EQ(listings, 0) << "no listing without a session";
    screenshot(*window, QStringLiteral("host-certificates-logged-out"));

    login();
    settle();
    // The window's content changes with the session, so the cast is made after the login;
    // qobject_cast gives null if the content is still the no-token view.
    auto* list = qobject_cast<CertificateListView*>(window->content());
    ASSERT_TRUE(list);
    // Loading is asynchronous, so the state is polled; on a timeout the message carries the
    // numeric state, the view model's error text (empty when none) and the listing count.
    ASSERT_TRUE(waitUntil([&] { return list->state() == CertificateListView::State::list; }))
        << int(list->state()) << " " << list->viewModel().errorMessage().value_or("") << " listings " << listings;
    settle();
    EXPECT_EQ(list->list()->count(), 2);
    // Selecting the first row before the screenshot makes the picture show a chosen certificate
    // rather than an empty selection.
    list->list()->setCurrentRow(0);
    settle();
    screenshot(*window, QStringLiteral("host-certificates-list"));

    // QCoro::waitFor runs the logout coroutine to its end before returning, so the swap back can
    // be checked after a single settle.
    QCoro::waitFor(auth->logout());
    settle();
    EXPECT_TRUE(visible<QLabel>(*window, "noTokenTitle")) << "a logout swaps the message back in";

    // The sheet's own close button, not window->close(), is what must end and destroy the window
    // here.
    visible<QPushButton>(*window, "closeSheet")->click();
    settle();
    EXPECT_TRUE(window.isNull());
}

// Each hosted form sheet is opened, checked for the dark title bar, pictured and closed; then the
// virtual-token sheet, which brings its own header instead of a title bar, is closed from that
// header.
TEST_F(SheetsTest, EachHostCaseAndItsClose)
{
    // One host case: the sheet to open, the screenshot name (also the trace label), and whether
    // the window must show a title bar.
    struct Case {
        MenuSheetType sheet;
        const char* name;
        bool titleBar;
    };
    const Case cases[] = { { MenuSheetType::changePIN, "host-change-pin", true },
        { MenuSheetType::importCertificate, "host-import", true } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QPointer<SheetWindow> window = open(c.sheet);
        // visible<QWidget> yields null when no visible child has that name, so the comparison
        // turns presence into a bool matched against the case.
        EXPECT_EQ(visible<QWidget>(*window, "titleBar") != nullptr, c.titleBar);
        screenshot(*window, QString::fromLatin1(c.name));
        // A plain close() must be enough to destroy the window: the QPointer check after settle
        // fails if it is only hidden.
        window->close();
        settle();
        EXPECT_TRUE(window.isNull());
    }

    // The virtual-token manager the composition root builds: its own close ends the window.
    QPointer<SheetWindow> window = open(MenuSheetType::virtualToken);
    ASSERT_TRUE(window);
    // The manager must be the window's whole content; the cast gives null if the host put
    // something else there.
    auto* manager = qobject_cast<VirtualTokenView*>(window->content());
    ASSERT_TRUE(manager);
    EXPECT_TRUE(manager->isVisible());
    // A new manager starts on its list screen, whose back button carries the sheet's name.
    EXPECT_EQ(manager->screen(), VirtualTokenView::Screen::list);
    EXPECT_EQ(manager->header()->backButton()->title(), QStringLiteral("Virtual token"));
    // findChild rather than visible<>, so even a hidden title bar would fail this check.
    EXPECT_EQ(window->findChild<QWidget*>(QStringLiteral("titleBar")), nullptr);
    screenshot(*window, QStringLiteral("host-virtual-token"));
    // From the list screen the back button's click is expected to end the hosting window, checked
    // through the QPointer.
    manager->header()->backButton()->click();
    settle();
    EXPECT_TRUE(window.isNull()) << "the manager's own close ends the window";
}

// Drives a list view built directly with a scripted loader, so each reload's answer or failure is
// chosen here: a loaded row, its grouped SHA-256, copy and detail actions, then a reload that
// fails, one that succeeds and one that returns nothing.
TEST_F(SheetsTest, ListStatesSelectionAndActions)
{
    login();
    CertificateInfo kept = virtualCertificate("/CN=Listed One/O=Orvo Bank");
    // The displayed digest is cut into pairs joined by colons, with an odd last character left
    // alone: "a1b2c" shows as "a1:b2:c".
    kept.thumbprintSHA256 = "a1b2c";
    // calls, failWith and answer are captured by reference in the loader, so the steps below
    // change its behaviour without rebuilding the view.
    int calls = 0;
    std::optional<std::string> failWith;
    std::vector<CertificateInfo> answer = { kept };
    CertificateListView list(
        7, "Token",
        [&](std::uint64_t, std::string) -> QCoro::Task<std::vector<CertificateInfo>> {
            ++calls;
            if (failWith)
                throw std::runtime_error(*failWith);
            co_return std::vector<CertificateInfo>(answer);
        },
        [] { return std::vector<CertificateInfo>(); }, notifications);
    EXPECT_EQ(list.state(), CertificateListView::State::empty) << "before the first load";
    list.resize(900, 600);
    // Showing the view starts its first load; the state is then polled because the loader runs as
    // a coroutine.
    list.show();
    ASSERT_TRUE(waitUntil([&] { return list.state() == CertificateListView::State::list; }));
    // With rows loaded but none selected yet, the detail side still shows its placeholder.
    EXPECT_EQ(list.findChild<QWidget*>(QStringLiteral("placeholder"))->isVisible(), true);
    list.list()->setCurrentRow(0);
    settle();
    ASSERT_TRUE(list.selectedCertificate());
    EXPECT_EQ(visible<QLabel>(list, "sha256")->text(), QStringLiteral("a1:b2:c"));
    screenshot(list, QStringLiteral("list-window"));

    // copySubject takes a row index and puts that row's subject text on the system clipboard.
    list.copySubject(0);
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), kept.subject);
    // Asking twice for the same row's details must leave one visible detail window in the whole
    // application; the window comes from a shared controller.
    list.viewDetails(0);
    list.viewDetails(0);
    settle();
    int detailWindows = 0;
    for (auto* widget : QApplication::topLevelWidgets())
        detailWindows += qobject_cast<CertificateDetailView*>(widget) && widget->isVisible();
    EXPECT_EQ(detailWindows, 1);
    // The shared controller outlives this view, so its window is closed here rather than left open
    // for later tests.
    CertificateDetailWindowController::shared().window()->close();

    // One reload step: the failure to throw (none when the optional is empty), the rows to answer,
    // and the state the view must reach.
    struct Step {
        const char* name;
        std::optional<std::string> failure;
        std::vector<CertificateInfo> answer;
        CertificateListView::State state;
    };
    // The order matters: the first step fails after a success so the error state must replace rows
    // already shown, the second recovers to the list, and the third answers with no rows, which
    // gives the empty state, not an error.
    const Step steps[] = { { "failure after a success", "token gone", { kept }, CertificateListView::State::error },
        { "success again", std::nullopt, { kept }, CertificateListView::State::list },
        { "nothing on the token", std::nullopt, {}, CertificateListView::State::empty } };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        failWith = step.failure;
        answer = step.answer;
        const int before = calls;
        // The update notification triggers each reload; waiting for exactly one more call and the
        // end of loading makes sure the state read belongs to this step's answer.
        notifications.post(Notifications::certificatesUpdated);
        ASSERT_TRUE(waitUntil([&] { return calls == before + 1 && !list.viewModel().isLoading(); }));
        settle();
        EXPECT_EQ(list.state(), step.state);
    }
}

// Types each case into the three PIN fields and checks the six rule ticks, the field fills and the
// change button, then makes a real change on the token, sees the sheet close only its own window
// and end the session, and changes the PIN back.
TEST_F(SheetsTest, ChangePINSheetChecklistAndARealChange)
{
    // Read before any change, so the last line can put the token's PIN back for the other tests,
    // which share tokens set up once in main.
    const std::string oldPIN = token().userPin();
    // Nine characters with an uppercase letter, a '*' and no Cyrillic, so every rule on the new
    // PIN itself passes.
    const std::string newPIN = "Orvo*2024";
    login();
    // A separate top-level window; the QPointer below shows whether closing the sheet touched it.
    // Nothing owns it, so it is deleted by hand at the end.
    auto* keyWindow = new QWidget;
    keyWindow->setWindowTitle(QStringLiteral("another window"));
    keyWindow->show();
    QPointer<QWidget> other(keyWindow);
    QPointer<SheetWindow> window = open(MenuSheetType::changePIN);
    auto* sheet = qobject_cast<ChangePINSheet*>(window->content());
    ASSERT_TRUE(sheet);
    screenshot(*window, QStringLiteral("change-pin-sheet-fresh"));
    using Ticks = std::array<bool, 6>;
    // ticks follow the six rules in order (length, uppercase, special character, no Cyrillic,
    // differs from the current PIN, repeat matches); fills hold one value per field; enabled is
    // the change button's state. For example "five characters" types Ab*12, so only the uppercase,
    // special and no-Cyrillic ticks are set.
    struct Case {
        const char* name;
        const char *current, *next, *confirm;
        Ticks ticks;
        std::array<int, 3> fills;
        bool enabled;
    };
    // clang-format off
    const Case cases[] = {
        { "fresh", "", "", "", {}, { 0, 0, 0 }, false },
        { "five characters", "", "Ab*12", "", { false, true, true, true, false, false }, { 0, 2, 0 }, false },
        { "valid", "123456", "Abcd*12", "Abcd*12", { true, true, true, true, true, true }, { 0, 1, 1 }, true },
        { "current equals new", "Abcd*12", "Abcd*12", "Abcd*12", { true, true, true, true, false, true }, { 0, 2, 1 }, false },
        { "current equals new in another Unicode form", "\xC3\x89" "abcd*1", "E\xCC\x81" "abcd*1", "E\xCC\x81" "abcd*1",
            { true, true, true, true, false, true }, { 0, 2, 1 }, false },
        { "Russian letter", "123456", "Abcd*1ж", "", { true, true, true, false, true, false }, { 0, 2, 0 }, false },
        { "repeat differs", "123456", "Abcd*12", "Abcd*13", { true, true, true, true, true, false }, { 0, 1, 2 }, false },
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // New and repeat first, so the current PIN is typed last, as in the user's case.
        type(sheet->field(1), QString::fromUtf8(c.next));
        type(sheet->field(2), QString::fromUtf8(c.confirm));
        const auto validation = sheet->viewModel().validationMessage();
        type(sheet->field(0), QString::fromUtf8(c.current));
        // In the Unicode-form case the current and new PINs differ byte for byte, yet the
        // differs-from-current tick stays off, so the sheet compares the two in a normalised form.
        EXPECT_EQ(sheet->ticks(), c.ticks);
        EXPECT_EQ(sheet->fills(), c.fills);
        EXPECT_EQ(sheet->changeButton()->isEnabled(), c.enabled);
        EXPECT_EQ(sheet->viewModel().validationMessage(), validation) << "typing the current PIN runs no validator";
    }
    type(sheet->field(1), QString::fromStdString(newPIN));
    type(sheet->field(2), QString::fromStdString(newPIN));
    type(sheet->field(0), QString::fromStdString(oldPIN));
    screenshot(*window, QStringLiteral("change-pin-sheet-filled"));
    // The change runs on the real SoftHSM2 token; the success message marks its end.
    sheet->changeButton()->click();
    ASSERT_TRUE(waitUntil([&] { return sheet->viewModel().successMessage().has_value(); }));
    // The close waits on the fixture's clock, not on real time; advancing that clock by 1.5 s lets
    // it happen.
    clock.advance(1500ms);
    ASSERT_TRUE(waitUntil([&] { return window.isNull(); })) << "the sheet closes its own window";
    // A changed PIN ends the session, so the change back below needs a fresh login.
    EXPECT_FALSE(auth->isAuthenticated());
    EXPECT_TRUE(other && other->isVisible()) << "and no other";
    delete keyWindow;

    // Logs in with the new PIN and changes it back to the old one, leaving the shared token as the
    // other tests expect it.
    QCoro::waitFor(auth->authenticate(tokenSlot(), newPIN));
    ASSERT_TRUE(auth->isAuthenticated());
    // currentSessionID is dereferenced only after the assertion above has shown the login
    // succeeded.
    manager.changePIN(*auth->currentSessionID(), newPIN, oldPIN);
}

// Both forms open in English; choosing Russian redraws every fixed text from the string tables.
// The forms keep their light colours on any desktop; their grey texts (subtitles, the rules not
// yet met, the file not yet chosen) read as well as body text needs (WCAG AA, 4.5:1) on them.
TEST_F(SheetsTest, FormSheetsGreyTextsAreReadable)
{
    // Runs once with the light desktop palette and once with the dark one; the DarkPalette object
    // keeps its palette applied until it is destroyed at the end of the iteration.
    for (const bool dark : { false, true }) {
        SCOPED_TRACE(dark ? "dark desktop" : "light desktop");
        DarkPalette palette(dark);
        QPointer<SheetWindow> pinWindow = open(MenuSheetType::changePIN);
        QPointer<SheetWindow> importWindow = open(MenuSheetType::importCertificate);
        // rule1 and rule6 are rules not yet met on an empty form, and fileName is the prompt shown
        // before any file is chosen.
        const std::pair<SheetWindow*, const char*> texts[] = {
            { pinWindow, "subtitle" },
            { pinWindow, "rule1" },
            { pinWindow, "rule6" },
            { importWindow, "subtitle" },
            { importWindow, "fileName" },
        };
        for (const auto& [window, name] : texts) {
            SCOPED_TRACE(name);
            auto* text = window->findChild<QLabel*>(QString::fromLatin1(name));
            ASSERT_TRUE(text);
            ASSERT_TRUE(text->isVisible());
            // drawnContrast works on the rendered window, so it checks the colours the label is
            // actually drawn in under either palette; a failure prints the label's text.
            EXPECT_GE(drawnContrast(*window, *text), 4.5) << text->text().toStdString();
        }
        // Both windows are closed and destroyed before the next palette, so each iteration opens
        // fresh sheets under its own desktop colours.
        pinWindow->close();
        importWindow->close();
        settle();
    }
}

// Opens both form sheets in English, switches the shared language service to Russian, and checks
// that every fixed text, title and placeholder now holds its Russian string.
TEST_F(SheetsTest, FormSheetsFollowTheLanguage)
{
    QPointer<SheetWindow> pinWindow = open(MenuSheetType::changePIN);
    QPointer<SheetWindow> importWindow = open(MenuSheetType::importCertificate);
    auto* pin = qobject_cast<ChangePINSheet*>(pinWindow->content());
    auto* import = qobject_cast<ImportCertificateSheet*>(importWindow->content());
    ASSERT_TRUE(pin && import);
    // The switch happens after the sheets exist, so the check covers redrawing open sheets, not
    // building new ones.
    LanguageService::shared().setCurrentLanguage(AppLanguage::russian);
    settle();

    // Returns the label's text, or a "<no name>" marker when no such label exists, so a failed
    // lookup shows in the failure message instead of dereferencing null.
    auto label = [](QWidget* root, const char* name) {
        auto* found = root->findChild<QLabel*>(QString::fromLatin1(name));
        return found ? found->text() : QStringLiteral("<no %1>").arg(QLatin1String(name));
    };
    // what names the text for the failure message, shown is the text read after the switch,
    // russian the string it must contain; contains() allows extra characters around it.
    struct Case {
        const char* what;
        QString shown;
        const char* russian;
    };
    // clang-format off
    const Case cases[] = {
        { "PIN title bar", label(pinWindow, "sheetTitle"), "Сменить PIN" },
        { "PIN window title", pinWindow->windowTitle(), "Сменить PIN" },
        { "PIN header", label(pin, "title"), "Смена PIN-кода" },
        { "PIN subtitle", label(pin, "subtitle"), "Обновите PIN-код токена" },
        { "rules title", label(pin, "rulesTitle"), "Требования к новому PIN:" },
        { "rule 1", label(pin, "rule1"), "Минимум 6 символов" },
        { "rule 2", label(pin, "rule2"), "Минимум 1 заглавная буква (A-Z)" },
        { "rule 3", label(pin, "rule3"), "Минимум 1 спецсимвол: * - = +" },
        { "rule 4", label(pin, "rule4"), "Без кириллицы" },
        { "rule 5", label(pin, "rule5"), "Отличается от старого PIN" },
        { "rule 6", label(pin, "rule6"), "PIN-коды совпадают" },
        { "current PIN title", label(pin, "fieldTitle0"), "Текущий PIN" },
        { "new PIN title", label(pin, "fieldTitle1"), "Новый PIN" },
        { "repeat PIN title", label(pin, "fieldTitle2"), "Повторите PIN" },
        { "current PIN placeholder", pin->field(0)->placeholderText(), "Введите текущий PIN" },
        { "new PIN placeholder", pin->field(1)->placeholderText(), "Введите новый PIN" },
        { "repeat PIN placeholder", pin->field(2)->placeholderText(), "Подтвердите новый PIN" },
        { "change button", pin->changeButton()->text(), "Сменить PIN" },
        { "PIN cancel", pin->cancelButton()->text(), "Отмена" },
        { "import title bar", label(importWindow, "sheetTitle"), "Импорт сертификата" },
        { "import header", label(import, "title"), "Импорт сертификата" },
        { "import subtitle", label(import, "subtitle"), "Импортируйте сертификат на токен" },
        { "file title", label(import, "fileTitle"), "Файл сертификата" },
        { "file prompt", label(import, "fileName"), "Выберите файл сертификата" },
        { "label title", label(import, "labelTitle"), "Метка сертификата" },
        { "label placeholder", import->labelField()->placeholderText(), "Введите метку сертификата" },
        { "password title", label(import, "passwordTitle"), "Пароль сертификата" },
        { "password placeholder", import->passwordField()->placeholderText(), "Введите пароль сертификата (если он зашифрован)" },
        { "formats", label(import, "formats"), "Поддерживаемые форматы: PEM, DER, CER, CRT, P12, PFX" },
        { "import button", import->importButton()->text(), "Импорт сертификата" },
        { "import cancel", import->cancelButton()->text(), "Отмена" },
    };
    // clang-format on
    for (const auto& c : cases)
        EXPECT_TRUE(c.shown.contains(QString::fromUtf8(c.russian))) << c.what << ": " << c.shown.toStdString();
    screenshot(*pinWindow, QStringLiteral("change-pin-sheet-russian"));
    screenshot(*importWindow, QStringLiteral("import-sheet-russian"));
    // The language service is shared, so English is restored before the next test starts.
    LanguageService::shared().setCurrentLanguage(AppLanguage::english);
}

// Makes a PEM certificate with the openssl tool and a PFX, opens a certificates list and an import
// sheet side by side, imports each file, and checks the open list reloads with each new
// certificate while keeping the old ones.
TEST_F(SheetsTest, ImportsShowInAnOpenList)
{
    // Writes a self-signed certificate to "Sheet PEM.pem" and its unencrypted key to a separate
    // file, so the PEM case carries no password.
    runOpenSSL({ "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "imported.key", "-subj",
                   "/CN=Sheet PEM/O=Orvo Bank", "-days", "365", "-out", "Sheet PEM.pem" },
        folder.path());
    writePFX("/CN=Sheet PFX/O=Orvo Bank", "Sheet Kept.pfx");
    login();
    QPointer<SheetWindow> listWindow = open(MenuSheetType::certificates);
    auto* list = qobject_cast<CertificateListView*>(listWindow->content());
    ASSERT_TRUE(list);
    ASSERT_TRUE(waitUntil([&] { return list->state() == CertificateListView::State::list; }));
    // The count before any import; each import must add exactly one row on top of it.
    const int before = list->list()->count();

    QPointer<SheetWindow> window = open(MenuSheetType::importCertificate);
    auto* sheet = qobject_cast<ImportCertificateSheet*>(window->content());
    ASSERT_TRUE(sheet);
    struct Case {
        const char* file;
        const char* password;
    };
    // Each case gives the file to pick and its password; an empty password marks a file for which
    // the password field must stay hidden.
    const Case cases[] = { { "Sheet PEM.pem", "" }, { "Sheet Kept.pfx", "pfx-secret" } };
    int expected = before;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // The fixture's scripted chooser hands back this path when the file button asks for a
        // file, so no dialog is shown.
        chooser.answer = folder / c.file;
        sheet->fileButton()->click();
        settle();
        // Testing the password's first character for '\0' makes the field expected visible only
        // for the case that has a password.
        EXPECT_EQ(sheet->passwordField()->isVisible(), *c.password != '\0');
        if (*c.password)
            type(sheet->passwordField(), QString::fromLatin1(c.password));
        if (std::string_view(c.file).ends_with("pfx"))
            screenshot(*window, QStringLiteral("import-sheet-filled"));
        // The import result is read once loading ends; the error text, if any, is printed when no
        // success message is set.
        sheet->importButton()->click();
        ASSERT_TRUE(waitUntil([&] { return !sheet->viewModel().isLoading(); }));
        EXPECT_TRUE(sheet->viewModel().successMessage()) << sheet->viewModel().errorMessage().value_or("");
        ++expected;
        // The wait needs the list state and at least the expected count, so it also passes on a
        // reload that already holds the row; the final check pins the total exactly.
        ASSERT_TRUE(waitUntil([&] {
            return list->state() == CertificateListView::State::list && list->list()->count() >= expected;
        })) << "the open list reloads and keeps the older certificates";
        // Moves the fixture's clock on two seconds and lets events run, so whatever the sheet
        // schedules after a success has happened before the next file is chosen.
        clock.advance(2000ms);
        settle();
    }
    // After both imports the list holds exactly the older rows plus two.
    EXPECT_EQ(list->list()->count(), before + 2);
}

// Two ports from separate freePort calls, one for the HTTP server and one for the WebSocket
// server.
std::pair<quint16, quint16> freePorts()
{
    return { freePort(), freePort() };
}

// Runs curl against the port's root and returns the HTTP status it printed; curl prints 000 when
// nothing answers, which converts to 0, as does an empty log.
int curlStatus(quint16 port)
{
    // The body goes to /dev/null and -w prints only the status code; the two-second limit, scaled
    // by scaledSeconds, keeps a closed port from holding the test.
    BackgroundProcess process({ "/usr/bin/curl", "-s", "--max-time", orvo::test::scaledSeconds(2), "-o", "/dev/null",
        "-w", "%{http_code}", "http://127.0.0.1:" + std::to_string(port) + "/" });
    // Polls until curl has exited, so its whole output is in the log before it is parsed.
    waitUntil([&] { return !process.isRunning(); });
    return QByteArray::fromStdString(process.log()).toInt();
}

// Adds the HTTP and WebSocket servers to the sheet fixture; each test starts from default API
// settings and ends with the view destroyed before the servers stop.
class SettingsSheetTest : public SheetsTest, protected SheetServers
{
protected:
    void SetUp() override
    {
        // The stored API keys are removed and the defaults registered again, so values saved by an
        // earlier test cannot leak into this one's fresh-install checks.
        SheetsTest::SetUp();
        for (auto key : { Settings::apiServerEnabled.key, Settings::autoStartAPI.key, Settings::httpPort.key,
                 Settings::wsPort.key, Settings::allowRemoteConnections.key })
            SettingsStore::shared().remove(key);
        AppConfig::registerDefaults();
        // Builds the servers over the fixture's folder once the settings are reset.
        makeServers(folder.path());
    }
    void TearDown() override
    {
        // The view was built over *http and *webSocket, so it goes first, then the servers stop,
        // then the base fixture tears down.
        view.reset();
        stopServers();
        SheetsTest::TearDown();
    }
    // First opens the host's settings sheet and closes it through its own close button, then
    // builds a standalone SettingsView over the fixture's servers; the returned reference lives
    // until view is reset or replaced.
    SettingsView& openSettings()
    {
        // The host's settings case: no dark title bar, and its close ends the window.
        MainWindowServices built = withServers(sheetServices());
        QPointer<SheetWindow> hosted = showSheet(MenuSheetType::settings, built);
        settle();
        EXPECT_TRUE(hosted->findChild<QWidget*>(QStringLiteral("titleBar")) == nullptr);
        screenshot(*hosted, QStringLiteral("host-settings"));
        hosted->findChild<QPushButton*>(QStringLiteral("close"))->click();
        settle();
        EXPECT_TRUE(hosted.isNull());

        // Kept in a member so it survives the return; a second call replaces and destroys the
        // previous view.
        view = std::make_unique<SettingsView>(*http, *webSocket, nullptr, [] {});
        view->show();
        settle();
        return *view;
    }

    std::unique_ptr<SettingsView> view;
};

// A fresh install has the API on with auto-start and ports 6210 and 8181; bad ports are refused;
// switching the API off hides and dims everything that depends on it.
TEST_F(SettingsSheetTest, FreshInstallPortsAndTheAPISwitch)
{
    SettingsView& settings = openSettings();
    EXPECT_TRUE(settings.apiSwitch()->isChecked());
    EXPECT_TRUE(settings.autoStartSwitch()->isChecked());
    // main sets the default locale to US English, whose group separator shows port 6210 as
    // "6,210".
    EXPECT_EQ(settings.httpPortField()->text(), QStringLiteral("6,210"));
    EXPECT_EQ(settings.wsPortField()->text(), QStringLiteral("8,181"));
    screenshot(settings, QStringLiteral("settings-sheet"));

    // Out of range: refused with a message, the stored port kept.
    for (const char* typed : { "0", "65536", "-1", "port" }) {
        SCOPED_TRACE(typed);
        type(settings.httpPortField(), QString::fromLatin1(typed));
        // Return commits the typed text; 0, 65536 and -1 lie outside the port range and "port" is
        // no number, so the model keeps 6210 and the message label fills.
        QTest::keyClick(settings.httpPortField(), Qt::Key_Return);
        EXPECT_EQ(settings.model().httpPort(), 6210);
        EXPECT_FALSE(visible<QLabel>(settings, "portMessage")->text().isEmpty());
    }

    // One click turns the API off; settle lets the view react before its widgets are read.
    settings.apiSwitch()->click();
    settle();
    EXPECT_FALSE(settings.model().apiEnabled());
    EXPECT_FALSE(settings.autoStartSwitch()->isVisible());
    // Every label is scanned for the auto-start note's exact text, so the check holds whatever the
    // note is called.
    for (auto* label : settings.findChildren<QLabel*>())
        EXPECT_FALSE(
            label->isVisible() && label->text() == QStringLiteral("Start API servers when application launches"))
            << "the switch's note goes with it";
    EXPECT_FALSE(settings.startButton()->isVisible());
    EXPECT_FALSE(settings.httpPortField()->isEnabled());
    // Both boxes must be disabled and dimmed through an opacity effect of exactly 0.6.
    for (const char* box : { "portsBox", "securityBox" }) {
        SCOPED_TRACE(box);
        auto* dimmed = settings.findChild<QWidget*>(QString::fromLatin1(box));
        ASSERT_TRUE(dimmed);
        EXPECT_FALSE(dimmed->isEnabled());
        auto* effect = qobject_cast<QGraphicsOpacityEffect*>(dimmed->graphicsEffect());
        ASSERT_TRUE(effect);
        EXPECT_DOUBLE_EQ(effect->opacity(), 0.6);
    }
    screenshot(settings, QStringLiteral("settings-sheet-api-off"));
}

// Tab through each sheet: the focused control, whichever it is, has the ring in the highlight
// that the main window draws, not only the style's own frame.
TEST_F(SettingsSheetTest, EverySheetRingsTheFocusedControl)
{
    // Tabs up to eight times through the settings, PIN and import sheets; every stop inside the
    // sheet's window must be the KeyboardFocus ring target with the ring shown, and at least three
    // stops must land there.
    MainWindowServices services = withServers(sheetServices());
    for (const auto sheet : { MenuSheetType::settings, MenuSheetType::changePIN, MenuSheetType::importCertificate }) {
        SCOPED_TRACE(int(sheet));
        QPointer<SheetWindow> window = showSheet(sheet, services);
        settle();
        // The sheet window is made active and waited for, since focus and Tab only move inside the
        // active window.
        QApplication::setActiveWindow(window);
        ASSERT_TRUE(QTest::qWaitForWindowActive(window));
        auto* keys = window->findChild<KeyboardFocus*>();
        ASSERT_TRUE(keys);
        int rung = 0;
        for (int step = 0; step < 8; ++step) {
            // Tab goes to the focused widget, or to the window itself before anything has focus.
            QWidget* from = QApplication::focusWidget() ? QApplication::focusWidget() : window.data();
            QTest::keyClick(from, Qt::Key_Tab);
            QWidget* focused = QApplication::focusWidget();
            // A stop outside this sheet's window is skipped and not counted.
            if (!focused || focused->window() != window)
                continue;
            // The trace names the focused control's class and object name.
            SCOPED_TRACE(focused->metaObject()->className() + (" " + focused->objectName().toStdString()));
            EXPECT_EQ(keys->ringTarget(), focused);
            ASSERT_TRUE(keys->ring());
            EXPECT_TRUE(keys->ring()->isVisible());
            ++rung;
        }
        EXPECT_GE(rung, 3) << "Tab reaches the sheet's controls";
        window->close();
        settle();
    }
}

// A refused port is told in a red that reads as well as body text needs (WCAG AA, 4.5:1) on the
// light and the dark desktop, and so is a refusal when the servers start.
TEST_F(SettingsSheetTest, RefusalsAreReadableInBothAppearances)
{
    // Under each palette, a refused port's message must reach 4.5:1 as drawn, and the error red
    // itself must reach it against the window and base colours of the view's palette.
    for (const bool dark : { false, true }) {
        SCOPED_TRACE(dark ? "dark" : "light");
        DarkPalette palette(dark);
        SettingsView& settings = openSettings();
        // 70000 is above the largest port number, so Return refuses it and shows portMessage.
        type(settings.httpPortField(), QStringLiteral("70000"));
        QTest::keyClick(settings.httpPortField(), Qt::Key_Return);
        settle();
        QLabel* message = visible<QLabel>(settings, "portMessage");
        ASSERT_TRUE(message);
        EXPECT_GE(drawnContrast(settings, *message), 4.5);
        screenshot(
            settings, dark ? QStringLiteral("settings-port-refused-dark") : QStringLiteral("settings-port-refused"));
        // Checks the colour itself besides the drawn label, against both backgrounds a message can
        // sit on.
        EXPECT_GE(contrast(CertificateText::errorText(dark), settings.palette().color(QPalette::Window)), 4.5);
        EXPECT_GE(contrast(CertificateText::errorText(dark), settings.palette().color(QPalette::Base)), 4.5);
        // The view is destroyed while this iteration's palette still applies; the next
        // openSettings builds a new one.
        view.reset();
    }
    // The red follows a palette that changes while the sheet is open.
    SettingsView& settings = openSettings();
    // startError shows a refusal at start; only its style sheet is compared, so it need not be
    // visible.
    QLabel* start = settings.findChild<QLabel*>(QStringLiteral("startError"));
    ASSERT_TRUE(start);
    const QString light = start->styleSheet();
    {
        DarkPalette palette(true);
        settle();
        EXPECT_NE(start->styleSheet(), light);
        EXPECT_TRUE(start->styleSheet().contains(CertificateText::errorText(true).name()));
    }
    settle();
    EXPECT_EQ(start->styleSheet(), light);
}

// Trusted origins are typed one per line, each checked; a line that is not an origin keeps the
// stored list and says why; a saved list holds for the next request.
TEST_F(SettingsSheetTest, TrustedOriginsAreCheckedAndHoldAtOnce)
{
    // The trusted-origins field starts empty on a fresh install; save writes the text and presses
    // the save button.
    SettingsView& settings = openSettings();
    EXPECT_TRUE(settings.trustedOriginsField()->toPlainText().isEmpty());
    const auto save = [&](const QString& text) {
        settings.trustedOriginsField()->setPlainText(text);
        settings.saveTrustedOriginsButton()->click();
        settle();
    };
    save(QStringLiteral("https://Bank.Example:443\n\n  http://127.0.0.1:8443  \n"));
    EXPECT_EQ(
        AppConfig::trustedOrigins(), (std::vector<std::string> { "https://bank.example", "http://127.0.0.1:8443" }));
    // The field is rewritten with the normalised list, one origin per line.
    EXPECT_EQ(
        settings.trustedOriginsField()->toPlainText(), QStringLiteral("https://bank.example\nhttp://127.0.0.1:8443"));
    EXPECT_FALSE(settings.trustedOriginsMessage()->isVisible());
    // The saved list is used by the request trust check at once: a request from this user with
    // that origin is trusted.
    EXPECT_TRUE(requesterForRequest("127.0.0.1", PeerOwner::thisUser, std::string("https://bank.example")).trusted);

    // A path, a missing scheme and a port above 65535 each make the whole save fail: the message
    // names the bad line and the two origins saved before stay stored.
    for (const char* typed : { "https://bank.example/pay", "bank.example", "https://bank.example:99999" }) {
        SCOPED_TRACE(typed);
        save(QStringLiteral("https://other.example\n") + QString::fromLatin1(typed));
        EXPECT_TRUE(settings.trustedOriginsMessage()->isVisible());
        EXPECT_TRUE(settings.trustedOriginsMessage()->text().contains(QString::fromLatin1(typed)));
        EXPECT_EQ(AppConfig::trustedOrigins().size(), 2u);
    }
    // Saving an empty field clears the list, and the same origin is no longer trusted.
    save(QString());
    EXPECT_TRUE(AppConfig::trustedOrigins().empty());
    EXPECT_FALSE(requesterForRequest("127.0.0.1", PeerOwner::thisUser, std::string("https://bank.example")).trusted);
}

// Starts both servers on free ports, moves them to new ports through the restart alert, then
// starts with the HTTP port held by another socket and again with the WebSocket port held,
// checking which server runs each time.
TEST_F(SettingsSheetTest, StartRestartOnNewPortsAndFailures)
{
    auto [httpPort, wsPort] = freePorts();
    SettingsView& settings = openSettings();
    // Each port is typed and committed with Return before the start, so the servers use these free
    // ports, not the defaults.
    type(settings.httpPortField(), QString::number(httpPort));
    QTest::keyClick(settings.httpPortField(), Qt::Key_Return);
    type(settings.wsPortField(), QString::number(wsPort));
    QTest::keyClick(settings.wsPortField(), Qt::Key_Return);
    settings.startButton()->click();
    ASSERT_TRUE(waitUntil([&] { return !settings.model().isStarting(); }));
    ASSERT_TRUE(http->isRunning() && webSocket->isRunning()) << settings.model().errorMessage().value_or("");
    // Any answer from curl gives a non-zero status; 0 means nothing was listening.
    EXPECT_NE(curlStatus(httpPort), 0);
    // With the servers running, the apply button is shown for port changes.
    EXPECT_TRUE(settings.applyButton()->isVisible());

    // New ports while running: the alert, then stop, half a second, start on the new ones.
    auto [newHTTP, newWS] = freePorts();
    type(settings.httpPortField(), QString::number(newHTTP));
    QTest::keyClick(settings.httpPortField(), Qt::Key_Return);
    type(settings.wsPortField(), QString::number(newWS));
    QTest::keyClick(settings.wsPortField(), Qt::Key_Return);
    // Committing a port only stores it; the running server keeps the old one.
    EXPECT_EQ(http->port(), httpPort) << "the running server keeps its port until the restart";
    settings.applyButton()->click();
    ASSERT_TRUE(settings.restartAlert() && settings.restartAlert()->isVisible());
    // The first of the alert's buttons is the one taken here, and the waits below expect it to
    // restart the servers.
    settings.restartAlert()->buttons().first()->click();
    // Stopping happens inside the click; the start on the new ports comes later, so it is waited
    // for.
    EXPECT_FALSE(http->isRunning()) << "stopped at once";
    ASSERT_TRUE(waitUntil([&] { return http->isRunning() && webSocket->isRunning(); }));
    EXPECT_EQ(http->port(), newHTTP);
    EXPECT_EQ(webSocket->port(), newWS);
    EXPECT_NE(curlStatus(newHTTP), 0) << "curl reaches the new port";
    EXPECT_EQ(curlStatus(httpPort), 0) << "and no longer the old one";

    // A taken HTTP port: the WebSocket server is not started. Stop asks first, Cancel the default.
    settings.stopButton()->click();
    ASSERT_TRUE(settings.stopQuestion());
    EXPECT_EQ(settings.stopQuestion()->defaultButton()->objectName(), QStringLiteral("keepRunningButton"));
    EXPECT_TRUE(http->isRunning()) << "nothing stops before the answer";
    settings.stopQuestion()->findChild<QPushButton*>(QStringLiteral("confirmStopButton"))->click();
    EXPECT_FALSE(http->isRunning());
    // Listening on port 0 lets the system choose a free port, which is then held; the IPv6 listen
    // on the same port may fail and its result is not checked.
    QTcpServer squatter, squatter6;
    ASSERT_TRUE(squatter.listen(QHostAddress::LocalHost, 0));
    // Without IPv6 on the machine nobody can take [::1] either.
    squatter6.listen(QHostAddress::LocalHostIPv6, squatter.serverPort());
    // The port is stored straight into the settings rather than typed, so the start reads the
    // taken port.
    SettingsStore::shared().setValue(Settings::httpPort.key, squatter.serverPort());
    settings.startButton()->click();
    ASSERT_TRUE(waitUntil([&] { return !settings.model().isStarting(); }));
    EXPECT_TRUE(settings.model().errorMessage());
    // The HTTP start fails, so the WebSocket server is not started at all and the start button
    // comes back.
    EXPECT_FALSE(webSocket->isRunning());
    EXPECT_TRUE(settings.startButton()->isVisible());
    squatter.close();
    squatter6.close();

    // A taken WebSocket port: HTTP stays up.
    QTcpServer wsSquatter, wsSquatter6;
    ASSERT_TRUE(wsSquatter.listen(QHostAddress::LocalHost, 0));
    wsSquatter6.listen(QHostAddress::LocalHostIPv6, wsSquatter.serverPort());
    // A fresh HTTP port with the taken WebSocket port: HTTP must come up and stay up while the
    // WebSocket start fails.
    SettingsStore::shared().setValue(Settings::httpPort.key, freePorts().first);
    SettingsStore::shared().setValue(Settings::wsPort.key, wsSquatter.serverPort());
    settings.startButton()->click();
    ASSERT_TRUE(waitUntil([&] { return !settings.model().isStarting(); }));
    EXPECT_TRUE(settings.model().errorMessage());
    EXPECT_TRUE(http->isRunning());
    EXPECT_FALSE(webSocket->isRunning());
    settle();
    // With HTTP still running, the stop button is the one shown.
    EXPECT_TRUE(settings.stopButton()->isVisible());
}

// New ports while the servers run: the question, then "Later" leaves them alone and "Restart Now"
// moves them; either answer closes the question.
TEST_F(SettingsSheetTest, RestartRequiredLaterAndRestartNow)
{
    // Stores free ports and starts both servers on them, then for each answer types new ports,
    // applies, and checks the alert's texts and buttons and what the answer does to the servers.
    auto [httpPort, wsPort] = freePorts();
    SettingsStore::shared().setValue(Settings::httpPort.key, httpPort);
    SettingsStore::shared().setValue(Settings::wsPort.key, wsPort);
    SettingsView& settings = openSettings();
    settings.startButton()->click();
    ASSERT_TRUE(waitUntil([&] { return http->isRunning() && webSocket->isRunning(); }));
    int stops = 0;
    // Goes with the test body, and the counting with it (the server is stopped after).
    QObject counting;
    // Counts each change to not running; a restart adds exactly one, "Later" none.
    QObject::connect(
        http.get(), &HTTPServerService::isRunningChanged, &counting, [&](bool running) { stops += !running; });

    struct Case {
        const char* answer;
        bool moves;
    };
    const Case cases[] = { { "Later", false }, { "Restart Now", true } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        // Read per case, since the second case starts from whatever the first left running.
        const quint16 oldHTTP = http->port(), oldWS = webSocket->port();
        auto [newHTTP, newWS] = freePorts();
        type(settings.httpPortField(), QString::number(newHTTP));
        QTest::keyClick(settings.httpPortField(), Qt::Key_Return);
        type(settings.wsPortField(), QString::number(newWS));
        QTest::keyClick(settings.wsPortField(), Qt::Key_Return);
        ASSERT_TRUE(settings.applyButton()->isVisible());
        settings.applyButton()->click();
        settle();
        QPointer<QMessageBox> alert = settings.restartAlert();
        ASSERT_TRUE(alert && alert->isVisible());
        EXPECT_EQ(alert->windowTitle(), QStringLiteral("Orvo Token Manager \u2014 Restart Required"));
        EXPECT_EQ(alert->text(), QStringLiteral("Restart Required"));
        EXPECT_EQ(alert->informativeText(), QStringLiteral("Port changes require restarting the API servers."));
        // The button texts are sorted before comparing, so the check holds whatever order the
        // message box lays them out in.
        QStringList answers;
        QAbstractButton* chosen = nullptr;
        for (auto* button : alert->buttons()) {
            answers << button->text();
            if (button->text() == QString::fromLatin1(c.answer))
                chosen = button;
        }
        answers.sort();
        EXPECT_EQ(answers, QStringList({ "Later", "Restart Now" }));
        ASSERT_TRUE(chosen);
        const int stopsBefore = stops;
        chosen->click();
        settle();
        // A null QPointer passes too: the alert may be deleted rather than hidden.
        EXPECT_TRUE(!alert || !alert->isVisible()) << "either answer closes the question";
        if (c.moves) {
            // Restart Now: both servers must run again with HTTP on the new port, after exactly
            // one stop.
            ASSERT_TRUE(
                waitUntil([&] { return http->port() == newHTTP && http->isRunning() && webSocket->isRunning(); }));
            EXPECT_EQ(webSocket->port(), newWS);
            EXPECT_EQ(stops, stopsBefore + 1);
        } else {
            // Longer than a restart's pause: nothing was stopped or moved meanwhile.
            QTest::qWait(int(2 * SettingsSheetModel::restartPause.count()));
            EXPECT_EQ(stops, stopsBefore);
            EXPECT_TRUE(http->isRunning() && webSocket->isRunning());
            EXPECT_EQ(http->port(), oldHTTP);
            EXPECT_EQ(webSocket->port(), oldWS);
            EXPECT_EQ(settings.model().httpPort(), newHTTP) << "the new ports stay stored for the next start";
            EXPECT_NE(curlStatus(oldHTTP), 0) << "still served on the old port";
        }
    }
}

// Servers started elsewhere on other ports: switching the API on restarts them on the stored
// ports, and the status rows show the ports they listen on.
TEST_F(SettingsSheetTest, SwitchingOnWhileRunningMovesToTheStoredPorts)
{
    // Starts both servers on ports other than the stored ones while the API is stored as off, then
    // switches the API on and checks the servers moved to the stored ports and the status rows
    // followed.
    auto [runningHTTP, runningWS] = freePorts();
    http->setPort(runningHTTP);
    webSocket->setPort(runningWS);
    // The HTTP start is a coroutine and is awaited to its end; the WebSocket start is called
    // directly.
    QCoro::waitFor(http->start());
    webSocket->start();
    ASSERT_TRUE(http->isRunning() && webSocket->isRunning());
    auto [storedHTTP, storedWS] = freePorts();
    SettingsStore::shared().setValue(Settings::apiServerEnabled.key, false);
    SettingsStore::shared().setValue(Settings::httpPort.key, storedHTTP);
    SettingsStore::shared().setValue(Settings::wsPort.key, storedWS);

    SettingsView& settings = openSettings();
    // Before the switch the status row reports the port the server actually runs on, not the
    // stored one.
    EXPECT_EQ(visible<QLabel>(settings, "httpStatus")->text(), QStringLiteral("Running on port %1").arg(runningHTTP));
    settings.apiSwitch()->click();
    ASSERT_TRUE(waitUntil([&] { return !settings.model().isStarting(); }));
    ASSERT_TRUE(http->isRunning() && webSocket->isRunning()) << settings.model().errorMessage().value_or("");
    EXPECT_EQ(http->port(), storedHTTP);
    EXPECT_EQ(webSocket->port(), storedWS);
    settle();
    EXPECT_EQ(visible<QLabel>(settings, "httpStatus")->text(), QStringLiteral("Running on port %1").arg(storedHTTP));
    EXPECT_EQ(visible<QLabel>(settings, "wsStatus")->text(), QStringLiteral("Running on port %1").arg(storedWS));
    EXPECT_NE(curlStatus(storedHTTP), 0) << "the status shows the port listened on";
    // The old port no longer answers once the servers have moved.
    EXPECT_EQ(curlStatus(runningHTTP), 0);
}

// Lists the real token slots in the menu, picks the slot of the second test token, checks that a
// refresh returns to the first slot, refuses a login without a PIN, logs in, then pictures the
// view in Russian.
TEST_F(SheetsTest, LoginViewListsSlotsAndLogsIn)
{
    LoginView view(*auth, std::make_shared<BaseUIService>(*auth, manager, SessionPolicy::classic()));
    view.resize(480, 720);
    view.show();
    // Slots load asynchronously; the menu is compared only once the view model has some.
    ASSERT_TRUE(waitUntil([&] { return !view.viewModel().availableSlots().empty(); }));
    settle();
    const auto& available = view.viewModel().availableSlots();
    // One menu item per slot, each showing the slot's display name, with the first chosen.
    ASSERT_EQ(view.tokenMenu()->count(), int(available.size()));
    for (int i = 0; i < view.tokenMenu()->count(); ++i)
        EXPECT_EQ(view.tokenMenu()->itemText(i).toStdString(), available[std::size_t(i)].displayName());
    EXPECT_EQ(view.tokenMenu()->currentIndex(), 0);
    screenshot(view, QStringLiteral("login-view"));

    // Choose the second token's slot; a refresh selects the first again.
    int tokenIndex = -1;
    // Finds the slot whose present token carries the second token's label; tokenIndex stays -1 if
    // none does, which the next assertion rejects.
    for (std::size_t i = 0; i < available.size(); ++i)
        if (available[i].isTokenPresent && manager.getTokenInfo(available[i].slotID).label == "Orvo Second")
            tokenIndex = int(i);
    ASSERT_GE(tokenIndex, 0);
    view.viewModel().setSelectedSlot(available[std::size_t(tokenIndex)]);
    // When the wanted slot is already first, a refresh would show no reset, so that check is
    // skipped.
    if (tokenIndex != 0) {
        view.refreshButton()->click();
        ASSERT_TRUE(waitUntil([&] { return !view.viewModel().isLoading(); }));
        EXPECT_EQ(view.tokenMenu()->currentIndex(), 0);
        // The slot is taken again from the view model after the refresh rather than from the
        // earlier read.
        view.viewModel().setSelectedSlot(view.viewModel().availableSlots()[std::size_t(tokenIndex)]);
    }
    // A click with an empty PIN field must show the warning banner and not log in.
    view.loginButton()->click();
    settle();
    EXPECT_EQ(view.errorBanner()->text(), QStringLiteral("⚠  Please enter PIN"));
    type(view.pinField(), QString::fromStdString(token().userPin()));
    view.loginButton()->click();
    ASSERT_TRUE(waitUntil([&] { return auth->isAuthenticated(); }));
    EXPECT_EQ(auth->currentToken()->label, "Orvo Second");
    // The PIN field is emptied after a successful login.
    EXPECT_TRUE(view.pinField()->text().isEmpty());

    LanguageService::shared().setCurrentLanguage(AppLanguage::russian);
    settle();
    screenshot(view, QStringLiteral("login-view-russian"));
    // Restores English for the shared language service.
    LanguageService::shared().setCurrentLanguage(AppLanguage::english);
}

// A reader without a token is listed by its name with " (No Token)" and can be chosen; a refresh
// chooses the first slot again.
TEST(LoginView, EmptyReadersAndRefreshChooseTheFirst)
{
    // The designated initialisers leave isTokenPresent false for the second reader, which makes it
    // the empty one.
    SlotData reader { .id = "1", .slotID = 1, .description = "Reader A", .isTokenPresent = true };
    SlotData empty { .id = "4", .slotID = 4, .description = "Reader B" };
    auto service = std::make_shared<ScriptedUIService>();
    // The service's scripted answer is one slot list holding both readers.
    service->slotAnswers = { { { reader, empty } } };
    WindowTestManager manager;
    FakeClock clock;
    // AuthenticationService here runs over a window-test manager and a fake clock, not the
    // SoftHSM2 token.
    AuthenticationService auth(manager, clock);
    LoginView view(auth, service);
    view.show();
    ASSERT_TRUE(waitUntil([&] { return view.tokenMenu()->count() == 2; }));
    EXPECT_EQ(view.tokenMenu()->itemText(0), QStringLiteral("[1] Reader A"));
    EXPECT_EQ(view.tokenMenu()->itemText(1), QStringLiteral("[4] Reader B (No Token)"));
    EXPECT_EQ(view.tokenMenu()->currentIndex(), 0);
    view.tokenMenu()->setCurrentIndex(1);
    // setCurrentIndex does not emit activated, which Qt sends only for a user's choice, so the
    // signal is emitted by hand to drive the view's handler.
    emit view.tokenMenu()->activated(1);
    EXPECT_EQ(view.viewModel().selectedSlot(), empty);
    view.refreshButton()->click();
    // The refresh is done once a second slot request has been made and loading has ended.
    ASSERT_TRUE(waitUntil([&] { return service->slotCalls.size() == 2 && !view.viewModel().isLoading(); }));
    settle();
    EXPECT_EQ(view.viewModel().selectedSlot(), reader);
    EXPECT_EQ(view.tokenMenu()->currentIndex(), 0);
}

// Return and Escape, in a field, on the close button or on the window, end no sheet and lose
// nothing typed: only the close button and the manager's close do.
TEST_F(SettingsSheetTest, ReturnAndEscapeLeaveEverySheetOpen)
{
    login();
    MainWindowServices built = withServers(sheetServices());
    for (const MenuSheetType sheet : { MenuSheetType::settings, MenuSheetType::certificates, MenuSheetType::changePIN,
             MenuSheetType::importCertificate, MenuSheetType::virtualToken }) {
        SCOPED_TRACE(int(sheet));
        QPointer<SheetWindow> window = showSheet(sheet, built);
        settle();
        window->activateWindow();
        // The window itself is always a target; the field and close buttons are added when
        // present.
        std::vector<QWidget*> targets { window.data() };
        QLineEdit* typedInto = nullptr;
        // Takes the first line edit that is shown, enabled and not read-only; a sheet without one
        // is tried on the window and buttons alone.
        for (auto* field : window->findChildren<QLineEdit*>()) {
            if (field->isVisible() && field->isEnabled() && !field->isReadOnly()) {
                typedInto = field;
                break;
            }
        }
        if (typedInto) {
            typedInto->setFocus();
            type(typedInto, QStringLiteral("4242"));
            targets.push_back(typedInto);
        }
        // Close buttons are found by three object names used across the sheets; keys pressed on
        // them must not act like a click.
        for (auto* button : window->findChildren<QPushButton*>()) {
            const QString name = button->objectName();
            if (button->isVisible() && (name == "closeSheet" || name == "closeSymbol" || name == "close"))
                targets.push_back(button);
        }
        for (QWidget* target : targets) {
            for (const Qt::Key key : { Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape }) {
                target->setFocus();
                QTest::keyClick(target, key);
                settle();
                // ASSERT stops the case before a deleted window would be dereferenced on the next
                // line.
                ASSERT_FALSE(window.isNull()) << target->objectName().toStdString() << " key " << key;
                EXPECT_TRUE(window->isVisible()) << target->objectName().toStdString() << " key " << key;
            }
        }
        if (typedInto) {
            // A port field shows a stored port with the locale's grouping.
            EXPECT_EQ(typedInto->text().remove(QLocale().groupSeparator()), QStringLiteral("4242"))
                << "what was typed stays";
        }
        // Only now is the window closed, and it must be destroyed.
        window->close();
        settle();
        EXPECT_TRUE(window.isNull());
    }
}

} // namespace
} // namespace orvo::test
