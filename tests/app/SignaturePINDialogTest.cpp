// The floating signing-PIN dialog, driven through its widgets offscreen.
#include "app/AppearanceSettings.h"
#include "app/SignaturePINDialogController.h"
#include "l10n/LanguageService.h"
#include "support/Contrast.h"
#include "support/TestTime.h"
#include "token/AuthenticationService.h"
#include "token/RequestPeer.h"

#include <QApplication>
#include <QCoro/QCoroTask>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvo::test
{
namespace
{

// Looks up a descendant of the given type by object name. A null window gives null without calling
// findChild. A miss is recorded as a non-fatal failure naming the widget, so the rest of the test
// still runs.
template <typename T> T* child(QWidget* window, const char* name)
{
    auto* widget = window ? window->findChild<T*>(QString::fromLatin1(name)) : nullptr;
    EXPECT_TRUE(widget) << name;
    return widget;
}

// The answer, and whether the window was gone when the caller resumed.
struct Answer {
    PINInputResult result;
    // Read the moment the awaited result arrives, so it tells whether the controller had already
    // dropped its window before the caller resumed, not later after more events.
    bool windowGone = false;
};

// requestPIN is called before the first co_await, so the dialog is already up when this returns
// the task; the tests read currentWindow() straight away. The default empty context is a request
// with no origin, which shows no origin line.
QCoro::Task<Answer> ask(SignaturePINDialogController& controller, PINRequestContext context = {})
{
    auto asking = controller.requestPIN(std::move(context));
    Answer answer;
    answer.result = co_await std::move(asking);
    // Checked before co_return, which is the instant the awaiting caller resumes.
    answer.windowGone = controller.currentWindow() == nullptr;
    co_return answer;
}

TEST(SignaturePINDialog, AnswersWhatTheUserDid)
{
    struct Case {
        const char* name;
        std::function<void(QWidget*)> act;
        PINInputResult expected;
    };
    // "12 34" and "   " show the typed text is answered as it stands, spaces included. The eye
    // case types in both echo modes to show that toggling visibility keeps the text.
    const Case cases[] = {
        { "confirm button",
            [](QWidget* w) {
                QTest::keyClicks(child<QLineEdit>(w, "pinField"), "12 34");
                child<QPushButton>(w, "confirmButton")->click();
            },
            PINInputResult::success("12 34") },
        { "Return in the field",
            [](QWidget* w) {
                QTest::keyClicks(child<QLineEdit>(w, "pinField"), "Pa55*word");
                QTest::keyClick(child<QLineEdit>(w, "pinField"), Qt::Key_Return);
            },
            PINInputResult::success("Pa55*word") },
        { "spaces only count as a PIN",
            [](QWidget* w) {
                QTest::keyClicks(child<QLineEdit>(w, "pinField"), "   ");
                child<QPushButton>(w, "confirmButton")->click();
            },
            PINInputResult::success("   ") },
        { "eye button keeps the typed PIN",
            [](QWidget* w) {
                auto* field = child<QLineEdit>(w, "pinField");
                QTest::keyClicks(field, "1234");
                child<QToolButton>(w, "eyeButton")->click();
                EXPECT_EQ(field->echoMode(), QLineEdit::Normal);
                QTest::keyClicks(field, "56");
                child<QToolButton>(w, "eyeButton")->click();
                EXPECT_EQ(field->echoMode(), QLineEdit::Password);
                child<QPushButton>(w, "confirmButton")->click();
            },
            PINInputResult::success("123456") },
        { "cancel button",
            [](QWidget* w) {
                QTest::keyClicks(child<QLineEdit>(w, "pinField"), "1234");
                child<QPushButton>(w, "cancelButton")->click();
            },
            PINInputResult::cancelled() },
        { "window closed", [](QWidget* w) { w->close(); }, PINInputResult::cancelled() },
    };
    // One controller serves every case in turn, so each case also shows the previous request left
    // a fresh window to be opened for the next one.
    SignaturePINDialogController controller;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto task = ask(controller);
        QWidget* window = controller.currentWindow();
        ASSERT_TRUE(window);
        EXPECT_TRUE(window->isVisible());
        EXPECT_EQ(window->windowTitle(), "PIN Verification");
        EXPECT_EQ(window->width(), 340);
        EXPECT_TRUE(window->windowFlags() & Qt::WindowStaysOnTopHint);
        c.act(window);
        // waitFor runs the event loop until the coroutine finishes, which lets the click, key
        // press or close resolve the pending request.
        const Answer answer = QCoro::waitFor(std::move(task));
        EXPECT_EQ(answer.result, c.expected);
        // A false value would mean the caller resumed while the dialog was still on screen.
        EXPECT_TRUE(answer.windowGone) << "the window closes before the caller resumes";
    }
}

TEST(SignaturePINDialog, EmptyConfirmAsksForThePIN)
{
    SignaturePINDialogController controller;
    auto task = ask(controller);
    QWidget* window = controller.currentWindow();
    auto* field = child<QLineEdit>(window, "pinField");
    auto* confirm = child<QPushButton>(window, "confirmButton");
    auto* error = child<QLabel>(window, "errorLabel");

    // The button is disabled on an empty field, but Return in the field still submits, which is
    // what brings up the error.
    EXPECT_FALSE(confirm->isEnabled()) << "nothing to confirm yet";
    QTest::keyClick(field, Qt::Key_Return);
    // Lets the error label's show take effect before its hidden state is read.
    QCoreApplication::processEvents();
    EXPECT_FALSE(error->isHidden());
    EXPECT_EQ(error->text(), "Please enter PIN");
    EXPECT_EQ(controller.currentWindow(), window) << "the dialog stays open";
    // An empty submit neither answers nor closes, so the request is still pending.
    EXPECT_FALSE(task.isReady());

    QTest::keyClicks(field, "7");
    // One character is enough to enable the button.
    EXPECT_TRUE(confirm->isEnabled());
    confirm->click();
    EXPECT_EQ(QCoro::waitFor(std::move(task)).result, PINInputResult::success("7"));
}

// The grey subtitle and "Please enter PIN" over its tinted row read as well as body text needs
// (WCAG AA, 4.5:1), in the light and the dark appearance.
TEST(SignaturePINDialog, TheSubtitleAndTheErrorAreReadableInBothAppearances)
{
    for (const AppearancePreference look : { AppearancePreference::light, AppearancePreference::dark }) {
        SCOPED_TRACE(std::string(rawValue(look)));
        // The preference is global and outlives the controller, so it is reset to system after the
        // loop.
        AppearanceSettings().setPreference(look);
        SignaturePINDialogController controller;
        auto task = ask(controller);
        QWidget* window = controller.currentWindow();
        ASSERT_TRUE(window);
        // Return on the empty field makes the error label visible, so both labels can be measured.
        QTest::keyClick(child<QLineEdit>(window, "pinField"), Qt::Key_Return);
        QCoreApplication::processEvents();
        for (const char* name : { "subtitleLabel", "errorLabel" }) {
            SCOPED_TRACE(name);
            auto* text = child<QLabel>(window, name);
            ASSERT_TRUE(text->isVisible());
            EXPECT_GE(drawnContrast(*window, *text), 4.5);
        }
        // Each pass answers its request before the next pass builds a new controller with the
        // other appearance.
        child<QPushButton>(window, "cancelButton")->click();
        EXPECT_EQ(QCoro::waitFor(std::move(task)).result, PINInputResult::cancelled());
    }
    // Puts the shared preference back so later tests do not inherit the dark appearance.
    AppearanceSettings().setPreference(AppearancePreference::system);
}

// A second caller must not take the place of the first, who would never be answered.
TEST(SignaturePINDialog, SecondRequestWaitsItsTurn)
{
    SignaturePINDialogController controller;
    int shown = 0;
    QObject::connect(&controller, &SignaturePINDialogController::dialogShown, [&shown] { ++shown; });

    auto first = ask(controller);
    // Asked while the first window is open, so it must wait rather than replace it.
    auto second = ask(controller, { "https://second.example" });
    EXPECT_EQ(shown, 1);
    // Counts only waiting requests; the one whose window is shown is not included.
    EXPECT_EQ(controller.queuedRequests(), 1u);
    QWidget* firstWindow = controller.currentWindow();
    // The first request had no origin, so its window has no origin line.
    EXPECT_FALSE(firstWindow->findChild<QLabel*>("originLabel"));

    QTest::keyClicks(child<QLineEdit>(firstWindow, "pinField"), "1111");
    child<QPushButton>(firstWindow, "confirmButton")->click();
    EXPECT_EQ(QCoro::waitFor(std::move(first)).result, PINInputResult::success("1111"));

    // The second window opens after the first answer is delivered, not during the click, so the
    // test polls for it for up to scaledMs(5000).
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller.currentWindow() != nullptr; }, orvo::test::scaledMs(5000)));
    QWidget* secondWindow = controller.currentWindow();
    EXPECT_EQ(shown, 2);
    // Showing the next window does not answer it; only its own buttons do.
    EXPECT_FALSE(second.isReady());
    EXPECT_TRUE(child<QLabel>(secondWindow, "originLabel")->text().contains("https://second.example"));
    child<QPushButton>(secondWindow, "cancelButton")->click();
    EXPECT_EQ(QCoro::waitFor(std::move(second)).result, PINInputResult::cancelled());

    // Lets the last window's teardown run before checking that nothing is left open.
    QCoreApplication::processEvents();
    EXPECT_EQ(controller.currentWindow(), nullptr);
    EXPECT_EQ(shown, 2) << "each request opened one window";
}

