// Change PIN and import against the SoftHSM2 token: the checklist and outlines, a real PIN change
// with its spinner and the logout 1.5 s later (also after the screen is gone), and PEM and PFX
// imports that the token keeps beside its older objects, with the form's rules and its reset; and
// Tab around every panel screen.
#include "app/ChangePINViewModel.h"
#include "app/ImportCertificateViewModel.h"
#include "signing/CertificateImportService.h"
#include "ui/main/ClassicCertificatesScreen.h"
#include "ui/main/ClassicChangePINScreen.h"
#include "ui/main/ClassicControls.h"
#include "ui/main/ClassicHomeScreen.h"
#include "ui/main/ClassicImportScreen.h"
#include "ui/main/ScreenParts.h"
#include "ui/main/ScreensTestSupport.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QKeyEvent>
#include <QScrollBar>
#include <QTest>
#include <QTextEdit>

namespace orvo::test
{
namespace
{

using namespace std::chrono_literals;
using PINChecklist::Outline;
using Face = ClassicRootState::Face;

// The open dialog answers with the file the test names.
class ScriptedOpenChooser : public FileOpenChooser
{
public:
    // Records the request, then calls done at once with the scripted answer. An empty answer plays
    // a cancelled dialog.
    void chooseFile(const Request& request, Chosen done) override
    {
        requests.push_back(request);
        done(answer);
    }
    std::optional<std::filesystem::path> answer;
    std::vector<Request> requests;
};

// Types as a keyboard would, letters outside ASCII included.
void typeInto(ClassicPlainField* field, const QString& text)
{
    QLineEdit* edit = field->lineEdit();
    // Select-all then Backspace clears the field through key input, so clearing goes through the
    // same edit path as typing.
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Backspace);
    for (const QChar c : text) {
        // Each character is sent as its own press and release carrying only text, with key code 0.
        // Characters with no Qt key, such as Cyrillic letters or a combining accent, arrive
        // exactly as typed.
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
        QCoreApplication::sendEvent(edit, &press);
        QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(c));
        QCoreApplication::sendEvent(edit, &release);
    }
}

class FormScreensTest : public ScreensTest
{
protected:
    void SetUp() override
    {
        ScreensTest::SetUp();
        // The importer is built after the base SetUp because it takes manager, software and
        // storage from the fixture.
        importer = std::make_unique<CertificateImportService>(manager, *software, *storage);
    }

    void openForms()
    {
        // The form services are added to the usual screen services before the window is built. The
        // window is then activated and events settled, so the panel is ready before a test
        // navigates.
        MainWindowServices built = screenServices();
        addForms(built, *importer, chooser);
        window = std::make_unique<ClassicMainWindow>(built);
        window->activate();
        settle();
    }

    ClassicChangePINScreen* changePIN()
    {
        // Returns the screen found after navigation, or null. Every caller ASSERTs on it before
        // use.
        go(ClassicRoute::changePIN());
        return screen<ClassicChangePINScreen>();
    }

    void fill(ClassicChangePINScreen& pin, const QString& current, const QString& next, const QString& confirm)
    {
        typeInto(pin.currentField(), current);
        typeInto(pin.newField(), next);
        typeInto(pin.confirmField(), confirm);
    }

    // The labels of the token's certificate objects.
    std::vector<std::string> certificateLabels()
    {
        std::vector<std::string> labels;
        // The listing runs under the current session, which is dereferenced, so a login must come
        // first. Ids are sorted so the before and after lists can be compared regardless of token
        // order.
        for (const CertificateInfo& info : QCoro::waitFor(listing->getCertificates(*auth->currentSessionID(), "t")))
            labels.push_back(info.id);
        std::sort(labels.begin(), labels.end());
        return labels;
    }

    ScriptedOpenChooser chooser;
    // Created in SetUp and shared by every import test.
    std::unique_ptr<CertificateImportService> importer;
};

