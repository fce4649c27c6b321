// The signing-PIN dialog as a person meets it: the composition root runs on a 1366x768 Xvfb with a
// tray host and a window manager, a page from an origin the user never trusted asks it to log
// in (curl), xdotool presses Return in the empty PIN field, and the origin line must still be
// whole: its text fits the room it has, in English, Russian and Uzbek. The screenshots are kept
// in the build folder's test-artifacts.
#include "app/AppearanceSettings.h"
#include "core/OriginDisplay.h"
#include "l10n/LanguageService.h"
#include "platform/AppConfig.h"
#include "platform/SettingsStore.h"
#include "root/Application.h"
#include "server/http/HTTPServerService.h"
#include "signing/SigningService.h"
#include "store/VirtualBlockStore.h"
#include "support/AgentProcess.h"
#include "support/EventLoop.h"
#include "support/FreePort.h"
#include "support/PrivateSettings.h"
#include "support/Process.h"
#include "support/SoftHSMToken.h"
#include "support/TempDir.h"
#include "support/TestMain.h"
#include "support/TestTime.h"
#include "support/XvfbDisplay.h"
#include "token/AuthenticationService.h"
#include "token/PKCS11Manager.h"
#include "ui/shell/ConsentDialogController.h"
#include "ui/shell/DialogInputGuard.h"
#include "ui/shell/SignaturePINDialogController.h"

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTextDocument>
#include <QThread>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>
#include <map>
#include <optional>