// A connection holds one place in the queue; once it ends, its requests leave the queue unseen and
// its open window closes, while other callers keep their places.
TEST(SignaturePINDialog, RequestsOfAConnectionThatEndedLeaveTheQueueAndItsWindowCloses)
{
    SignaturePINDialogController controller;
    std::vector<std::string> shown;
    // Records each shown window by its origin tooltip, which holds the full origin, or "local"
    // when there is no origin line.
    QObject::connect(&controller, &SignaturePINDialogController::dialogShown, [&](QWidget* window) {
        auto* origin = window->findChild<QLabel*>("originLabel");
        shown.push_back(origin ? origin->toolTip().toStdString() : "local");
    });
    // Builds a signing request tied to a connection, so ending that connection can withdraw it.
    const auto from = [](const char* origin, const std::shared_ptr<RequestPeer>& peer) {
        return PINRequestContext { origin, PINRequestContext::Purpose::signing, peer };
    };
    const auto a = std::make_shared<RequestPeer>();
    const auto b = std::make_shared<RequestPeer>();
    // The local request takes the window; every later request queues behind it.
    auto local = ask(controller);
    std::vector<QCoro::Task<Answer>> fromA;
    for (int i = 0; i < 3; ++i)
        fromA.push_back(ask(controller, from("https://a.example", a)));
    auto fromB = ask(controller, from("https://b.example", b));
    QCoreApplication::processEvents();
    // a's three requests share one place in the queue, so the queue holds two places: a's and b's.
    EXPECT_EQ(controller.queuedRequests(), 2u) << "one of a's three, and b's";

    // Ending a's connection answers all three of its requests with cancelled, although none of
    // them was ever shown.
    a->markLeft();
    for (auto& task : fromA)
        EXPECT_EQ(QCoro::waitFor(std::move(task)).result, PINInputResult::cancelled());
    EXPECT_EQ(controller.queuedRequests(), 1u) << "b keeps its place";
    QWidget* localWindow = controller.currentWindow();
    ASSERT_TRUE(localWindow) << "another caller's window stays open";
    // The window still open is the local one, which has no origin line.
    EXPECT_FALSE(localWindow->findChild<QLabel*>("originLabel"));
    child<QPushButton>(localWindow, "cancelButton")->click();
    EXPECT_EQ(QCoro::waitFor(std::move(local)).result, PINInputResult::cancelled());

    // Once the local request is answered, b's window opens after a delay.
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller.currentWindow() != nullptr; }, orvo::test::scaledMs(5000)));
    // Ending b while its window is on screen cancels the request and closes that window before the
    // caller resumes.
    b->markLeft();
    const Answer answer = QCoro::waitFor(std::move(fromB));
    EXPECT_EQ(answer.result, PINInputResult::cancelled());
    EXPECT_TRUE(answer.windowGone) << "the window of the connection that ended closed";

    // A request whose connection ended before it asked shows nothing.
    EXPECT_EQ(QCoro::waitFor(ask(controller, from("https://a.example", a))).result, PINInputResult::cancelled());
    // The request from the already ended connection must leave no window and no queue entry
    // behind.
    QCoreApplication::processEvents();
    EXPECT_EQ(controller.currentWindow(), nullptr);
    EXPECT_EQ(controller.queuedRequests(), 0u);
    // a's requests never reached the screen; only the local window and b's were shown.
    EXPECT_EQ(shown, (std::vector<std::string> { "local", "https://b.example" }));
}