TEST_F(FormScreensTest, TheChecklistAndOutlinesFollowWhatIsTyped)
{
    login();
    openForms();
    ClassicChangePINScreen* pin = changePIN();
    ASSERT_TRUE(pin);
    using Rows = std::array<bool, 5>;
    struct Case {
        const char* name;
        const char* current;
        const char* next;
        const char* confirm;
        Rows rows;
        Outline newOutline;
        Outline confirmOutline;
        bool enabled;
    };
    // clang-format off
    const Case cases[] = {
        { "empty", "", "", "", { false, false, false, false, false }, Outline::neutral, Outline::neutral, false },
        { "valid", "123456", "Abcd*12", "Abcd*12", { true, true, true, true, true }, Outline::valid, Outline::valid, true },
        { "new equals current", "Abcd*12", "Abcd*12", "Abcd*12", { true, true, true, true, true }, Outline::invalid,
            Outline::valid, false },
        // É typed as one character, then as E and a combining accent: the same PIN to the rules.
        { "new equals current in another Unicode form", "\xC3\x89" "abcd*1", "E\xCC\x81" "abcd*1",
            "E\xCC\x81" "abcd*1", { true, true, true, true, true }, Outline::invalid, Outline::valid, false },
        { "Cyrillic capital only", "123456", "Жabcd*1", "", { true, true, true, false, false }, Outline::invalid,
            Outline::neutral, false },
        { "only the confirmation", "123456", "", "Abcd*12", { false, false, false, false, false }, Outline::neutral,
            Outline::invalid, false },
        { "repeat differs", "123456", "Abcd*12", "Abcd*13", { true, true, true, true, false }, Outline::valid,
            Outline::invalid, false },
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fill(*pin, QString::fromUtf8(c.current), QString::fromUtf8(c.next), QString::fromUtf8(c.confirm));
        EXPECT_EQ(pin->checklist(), c.rows);
        EXPECT_EQ(pin->newOutline(), c.newOutline);
        EXPECT_EQ(pin->confirmOutline(), c.confirmOutline);
        EXPECT_EQ(pin->changeButton()->isEnabled(), c.enabled);
        // Every row met and the button off: the form says why.
        EXPECT_EQ(pin->samePINNote()->isVisibleTo(pin), std::string_view(c.name).starts_with("new equals current"));
    }
    // A partly filled form, with the confirmation empty, is captured for the checklist screenshot.
    fill(*pin, QStringLiteral("123456"), QStringLiteral("Abcd*1"), QString());
    shoot(QStringLiteral("change-pin-checklist"));
    language.setCurrentLanguage(AppLanguage::russian);
    // The screen is fetched again after the language switch instead of reusing the earlier
    // pointer.
    pin = changePIN();
    fill(*pin, QStringLiteral("123456"), QStringLiteral("Abcd*1"), QStringLiteral("Abcd*2"));
    shoot(QStringLiteral("change-pin-ru"));
    // English is restored so later tests read the English texts.
    language.setCurrentLanguage(AppLanguage::english);
}

TEST_F(FormScreensTest, AGuestOpeningItFromTheMenuIsToldThereIsNoSession)
{
    openForms();
    // In guest mode there is no session, yet the menu notification still opens the form.
    window->rootState().enterGuestMode();
    settle();
    notifications.post(Notifications::showChangePINFromMenu);
    settle();
    ClassicChangePINScreen* pin = screen<ClassicChangePINScreen>();
    ASSERT_TRUE(pin);
    fill(*pin, QStringLiteral("123456"), QStringLiteral("Abcd*12"), QStringLiteral("Abcd*12"));
    // Calls are cleared just before the click. An empty record afterwards shows the click itself
    // never reached the token.
    manager.clearCalls();
    pin->changeButton()->click();
    settle();
    EXPECT_FALSE(pin->errorBanner()->isHidden());
    EXPECT_EQ(pin->errorBanner()->text(), QStringLiteral("No active session. Please login first."));
    EXPECT_TRUE(manager.calls().empty()) << "the token is not touched";
}