namespace orvo::test
{

// Filled in through the publish option of testMain at the end of the file, and stays null when no
// desktop could be started; every test here checks it first and skips on null.
XvfbDisplay* desktop = nullptr;
// Set by the SoftHSM populate callback below. The logged-out test sends the thumbprint of its
// certificateDER as cert_thumb, so the page names this key pair and not the first one.
SoftHSMKeyPair secondSigner;

namespace
{

// The letters a rich-text label draws, its lines joined.
QString drawnText(const QLabel* label)
{
    // Parsing the label's rich text through a QTextDocument drops tags such as <br> and <b>,
    // leaving only the letters the label draws.
    QTextDocument document;
    document.setHtml(label->text());
    // toPlainText ends each line with '\n'. U+2029 and U+2028 are removed as well so that no line
    // separator remains. A label whose HTML breaks before a bold domain therefore reads back as
    // one unbroken origin that can be compared with the plain string.
    return document.toPlainText().remove(QChar('\n')).remove(QChar(0x2029)).remove(QChar(0x2028));
}

// Where the pictures go: the folder scripts/screenshots names, else the test artifacts.
std::filesystem::path pictureFolder()
{
    // Falls back to testArtifactFolder both when the variable is unset (null) and when it is set
    // but empty.
    const char* chosen = std::getenv("ORVO_SCREENSHOT_DIR");
    return chosen && *chosen ? std::filesystem::path(chosen) : testArtifactFolder();
}

// The dialog's part of a screenshot.
QImage dialogPicture(const std::filesystem::path& screenshot, const QWidget* dialog)
{
    // Screenshots here cover the whole screen, so the dialog's frameGeometry, in screen
    // coordinates and including the window manager's frame, picks out its own pixels.
    return QImage(QString::fromStdString(screenshot.string())).copy(dialog->frameGeometry());
}

// Long enough that the origin must wrap in the dialog. Its port, subdomains and "uz" ending
// exercise the bold registrable-domain line that is checked below.
constexpr const char* longOrigin = "https://online-banking.branch-services.very-long-subdomain.bank.example.uz:8443";

// Runs the whole application, sends a real HTTP request that opens the PIN dialog, and presses
// Return once per language. Each round ends by cancelling, so the page process exits before the
// next language starts.
TEST(PINDialogOnADesktop, ReturnOnTheEmptyFieldLeavesTheOriginWholeInEveryLanguage)
{
    if (!desktop)
        GTEST_SKIP() << "needs Xvfb, trayer, xdotool and ImageMagick";
    // Defaults are registered first, and then each listening port is set to a free one. This keeps
    // the servers started by the application from clashing with ports already in use.
    AppConfig::registerDefaults();
    for (const char* key : { "wsPort", "wsAdditionalPort", "httpPort", "httpsPort" })
        SettingsStore::shared().setValue(key, freePort());
    // The connection is made before start so that no dialogShown emission is missed; shown keeps
    // the latest window handed over.
    Application application;
    QWidget* shown = nullptr;
    QObject::connect(&application.pinDialog(), &SignaturePINDialogController::dialogShown,
        [&shown](QWidget* window) { shown = window; });
    application.start();
    // The curl request below needs the HTTP server to be listening.
    ASSERT_TRUE(waitUntil([&] { return application.httpServer().isRunning(); }, 20000));

    for (const AppLanguage language : allLanguages) {
        // The language's raw value names the screenshot file and labels failures through
        // SCOPED_TRACE.
        const std::string code(rawValue(language));
        SCOPED_TRACE(code);
        LanguageService::shared().setCurrentLanguage(language);
        // Cleared each round so the wait below sees this language's dialog and not the one that
        // was cancelled in the previous round.
        shown = nullptr;
        // The request stays open until the dialog is answered, so curl runs as a background
        // process; the Origin header carries the long origin shown in the dialog.
        BackgroundProcess page({ "/usr/bin/curl", "-s", "-X", "POST", "-H", std::string("Origin: ") + longOrigin, "-H",
            "Content-Type: application/json", "-d", "{}",
            "http://127.0.0.1:" + std::to_string(application.httpServer().port()) + "/auth/request" });
        // Both conditions are needed: the signal sets shown, but the window may not yet be visible
        // when it does.
        ASSERT_TRUE(waitUntil([&] { return shown != nullptr && shown->isVisible(); }, 20000))
            << "no dialog for the request";
        QWidget* dialog = shown;
        // Lets the newly shown dialog lay itself out and paint before the window manager is
        // queried.
        pumpFor(400);

        // A person's Return, through the X server, into the empty field.
        const auto window = desktop->waitForWindow(LanguageService::shared().localized("PIN Verification"));
        ASSERT_TRUE(window);
        // Input sent while acceptsInput is still false is ignored by the dialog (the quiet-time
        // tests below show this), so the Return would be lost.
        ASSERT_TRUE(waitUntil([&] { return dialog->property("acceptsInput").toBool(); }, 20000));
        // With --sync, xdotool waits until the window is actually active, so the key goes to the
        // dialog's focused field.
        desktop->xdotool({ "windowactivate", "--sync", *window });
        pumpFor(200);
        // The field is empty, so this Return must not answer the request; it should show the error
        // row, which is what the next wait checks.
        desktop->xdotool({ "key", "--window", *window, "Return" });
        auto* error = dialog->findChild<QLabel*>(QStringLiteral("errorLabel"));
        ASSERT_TRUE(waitUntil([&] { return error->isVisible(); }, 20000))
            << "Return on the empty field shows the error row";
        pumpFor(400);

        auto* origin = dialog->findChild<QLabel*>(QStringLiteral("originLabel"));
        auto* caption = dialog->findChild<QLabel*>(QStringLiteral("originCaption"));
        ASSERT_TRUE(origin && caption);
        // If the label's preferred width were greater than the width it was given, part of a line
        // would be clipped at the side.
        EXPECT_LE(origin->sizeHint().width(), origin->width()) << origin->text().toStdString();
        EXPECT_LE(origin->sizeHint().height(), origin->height()) << "the letters keep their tops and bottoms";
        // The caption wraps, so its height for the current width is the height it needs to show
        // every line.
        EXPECT_LE(caption->heightForWidth(caption->width()), caption->height());
        // The accessible name carries the plain origin, with none of the markup that splits it
        // across lines.
        EXPECT_EQ(origin->accessibleName(), QString::fromLatin1(longOrigin));
        EXPECT_EQ(drawnText(origin), QString::fromLatin1(longOrigin)) << "whole, never elided";
        // "uz" registers names under it directly: the deciding part is example.uz.
        EXPECT_TRUE(origin->text().contains("<br><b>example.uz</b>")) << origin->text().toStdString();
        // The label's rectangle in dialog coordinates; it must lie inside the dialog so that no
        // edge of the origin is cut off.
        const QRect placed(origin->mapTo(dialog, QPoint(0, 0)), origin->size());
        EXPECT_TRUE(dialog->rect().contains(placed));
        // The whole frame must fit in the screen's available area, which is the 1366x768 desktop
        // minus what the tray takes.
        EXPECT_TRUE(dialog->screen()->availableGeometry().contains(dialog->frameGeometry()));

        // One file per language, named by its code, so each round's picture is kept.
        const auto picture = testArtifactFolder() / ("pin-dialog-return-" + code + ".png");
        EXPECT_TRUE(desktop->screenshot(picture));
        const PictureFacts facts = pictureFacts(picture);
        // Matches the 1366x768 desktop size given to testMain, which confirms the picture covers
        // the whole screen.
        EXPECT_EQ(facts.width, 1366);
        // More than 20 distinct colours rules out a blank or nearly flat screenshot.
        EXPECT_GT(facts.distinctColours, 20u);

        // Cancelling answers the HTTP request, which lets curl finish so the next language starts
        // with no request open.
        dialog->findChild<QPushButton*>(QStringLiteral("cancelButton"))->click();
        ASSERT_TRUE(waitUntil([&] { return !page.isRunning(); }, 20000));
        EXPECT_NE(page.log().find("cancel"), std::string::npos) << "the page hears the cancel";
    }
    // LanguageService is a shared instance, so English is restored before the application stops.
    LanguageService::shared().setCurrentLanguage(AppLanguage::english);
    application.stop();
}

// The origin label's part of a screenshot of the whole screen.
QImage originPicture(const std::filesystem::path& screenshot, const QWidget* dialog)
{
    // mapToGlobal gives the label's position on screen, and that matches pixel coordinates in a
    // screenshot of the whole screen.
    const auto* origin = dialog->findChild<QLabel*>(QStringLiteral("originLabel"));
    return QImage(QString::fromStdString(screenshot.string()))
        .copy(QRect(origin->mapToGlobal(QPoint(0, 0)), origin->size()));
}

// ImageMagick's count of pixels that differ between two pictures cut to the size they share.
long differingPixels(const QImage& first, const QImage& second, const std::string& name)
{
    // compare is handed two pictures of the same size. For example, 300x40 and 280x44 are both cut
    // to 280x40, measured from their top-left corners.
    const QRect shared(0, 0, std::min(first.width(), second.width()), std::min(first.height(), second.height()));
    // Both files are kept in the picture folder under the pair's name, so a failing comparison can
    // be inspected afterwards.
    const auto a = pictureFolder() / (name + "-genuine.png");
    const auto b = pictureFolder() / (name + "-homograph.png");
    first.copy(shared).save(QString::fromStdString(a.string()));
    second.copy(shared).save(QString::fromStdString(b.string()));
    // With -metric AE, compare writes the count of differing pixels to stderr, and "null:"
    // discards the difference image. Its exit code is 0 for alike pictures and 1 for different
    // ones; anything else is an error.
    const ProcessResult compared = runProcess({ "/usr/bin/compare", "-metric", "AE", a.string(), b.string(), "null:" });
    EXPECT_TRUE(compared.exitCode == 0 || compared.exitCode == 1) << compared.err;
    // strtol reads the leading number in stderr. If stderr holds no number it yields 0, which then
    // fails the caller's greater-than-50 check.
    return std::strtol(compared.err.c_str(), nullptr, 10);
}

// A lookalike name is drawn from its punycode in both dialogs: its bold line is
// never the genuine name's pixels.
TEST(PINDialogOnADesktop, AHomographsBoldLineIsNeverTheGenuineNames)
{
    if (!desktop)
        GTEST_SKIP() << "needs Xvfb, trayer, xdotool and ImageMagick";
    // Each genuine origin is paired with a lookalike, together with the text expected on the
    // lookalike's bold line.
    struct Pair {
        const char* genuine;
        const char* homograph;
        const char* bold; // what the homograph's bold line says
    };
    // clang-format off
    const Pair pairs[] = {
        { "https://online-payments.very-long-subdomain.bank-of-the-region.example:8443",
          "https://online-payments.very-long-subdomain.xn--bnk-of-the-region-s4n.example:8443",
          "xn--bnk-of-the-region-s4n.example" },
        { "https://paypal.com", "https://xn--ypal-43d9g.com", "xn--ypal-43d9g.com" },
        // "ṗaypal", a dot no language writes; "ροκοκο", Greek letters that read as Latin ones.
        { "https://paypal.com", "https://xn--aypal-to1b.com", "xn--aypal-to1b.com" },
        { "https://pokoko.com", "https://xn--vxaanbbh.com", "xn--vxaanbbh.com" },
    };
    // clang-format on
    LanguageService::shared().setCurrentLanguage(AppLanguage::english);
    // Both controllers are reused for every picture. Each call to drawn waits until its window is
    // gone, so the next request starts from no open dialog.
    SignaturePINDialogController controller;
    ConsentDialogController consent;
    // Shows `origin` in one dialog, checks its bold line's text, and hands back its picture.
    const auto drawn = [&](const char* origin, bool pinDialog, const char* bold) {
        // Only one of these two is filled, depending on which dialog is asked for. The readiness
        // check below tells them apart by whether pin holds a task.
        std::optional<QCoro::Task<PINInputResult>> pin;
        std::optional<QCoro::Task<ConsentAnswer>> asking;
        QWidget* dialog = nullptr;
        if (pinDialog) {
            pin.emplace(controller.requestPIN(PINRequestContext { origin }));
            // The PIN dialog's window is waited for, while the consent window below is read
            // straight after askConsent returns.
            EXPECT_TRUE(waitUntil([&] { return controller.currentWindow() != nullptr; }, 20000));
            dialog = controller.currentWindow();
        } else {
            asking.emplace(
                consent.askConsent(ConsentRequest { ConsentRequest::Kind::identify, origin, "getTokens", nullptr }));
            dialog = consent.currentWindow();
        }
        // A null picture makes the caller's ASSERT_FALSE fail for this pair.
        if (!dialog)
            return QImage();
        // The title up to a question mark, which the window search would read as a pattern.
        EXPECT_TRUE(desktop->waitForWindow(dialog->windowTitle().section(QLatin1Char('?'), 0, 0).toStdString()));
        // Gives the dialog time to finish painting before the bold line is read and the screen is
        // captured.
        pumpFor(400);
        const auto* label = dialog->findChild<QLabel*>(QStringLiteral("originLabel"));
        // The bold line must spell out the expected name. For the lookalikes this is the punycode
        // form given in the table.
        EXPECT_TRUE(label->text().contains(QStringLiteral("<b>") + bold + "</b>")) << label->text().toStdString();
        // The same file is overwritten on every call; originPicture reads it back before the next
        // call takes another screenshot.
        const auto screenshot = pictureFolder() / "homograph-screen.png";
        EXPECT_TRUE(desktop->screenshot(screenshot));
        // The label is cut out before any click, so the picture shows the dialog as it was when
        // the request was made.
        QImage picture = originPicture(screenshot, dialog);
        // A click made before acceptsInput becomes true would be ignored and the dialog would stay
        // open.
        EXPECT_TRUE(waitUntil([&] { return dialog->property("acceptsInput").toBool(); }, 20000));
        dialog->findChild<QPushButton*>(pinDialog ? QStringLiteral("cancelButton") : QStringLiteral("denyButton"))
            ->click();
        // The next call needs both the answered task and the closed window, so that its screenshot
        // holds no leftover dialog.
        EXPECT_TRUE(waitUntil([&] { return pin ? pin->isReady() : asking->isReady(); }, 20000));
        EXPECT_TRUE(waitUntil(
            [&] { return (pinDialog ? controller.currentWindow() : consent.currentWindow()) == nullptr; }, 20000));
        pumpFor(200);
        return picture;
    };
    for (const Pair& pair : pairs) {
        SCOPED_TRACE(pair.homograph);
        for (const bool pinDialog : { true, false }) {
            SCOPED_TRACE(pinDialog ? "PIN dialog" : "consent dialog");
            // The genuine origin's bold text is taken from describeOrigin itself, so the table
            // only spells out the lookalike's.
            const std::string genuineBold = describeOrigin(pair.genuine).registrableDomain;
            const QImage genuine = drawn(pair.genuine, pinDialog, genuineBold.c_str());
            const QImage homograph = drawn(pair.homograph, pinDialog, pair.bold);
            ASSERT_FALSE(genuine.isNull() || homograph.isNull());
            const std::string name = std::string(pinDialog ? "pin" : "consent") + "-homograph-"
                + describeOrigin(pair.genuine).registrableDomain;
            // More than 50 pixels must differ between the two label pictures. Fewer means the
            // lookalike was drawn like the genuine name.
            EXPECT_GT(differingPixels(genuine, homograph, name), 50) << "drawn like the genuine name";
        }
    }
}

// Keys and clicks through the X server: a click of the dialog's first moments is ignored and the
// dialog says another request waits; then Escape cancels it, and Return on a focused Cancel
// presses Cancel.
TEST(PINDialogOnADesktop, EarlyClicksAreIgnoredAndKeysDoWhatTheFocusShows)
{
    if (!desktop)
        GTEST_SKIP() << "needs Xvfb, trayer, xdotool and ImageMagick";
    LanguageService::shared().setCurrentLanguage(AppLanguage::english);
    // Long enough that the click surely lands inside it on a loaded machine.
    DialogInputGuard::setQuietTime(scaled(std::chrono::milliseconds(3000)));
    SignaturePINDialogController controller;
    int shown = 0;
    QObject::connect(&controller, &SignaturePINDialogController::dialogShown, [&shown] { ++shown; });
    // Two requests are made together. The second waits behind the first, which is why the first
    // dialog must report one waiting request.
    auto first = controller.requestPIN(PINRequestContext { "https://first.example" });
    auto second = controller.requestPIN(PINRequestContext { "https://second.example" });
    ASSERT_TRUE(waitUntil([&] { return controller.currentWindow() != nullptr; }, 20000));
    QWidget* dialog = controller.currentWindow();
    auto* waiting = dialog->findChild<QLabel*>(QStringLiteral("waitingLabel"));
    ASSERT_TRUE(waiting);
    EXPECT_TRUE(waiting->isVisible()) << "nothing says another request waits";
    EXPECT_EQ(waiting->text(), "More requests are waiting after this one: 1");
    auto* cancel = dialog->findChild<QPushButton*>(QStringLiteral("cancelButton"));
    // Cancel's centre in screen coordinates, where xdotool moves the pointer.
    const QPoint target = cancel->mapToGlobal(cancel->rect().center());
    desktop->xdotool({ "mousemove", std::to_string(target.x()), std::to_string(target.y()), "click", "1" });
    pumpFor(300);
    // If the dialog were already taking input, the click would have come after the quiet time, and
    // the check below would prove nothing.
    EXPECT_FALSE(dialog->property("acceptsInput").toBool()) << "the click came after the quiet time";
    // Had the click been taken, Cancel would have answered the first request.
    EXPECT_FALSE(first.isReady()) << "a click of the dialog's first moments answered it";
    EXPECT_TRUE(desktop->screenshot(pictureFolder() / "pin-dialog-waiting.png"));

    // The click was deliberately lost; from here on the same dialog is driven with keys once it
    // takes input.
    const auto window = desktop->waitForWindow("PIN Verification");
    ASSERT_TRUE(window);
    ASSERT_TRUE(waitUntil([&] { return dialog->property("acceptsInput").toBool(); }, 20000));
    desktop->xdotool({ "windowactivate", "--sync", *window });
    pumpFor(200);
    desktop->xdotool({ "key", "--window", *window, "Escape" });
    ASSERT_TRUE(waitUntil([&] { return first.isReady(); }, 20000)) << "Escape did not cancel";
    // Escape must resolve the first request as cancelled and not as any other result.
    EXPECT_EQ(QCoro::waitFor(std::move(first)), PINInputResult::cancelled());

    // Once the first request is answered, the waiting one gets its own dialog; shown reaching 2
    // tells the new window apart from the old one.
    ASSERT_TRUE(waitUntil([&] { return shown == 2 && controller.currentWindow() != nullptr; }, 20000));
    dialog = controller.currentWindow();
    // Nothing waits behind the second request, so its dialog hides the waiting label.
    EXPECT_FALSE(dialog->findChild<QLabel*>(QStringLiteral("waitingLabel"))->isVisible());
    ASSERT_TRUE(waitUntil([&] { return dialog->property("acceptsInput").toBool(); }, 20000));
    const auto next = desktop->waitForWindow("PIN Verification");
    ASSERT_TRUE(next);
    desktop->xdotool({ "windowactivate", "--sync", *next });
    pumpFor(200);
    auto* field = dialog->findChild<QLineEdit*>(QStringLiteral("pinField"));
    // The wait on the field's text makes sure every typed key has arrived before Tab moves the
    // focus.
    desktop->xdotool({ "type", "--window", *next, "1234" });
    ASSERT_TRUE(waitUntil([&] { return field->text() == "1234"; }, 20000));
    cancel = dialog->findChild<QPushButton*>(QStringLiteral("cancelButton"));
    // Tab goes from the field to Confirm, then to Cancel.
    desktop->xdotool({ "key", "--window", *next, "Tab", "Tab" });
    ASSERT_TRUE(waitUntil([&] { return cancel->hasFocus(); }, 20000));
    desktop->xdotool({ "key", "--window", *next, "Return" });
    ASSERT_TRUE(waitUntil([&] { return second.isReady(); }, 20000)) << "Return on Cancel did nothing";
    // A field holding 1234 with Return on Confirm would have submitted the PIN, so a cancelled
    // result shows it was Cancel that was pressed.
    EXPECT_EQ(QCoro::waitFor(std::move(second)), PINInputResult::cancelled()) << "Return pressed another button";
    // Restores the shared quiet time so later dialogs use the default.
    DialogInputGuard::setQuietTime(DialogInputGuard::defaultQuietTime);
}

// A dialog the X server maps late, as a loaded desktop does, still takes no click of its first
// moments on screen: its quiet time runs from when it is drawn, not from when it was asked for.
// Its buttons look disabled meanwhile and it says so; afterwards the same click answers it.
TEST(PINDialogOnADesktop, AClickSoonAfterALateWindowIsDrawnIsNotTaken)
{
    if (!desktop)
        GTEST_SKIP() << "needs Xvfb, trayer, xdotool and ImageMagick";
    LanguageService::shared().setCurrentLanguage(AppLanguage::english);
    const auto quiet = scaled(std::chrono::milliseconds(2000));
    // The stall below is this quiet time plus 800 ms, so the window cannot be drawn until after an
    // interval at least as long as the quiet time has passed since the request.
    DialogInputGuard::setQuietTime(quiet);
    struct Case {
        bool pinDialog;
        const char* button; // clicked early, then again
    };
    // For the PIN dialog the button clicked is Cancel, and for the consent dialog it is Allow;
    // each case expects its own answer below.
    for (const Case c : { Case { true, "cancelButton" }, Case { false, "allowButton" } }) {
        SCOPED_TRACE(c.pinDialog ? "PIN dialog" : "consent dialog");
        // Fresh controllers for each case, so no window or queue carries over from the previous
        // one.
        SignaturePINDialogController pins;
        ConsentDialogController consent;
        std::optional<QCoro::Task<PINInputResult>> pin;
        std::optional<QCoro::Task<ConsentAnswer>> asking;
        // The server stands still from before the request until well after the quiet time.
        desktop->stall(quiet + std::chrono::milliseconds(800));
        if (c.pinDialog)
            pin.emplace(pins.requestPIN(PINRequestContext { "https://late.example" }));
        else
            asking.emplace(consent.askConsent(
                ConsentRequest { ConsentRequest::Kind::identify, "https://late.example", "getTokens", nullptr }));
        const auto answered = [&] { return pin ? pin->isReady() : asking->isReady(); };
        const auto window = [&]() -> QWidget* { return c.pinDialog ? pins.currentWindow() : consent.currentWindow(); };
        ASSERT_TRUE(waitUntil([&] { return window() != nullptr; }, 20000));
        QWidget* dialog = window();
        // Only once the window is exposed is it on screen; the timer starts here so that the early
        // click is measured from when the window was drawn.
        ASSERT_TRUE(waitUntil([&] { return dialog->windowHandle() && dialog->windowHandle()->isExposed(); }, 20000));
        QElapsedTimer sinceDrawn;
        sinceDrawn.start();
        auto* button = dialog->findChild<QPushButton*>(QString::fromLatin1(c.button));
        auto* note = dialog->findChild<QLabel*>(QStringLiteral("quietNote"));
        ASSERT_TRUE(button && note);
        // Events are processed for 300 ms after drawing, so the click lands early but clearly
        // after the window appeared.
        while (sinceDrawn.elapsed() < 300)
            QApplication::processEvents(QEventLoop::AllEvents, 10);
        const QPoint target = button->mapToGlobal(button->rect().center());
        desktop->xdotool({ "mousemove", std::to_string(target.x()), std::to_string(target.y()), "click", "1" });
        pumpFor(200);
        // Measured after the click and the 200 ms pump. On a slow machine the quiet time may
        // already be over, and then the look of the button and the note are not checked.
        const bool inQuietTime = sinceDrawn.elapsed() < quiet.count();
        // Whether or not the quiet time has ended by this check, the early click must not have
        // answered the request.
        EXPECT_FALSE(answered()) << "a click " << sinceDrawn.elapsed() << " ms after the window was drawn";
        if (inQuietTime) {
            EXPECT_FALSE(button->isEnabled()) << "the button looks as if it took clicks";
            EXPECT_TRUE(note->isVisible()) << "nothing says clicks are not taken yet";
            EXPECT_EQ(note->text(), "Keys and clicks are taken in a moment.");
        }
        // After the quiet time, the button is enabled and the note is hidden, so the same click at
        // the same point is expected to answer.
        ASSERT_TRUE(waitUntil([&] { return dialog->property("acceptsInput").toBool(); }, 20000));
        EXPECT_TRUE(button->isEnabled());
        EXPECT_FALSE(note->isVisible());
        desktop->xdotool({ "mousemove", std::to_string(target.x()), std::to_string(target.y()), "click", "1" });
        ASSERT_TRUE(waitUntil(answered, 20000)) << "a click after the quiet time was not taken";
        // Clicking Cancel yields a cancelled PIN result, and clicking Allow yields an allowed
        // consent.
        if (pin)
            EXPECT_EQ(QCoro::waitFor(std::move(*pin)), PINInputResult::cancelled());
        else
            EXPECT_EQ(QCoro::waitFor(std::move(*asking)), ConsentAnswer::allowed);
        ASSERT_TRUE(waitUntil([&] { return window() == nullptr; }, 20000));
        pumpFor(200);
    }
    // Restores the shared quiet time for later tests.
    DialogInputGuard::setQuietTime(DialogInputGuard::defaultQuietTime);
}

// The dialog as a person at a 1366x768 desktop meets it, in three languages and both appearances:
// two lookalike origins give different pictures with the registrable domain drawn whole, the
// dialog names the certificate and the virtual token, a wrong PIN typed with the keyboard is
// answered with the tries left, and the lock with its time.
TEST(PINDialogOnADesktop, LookalikesDifferAndARefusedPINSaysWhyInEveryLanguageAndAppearance)
{
    if (!desktop)
        GTEST_SKIP() << "needs Xvfb, trayer, xdotool and ImageMagick";
    // The two origins differ by one letter in the deciding part, "bank" against "pank", so only
    // the bold line should tell them apart.
    const char* lookalikes[] = { "https://online-payments.very-long-subdomain.bank-of-the-region.example:8443",
        "https://online-payments.very-long-subdomain.pank-of-the-region.example:8443" };
    const char* deciding[] = { "bank-of-the-region.example", "pank-of-the-region.example" };
    // A virtual-token key whose subject carries a CN. The holder label is expected to show just
    // that CN, and the expiry is set far in the future.
    PINKeyDescription key { PINKeyDescription::Store::virtualToken, "", "CN=ALISHER NAVOIY, O=Bank", "CN=Bank CA",
        std::nullopt, std::chrono::sys_seconds(std::chrono::sys_days(std::chrono::year(2099) / 12 / 31)) };
    for (const AppearancePreference look : { AppearancePreference::light, AppearancePreference::dark }) {
        // Appearance is the outer loop and language the inner one, so each language is shot in
        // light and then in dark; the code joins both into the file names.
        AppearanceSettings().setPreference(look);
        for (const AppLanguage language : allLanguages) {
            const std::string code = std::string(rawValue(language)) + "-" + std::string(rawValue(look));
            SCOPED_TRACE(code);
            LanguageService::shared().setCurrentLanguage(language);
            const std::string title = LanguageService::shared().localized("PIN Verification");
            // A new controller for each language and appearance pair, reused for the lookalikes
            // and the wrong-PIN round.
            SignaturePINDialogController controller;

            // The two lookalikes, one after the other.
            std::vector<QImage> pictures;
            for (int which = 0; which < 2; ++which) {
                PINRequestContext context { lookalikes[which] };
                context.key = key;
                auto asking = controller.requestPIN(context);
                ASSERT_TRUE(waitUntil([&] { return controller.currentWindow() != nullptr; }, 20000));
                QWidget* dialog = controller.currentWindow();
                ASSERT_TRUE(desktop->waitForWindow(title));
                pumpFor(400);
                ASSERT_TRUE(waitUntil([&] { return dialog->property("acceptsInput").toBool(); }, 20000));
                auto* origin = dialog->findChild<QLabel*>(QStringLiteral("originLabel"));
                ASSERT_TRUE(origin);
                // Joined across its lines, the label must spell the origin letter for letter.
                EXPECT_EQ(drawnText(origin), QString::fromLatin1(lookalikes[which]));
                EXPECT_TRUE(origin->text().contains(QStringLiteral("<br><b>") + deciding[which] + "</b>"))
                    << origin->text().toStdString();
                EXPECT_LE(origin->sizeHint().width(), origin->width()) << "no line is cut at the side";
                EXPECT_TRUE(dialog->screen()->availableGeometry().contains(dialog->frameGeometry()));
                auto* holder = dialog->findChild<QLabel*>(QStringLiteral("keyHolderLabel"));
                ASSERT_TRUE(holder);
                EXPECT_EQ(holder->text(), "ALISHER NAVOIY");
                const auto picture
                    = pictureFolder() / ("pin-dialog-lookalike-" + std::to_string(which) + "-" + code + ".png");
                ASSERT_TRUE(desktop->screenshot(picture));
                // Only the dialog's part of the screenshot is kept, so the comparison below
                // ignores the rest of the desktop.
                pictures.push_back(dialogPicture(picture, dialog));
                dialog->findChild<QPushButton*>(QStringLiteral("cancelButton"))->click();
                ASSERT_TRUE(waitUntil([&] { return asking.isReady(); }, 20000));
                // The second lookalike needs the first dialog gone, otherwise the title search
                // could find the old window.
                ASSERT_TRUE(waitUntil([&] { return controller.currentWindow() == nullptr; }, 20000));
                pumpFor(200);
            }
            // The consent dialog with the same origin block, Deny the default.
            {
                ConsentDialogController consent;
                auto asking = consent.askConsent(
                    ConsentRequest { ConsentRequest::Kind::identify, lookalikes[1], "getTokens", nullptr });
                // The consent window is read straight after askConsent returns.
                ASSERT_TRUE(consent.currentWindow());
                QDialog* window = consent.currentWindow();
                ASSERT_TRUE(desktop->waitForWindow(LanguageService::l("Allow this page?")));
                pumpFor(400);
                ASSERT_TRUE(waitUntil([&] { return window->property("acceptsInput").toBool(); }, 20000));
                auto* origin = window->findChild<QLabel*>(QStringLiteral("originLabel"));
                ASSERT_TRUE(origin);
                EXPECT_EQ(drawnText(origin), QString::fromLatin1(lookalikes[1]));
                EXPECT_TRUE(window->screen()->availableGeometry().contains(window->frameGeometry()));
                EXPECT_TRUE(desktop->screenshot(pictureFolder() / ("consent-dialog-" + code + ".png")));
                // Deny answers the consent request so that the PIN controller's wrong-PIN round
                // starts with no other dialog open.
                window->findChild<QPushButton*>(QStringLiteral("denyButton"))->click();
                ASSERT_TRUE(waitUntil([&] { return asking.isReady(); }, 20000));
                pumpFor(200);
            }
            ASSERT_EQ(pictures.size(), 2u);
            // An equal size means the layout does not shift between the lookalikes, so the
            // difference between the pictures comes from the letters.
            EXPECT_EQ(pictures[0].size(), pictures[1].size());
            EXPECT_NE(pictures[0], pictures[1]) << "the lookalikes must not be drawn alike";

            // Wrong PINs typed at the keyboard, against a lockout of three tries and 15 minutes.
            int wrong = 0;
            PINRequestContext context { lookalikes[0] };
            context.key = key;
            // 1234 is accepted and anything else counts as wrong. The first wrong PIN leaves 3 - 1
            // = 2 tries and the second leaves 1; the third returns locked with 15 minutes.
            context.check = [&wrong](std::string pin) {
                if (pin == "1234")
                    return readyPINCheck(PINCheck::accepted());
                PINCheck verdict;
                if (++wrong >= 3) {
                    verdict.kind = PINCheck::Kind::locked;
                    verdict.lockedMinutes = 15;
                } else {
                    verdict.kind = PINCheck::Kind::wrongPIN;
                    verdict.triesLeft = 3 - wrong;
                }
                return readyPINCheck(verdict);
            };
            // The same controller asks again, now with the check that counts wrong PINs.
            auto asking = controller.requestPIN(context);
            ASSERT_TRUE(waitUntil([&] { return controller.currentWindow() != nullptr; }, 20000));
            QWidget* dialog = controller.currentWindow();
            const auto window = desktop->waitForWindow(title);
            ASSERT_TRUE(window);
            ASSERT_TRUE(waitUntil([&] { return dialog->property("acceptsInput").toBool(); }, 20000));
            desktop->xdotool({ "windowactivate", "--sync", *window });
            pumpFor(300);
            auto* error = dialog->findChild<QLabel*>(QStringLiteral("errorLabel"));
            // The expected error text for each attempt, built from the localized strings, so it
            // matches in every language.
            const std::map<int, std::string> said {
                { 1,
                    LanguageService::shared().localized("Wrong PIN.") + " "
                        + LanguageService::format(LanguageService::shared().localized("Tries left: %@"), "2") },
                { 2,
                    LanguageService::shared().localized("Wrong PIN.") + " "
                        + LanguageService::format(LanguageService::shared().localized("Tries left: %@"), "1") },
                { 3, LanguageService::format(LanguageService::l(virtualLockText::forMinutes), "15") },
            };
            // As a person reads it: a dialog that came back to the front meanwhile may have dropped
            // keys, and then holds them until its button is clicked, instead of trying the PIN.
            auto* typeNow = dialog->findChild<QPushButton*>(QStringLiteral("typePINButton"));
            ASSERT_TRUE(typeNow);
            for (int attempt = 1; attempt <= 3; ++attempt) {
                SCOPED_TRACE(attempt);
                // A held dialog drops the typed PIN, so the same attempt is typed again until
                // wrong reaches this attempt's number.
                for (int typed = 1;; ++typed) {
                    desktop->xdotool({ "type", "--window", *window, "9999" });
                    desktop->xdotool({ "key", "--window", *window, "Return" });
                    const auto held = [&] { return typeNow->isVisible(); };
                    // Ends when either the check has counted this attempt and the error shows, or
                    // the dialog shows its button for typing the PIN.
                    ASSERT_TRUE(waitUntil([&] { return (wrong == attempt && error->isVisible()) || held(); }, 20000));
                    if (wrong == attempt)
                        break;
                    // A third hold fails the test so that it cannot loop without end.
                    ASSERT_LT(typed, 3) << "held again and again";
                    const QPoint target = typeNow->mapToGlobal(typeNow->rect().center());
                    desktop->xdotool(
                        { "mousemove", std::to_string(target.x()), std::to_string(target.y()), "click", "1" });
                    // After the button is clicked, the next try waits until the dialog takes keys
                    // again.
                    ASSERT_TRUE(waitUntil([&] { return dialog->property("acceptsInput").toBool(); }, 20000));
                }
                pumpFor(300);
                // Read after 300 ms, once the error row has been given its final text.
                EXPECT_EQ(error->text().toStdString(), said.at(attempt));
                EXPECT_EQ(controller.currentWindow(), dialog) << "the dialog stays open";
                // The error text wraps, and its full height for the current width must fit in the
                // label.
                EXPECT_LE(error->heightForWidth(error->width()), error->height());
                const auto picture
                    = pictureFolder() / ("pin-dialog-refused-" + std::to_string(attempt) + "-" + code + ".png");
                EXPECT_TRUE(desktop->screenshot(picture));
            }
            // Once locked, the PIN field is disabled and only the Close button, named
            // cancelButton, remains.
            EXPECT_FALSE(dialog->findChild<QLineEdit*>(QStringLiteral("pinField"))->isEnabled())
                << "locked: only Close";
            // The lock answers the request at once, never as a cancel; the dialog stays, saying why.
            ASSERT_TRUE(waitUntil([&] { return asking.isReady(); }, 20000));
            EXPECT_EQ(QCoro::waitFor(std::move(asking)), PINInputResult::pinLocked());
            // The request has already been answered as locked, so this click only closes the
            // dialog.
            dialog->findChild<QPushButton*>(QStringLiteral("cancelButton"))->click();
            ASSERT_TRUE(waitUntil([&] { return controller.currentWindow() == nullptr; }, 20000));
            pumpFor(200);
        }
    }
    // Appearance and language are shared settings, so both are put back to system and English.
    AppearanceSettings().setPreference(AppearancePreference::system);
    LanguageService::shared().setCurrentLanguage(AppLanguage::english);
}

// Nobody logged in: a page asks for a signature and the dialog names, before any PIN, the
// certificate the page chose by its thumbprint and the token as the main window names it (model
// and serial, never a second name), and what is signed. Two certificates and none named: no
// certificate is guessed. Escape cancels; a token pulled out ends the request with its reason.
TEST(PINDialogOnADesktop, LoggedOutItNamesTheCertificateAndTheTokenBeforeThePIN)
{
    if (!desktop)
        GTEST_SKIP() << "needs Xvfb, trayer, xdotool and ImageMagick";
    AppConfig::registerDefaults();
    // As in the first test, free ports keep the application's servers from clashing with ports in
    // use.
    for (const char* key : { "wsPort", "wsAdditionalPort", "httpPort", "httpsPort" })
        SettingsStore::shared().setValue(key, freePort());
    LanguageService::shared().setCurrentLanguage(AppLanguage::english);
    Application application;
    QWidget* shown = nullptr;
    QObject::connect(&application.pinDialog(), &SignaturePINDialogController::dialogShown,
        [&shown](QWidget* window) { shown = window; });
    application.start();
    ASSERT_TRUE(waitUntil([&] { return application.httpServer().isRunning(); }, 20000));
    // The dialog must name the certificate and the token with no login having taken place.
    ASSERT_FALSE(application.authentication().isAuthenticated());
    PKCS11Manager& tokens = PKCS11Manager::shared();
    tokens.initialize();
    const std::vector<SlotData> listed = tokens.getSlots();
    // The first slot that holds a token is used, and its info gives the serial number for the
    // expected token name.
    const auto present = std::find_if(listed.begin(), listed.end(), [](const SlotData& s) { return s.isTokenPresent; });
    ASSERT_NE(present, listed.end());
    const SlotData& slot = *present;
    const TokenInfo token = tokens.getTokenInfo(slot.slotID);
    const std::string tokenName
        = "USB token SoftHSM v2 \u00b7 " + QString::fromStdString(token.serialNumber).trimmed().toStdString();
    // The text of "obj" is what is signed: 12 KB.
    const std::string document(12 * 1024, 'x');

    enum class End { escape, tokenRemoved };
    struct Case {
        const char* name;
        std::string certThumb;
        // A null holder means the test expects no holder label at all.
        const char* holder; // nullptr: no certificate named
        End end;
        const char* pageHears;
    };
    // With a thumbprint the dialog names that certificate and Escape ends the request. With none,
    // two certificates give no choice, and a token removal ends it with its own message.
    const Case cases[] = {
        { "the page names the second certificate", SigningService::thumbprintOf(secondSigner.certificateDER),
            "Orvo Second Signer", End::escape, "cancel" },
        { "nothing named, two certificates", "", nullptr, End::tokenRemoved, "The token was removed" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shown = nullptr;
        // The JSON body holds obj and, only when a thumbprint is given, cert_thumb. The second
        // case therefore sends obj alone.
        std::string body = R"({"obj":")" + document + R"(")";
        if (!c.certThumb.empty())
            body += R"(,"cert_thumb":")" + c.certThumb + R"(")";
        body += "}";
        // curl stays in the background until the signing request is answered, and its log later
        // shows what the page was told.
        BackgroundProcess page({ "/usr/bin/curl", "-s", "-X", "POST", "-H", "Origin: https://shop.example", "-H",
            "Content-Type: application/json", "-d", body,
            "http://127.0.0.1:" + std::to_string(application.httpServer().port()) + "/crypto/signMSG" });
        ASSERT_TRUE(waitUntil([&] { return shown != nullptr && shown->isVisible(); }, 20000)) << "no dialog";
        QWidget* dialog = shown;
        const auto window = desktop->waitForWindow("PIN Verification");
        ASSERT_TRUE(window);
        EXPECT_EQ(dialog->windowTitle(), "Orvo Token Manager \u2014 PIN Verification");
        pumpFor(300);
        // The file name tells the named case from the unnamed one, so both screenshots are kept.
        EXPECT_TRUE(desktop->screenshot(
            pictureFolder() / ("pin-dialog-logged-out-" + std::string(c.holder ? "named" : "unnamed") + ".png")));
        auto* holder = dialog->findChild<QLabel*>(QStringLiteral("keyHolderLabel"));
        if (c.holder) {
            ASSERT_TRUE(holder) << "the certificate is not named before the PIN";
            EXPECT_EQ(holder->text().toStdString(), c.holder);
        } else {
            // With two certificates and none named by the page, a holder label would mean one was
            // chosen for the user.
            EXPECT_FALSE(holder) << "a certificate guessed among two";
        }
        auto* store = dialog->findChild<QLabel*>(QStringLiteral("keyStoreLabel"));
        ASSERT_TRUE(store);
        EXPECT_EQ(store->text().toStdString(), tokenName);
        EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("subtitleLabel"))->text().toStdString(),
            "Enter PIN to sign a document of 12 KB");
        if (c.end == End::escape) {
            ASSERT_TRUE(waitUntil([&] { return dialog->property("acceptsInput").toBool(); }, 20000));
            desktop->xdotool({ "windowactivate", "--sync", *window });
            pumpFor(200);
            desktop->xdotool({ "key", "--window", *window, "Escape" });
        } else {
            // Tells the dialog controller directly that the token in this slot is gone, with no
            // real unplugging.
            application.pinDialog().tokenRemoved(slot.slotID);
            pumpFor(300);
            EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("errorLabel"))->text(),
                "The token was removed. The request was refused.");
            EXPECT_TRUE(desktop->screenshot(pictureFolder() / "pin-dialog-token-removed.png"));
        }
        // The page must be answered as soon as the request ends, before the dialog is closed.
        ASSERT_TRUE(waitUntil([&] { return !page.isRunning(); }, 20000)) << "the page is not answered at once";
        EXPECT_NE(page.log().find(c.pageHears), std::string::npos) << page.log();
        if (c.end == End::tokenRemoved) {
            // After a removal the dialog stays open with its reason, until Close is pressed below.
            EXPECT_EQ(application.pinDialog().currentWindow(), dialog) << "the reason stays in view";
            // Its Close button takes a press once the dialog listens (a loaded desktop shows it late).
            ASSERT_TRUE(waitUntil([&] { return dialog->property("acceptsInput").toBool(); }, 20000));
            dialog->findChild<QPushButton*>(QStringLiteral("cancelButton"))->click();
        }
        // The next case needs this dialog closed, because shown is reset and a new dialog is
        // waited for.
        ASSERT_TRUE(waitUntil([&] { return application.pinDialog().currentWindow() == nullptr; }, 20000));
    }
    application.stop();
}

} // namespace

// Runs these tests as a widgets application on a 1366x768 display with a window manager. It
// publishes the display through desktop, keeps settings private, and fills a SoftHSM token with
// two RSA key pairs before any test.
const TestMain testMain({
    .application = TestMainOptions::Application::widgets,
    .desktop = TestMainOptions::Desktop { .size = "1366x768", .windowManager = true, .publish = &desktop },
    .environments = { newEnvironment<PrivateSettings> },
    .softHSM = TestMainOptions::Token {
        .populate =
            [](SoftHSMToken& token) {
                // Two key pairs put two certificates on the token, which is what leaves none
                // chosen when the page names no certificate.
                token.addRSAKeyPair("01", "Signer", "Orvo Signer");
                secondSigner = token.addRSAKeyPair("02", "Second", "Orvo Second Signer");
            },
    },
    .home = "orvo-pin-desktop",
    // Every run draws the same glyphs.
    .fixedFont = true,
});

} // namespace orvo::test