// Through the token layer's seam: an untrusted page's silent request still shows the dialog,
// naming the page, and cancelling it touches no token.
TEST(SignaturePINDialog, UntrustedRequestShowsTheDialogNamingItsOrigin)
{
    // A keychain subclass that overrides nothing.
    class NoKeychain : public KeychainService
    {
    };
    // The module path does not exist, so no PKCS#11 module is loaded; the last check relies on the
    // manager never being initialized.
    PKCS11Manager manager(PKCS11Manager::ModuleSearch { "/nonexistent/module.so", {}, {} });
    NoKeychain keychain;
    AuthenticationService auth(manager, keychain, SessionClock::system());
    SignaturePINDialogController controller;
    // The dialog controller becomes the service's PIN prompt, so resolveSigningPIN opens it.
    auth.setPINPrompt(&controller);

    QString origin;
    // Captures the origin text as the window appears. The cancel click is put on a zero-delay
    // timer so it runs after dialogShown returns.
    QObject::connect(&controller, &SignaturePINDialogController::dialogShown, [&origin](QWidget* window) {
        origin = window->findChild<QLabel*>("originLabel")->text();
        QTimer::singleShot(0, window->findChild<QPushButton*>("cancelButton"), &QPushButton::click);
    });
    const auto outcome = QCoro::waitFor(
        auth.resolveSigningPIN(true, std::string("123456"), SigningRequester::untrusted("https://pages.example")));
    // Cancelling in the dialog is reported as a cancelled signing, not as a failure of the token.
    EXPECT_EQ(outcome, SigningPINOutcome::cancelled);
    EXPECT_TRUE(origin.contains("https://pages.example")) << origin.toStdString();
    EXPECT_FALSE(manager.isInitialized()) << "the request's PIN never reached a token";
}