TEST_F(FormScreensTest, ARealChangeThenTheLogoutOneAndAHalfSecondsLater)
{
    const QString oldPIN = QString::fromStdString(token().userPin());
    const QString newPIN = QStringLiteral("Orvo*2024");
    login();
    openForms();
    ClassicChangePINScreen* pin = changePIN();
    ASSERT_TRUE(pin);
    int announced = 0;
    notifications.addObserver(
        Notifications::pinChangedSuccessfully, window.get(), [&](const Notification&) { ++announced; });

    // A wrong current PIN: the token's refusal in the banner, the fields kept.
    fill(*pin, QStringLiteral("654321"), newPIN, newPIN);
    pin->changeButton()->click();
    // The change runs asynchronously, so the test waits for loading to end before reading the
    // banner.
    ASSERT_TRUE(waitUntil([&] { return !pin->viewModel().isLoading(); }));
    settle();
    EXPECT_TRUE(pin->errorBanner()->text().startsWith(QStringLiteral("PIN change error: ")))
        << pin->errorBanner()->text().toStdString();
    EXPECT_EQ(pin->newField()->text(), newPIN);
    shoot(QStringLiteral("change-pin-error"));

    // The right one: the spinner shows while the token works; the window is not frozen.
    std::vector<bool> spinnerWhileLoading;
    // Each model change during loading records whether the button shows its spinner. The vector
    // must be non-empty, which proves at least one change was seen mid-change.
    QObject::connect(&pin->viewModel(), &ChangePINViewModel::changed, pin, [&] {
        if (pin->viewModel().isLoading())
            spinnerWhileLoading.push_back(pin->changeButton()->showsSpinner());
    });
    // Only the current PIN is retyped. The new and confirmation fields still hold what survived
    // the failed attempt.
    typeInto(pin->currentField(), oldPIN);
    pin->changeButton()->click();
    ASSERT_TRUE(waitUntil([&] { return !pin->viewModel().isLoading(); }));
    settle();
    ASSERT_FALSE(spinnerWhileLoading.empty());
    EXPECT_TRUE(std::all_of(spinnerWhileLoading.begin(), spinnerWhileLoading.end(), [](bool shown) { return shown; }))
        << "the spinner shows whenever the window redraws during the change";
    EXPECT_TRUE(pin->errorBanner()->isHidden());
    EXPECT_EQ(pin->successBanner()->text(), QStringLiteral("PIN changed successfully. Logging out..."));
    EXPECT_TRUE(pin->newField()->text().isEmpty() && pin->currentField()->text().isEmpty());
    EXPECT_EQ(pin->checklist(), (std::array<bool, 5> {}));
    EXPECT_FALSE(pin->changeButton()->isEnabled());
    shoot(QStringLiteral("change-pin-success"));

    // The test clock is moved manually. At 1499 ms the session is still open; one more millisecond
    // triggers the logout, which pins the delay at exactly 1500 ms.
    clock.advance(1499ms);
    settle();
    EXPECT_TRUE(auth->isAuthenticated());
    clock.advance(1ms);
    ASSERT_TRUE(waitUntil([&] { return window->face() == Face::login; }));
    EXPECT_FALSE(auth->isAuthenticated());
    // The success notification must arrive exactly once.
    ASSERT_TRUE(waitUntil([&] { return announced == 1; }));

    // The new PIN opens the token, the old one no longer does; then the old one is put back.
    QCoro::waitFor(auth->authenticate(tokenSlot(), oldPIN.toStdString()));
    EXPECT_FALSE(auth->isAuthenticated());
    QCoro::waitFor(auth->authenticate(tokenSlot(), newPIN.toStdString()));
    ASSERT_TRUE(auth->isAuthenticated());
    manager.changePIN(*auth->currentSessionID(), newPIN.toStdString(), oldPIN.toStdString());
}

TEST_F(FormScreensTest, LeavingTheScreenDoesNotDropTheAnnouncedLogout)
{
    const std::string oldPIN = token().userPin();
    login();
    openForms();
    ClassicChangePINScreen* pin = changePIN();
    ASSERT_TRUE(pin);
    int announced = 0;
    notifications.addObserver(
        Notifications::pinChangedSuccessfully, window.get(), [&](const Notification&) { ++announced; });
    fill(*pin, QString::fromStdString(oldPIN), QStringLiteral("Orvo*2024"), QStringLiteral("Orvo*2024"));
    pin->changeButton()->click();
    // The wait is for the success message, not the end of loading, so the screen is left while the
    // logout is still pending.
    ASSERT_TRUE(waitUntil([&] { return pin->viewModel().successMessage().has_value(); }));
    // QPointer becomes null when the screen is destroyed, which navigating home must do.
    QPointer<ClassicChangePINScreen> left = pin;
    go(ClassicRoute::home());
    EXPECT_TRUE(left.isNull()) << "the screen and its model are gone";
    // The screen is gone, yet the pending logout still fires after 1500 ms and shows the login
    // face.
    clock.advance(1500ms);
    ASSERT_TRUE(waitUntil([&] { return !auth->isAuthenticated() && announced == 1; }));
    EXPECT_EQ(window->face(), Face::login);

    QCoro::waitFor(auth->authenticate(tokenSlot(), "Orvo*2024"));
    ASSERT_TRUE(auth->isAuthenticated());
    manager.changePIN(*auth->currentSessionID(), "Orvo*2024", oldPIN);
}

