// A person with a keyboard and no mouse: the composition root and the main window on a 1366x768
// Xvfb with a window manager, a SoftHSM2 token and a stub bank on loopback. xdotool sends key
// events only: the PIN typed into the login screen, every Tab stop of home a control, a PIN change
// with the eye buttons out of the way, a PKCS#12 import through the file dialog, an expired
// certificate refused by the warning, rows reached with Tab and the arrows, a page's signature
// through the PIN dialog, and a virtual token issued through the bank. The test reads the widgets
// to know where the focus is; it never moves it. Screenshots are kept in the build folder's
// test-artifacts.
#include "StubBank.h"
#include "TestCA.h"
#include "app/ClassicPanelState.h"
#include "core/Conversions.h"
#include "platform/AppConfig.h"
#include "platform/Settings.h"
#include "platform/SettingsStore.h"
#include "root/Application.h"
#include "store/ActiveSignCertStore.h"
#include "support/AgentProcess.h"
#include "support/BuildLocations.h"
#include "support/EventLoop.h"
#include "support/FreePort.h"
#include "support/PrivateSettings.h"
#include "support/Process.h"
#include "support/SoftHSMToken.h"
#include "support/TempDir.h"
#include "support/TestMain.h"
#include "support/TestPKI.h"
#include "support/XvfbDisplay.h"
#include "ui/main/ClassicCertificateRow.h"
#include "ui/main/ClassicComponents.h"
#include "ui/main/ClassicControls.h"
#include "ui/main/ClassicImportScreen.h"
#include "ui/main/ClassicMainWindow.h"
#include "ui/main/ClassicPanelView.h"
#include "ui/main/ScreenParts.h"
#include "ui/shell/SignaturePINDialogController.h"
#include "ui/virtual/VirtualTokenIssuePage.h"
#include "ui/virtual/VirtualTokenParts.h"
#include "ui/virtual/VirtualTokenView.h"
#include "ui_VirtualTokenIssuePage.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace orvo::test
{

XvfbDisplay* desktop = nullptr;

namespace
{

using namespace std::chrono_literals;
using Face = ClassicRootState::Face;

constexpr const char* newPIN = "Walk-99A";
constexpr const char* pfxPassword = "walk-pass";
constexpr const char* softwarePIN = "Secret-1A";
constexpr const char* untrustedOrigin = "https://shop.example";

// Keys through the X server, to whichever window has the focus.
void press(const std::string& key)
{
    desktop->xdotool({ "key", "--delay", "30", key });
    pumpFor(250);
}

void type(const std::string& text)
{
    desktop->xdotool({ "type", "--delay", "40", text });
    pumpFor(250);
}

QWidget* focused()
{
    return QApplication::focusWidget();
}

// Tab until the focus is on `target` (the chain is a ring); false when it never gets there.
bool tabTo(const QWidget* target, int most = 40)
{
    for (int i = 0; i < most && focused() != target; ++i)
        press("Tab");
    if (focused() != target) {
        const QWidget* now = focused();
        ADD_FAILURE() << "Tab never reached " << (target ? target->objectName().toStdString() : "nothing")
                      << (target && !target->isEnabled() ? " (disabled)" : "") << "; the focus is on "
                      << (now ? std::string(now->metaObject()->className()) + " " + now->objectName().toStdString()
                              : "nothing");
    }
    return focused() == target;
}

template <typename T> T* named(QWidget* root, const char* name)
{
    return root ? root->findChild<T*>(QString::fromLatin1(name)) : nullptr;
}

// The home screen's tile with this title.
QAbstractButton* tile(QWidget* screen, const QString& title)
{
    for (auto* candidate : screen->findChildren<ClassicActionTile*>())
        if (candidate->text() == title)
            return candidate;
    return nullptr;
}

// The focus is where a keyboard user sees it: a ring in the palette's highlight around it.
void expectRingAround(const ClassicMainWindow& window, const QWidget* control)
{
    const QWidget* ring = window.findChild<QWidget*>(QStringLiteral("focusRing"));
    ASSERT_TRUE(ring && ring->isVisible()) << "no focus ring";
    const QRect drawn(ring->mapTo(&window, QPoint(0, 0)), ring->size());
    const QRect around(control->mapTo(&window, QPoint(0, 0)), control->size());
    EXPECT_TRUE(drawn.intersects(around));
    EXPECT_GE(drawn.width(), around.width());
}

void keep(const std::string& name)
{
    EXPECT_TRUE(desktop->screenshot(testArtifactFolder() / ("keyboard-walk-" + name + ".png")));
}

// The bank's side of an issuance: a code by SMS, the user known, a certificate at once.
void answerAsABank(StubBank& bank, const TestCA& ca)
{
    bank.on("/api/get_otp_sms", [](const StubRequest&) { return StubAnswer { 200, R"({"status":"success"})" }; });
    bank.on("/api/check_user", [](const StubRequest&) {
        const nlohmann::json reply { { "status", "success" },
            { "user",
                { { "user_id", 4242 },
                    { "subject",
                        { { "commonName", "ALIYEV VALI" }, { "country", "UZ" }, { "uzINN", "306512345" } } } } } };
        return StubAnswer { 200, reply.dump() };
    });
    bank.on("/api/get_certificate_ibank", [&ca](const StubRequest& request) {
        const Bytes csr = *base64Data(request.formFields().at("csr"));
        const nlohmann::json reply { { "status", "success" }, { "mode", "auto" }, { "request_id", 55 },
            { "certificate_base64", base64String(ca.issue(csr, "7A01B2C3")) }, { "serialnumber", "7A01B2C3" } };
        return StubAnswer { 200, reply.dump() };
    });
    bank.on("/api/set_cert_status", [](const StubRequest&) { return StubAnswer { 200, "" }; });
}

TEST(KeyboardWalk, LoginChangePINImportSignAndIssueWithKeysAlone)
{
    if (!desktop)
        GTEST_SKIP() << "needs Xvfb, openbox, xdotool and ImageMagick";
    TempDir folder("orvo-keyboard-walk");
    StubBank bank;
    TestCA ca;
    answerAsABank(bank, ca);
    TestPKI pki;
    const auto now = std::chrono::system_clock::now();
    const auto expired = pki.issue("EXPIRED WALK", now - 24h * 400, now - 24h * 35);
    const auto pfx = pki.pkcs12(expired, pfxPassword);
    std::ofstream(folder / "expired.p12", std::ios::binary)
        .write(reinterpret_cast<const char*>(pfx.data()), std::streamsize(pfx.size()));

    AppConfig::registerDefaults();
    auto& settings = SettingsStore::shared();
    const quint16 webSocketPort = freePort();
    settings.setValue("wsPort", webSocketPort);
    for (const char* key : { "wsAdditionalPort", "httpPort", "httpsPort" })
        settings.setValue(key, freePort());
    settings.setValue(
        Settings::kmsExtraBanks.key, QStringList { QString::fromStdString("Stub Bank=" + bank.url("/")) });
    settings.setValue(Settings::kmsToken.key, "T-1");
    settings.setValue(Settings::kmsBankName.key, "Stub Bank");
    settings.setValue(Settings::kmsBankURL.key, QString::fromStdString(bank.url("/")));

    Application application;
    MainWindowServices services = application.mainWindowServices();
    services.virtualTokenScreen
        = [&application](const QString& title, std::function<void()> onClose, QWidget* parent) -> QWidget* {
        return new VirtualTokenView(title, std::move(onClose),
            { application.virtualTokens(), application.kmsClient(), application.virtualPinAge(), application.language(),
                &application.activeCertificate() },
            parent);
    };
    ClassicMainWindow window(std::move(services));
    application.start();
    window.activate();
    const auto panel = [&window] { return qobject_cast<ClassicPanelView*>(window.faceWidget()); };
    const auto route = [&] { return panel() ? panel()->state().route().kind() : ClassicRoute::Kind::home; };

    // The login screen opens with the focus in its PIN field.
    ASSERT_TRUE(waitUntil([&] { return window.isActiveWindow(); }, 20000)) << "the window never got the focus";
    const auto loginField = [&window] {
        auto* field = named<ClassicSecureField>(window.faceWidget(), "pinField");
        return field ? field->lineEdit() : nullptr;
    };
    ASSERT_TRUE(waitUntil([&] { return loginField() && focused() == loginField(); }, 20000))
        << "the PIN field has no focus at open";
    expectRingAround(window, named<QWidget>(window.faceWidget(), "pinField"));
    keep("login");
    type(SoftHSMEnvironment::token().userPin());
    press("Return");
    ASSERT_TRUE(waitUntil([&] { return window.face() == Face::fullPanel; }, 20000)) << "the login failed";

    // Once round the home screen by Tab: every stop is a control, none the content area around them.
    {
        std::vector<QWidget*> stops;
        for (int i = 0; i < 30; ++i) {
            press("Tab");
            if (!stops.empty() && focused() == stops.front())
                break;
            stops.push_back(focused());
        }
        EXPECT_GT(stops.size(), 1u);
        for (const QWidget* stop : stops)
            EXPECT_TRUE(qobject_cast<const QAbstractButton*>(stop) || qobject_cast<const QLineEdit*>(stop))
                << (stop ? stop->metaObject()->className() : "nothing") << " takes a Tab stop and does nothing";
    }

    // Change PIN: the tile, then three secrets with Tab between them (the eyes are not stops).
    ASSERT_TRUE(tabTo(tile(panel()->screen(), QStringLiteral("Change PIN"))));
    expectRingAround(window, focused());
    press("Return");
    ASSERT_EQ(route(), ClassicRoute::Kind::changePIN);
    auto* current = named<ClassicSecureField>(panel()->screen(), "currentField");
    ASSERT_TRUE(current);
    ASSERT_TRUE(waitUntil([&] { return focused() == current->lineEdit(); })) << "no focus in the first field";
    type(SoftHSMEnvironment::token().userPin());
    press("Tab");
    EXPECT_EQ(focused(), named<ClassicSecureField>(panel()->screen(), "newField")->lineEdit());
    type(newPIN);
    press("Tab");
    EXPECT_EQ(focused(), named<ClassicSecureField>(panel()->screen(), "confirmField")->lineEdit());
    type(newPIN);
    press("alt+v"); // the repeat shown, to check it
    EXPECT_FALSE(named<ClassicSecureField>(panel()->screen(), "confirmField")->isMasked());
    keep("change-pin");
    press("Return");
    // The changed PIN ends the login; the new one opens it again.
    ASSERT_TRUE(waitUntil([&] { return window.face() == Face::login; }, 30000)) << "the PIN was not changed";
    ASSERT_TRUE(waitUntil([&] { return loginField() && focused() == loginField(); }, 20000));
    type(newPIN);
    press("Return");
    ASSERT_TRUE(waitUntil([&] { return window.face() == Face::fullPanel; }, 20000)) << "the new PIN was refused";

    // Import: the certificates tile, the import button, the file dialog, the name and password.
    ASSERT_TRUE(tabTo(tile(panel()->screen(), QStringLiteral("Certificates"))));
    press("Return");
    ASSERT_EQ(route(), ClassicRoute::Kind::certificates);
    ASSERT_TRUE(tabTo(named<QWidget>(panel()->screen(), "importButton")));
    press("Return");
    ASSERT_EQ(route(), ClassicRoute::Kind::importCertificate);
    auto* importing = qobject_cast<ClassicImportScreen*>(panel()->screen());
    ASSERT_TRUE(importing);
    ASSERT_TRUE(waitUntil([&] { return focused() == importing->chooserButton(); })) << "the chooser has no focus";
    press("Return");
    ASSERT_TRUE(waitUntil([&] { return qobject_cast<QLineEdit*>(focused()) && focused()->window() != &window; }))
        << "the file dialog did not open with its name field";
    type((folder / "expired.p12").string());
    press("Return");
    ASSERT_TRUE(waitUntil([&] { return focused() && focused()->window() == &window; }));
    ASSERT_TRUE(tabTo(named<ClassicPlainField>(importing, "labelField")->lineEdit()));
    type("Walk");
    auto* password = named<ClassicSecureField>(importing, "passwordField");
    ASSERT_TRUE(waitUntil([&] { return password->isVisible(); })) << "no password field for a PKCS#12 file";
    ASSERT_TRUE(tabTo(password->lineEdit()));
    type(pfxPassword);
    keep("import");
    press("Return");
    ASSERT_TRUE(waitUntil([&] { return named<QWidget>(importing, "successBanner")->isVisible(); }, 30000))
        << "the import did not succeed";

    // The list: the expired certificate's switch asks first, and Return keeps it inactive.
    ASSERT_TRUE(tabTo(importing->header()->backButton()));
    press("Return");
    ASSERT_EQ(route(), ClassicRoute::Kind::certificates);
    ASSERT_TRUE(
        waitUntil([&] { return panel()->screen()->findChildren<ClassicCertificateRow*>().size() >= 2; }, 20000));
    ClassicCertificateRow* expiredRow = nullptr;
    for (auto* row : panel()->screen()->findChildren<ClassicCertificateRow*>())
        if (row->name() == QStringLiteral("EXPIRED WALK"))
            expiredRow = row;
    ASSERT_TRUE(expiredRow);
    ASSERT_TRUE(tabTo(named<QWidget>(expiredRow, "activeSwitch")));
    press("space");
    QMessageBox* warning = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        warning = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        return warning && warning->objectName() == QStringLiteral("activationWarning") && warning->isActiveWindow();
    })) << "no warning before an expired certificate signs";
    keep("activation-warning");
    press("Return");
    ASSERT_TRUE(waitUntil([&] { return QApplication::activeModalWidget() == nullptr && window.isActiveWindow(); }));
    EXPECT_FALSE(application.activeCertificate().current()) << "Return keeps it inactive";

    // Rows with Tab and the arrows; Return opens one.
    auto rows = panel()->screen()->findChildren<ClassicCertificateRow*>();
    ASSERT_TRUE(tabTo(named<QWidget>(rows.front(), "rowButton")));
    expectRingAround(window, focused());
    press("Down");
    EXPECT_EQ(focused(), named<QWidget>(rows.at(1), "rowButton")) << "Down goes to the next row";
    press("Up");
    EXPECT_EQ(focused(), named<QWidget>(rows.front(), "rowButton"));
    const CertificateInfo opened = rows.front()->certificate();
    press("Return");
    ASSERT_EQ(route(), ClassicRoute::Kind::certificateDetail);
    EXPECT_EQ(panel()->state().route().certificate()->thumbprint, opened.thumbprint);
    keep("detail");

    // A page asks for a signature: the PIN dialog opens with the focus in its field.
    QWidget* dialog = nullptr;
    QObject::connect(&application.pinDialog(), &SignaturePINDialogController::dialogShown,
        [&dialog](QWidget* shown) { dialog = shown; });
    const std::string data = "Payment order 42";
    const std::string message
        = R"({"action":"sign","requestID":"r1","params":{"data":")" + base64String(data) + R"("}})";
    BackgroundProcess page({ "/usr/bin/python3", ORVO_WS_SIGN_CLIENT, "ws://127.0.0.1:" + std::to_string(webSocketPort),
                               untrustedOrigin, message },
        Environment {}, folder / "sign.json");
    ASSERT_TRUE(waitUntil([&] { return dialog && dialog->isActiveWindow(); }, 30000)) << "no PIN dialog\n"
                                                                                      << page.log();
    // It closes once the PIN is taken, a moment before the page has its answer.
    const QPointer<QWidget> shownDialog = dialog;
    ASSERT_TRUE(waitUntil([&] { return focused() == named<QWidget>(dialog, "pinField"); }))
        << "the PIN dialog opens without the focus in its field";
    ASSERT_TRUE(waitUntil([&] { return dialog->property("acceptsInput").toBool(); }))
        << "deaf for its first moments only";
    type(newPIN);
    keep("pin-dialog");
    press("Return");
    // As a person reads the dialog: it may have come back to the front while the PIN was typed
    // (a new quiet time) and dropped keys, and then asks for the whole PIN again.
    const auto signedOrAsked = [&] {
        const auto* error = named<QLabel>(shownDialog.data(), "errorLabel");
        return page.log().find("\"signature\"") != std::string::npos
            || (error && error->isVisible() && error->text().contains(QStringLiteral("Type the whole PIN again")));
    };
    for (int typed = 1;; ++typed) {
        // The event loop runs meanwhile: the agent of this process signs and answers the page.
        ASSERT_TRUE(waitUntil(signedOrAsked, 30000)) << page.log();
        if (page.log().find("\"signature\"") != std::string::npos)
            break;
        ASSERT_LT(typed, 3) << "the dialog asked for the PIN again and again";
        ASSERT_TRUE(waitUntil([&] { return shownDialog && shownDialog->property("acceptsInput").toBool(); }));
        type(newPIN);
        press("Return");
    }

    // Issuance: the virtual token tile, the bank's form field by field, the code and the PINs.
    ASSERT_TRUE(waitUntil([&] { return window.isActiveWindow(); }, 20000));
    ASSERT_TRUE(tabTo(panel()->screen()->findChild<ClassicScreenHeader*>()->backButton()));
    press("Return");
    ASSERT_EQ(route(), ClassicRoute::Kind::certificates);
    ASSERT_TRUE(tabTo(panel()->screen()->findChild<ClassicScreenHeader*>()->backButton()));
    press("Return");
    ASSERT_EQ(route(), ClassicRoute::Kind::home);
    ASSERT_TRUE(tabTo(tile(panel()->screen(), QStringLiteral("Virtual token"))));
    press("Return");
    ASSERT_EQ(route(), ClassicRoute::Kind::virtualToken);
    auto* view = qobject_cast<VirtualTokenView*>(panel()->screen());
    if (!view)
        view = panel()->screen()->findChild<VirtualTokenView*>();
    ASSERT_TRUE(view);
    ASSERT_TRUE(tabTo(named<QWidget>(view, "createButton")));
    press("Return");
    ASSERT_EQ(view->screen(), VirtualTokenView::Screen::issue);
    QWidget* issue = view->issuePage();
    const auto fieldEdit = [&](const char* name) { return named<QWidget>(issue, name)->findChild<QLineEdit*>(); };
    ASSERT_TRUE(waitUntil([&] { return focused() == fieldEdit("phoneField"); })) << "no focus in the phone field";
    type("+998901234567");
    press("Tab");
    EXPECT_EQ(focused(), fieldEdit("innField"));
    type("306512345");
    ASSERT_TRUE(tabTo(named<QWidget>(issue, "otpButton")));
    press("Return");
    ASSERT_TRUE(waitUntil([&] { return named<QWidget>(issue, "otpHint")->isVisible(); }, 20000)) << "no code sent";
    ASSERT_TRUE(tabTo(fieldEdit("smsField")));
    type("123456");
    press("Tab");
    EXPECT_EQ(focused(), fieldEdit("pinField"));
    type(softwarePIN);
    press("Tab");
    EXPECT_EQ(focused(), fieldEdit("pinConfirmField")) << "a repeat typed blind lands in its field";
    type(softwarePIN);
    ASSERT_TRUE(tabTo(view->issuePage()->form().issueButton));
    keep("issue");
    press("Return");
    ASSERT_TRUE(waitUntil([&] { return view->screen() == VirtualTokenView::Screen::issued; }, 30000))
        << "the token was not issued";
    keep("issued");
    application.stop();
}

} // namespace

const TestMain testMain({
    .application = TestMainOptions::Application::widgets,
    .desktop = TestMainOptions::Desktop { .size = "1366x768", .windowManager = true, .publish = &desktop },
    .environments = { newEnvironment<PrivateSettings> },
    .softHSM = TestMainOptions::Token {
        .populate = [](SoftHSMToken& token) { token.addRSAKeyPair("01", "Signer", "Orvo Signer"); },
    },
    .home = "orvo-keyboard-walk",
    .fixedFont = true,
});

} // namespace orvo::test