// Every shown text of the window has the room its font needs, and every part lies inside it.
void expectEverythingReadable(QWidget* window, const std::string& where)
{
    // The window's own rectangle, in the same coordinates that the parts are mapped into below.
    const QRect inside = window->rect();
    for (QWidget* part : window->findChildren<QWidget*>()) {
        // isVisibleTo ignores whether the window itself is shown, so hidden rows such as the error
        // are skipped while layout-only parts are checked.
        if (!part->isVisibleTo(window))
            continue;
        // Maps the part's top-left corner into window coordinates, so nested parts are compared
        // against the window too.
        const QRect placed(part->mapTo(window, QPoint(0, 0)), part->size());
        EXPECT_TRUE(inside.contains(placed))
            << where << ": " << part->objectName().toStdString() << " lies outside the window";
        auto* label = qobject_cast<QLabel*>(part);
        // Only labels that show text get the size checks; other widgets only get the containment
        // check.
        if (!label || label->text().isEmpty())
            continue;
        const std::string name = where + ": " + label->objectName().toStdString() + " \"" + label->text().toStdString() + "\"";
        // A wrapping label needs the height its text takes at its current width. A one-line label
        // needs its full size hint on both axes.
        if (label->wordWrap()) {
            EXPECT_LE(label->heightForWidth(label->width()), label->height()) << name << " loses lines";
        } else {
            EXPECT_LE(label->sizeHint().width(), label->width()) << name << " is cut at the side";
            EXPECT_LE(label->sizeHint().height(), label->height()) << name << " is cut at the top or bottom";
        }
    }
}