class ImportTest : public FormScreensTest
{
protected:
    ClassicImportScreen* importScreen()
    {
        go(ClassicRoute::importCertificate());
        return screen<ClassicImportScreen>();
    }

    // Scripts the dialog's answer and presses the chooser button. The path is not checked for
    // existence here.
    std::filesystem::path choose(ClassicImportScreen& screen, const std::filesystem::path& file)
    {
        chooser.answer = file;
        screen.chooserButton()->click();
        settle();
        return file;
    }

    void importAndWait(ClassicImportScreen& screen)
    {
        screen.importButton()->click();
        // A fatal assertion inside this helper returns only from the helper, not from the calling
        // test.
        ASSERT_TRUE(waitUntil([&] { return !screen.viewModel()->isLoading(); }));
        settle();
    }

    // A self-signed certificate, as PEM, and with its key in a PKCS#12 file under a password.
    void makeFiles()
    {
        // OpenSSL writes a self-signed RSA certificate and its unencrypted key into the test
        // folder. The file name has a space, which the derived label must keep.
        runOpenSSL({ "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "imported.key", "-subj",
                       "/CN=Imported PEM/O=Orvo Bank", "-days", "365", "-out", "Imported PEM.pem" },
            folder.path());
        // The PKCS#12 file deliberately uses an upper-case extension.
        writePFX("/CN=Imported PFX/O=Orvo Bank", "Signer Kept.PFX");
    }
};

TEST_F(ImportTest, PEMAndPFXLandOnTheTokenBesideItsOlderObjectsAndListsReload)
{
    makeFiles();
    login();
    openForms();
    const std::vector<std::string> before = certificateLabels();
    // The token starts with two certificate objects, and both must survive the imports.
    ASSERT_EQ(before.size(), 2u);
    // A list open elsewhere follows the imports.
    const MainWindowServices elsewhereServices = screenServices();
    // A second certificates screen with its own services but the panel's shared state. It must
    // reload by itself when imports happen.
    ClassicCertificatesScreen elsewhere(elsewhereServices, panel()->state());
    elsewhere.show();
    ASSERT_TRUE(waitUntil([&] { return !elsewhere.viewModel().isLoading() && elsewhere.rows().size() == 2; }));

    ClassicImportScreen* form = importScreen();
    ASSERT_TRUE(form);
    EXPECT_EQ(form->fileTitle(), QStringLiteral("Select certificate file"));
    EXPECT_FALSE(form->importButton()->isEnabled());

    choose(*form, folder / "Imported PEM.pem");
    // The file dialog must have been asked exactly once, with the import prompt.
    ASSERT_EQ(chooser.requests.size(), 1u);
    EXPECT_EQ(chooser.requests[0].message, "Select a certificate file to import");
    EXPECT_EQ(form->fileTitle(), QStringLiteral("Imported PEM.pem"));
    // The label defaults to the file name without its extension.
    EXPECT_EQ(form->labelField()->text(), QStringLiteral("Imported PEM"));
    EXPECT_TRUE(form->passwordField()->isHidden());
    EXPECT_TRUE(form->importButton()->isEnabled());
    importAndWait(*form);
    ASSERT_FALSE(form->successBanner()->isHidden()) << form->errorBanner()->text().toStdString();
    EXPECT_TRUE(form->successBanner()->text().startsWith(
        QStringLiteral("Certificate 'Imported PEM' imported successfully!\nObject handle: ")));

    choose(*form, folder / "Signer Kept.PFX");
    EXPECT_FALSE(form->passwordField()->isHidden()) << "capital PFX asks for the password";
    EXPECT_TRUE(form->successBanner()->isHidden()) << "a new choice clears the messages";
    typeInto(form->passwordField(), QStringLiteral("pfx-secret"));
    shoot(QStringLiteral("import-p12"));
    importAndWait(*form);
    ASSERT_FALSE(form->successBanner()->isHidden()) << form->errorBanner()->text().toStdString();

    const std::vector<std::string> after = certificateLabels();
    // Two imports on top of two older objects give four, and each earlier label must still be
    // present.
    EXPECT_EQ(after.size(), 4u);
    for (const std::string& label : before)
        EXPECT_NE(std::find(after.begin(), after.end(), label), after.end()) << label << " stays";
    // The other list must reach four rows on its own, showing that imports make open lists reload.
    ASSERT_TRUE(waitUntil([&] { return !elsewhere.viewModel().isLoading() && elsewhere.rows().size() == 4; }));
}