// The origin line is the user's only sign of who asks for the signature: whole in every state and
// language, on one line, and only a name too long for the window loses its middle.
TEST(SignaturePINDialog, OriginAndTextsStayWholeInEveryLanguageAndState)
{
    // Long enough to overflow the 340-pixel-wide window in every language, so only this origin may
    // be shortened.
    const std::string longOrigin = "https://online-banking.branch-services.very-long-subdomain.bank.example.uz:8443";
    const std::string origins[] = { "https://bank.example", longOrigin };
    // Each language runs four dialogs: two origins times two purposes. The language is set back to
    // English at the end.
    for (const AppLanguage language : allLanguages) {
        LanguageService::shared().setCurrentLanguage(language);
        for (const auto& origin : origins) {
            for (const auto purpose : { PINRequestContext::Purpose::signing, PINRequestContext::Purpose::certificateImport }) {
                const std::string where = std::string(rawValue(language)) + " " + origin
                    + (purpose == PINRequestContext::Purpose::signing ? " signing" : " import");
                SCOPED_TRACE(where);
                SignaturePINDialogController controller;
                auto task = ask(controller, { origin, purpose });
                QWidget* window = controller.currentWindow();
                ASSERT_TRUE(window);
                // Lets the layout settle before sizes are measured.
                QApplication::processEvents();
                EXPECT_TRUE(child<QLabel>(window, "signatureSymbol")->isVisible());
                EXPECT_TRUE(child<QPushButton>(window, "confirmButton")->isDefault());
                expectEverythingReadable(window, where + " empty");

                auto* originLabel = child<QLabel>(window, "originLabel");
                const QString shown = originLabel->text();
                const QString full = QString::fromStdString(origin);
                // The tooltip always holds the full origin, shortened or not.
                EXPECT_EQ(originLabel->toolTip(), full);
                EXPECT_FALSE(shown.contains('\n'));
                // When shortened, the middle is cut with U+2026, keeping the scheme at the front
                // and the host and port at the end.
                if (shown != full) {
                    EXPECT_EQ(origin, longOrigin) << "only a name too long for the line is shortened";
                    EXPECT_TRUE(shown.contains(QChar(0x2026)));
                    EXPECT_TRUE(shown.startsWith(QStringLiteral("https://\u2026"))) << shown.toStdString();
                    EXPECT_TRUE(shown.endsWith("bank.example.uz:8443")) << shown.toStdString();
                }

                // Return on the empty field: the error row with its triangle, nothing squeezed.
                QTest::keyClick(child<QLineEdit>(window, "pinField"), Qt::Key_Return);
                QApplication::processEvents();
                EXPECT_TRUE(child<QLabel>(window, "errorSymbol")->isVisible());
                EXPECT_EQ(child<QLabel>(window, "errorLabel")->text().toStdString(),
                    LanguageService::shared().localized("Please enter PIN"));
                expectEverythingReadable(window, where + " error");
                // Two typed characters leave the error state, which checks a third layout.
                QTest::keyClicks(child<QLineEdit>(window, "pinField"), "12");
                QApplication::processEvents();
                expectEverythingReadable(window, where + " typing");
                child<QPushButton>(window, "cancelButton")->click();
                EXPECT_EQ(QCoro::waitFor(std::move(task)).result, PINInputResult::cancelled());
            }
        }
    }
    // Puts back the shared language so later tests run in English.
    LanguageService::shared().setCurrentLanguage(AppLanguage::english);
}

TEST(SignaturePINDialog, SaysWhatThePINIsFor)
{
    const struct {
        PINRequestContext context;
        const char* subtitle;
        const char* origin; // caption|origin; nullptr: no origin line
    } cases[] = {
        { {}, "Enter PIN to sign the document", nullptr },
        { { "https://bank.example", PINRequestContext::Purpose::signing }, "Enter PIN to sign the document",
            "Signature requested by|https://bank.example" },
        { { "", PINRequestContext::Purpose::certificateImport }, "Enter PIN to write the certificate to the token",
            nullptr },
        { { "https://bank.example", PINRequestContext::Purpose::certificateImport },
            "Enter PIN to write the certificate to the token", "Import requested by|https://bank.example" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.subtitle + std::string(" / ") + (c.origin ? c.origin : "-"));
        SignaturePINDialogController controller;
        QString subtitle;
        std::optional<QString> origin;
        QObject::connect(&controller, &SignaturePINDialogController::dialogShown, [&](QWidget* window) {
            subtitle = child<QLabel>(window, "subtitleLabel")->text();
            // The origin line is optional, so its absence is probed without the failing child
            // helper.
            if (auto* label = window->findChild<QLabel*>("originLabel"))
                origin = child<QLabel>(window, "originCaption")->text() + "|" + label->text();
            // Cancelled on the next event-loop turn; this test only reads the texts.
            QTimer::singleShot(0, child<QPushButton>(window, "cancelButton"), &QPushButton::click);
        });
        // The answer is ignored; only the texts captured in dialogShown are checked.
        QCoro::waitFor(ask(controller, c.context));
        EXPECT_EQ(subtitle.toStdString(), c.subtitle);
        // The third case shows that an empty origin string gives no origin line.
        EXPECT_EQ(origin.has_value(), c.origin != nullptr);
        if (origin && c.origin) {
            EXPECT_EQ(origin->toStdString(), c.origin);
        }
    }
}

} // namespace
} // namespace orvo::test