TEST_F(ImportTest, TheFormsRules)
{
    makeFiles();
    login();
    openForms();
    ClassicImportScreen* form = importScreen();
    ASSERT_TRUE(form);

    // A PKCS#12 file, then a PEM one: the field hides and what was typed in it goes.
    choose(*form, folder / "bundle.p12");
    // Choosing a PKCS#12 path shows the password field before any import is tried.
    EXPECT_FALSE(form->passwordField()->isHidden());
    typeInto(form->passwordField(), QStringLiteral("typed"));
    choose(*form, folder / "Imported PEM.pem");
    EXPECT_TRUE(form->passwordField()->isHidden());
    // Switching to PEM hides the field and also empties the password held by the view model.
    EXPECT_TRUE(form->viewModel()->passwordInput().empty());

    // Cancelling the dialog changes nothing; an empty label turns the button off.
    chooser.answer.reset();
    form->chooserButton()->click();
    EXPECT_EQ(form->fileTitle(), QStringLiteral("Imported PEM.pem"));
    typeInto(form->labelField(), QString());
    EXPECT_FALSE(form->importButton()->isEnabled());
    typeInto(form->labelField(), QStringLiteral("Renamed"));
    EXPECT_TRUE(form->importButton()->isEnabled());

    // A file gone since it was chosen.
    const std::filesystem::path gone = folder / "gone.cer";
    // The file exists when chosen and is deleted before import, so the failure comes from the
    // import step.
    std::filesystem::copy_file(folder / "Imported PEM.pem", gone);
    choose(*form, gone);
    std::filesystem::remove(gone);
    importAndWait(*form);
    EXPECT_EQ(form->errorBanner()->text(), QStringLiteral("The file was not found."));
    EXPECT_EQ(form->labelField()->text(), QStringLiteral("gone")) << "the form stays for a retry";
    shoot(QStringLiteral("import-error"));

    // A long path gives way in its middle; the name line keeps the name.
    const std::string longFolder = std::string(90, 'x');
    std::filesystem::create_directories(folder / longFolder);
    std::filesystem::copy_file(folder / "Imported PEM.pem", folder / longFolder / "Long Name.crt");
    choose(*form, folder / longFolder / "Long Name.crt");
    EXPECT_TRUE(form->filePath().contains(QStringLiteral("\u2026")));
    EXPECT_TRUE(form->filePath().endsWith(QStringLiteral("Long Name.crt")));
    EXPECT_TRUE(form->filePath().startsWith(QString::fromStdString(folder.path().string()).left(4)));
}

TEST_F(ImportTest, TheResetTwoSecondsLaterSparesWhatTheUserChangedMeanwhile)
{
    makeFiles();
    login();
    openForms();
    ClassicImportScreen* form = importScreen();
    ASSERT_TRUE(form);
    choose(*form, folder / "Signer Kept.PFX");
    typeInto(form->passwordField(), QStringLiteral("pfx-secret"));
    importAndWait(*form);
    ASSERT_FALSE(form->successBanner()->isHidden()) << form->errorBanner()->text().toStdString();
    // At 1999 ms the success banner is still up. The next millisecond triggers the reset, which
    // pins its delay at 2000 ms.
    clock.advance(1999ms);
    EXPECT_FALSE(form->successBanner()->isHidden());
    clock.advance(1ms);
    settle();
    EXPECT_TRUE(form->successBanner()->isHidden());
    EXPECT_EQ(form->fileTitle(), QStringLiteral("Select certificate file"));
    EXPECT_TRUE(form->labelField()->text().isEmpty());
    EXPECT_TRUE(form->viewModel()->passwordInput().empty());
    // The reset empties the password but leaves its field visible until another file is chosen.
    EXPECT_FALSE(form->passwordField()->isHidden()) << "the field stays until another file is chosen";

    // Edited within the two seconds: the form stays.
    choose(*form, folder / "Imported PEM.pem");
    importAndWait(*form);
    ASSERT_FALSE(form->successBanner()->isHidden()) << form->errorBanner()->text().toStdString();
    // A label edit within the two seconds must cancel the reset: both the label and the chosen
    // file stay.
    typeInto(form->labelField(), QStringLiteral("Next one"));
    clock.advance(2000ms);
    settle();
    EXPECT_EQ(form->labelField()->text(), QStringLiteral("Next one"));
    EXPECT_EQ(form->fileTitle(), QStringLiteral("Imported PEM.pem"));
}

TEST_F(ImportTest, WithoutASessionNothingIsImported)
{
    makeFiles();
    openForms();
    window->rootState().enterGuestMode();
    settle();
    notifications.post(Notifications::showImportCertificateFromMenu);
    settle();
    ClassicImportScreen* form = screen<ClassicImportScreen>();
    ASSERT_TRUE(form);
    choose(*form, folder / "Imported PEM.pem");
    // The button's enabled state depends only on a file and a label, not on a session, so the
    // session check happens on click.
    EXPECT_TRUE(form->importButton()->isEnabled()) << "a file and a label are enough for the button";
    manager.clearCalls();
    form->importButton()->click();
    settle();
    EXPECT_EQ(form->errorBanner()->text(), QStringLiteral("No active session. Please login first."));
    EXPECT_TRUE(manager.calls().empty());
    // Back from the import screen returns to the certificates route.
    form->header()->backButton()->click();
    EXPECT_EQ(panel()->state().route(), ClassicRoute::certificates());
}

} // namespace
} // namespace orvo::test

namespace orvo::test
{
namespace
{

// What a Tab stop is there for: a control, a text the keys select, or an area the keys scroll.
bool stopActs(const QWidget* stop)
{
    // Buttons, line edits, combo boxes and item views always act. Item views are also scroll
    // areas, so they are checked before the scroll rule applies to them.
    if (qobject_cast<const QAbstractButton*>(stop) || qobject_cast<const QLineEdit*>(stop)
        || qobject_cast<const QComboBox*>(stop) || qobject_cast<const QAbstractItemView*>(stop))
        return true;
    // A text edit acts only when its text can be selected from the keyboard. Since QTextEdit is a
    // scroll area too, this check must come before the scroll-area rule.
    if (const auto* text = qobject_cast<const QTextEdit*>(stop))
        return text->textInteractionFlags().testFlag(Qt::TextSelectableByKeyboard);
    // Any other scroll area acts only when it can scroll, meaning either scroll bar has a maximum
    // above zero.
    if (const auto* area = qobject_cast<const QAbstractScrollArea*>(stop))
        return area->verticalScrollBar()->maximum() > 0 || area->horizontalScrollBar()->maximum() > 0;
    return false;
}

// Tab around each screen of the panel, once round: no stop is a container that does nothing (the
// scrolled content area was one).
TEST_F(FormScreensTest, EveryTabStopOfEveryScreenActs)
{
    // One virtual certificate gives the detail route a certificate to open.
    virtualCertificates = { virtualCertificate("/CN=Virtual Signer/O=Orvo Bank KMS") };
    login();
    openForms();
    // Focus and Tab only work in the active window, so activation is awaited first.
    QApplication::setActiveWindow(window.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    const struct {
        const char* name;
        ClassicRoute route;
    } screens[] = {
        { "home", ClassicRoute::home() },
        { "certificates", ClassicRoute::certificates() },
        { "certificate detail", ClassicRoute::certificateDetail(virtualCertificates.front()) },
        { "change PIN", ClassicRoute::changePIN() },
        { "import", ClassicRoute::importCertificate() },
        { "settings", ClassicRoute::settings() },
        { "about", ClassicRoute::about() },
    };
    for (const auto& shown : screens) {
        SCOPED_TRACE(shown.name);
        go(shown.route);
        settle();
        std::vector<QWidget*> stops;
        // Up to 80 Tabs are pressed, and the loop stops when focus returns to the first stop.
        // stops then holds one full round. Before any widget has focus, Tab goes to the window.
        for (int i = 0; i < 80; ++i) {
            QWidget* from = QApplication::focusWidget();
            QTest::keyClick(from ? from : window.get(), Qt::Key_Tab);
            QWidget* now = QApplication::focusWidget();
            ASSERT_TRUE(now);
            if (!stops.empty() && now == stops.front())
                break;
            stops.push_back(now);
        }
        // At least two stops must exist. Reaching 80 means focus never came back to the first
        // stop.
        EXPECT_GT(stops.size(), 1u);
        EXPECT_LT(stops.size(), 80u) << "Tab never came round";
        for (QWidget* stop : stops) {
            EXPECT_TRUE(stopActs(stop)) << stop->metaObject()->className() << " " << stop->objectName().toStdString()
                                        << " takes a Tab stop and does nothing";
        }
    }
}

} // namespace
} // namespace orvo::test
