// The floating signing-PIN dialog, driven through its widgets offscreen.
#include "app/AppearanceSettings.h"
#include "l10n/LanguageService.h"
#include "support/Contrast.h"
#include "support/EventLoop.h"
#include "support/PCSCDSocket.h"
#include "support/TestTime.h"
#include "token/AuthenticationService.h"
#include "token/RequestPeer.h"
#include "token/TokenMonitorService.h"
#include "token/TokenPINState.h"
#include "ui/shell/DialogInputGuard.h"
#include "ui/shell/SignaturePINDialogController.h"
#include "ui/shell/WindowAppearance.h"
#include "usecase/SigningPINPolicy.h"

#include <QApplication>
#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QHash>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTextDocument>
#include <QTimer>
#include <QToolButton>
#include <cctype>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::test
{
namespace
{

template <typename T> T* child(QWidget* window, const char* name)
{
    auto* widget = window ? window->findChild<T*>(QString::fromLatin1(name)) : nullptr;
    EXPECT_TRUE(widget) << name;
    return widget;
}

// The answer, and whether the window was gone when the caller resumed.
struct Answer {
    PINInputResult result;
    bool windowGone = false;
};

QCoro::Task<Answer> ask(SignaturePINDialogController& controller, PINRequestContext context = {})
{
    auto asking = controller.requestPIN(std::move(context));
    Answer answer;
    answer.result = co_await std::move(asking);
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
        // The keys do what the focus shows.
        { "Escape in the field",
            [](QWidget* w) {
                QTest::keyClicks(child<QLineEdit>(w, "pinField"), "1234");
                QTest::keyClick(child<QLineEdit>(w, "pinField"), Qt::Key_Escape);
            },
            PINInputResult::cancelled() },
        { "Return on the focused Cancel",
            [](QWidget* w) {
                QTest::keyClicks(child<QLineEdit>(w, "pinField"), "1234");
                auto* cancel = child<QPushButton>(w, "cancelButton");
                cancel->setFocus();
                QTest::keyClick(cancel, Qt::Key_Return);
            },
            PINInputResult::cancelled() },
        { "Return on the focused Confirm",
            [](QWidget* w) {
                QTest::keyClicks(child<QLineEdit>(w, "pinField"), "4321");
                auto* confirm = child<QPushButton>(w, "confirmButton");
                confirm->setFocus();
                QTest::keyClick(confirm, Qt::Key_Return);
            },
            PINInputResult::success("4321") },
    };
    SignaturePINDialogController controller;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto task = ask(controller);
        QWidget* window = controller.currentWindow();
        ASSERT_TRUE(window);
        EXPECT_TRUE(window->isVisible());
        EXPECT_EQ(window->windowTitle(), "Orvo Token Manager \u2014 PIN Verification") << "the title names the agent";
        // 340 wide, and wider where a title bar needs room for the whole title.
        EXPECT_GE(window->width(), 340);
        EXPECT_GE(window->width(), widthForTitle(*window));
        // Never kept over the window a person clicked and types into.
        EXPECT_FALSE(window->windowFlags() & Qt::WindowStaysOnTopHint);
        c.act(window);
        const Answer answer = QCoro::waitFor(std::move(task));
        EXPECT_EQ(answer.result, c.expected);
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

    EXPECT_FALSE(confirm->isEnabled()) << "nothing to confirm yet";
    QTest::keyClick(field, Qt::Key_Return);
    QCoreApplication::processEvents();
    EXPECT_FALSE(error->isHidden());
    EXPECT_EQ(error->text(), "Please enter PIN");
    EXPECT_EQ(controller.currentWindow(), window) << "the dialog stays open";
    EXPECT_FALSE(task.isReady());

    QTest::keyClicks(field, "7");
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
        AppearanceSettings().setPreference(look);
        SignaturePINDialogController controller;
        auto task = ask(controller);
        QWidget* window = controller.currentWindow();
        ASSERT_TRUE(window);
        QTest::keyClick(child<QLineEdit>(window, "pinField"), Qt::Key_Return);
        QCoreApplication::processEvents();
        for (const char* name : { "subtitleLabel", "errorLabel" }) {
            SCOPED_TRACE(name);
            auto* text = child<QLabel>(window, name);
            ASSERT_TRUE(text->isVisible());
            EXPECT_GE(drawnContrast(*window, *text), 4.5);
        }
        child<QPushButton>(window, "cancelButton")->click();
        EXPECT_EQ(QCoro::waitFor(std::move(task)).result, PINInputResult::cancelled());
    }
    AppearanceSettings().setPreference(AppearancePreference::system);
}

namespace
{

// The lowest row of `box` (in the window's picture) where something is drawn on its background,
// the commonest colour there; -1 when nothing is.
int lowestInkRow(const QImage& picture, const QRect& box)
{
    const QRgb background = coloursIn(picture, box).second;
    for (int y = box.bottom(); y >= box.top(); --y)
        for (int x = box.left(); x <= box.right(); ++x)
            if (contrast(QColor(picture.pixel(x, y)), QColor(background)) > 1.5)
                return y;
    return -1;
}

} // namespace

// With the most the dialog says at once (a long origin, the retype request over the token's last
// try, in Uzbek, whose words are longest) the window grows to all of it: as drawn, light and dark,
// every label has the height its text needs at its width, and the origin's lines keep their
// descenders (its ink stops above the label's last row).
TEST(SignaturePINDialog, TheDialogGrowsToEverythingItSays)
{
    using namespace std::chrono_literals;
    LanguageService::shared().setCurrentLanguage(AppLanguage::uzbek);
    DialogInputGuard::setQuietTime(scaled(300ms));
    for (const AppearancePreference look : { AppearancePreference::light, AppearancePreference::dark }) {
        SCOPED_TRACE(std::string(rawValue(look)));
        AppearanceSettings().setPreference(look);
        PINRequestContext context { "https://typing-gateway.yagona-pay.gov.uz:8443" };
        context.key.store = PINKeyDescription::Store::usbToken;
        context.key.tokenLabel = "Qog'oz imzo kaliti";
        context.key.holder = "CN=YUNUSOBOD GIPPOPOTAM, O=Bank";
        context.stateNotice = std::string(tokenPINStateText::finalTry);
        SignaturePINDialogController controller;
        auto asking = ask(controller, context);
        QWidget* window = controller.currentWindow();
        ASSERT_TRUE(window);
        auto* field = child<QLineEdit>(window, "pinField");
        auto* typeNow = child<QPushButton>(window, "typePINButton");
        ASSERT_FALSE(window->property("acceptsInput").toBool()) << "the keys to drop came too late";
        QTest::keyClicks(field, "48");
        ASSERT_TRUE(QTest::qWaitFor([&] { return typeNow->isVisible(); }, scaledMs(5000)));
        const int heldHeight = window->height();
        QTest::mouseClick(typeNow, Qt::LeftButton);
        QCoreApplication::processEvents();
        auto* error = child<QLabel>(window, "errorLabel");
        EXPECT_TRUE(error->text().contains(QLatin1Char('\n'))) << "the retype request over the last try";
        const int measured = window->height();
        // What the layout asks once every event is in: no more than the window already has.
        QTest::qWait(50);
        EXPECT_EQ(window->height(), measured) << "the window changed after the words were said";
        EXPECT_GT(heldHeight, 0);
        const QImage picture = window->grab().toImage();
        const qreal ratio = picture.devicePixelRatio();
        for (auto* label : window->findChildren<QLabel*>()) {
            if (!label->isVisible() || label->text().isEmpty() || !label->pixmap().isNull())
                continue;
            SCOPED_TRACE(label->objectName().toStdString() + ": " + label->text().toStdString());
            const int needed = label->wordWrap() ? label->heightForWidth(label->width()) : label->sizeHint().height();
            EXPECT_GE(label->height(), needed) << "squeezed";
            if (label->objectName() == QLatin1String("originLabel")) {
                const QRect box = QRect(label->mapTo(window, QPoint(0, 0)) * ratio, label->size() * ratio);
                const int ink = lowestInkRow(picture, box & picture.rect());
                EXPECT_GE(ink, box.top()) << "nothing drawn";
                EXPECT_LT(ink, box.bottom()) << "the descenders are cut";
            }
        }
        QTest::keyClicks(field, "482916");
        QTest::keyClick(field, Qt::Key_Return);
        EXPECT_EQ(QCoro::waitFor(std::move(asking)).result, PINInputResult::success("482916"));
    }
    AppearanceSettings().setPreference(AppearancePreference::system);
    LanguageService::shared().setCurrentLanguage(AppLanguage::english);
    DialogInputGuard::setQuietTime(0ms);
}

// A click on who asks (to read or select it) leaves the keyboard in the PIN field: the PIN typed
// next goes there, and Return sends it.
TEST(SignaturePINDialog, AClickOnTheOriginLeavesTheKeyboardInTheField)
{
    SignaturePINDialogController controller;
    auto asking = ask(controller, { "https://online.bank.example" });
    QWidget* window = controller.currentWindow();
    ASSERT_TRUE(window);
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    auto* field = child<QLineEdit>(window, "pinField");
    ASSERT_TRUE(field->hasFocus());
    for (auto* line : child<QWidget>(window, "originLabel")->parentWidget()->findChildren<QLabel*>()) {
        QTest::mouseClick(line, Qt::LeftButton);
        QTest::mouseDClick(line, Qt::LeftButton);
    }
    EXPECT_TRUE(field->hasFocus()) << "a click on the origin took the keyboard";
    QTest::keyClicks(window->focusWidget(), "1234");
    QTest::keyClick(window->focusWidget(), Qt::Key_Return);
    EXPECT_EQ(QCoro::waitFor(std::move(asking)).result, PINInputResult::success("1234"));
}

// A second caller must not take the place of the first, who would never be answered.
TEST(SignaturePINDialog, SecondRequestWaitsItsTurn)
{
    SignaturePINDialogController controller;
    int shown = 0;
    QObject::connect(&controller, &SignaturePINDialogController::dialogShown, [&shown] { ++shown; });

    auto first = ask(controller);
    auto second = ask(controller, { "https://second.example" });
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(controller.queuedRequests(), 1u);
    QWidget* firstWindow = controller.currentWindow();
    EXPECT_FALSE(firstWindow->findChild<QLabel*>("originLabel"));

    QTest::keyClicks(child<QLineEdit>(firstWindow, "pinField"), "1111");
    child<QPushButton>(firstWindow, "confirmButton")->click();
    EXPECT_EQ(QCoro::waitFor(std::move(first)).result, PINInputResult::success("1111"));

    ASSERT_TRUE(QTest::qWaitFor([&] { return controller.currentWindow() != nullptr; }, orvo::test::scaledMs(5000)));
    QWidget* secondWindow = controller.currentWindow();
    EXPECT_EQ(shown, 2);
    EXPECT_FALSE(second.isReady());
    EXPECT_EQ(child<QLabel>(secondWindow, "originLabel")->accessibleName(), "https://second.example");
    child<QPushButton>(secondWindow, "cancelButton")->click();
    EXPECT_EQ(QCoro::waitFor(std::move(second)).result, PINInputResult::cancelled());

    QCoreApplication::processEvents();
    EXPECT_EQ(controller.currentWindow(), nullptr);
    EXPECT_EQ(shown, 2) << "each request opened one window";
}

// A dialog that appears under the user's typing takes none of it: keys and clicks of its first
// moments are dropped, and it says how many requests wait behind it.
TEST(SignaturePINDialog, ANewDialogIgnoresEarlyInputAndSaysWhatWaits)
{
    DialogInputGuard::setQuietTime(scaled(std::chrono::milliseconds(700)));
    SignaturePINDialogController controller;
    auto first = ask(controller, { "https://first.example" });
    auto second = ask(controller, { "https://second.example" });
    auto third = ask(controller, { "https://third.example" });
    QWidget* window = controller.currentWindow();
    ASSERT_TRUE(window);
    auto* waiting = child<QLabel>(window, "waitingLabel");
    EXPECT_FALSE(waiting->isHidden());
    EXPECT_EQ(waiting->text(), "More requests are waiting after this one: 2");

    // The rest of a PIN typed for the last dialog, its Return, and a click on Cancel.
    auto* field = child<QLineEdit>(window, "pinField");
    QTest::keyClicks(field, "1234");
    QTest::keyClick(field, Qt::Key_Return);
    QTest::mouseClick(child<QPushButton>(window, "cancelButton"), Qt::LeftButton);
    QCoreApplication::processEvents();
    EXPECT_EQ(field->text(), "") << "typing meant for another window";
    EXPECT_FALSE(first.isReady());
    EXPECT_FALSE(window->property("acceptsInput").toBool());

    // That typing holds the dialog until the person presses its button; then it takes the PIN.
    auto* typeNow = child<QPushButton>(window, "typePINButton");
    ASSERT_TRUE(QTest::qWaitFor([&] { return typeNow->isVisible(); }, scaledMs(5000)));
    EXPECT_FALSE(window->property("acceptsInput").toBool());
    QTest::mouseClick(typeNow, Qt::LeftButton);
    ASSERT_TRUE(window->property("acceptsInput").toBool());
    QTest::keyClicks(field, "5678");
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(QCoro::waitFor(std::move(first)).result, PINInputResult::success("5678"));

    ASSERT_TRUE(QTest::qWaitFor([&] { return controller.currentWindow() != nullptr; }, scaledMs(5000)));
    window = controller.currentWindow();
    EXPECT_EQ(child<QLabel>(window, "waitingLabel")->text(), "More requests are waiting after this one: 1");
    QTest::mouseClick(child<QPushButton>(window, "cancelButton"), Qt::LeftButton);
    QCoreApplication::processEvents();
    EXPECT_FALSE(second.isReady()) << "a click of its first moments";
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->property("acceptsInput").toBool(); }, scaledMs(5000)));
    QTest::mouseClick(child<QPushButton>(window, "cancelButton"), Qt::LeftButton);
    EXPECT_EQ(QCoro::waitFor(std::move(second)).result, PINInputResult::cancelled());

    ASSERT_TRUE(QTest::qWaitFor([&] { return controller.currentWindow() != nullptr; }, scaledMs(5000)));
    window = controller.currentWindow();
    EXPECT_TRUE(child<QLabel>(window, "waitingLabel")->isHidden()) << "nothing waits behind the last";
    // A press that skips the events (an accessible action) finds the button disabled meanwhile.
    child<QPushButton>(window, "cancelButton")->click();
    QCoreApplication::processEvents();
    EXPECT_FALSE(third.isReady()) << "a press of its first moments";
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->property("acceptsInput").toBool(); }, scaledMs(5000)));
    child<QPushButton>(window, "cancelButton")->click();
    EXPECT_EQ(QCoro::waitFor(std::move(third)).result, PINInputResult::cancelled());
    DialogInputGuard::setQuietTime(std::chrono::milliseconds(0));
}

namespace
{

// Keys as the desktop gives them, stamped with its clock (milliseconds): '\n' is Return, '\b'
// Backspace, '^' a Shift, which writes nothing.
void stampedKeys(QWidget* target, std::string_view keys, unsigned long& clock, int apartMs, bool paced)
{
    for (const char letter : keys) {
        Qt::Key key = Qt::Key_Shift;
        QString text;
        if (letter == '\n')
            key = Qt::Key_Return;
        else if (letter == '\b')
            key = Qt::Key_Backspace;
        else if (letter != '^') {
            text = QString(QLatin1Char(letter));
            key = letter == ' '                  ? Qt::Key_Space
                : letter >= '0' && letter <= '9' ? Qt::Key(Qt::Key_0 + (letter - '0'))
                                                 : Qt::Key(Qt::Key_A + (std::toupper(letter) - 'A'));
        }
        clock += unsigned(apartMs);
        for (const auto type : { QEvent::KeyPress, QEvent::KeyRelease }) {
            QKeyEvent event(type, key, key == Qt::Key_Shift ? Qt::ShiftModifier : Qt::NoModifier, text);
            event.setTimestamp(clock);
            QApplication::sendEvent(target, &event);
        }
        if (paced)
            QTest::qWait(apartMs);
    }
}

} // namespace

// A PIN typed in a hurry loses its first keys to the quiet time, and typing that reached the dialog
// while it was deaf is one burst, dropped whole (Return too) until the person pauses: a chat line
// typed as the dialog took the keyboard, or a slip erased in the same burst, never reaches the
// token. Once the person paused the dialog empties the field and is held: it says, in words a
// screen reader says on the field, that nothing was sent and to press "Type the PIN now"; no key
// reaches it whatever the rhythm, pauses included, until the person clicks that button (or the
// dialog) or a screen reader presses it. It then asks for the whole PIN, and what is typed from
// then goes as typed. Keys that write nothing do not hold it.
TEST(SignaturePINDialog, APINThatLostKeysIsNeverSentAndIsAskedForWhole)
{
    using namespace std::chrono_literals;
    // paste: a middle click on the field, which pastes the selection; pasteBeside: one on the window.
    // paced: keys a tenth of a second apart, as the desktop stamps them; onAfterQuiet: Shift pressed
    // a tenth of a second apart until the quiet time is surely over, the burst going on (unstamped
    // with `keys` "unstamped", as a desktop that gives no time); late: keys the desktop stamped
    // within the burst, seen only once the dialog listened (a busy agent). keyboardLate: the
    // keyboard comes first once the quiet time is over (the desktop moved it under the typing);
    // clickedIn: a click on the field, the keyboard coming with it. hold: the dialog held, saying
    // so; pause: no key for longer than a pause; release: the person's step (see Release).
    enum class Do {
        drop,
        listen,
        type,
        key,
        enter,
        confirm,
        comeBack,
        keyboardLate,
        clickedIn,
        paste,
        pasteBeside,
        paced,
        onAfterQuiet,
        late,
        hold,
        pause,
        release
    };
    // How the person acts on the held dialog: a click on its button, a screen reader's press of it
    // (no mouse event), or a click on the field.
    enum class Release { button, screenReader, field };
    struct Step {
        Do what;
        const char* keys = "";
        Qt::Key key = Qt::Key_unknown;
        Qt::KeyboardModifiers modifiers = Qt::NoModifier;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        const char* sent; // nullptr: nothing sent, the dialog held
        Release release = Release::button; // how a held dialog is acted on at the end
    };
    const Step listen { Do::listen }, enter { Do::enter }, onAfterQuiet { Do::onAfterQuiet }, hold { Do::hold },
        pause { Do::pause }, release { Do::release };
    // clang-format off
    const Case cases[] = {
        { "a chat line with Return begun before the dialog, going on past its quiet time",
          { { Do::paced, "ok\n" }, onAfterQuiet, { Do::paced, "see you\nsoon\n" }, hold }, nullptr },
        { "chat lines with Return after pauses longer than a burst's",
          { { Do::paced, "ok\n" }, onAfterQuiet, { Do::paced, "see you\n" }, hold, pause, { Do::paced, "soon\n" },
            pause, pause, { Do::type, "thanks" }, enter, hold }, nullptr, Release::screenReader },
        { "the first keys dropped, the rest and Enter in the same burst",
          { { Do::drop, "48" }, onAfterQuiet, { Do::paced, "2916\n" }, hold }, nullptr, Release::field },
        { "a slip erased with Backspace in the same burst",
          { { Do::drop, "48" }, onAfterQuiet, { Do::paced, "7\b2916\n" }, hold }, nullptr },
        { "all of it selected and typed over in the same burst",
          { { Do::drop, "48" }, onAfterQuiet, { Do::paced, "2916" }, { Do::key, "", Qt::Key_A, Qt::ControlModifier },
            { Do::paced, "2916\n" }, hold }, nullptr },
        { "the first key dropped, Confirm clicked",
          { { Do::drop, "4" }, onAfterQuiet, { Do::paced, "82916" }, { Do::confirm }, hold }, nullptr },
        { "the whole PIN and its Enter dropped: held as the quiet time ends",
          { { Do::drop, "482916" }, { Do::key, "", Qt::Key_Return }, hold }, nullptr },
        { "typed early, a pause, then the whole PIN: held until the person acts",
          { { Do::drop, "48" }, hold, { Do::type, "482916" }, enter, hold }, nullptr, Release::screenReader },
        { "a Return dropped, then keys the desktop stamped within its burst: held",
          { { Do::paced, "\n" }, listen, { Do::late, "2916\n" }, hold }, nullptr },
        { "Shift and Return of another window's typing going on past the quiet time, then a line: held",
          { { Do::key, "", Qt::Key_Return }, { Do::onAfterQuiet, "unstamped" }, { Do::type, "2916" }, enter, hold },
          nullptr },
        { "a stray Enter, Shift and Escape of the window before",
          { { Do::key, "", Qt::Key_Return }, { Do::key, "", Qt::Key_Shift }, { Do::key, "", Qt::Key_Escape }, listen,
            { Do::type, "482916" }, enter }, "482916" },
        { "held, acted on, then a slip erased key by key",
          { { Do::drop, "48" }, hold, release, { Do::type, "29" }, { Do::key, "", Qt::Key_Backspace },
            { Do::key, "", Qt::Key_Backspace }, { Do::type, "482916" }, enter }, "482916" },
        { "held, acted on, then a slip erased with Ctrl+Backspace",
          { { Do::drop, "48" }, hold, release, { Do::type, "2916" },
            { Do::key, "", Qt::Key_Backspace, Qt::ControlModifier }, { Do::type, "482916" }, enter }, "482916" },
        { "held, acted on, then all selected and typed over",
          { { Do::drop, "48" }, hold, release, { Do::type, "2916" }, { Do::key, "", Qt::Key_A, Qt::ControlModifier },
            { Do::type, "482916" }, enter }, "482916" },
        { "keys dropped when the window came back to the front, the rest in the same burst",
          { listen, { Do::type, "48" }, { Do::comeBack }, { Do::drop, "29" }, onAfterQuiet, { Do::paced, "16\n" },
            hold }, nullptr },
        { "half the PIN pasted with the middle button while dropped, the rest typed at once",
          { { Do::paste }, { Do::paced, "2916\n" }, hold }, nullptr },
        { "a middle click beside the field, dropped, pastes nothing",
          { { Do::pasteBeside }, listen, { Do::type, "482916" }, enter }, "482916" },
        { "the keyboard come once the quiet time was over, under a chat line going on",
          { listen, { Do::keyboardLate }, { Do::paced, "thanks\n" }, onAfterQuiet, { Do::paced, "ok\n" }, hold },
          nullptr },
        { "held, then the keyboard gone and back under more chat: still held once quiet again",
          { { Do::drop, "ok" }, hold, { Do::comeBack }, { Do::paced, "see you\n" }, pause, { Do::type, "bye" }, enter,
            hold }, nullptr },
        { "the keyboard come late with a click on the field, the PIN typed at once",
          { listen, { Do::clickedIn }, { Do::type, "482916" }, enter }, "482916" },
        { "only Enter dropped when it came back, the PIN typed in time",
          { listen, { Do::type, "482916" }, { Do::comeBack }, { Do::key, "", Qt::Key_Return }, listen, enter },
          "482916" },
    };
    // clang-format on
    const std::string askedAgain
        = "The first keys came before the dialog was ready, so nothing was sent. Type the whole PIN again.";
    const std::string heldWords = "Typing meant for another window reached this dialog, so nothing was sent. "
                                  "Press “Type the PIN now” to type your PIN.";
    LanguageService::shared().setCurrentLanguage(AppLanguage::english);
    const auto quiet = scaled(300ms);
    DialogInputGuard::setQuietTime(quiet);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SignaturePINDialogController controller;
        auto asking = ask(controller, { "https://bank.example" });
        QWidget* window = controller.currentWindow();
        ASSERT_TRUE(window);
        auto* field = child<QLineEdit>(window, "pinField");
        auto* error = child<QLabel>(window, "errorLabel");
        auto* typeNow = child<QPushButton>(window, "typePINButton");
        const auto listens = [&] { return window->property("acceptsInput").toBool(); };
        const auto held = [&] { return typeNow->isVisible() && !listens(); };
        const auto act = [&](Release how) {
            if (how == Release::button)
                QTest::mouseClick(typeNow, Qt::LeftButton);
            else if (how == Release::screenReader)
                typeNow->click();
            else
                QTest::mouseClick(field, Qt::LeftButton);
            QCoreApplication::processEvents();
        };
        QElapsedTimer exposed; // since the test saw the window on screen
        unsigned long clock = 5'000'000; // the desktop's, in milliseconds
        for (const Step& step : c.steps) {
            switch (step.what) {
            case Do::drop:
                ASSERT_FALSE(listens()) << "the keys to drop came too late";
                QTest::keyClicks(field, step.keys);
                break;
            case Do::listen:
                ASSERT_TRUE(QTest::qWaitFor(listens, scaledMs(5000)));
                QCoreApplication::processEvents();
                break;
            case Do::hold:
                ASSERT_TRUE(QTest::qWaitFor(held, scaledMs(5000))) << "the dialog is not held";
                EXPECT_EQ(field->text(), "") << "the field keeps keys typed for another window";
                EXPECT_EQ(error->text().toStdString(), heldWords);
                EXPECT_EQ(field->accessibleDescription().toStdString(), heldWords) << "a screen reader is not told";
                EXPECT_FALSE(asking.isReady()) << "a key of the hold was sent";
                break;
            case Do::pause:
                QTest::qWait(int(DialogInputGuard::pauseTime.count()) + 300);
                break;
            case Do::release:
                act(Release::button);
                ASSERT_TRUE(listens()) << "the person's step did not end the hold";
                break;
            case Do::type:
                QTest::keyClicks(field, step.keys);
                break;
            case Do::key:
                QTest::keyClick(field, step.key, step.modifiers);
                break;
            case Do::enter:
                QTest::keyClick(field, Qt::Key_Return);
                break;
            case Do::confirm:
                child<QPushButton>(window, "confirmButton")->click();
                break;
            case Do::paste:
                ASSERT_FALSE(listens()) << "the paste to drop came too late";
                QTest::mouseClick(field, Qt::MiddleButton);
                break;
            case Do::pasteBeside:
                ASSERT_FALSE(listens()) << "the click to drop came too late";
                QTest::mouseClick(window, Qt::MiddleButton, {}, QPoint(2, 2));
                break;
            case Do::comeBack: {
                // Another window had the keyboard a moment: back in front, it is quiet again.
                QEvent away(QEvent::WindowDeactivate), back(QEvent::WindowActivate);
                QApplication::sendEvent(window, &away);
                QApplication::sendEvent(window, &back);
                ASSERT_FALSE(listens());
                exposed.start();
                break;
            }
            case Do::keyboardLate: {
                QEvent given(QEvent::WindowActivate);
                QApplication::sendEvent(window, &given);
                ASSERT_FALSE(listens()) << "the keyboard come late is not counted from";
                exposed.start();
                break;
            }
            case Do::clickedIn: {
                QTest::mouseClick(field, Qt::LeftButton);
                QEvent given(QEvent::WindowActivate);
                QApplication::sendEvent(window, &given);
                ASSERT_TRUE(listens()) << "a keyboard the person clicked for is counted from";
                break;
            }
            case Do::paced:
                stampedKeys(field, step.keys, clock, 100, true);
                break;
            case Do::onAfterQuiet:
                while (!exposed.isValid() || exposed.elapsed() < (quiet + 150ms).count()) {
                    if (!exposed.isValid() && window->windowHandle() && window->windowHandle()->isExposed())
                        exposed.start();
                    if (std::string_view(step.keys) == "unstamped") {
                        QTest::keyClick(field, Qt::Key_Shift);
                        QTest::qWait(100);
                    } else {
                        stampedKeys(field, "^", clock, 100, true);
                    }
                }
                ASSERT_FALSE(listens()) << "the burst is taken once the quiet time is over";
                break;
            case Do::late:
                ASSERT_TRUE(field->text().isEmpty());
                stampedKeys(field, step.keys, clock, 60, false);
                QCoreApplication::processEvents();
                ASSERT_FALSE(listens()) << "keys of the burst seen late were taken";
                break;
            }
        }
        QCoreApplication::processEvents();
        // Bounded: a PIN held for good fails the case, never the whole run.
        const auto sent = [&] { return QTest::qWaitFor([&] { return asking.isReady(); }, scaledMs(5000)); };
        if (c.sent) {
            ASSERT_TRUE(sent()) << "nothing was sent";
            EXPECT_EQ(QCoro::waitFor(std::move(asking)).result, PINInputResult::success(c.sent));
            continue;
        }
        EXPECT_FALSE(asking.isReady()) << "typing meant for another window was sent";
        EXPECT_TRUE(held());
        EXPECT_TRUE(error->isVisible());
        EXPECT_FALSE(typeNow->focusPolicy() & Qt::TabFocus) << "a key could press the button";
        // The person acts on the dialog: it asks for the whole PIN, and takes it as typed.
        act(c.release);
        EXPECT_TRUE(listens());
        EXPECT_FALSE(typeNow->isVisible());
        EXPECT_EQ(field->text(), "");
        EXPECT_EQ(error->text().toStdString(), askedAgain);
        EXPECT_EQ(field->accessibleDescription().toStdString(), askedAgain) << "a screen reader is not told";
        EXPECT_TRUE(field->hasFocus());
        QTest::keyClicks(field, "482916");
        QTest::keyClick(field, Qt::Key_Return);
        ASSERT_TRUE(sent()) << "the PIN typed after the step was not sent";
        EXPECT_EQ(QCoro::waitFor(std::move(asking)).result, PINInputResult::success("482916"));
    }
    DialogInputGuard::setQuietTime(0ms);
}

// The token's own state (its last try) is said before any key and stays said, on a line of its own
// under whatever the dialog says later: the person whose first keys were dropped, or who pressed
// Return on nothing, may be about to type the PIN that locks the token. A screen reader on the field
// hears the new words first. A refusal that brought the last try says it from then on.
TEST(SignaturePINDialog, TheTokensStateStaysSaidUnderEveryLaterMessage)
{
    using namespace std::chrono_literals;
    enum class Do { dropKeys, emptyReturn, refusedThenEmptyReturn };
    const std::string_view askedAgain
        = "The first keys came before the dialog was ready, so nothing was sent. Type the whole PIN again.";
    const struct {
        const char* name;
        std::string_view opening; // the state the dialog opens with
        Do what;
        std::string_view message;
        std::string_view state; // said under the message
    } cases[] = {
        { "the first keys dropped", tokenPINStateText::finalTry, Do::dropKeys, askedAgain,
            tokenPINStateText::finalTry },
        { "Return on the empty field", tokenPINStateText::finalTry, Do::emptyReturn, "Please enter PIN",
            tokenPINStateText::finalTry },
        { "a refusal that brought the last try, then Return on the empty field", tokenPINStateText::fewTriesLeft,
            Do::refusedThenEmptyReturn, "Please enter PIN", tokenPINStateText::finalTry },
    };
    PINCheck lastTry;
    lastTry.kind = PINCheck::Kind::wrongPIN;
    lastTry.finalTry = true;
    for (const AppLanguage language : allLanguages) {
        LanguageService::shared().setCurrentLanguage(language);
        const auto said = [](std::string_view key) { return LanguageService::shared().localized(key); };
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(rawValue(language)) + ": " + c.name);
            // Only the dropped keys need the dialog's quiet time.
            DialogInputGuard::setQuietTime(c.what == Do::dropKeys ? scaled(300ms) : 0ms);
            PINRequestContext context { "https://bank.example" };
            context.stateNotice = std::string(c.opening);
            context.check
                = [lastTry](std::string pin) { return readyPINCheck(pin == "right" ? PINCheck::accepted() : lastTry); };
            SignaturePINDialogController controller;
            auto asking = ask(controller, context);
            QWidget* window = controller.currentWindow();
            ASSERT_TRUE(window);
            auto* field = child<QLineEdit>(window, "pinField");
            auto* error = child<QLabel>(window, "errorLabel");
            const auto listens = [&] { return window->property("acceptsInput").toBool(); };
            EXPECT_TRUE(error->isVisibleTo(window)) << "said before any key";
            EXPECT_EQ(error->text().toStdString(), said(c.opening));
            EXPECT_EQ(field->accessibleDescription().toStdString(), said(c.opening));

            if (c.what == Do::dropKeys) {
                ASSERT_FALSE(listens()) << "the keys to drop came too late";
                QTest::keyClicks(field, "48");
                // Held first, the state said under the words that say how to go on; then acted on.
                auto* typeNow = child<QPushButton>(window, "typePINButton");
                ASSERT_TRUE(QTest::qWaitFor([&] { return typeNow->isVisible(); }, scaledMs(5000)));
                const std::string heldWords = said("Typing meant for another window reached this dialog, so nothing "
                                                   "was sent. Press “Type the PIN now” to type your PIN.")
                    + '\n' + said(c.state);
                EXPECT_EQ(error->text().toStdString(), heldWords);
                EXPECT_EQ(field->accessibleDescription().toStdString(), heldWords);
                EXPECT_EQ(typeNow->text().toStdString(), said("Type the PIN now"));
                QTest::mouseClick(typeNow, Qt::LeftButton);
            }
            ASSERT_TRUE(QTest::qWaitFor(listens, scaledMs(5000)));
            QCoreApplication::processEvents();
            if (c.what == Do::refusedThenEmptyReturn) {
                QTest::keyClicks(field, "wrong");
                QTest::keyClick(field, Qt::Key_Return);
                const std::string refused = said("Wrong PIN.") + ' ' + said(tokenPINStateText::finalTry);
                ASSERT_TRUE(QTest::qWaitFor([&] { return error->text().toStdString() == refused; }, scaledMs(5000)))
                    << error->text().toStdString() << ": the state the dialog opened with is no longer the token's";
            }
            if (c.what != Do::dropKeys)
                QTest::keyClick(field, Qt::Key_Return);
            QCoreApplication::processEvents();
            const std::string expected = said(c.message) + '\n' + said(c.state);
            EXPECT_TRUE(error->isVisible());
            EXPECT_EQ(error->text().toStdString(), expected);
            EXPECT_EQ(field->accessibleDescription().toStdString(), expected) << "what a screen reader says first";
            EXPECT_FALSE(asking.isReady());
            QTest::keyClicks(field, "right");
            QTest::keyClick(field, Qt::Key_Return);
            EXPECT_EQ(QCoro::waitFor(std::move(asking)).result, PINInputResult::success("right"));
        }
    }
    LanguageService::shared().setCurrentLanguage(AppLanguage::english);
    DialogInputGuard::setQuietTime(0ms);
}

// A connection holds one place in the queue; once it ends, its requests leave the queue unseen and
// its open window closes, while other callers keep their places.
TEST(SignaturePINDialog, RequestsOfAConnectionThatEndedLeaveTheQueueAndItsWindowCloses)
{
    SignaturePINDialogController controller;
    std::vector<std::string> shown;
    QObject::connect(&controller, &SignaturePINDialogController::dialogShown, [&](QWidget* window) {
        auto* origin = window->findChild<QLabel*>("originLabel");
        shown.push_back(origin ? origin->accessibleName().toStdString() : "local");
    });
    const auto from = [](const char* origin, const std::shared_ptr<RequestPeer>& peer) {
        return PINRequestContext { origin, PINRequestContext::Purpose::signing, peer };
    };
    const auto a = std::make_shared<RequestPeer>();
    const auto b = std::make_shared<RequestPeer>();
    auto local = ask(controller);
    std::vector<QCoro::Task<Answer>> fromA;
    for (int i = 0; i < 3; ++i)
        fromA.push_back(ask(controller, from("https://a.example", a)));
    auto fromB = ask(controller, from("https://b.example", b));
    QCoreApplication::processEvents();
    EXPECT_EQ(controller.queuedRequests(), 2u) << "one of a's three, and b's";

    a->markLeft();
    for (auto& task : fromA)
        EXPECT_EQ(QCoro::waitFor(std::move(task)).result, PINInputResult::cancelled());
    EXPECT_EQ(controller.queuedRequests(), 1u) << "b keeps its place";
    QWidget* localWindow = controller.currentWindow();
    ASSERT_TRUE(localWindow) << "another caller's window stays open";
    EXPECT_FALSE(localWindow->findChild<QLabel*>("originLabel"));
    child<QPushButton>(localWindow, "cancelButton")->click();
    EXPECT_EQ(QCoro::waitFor(std::move(local)).result, PINInputResult::cancelled());

    ASSERT_TRUE(QTest::qWaitFor([&] { return controller.currentWindow() != nullptr; }, orvo::test::scaledMs(5000)));
    b->markLeft();
    const Answer answer = QCoro::waitFor(std::move(fromB));
    EXPECT_EQ(answer.result, PINInputResult::cancelled());
    EXPECT_TRUE(answer.windowGone) << "the window of the connection that ended closed";

    // A request whose connection ended before it asked shows nothing.
    EXPECT_EQ(QCoro::waitFor(ask(controller, from("https://a.example", a))).result, PINInputResult::cancelled());
    QCoreApplication::processEvents();
    EXPECT_EQ(controller.currentWindow(), nullptr);
    EXPECT_EQ(controller.queuedRequests(), 0u);
    EXPECT_EQ(shown, (std::vector<std::string> { "local", "https://b.example" }));
}

// Sites take turns at the dialog, whatever the number of their requests and origins: a page that
// asks last is shown after one dialog of each site before it, not after all of theirs.
TEST(SignaturePINDialog, SitesTakeTurnsAtTheDialog)
{
    SignaturePINDialogController controller;
    std::vector<std::string> shown;
    QObject::connect(&controller, &SignaturePINDialogController::dialogShown, [&](QWidget* window) {
        auto* origin = window->findChild<QLabel*>("originLabel");
        shown.push_back(origin ? origin->accessibleName().toStdString() : "local");
    });
    // Each request on a connection of its own.
    std::vector<QCoro::Task<Answer>> asked;
    const auto askFrom = [&](const char* origin) {
        asked.push_back(ask(controller,
            PINRequestContext { origin, PINRequestContext::Purpose::signing, std::make_shared<RequestPeer>() }));
    };
    for (const char* origin : { "https://evil.example", "https://www.evil.example", "https://evil.example" })
        askFrom(origin);
    for (int i = 0; i < 3; ++i)
        askFrom("https://bad.example");
    askFrom("https://online.bank.example");
    QCoreApplication::processEvents();
    EXPECT_EQ(controller.queuedRequests(), 2u) << "one of each site waits behind the open window";

    for (std::size_t answered = 0; answered < asked.size(); ++answered) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return controller.currentWindow() != nullptr; }, scaledMs(5000)));
        QWidget* window = controller.currentWindow();
        ASSERT_TRUE(QTest::qWaitFor([&] { return window->property("acceptsInput").toBool(); }, scaledMs(5000)));
        child<QPushButton>(window, "cancelButton")->click();
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return shown.size() > answered + 1 || answered + 1 == asked.size(); }, scaledMs(5000)));
    }
    for (auto& task : asked)
        EXPECT_EQ(QCoro::waitFor(std::move(task)).result, PINInputResult::cancelled());
    EXPECT_EQ(shown,
        (std::vector<std::string> { "https://evil.example", "https://bad.example", "https://online.bank.example",
            "https://www.evil.example", "https://bad.example", "https://evil.example", "https://bad.example" }));
}

// The user's own requests and trusted pages' do not wait behind strangers': they join the queue
// behind the open dialog and those of their kind, ahead of the untrusted pages waiting.
TEST(SignaturePINDialog, TrustedRequestsGoAheadOfStrangers)
{
    SignaturePINDialogController controller;
    std::vector<std::string> shown;
    QObject::connect(&controller, &SignaturePINDialogController::dialogShown, [&](QWidget* window) {
        auto* origin = window->findChild<QLabel*>("originLabel");
        shown.push_back(origin ? origin->accessibleName().toStdString() : "local");
    });
    std::vector<QCoro::Task<Answer>> asked;
    const auto askFrom = [&](const char* origin, bool trusted) {
        PINRequestContext context { origin, PINRequestContext::Purpose::signing, std::make_shared<RequestPeer>() };
        context.trusted = trusted;
        asked.push_back(ask(controller, std::move(context)));
    };
    for (const char* origin : { "https://a.example", "https://b.example", "https://c.example" })
        askFrom(origin, false);
    askFrom("https://bank.example", true);
    askFrom("", false); // a local program
    QCoreApplication::processEvents();
    EXPECT_EQ(controller.queuedRequests(), 4u);

    for (std::size_t answered = 0; answered < asked.size(); ++answered) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return controller.currentWindow() != nullptr; }, scaledMs(5000)));
        QWidget* window = controller.currentWindow();
        ASSERT_TRUE(QTest::qWaitFor([&] { return window->property("acceptsInput").toBool(); }, scaledMs(5000)));
        child<QPushButton>(window, "cancelButton")->click();
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return shown.size() > answered + 1 || answered + 1 == asked.size(); }, scaledMs(5000)));
    }
    for (auto& task : asked)
        EXPECT_EQ(QCoro::waitFor(std::move(task)).result, PINInputResult::cancelled());
    EXPECT_EQ(shown,
        (std::vector<std::string> {
            "https://a.example", "https://bank.example", "local", "https://b.example", "https://c.example" }));
}

// A controller that goes leaves nobody waiting: the request it shows and the one still waiting for
// its connection's turn are both cancelled, and neither touches the controller after.
TEST(SignaturePINDialog, AControllerThatGoesLeavesNoRequestWaiting)
{
    auto controller = std::make_unique<SignaturePINDialogController>();
    const auto peer = std::make_shared<RequestPeer>();
    const PINRequestContext context { "https://a.example", PINRequestContext::Purpose::signing, peer };
    auto shown = controller->requestPIN(context);
    auto waiting = controller->requestPIN(context);
    ASSERT_TRUE(controller->currentWindow());
    EXPECT_EQ(controller->queuedRequests(), 0u) << "the second waits for the connection's turn";
    controller.reset();
    EXPECT_EQ(QCoro::waitFor(std::move(shown)), PINInputResult::cancelled());
    EXPECT_EQ(QCoro::waitFor(std::move(waiting)), PINInputResult::cancelled());
}

// Through the token layer's seam: an untrusted page's silent request still shows the dialog,
// naming the page, and cancelling it touches no token.
TEST(SignaturePINDialog, UntrustedRequestShowsTheDialogNamingItsOrigin)
{
    PKCS11Manager manager(PKCS11Manager::ModuleSearch { "/nonexistent/module.so", {}, {} });
    // pcscd runs: a module that cannot be read leaves the dialog to say what is wrong.
    const PCSCDSocket pcscd;
    AuthenticationService auth(manager, SessionClock::system());
    SigningPINPolicy policy(auth);
    SignaturePINDialogController controller;
    policy.setPINPrompt(&controller);

    QString origin;
    QObject::connect(&controller, &SignaturePINDialogController::dialogShown, [&origin](QWidget* window) {
        origin = window->findChild<QLabel*>("originLabel")->accessibleName();
        QTimer::singleShot(0, window->findChild<QPushButton*>("cancelButton"), &QPushButton::click);
    });
    const auto outcome = QCoro::waitFor(
        policy.resolveSigningPIN(true, std::string("123456"), SigningRequester::untrusted("https://pages.example")));
    EXPECT_EQ(outcome, SigningPINOutcome::cancelled);
    EXPECT_EQ(origin, "https://pages.example");
    EXPECT_FALSE(manager.isInitialized()) << "the request's PIN never reached a token";
}

// Every shown text of the window has the room its font needs, and every part lies inside it.
void expectEverythingReadable(QWidget* window, const std::string& where)
{
    const QRect inside = window->rect();
    for (QWidget* part : window->findChildren<QWidget*>()) {
        if (!part->isVisibleTo(window))
            continue;
        const QRect placed(part->mapTo(window, QPoint(0, 0)), part->size());
        EXPECT_TRUE(inside.contains(placed))
            << where << ": " << part->objectName().toStdString() << " lies outside the window";
        auto* label = qobject_cast<QLabel*>(part);
        if (!label || label->text().isEmpty())
            continue;
        const std::string name
            = where + ": " + label->objectName().toStdString() + " \"" + label->text().toStdString() + "\"";
        if (label->wordWrap()) {
            EXPECT_LE(label->heightForWidth(label->width()), label->height()) << name << " loses lines";
        } else {
            EXPECT_LE(label->sizeHint().width(), label->width()) << name << " is cut at the side";
            EXPECT_LE(label->sizeHint().height(), label->height()) << name << " is cut at the top or bottom";
        }
    }
}

// The letters a rich-text label draws, its lines joined.
QString drawnText(const QLabel* label)
{
    QTextDocument document;
    document.setHtml(label->text());
    return document.toPlainText().remove(QChar('\n')).remove(QChar(0x2029)).remove(QChar(0x2028));
}

// The origin is the user's only sign of who asks for the signature: whole in every state and
// language (never elided, no tooltip needed), broken only after a dot, its registrable domain one
// bold run; the window grows to it.
TEST(SignaturePINDialog, OriginAndTextsStayWholeInEveryLanguageAndState)
{
    const std::string longOrigin = "https://online-banking.branch-services.very-long-subdomain.bank.example.uz:8443";
    const std::string origins[] = { "https://bank.example", longOrigin,
        "https://"
        "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa."
        "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"
        "bbbbbbbbbbbbb.example:65535" };
    for (const AppLanguage language : allLanguages) {
        LanguageService::shared().setCurrentLanguage(language);
        for (const auto& origin : origins) {
            for (const auto purpose :
                { PINRequestContext::Purpose::signing, PINRequestContext::Purpose::certificateImport }) {
                const std::string where = std::string(rawValue(language)) + " " + origin
                    + (purpose == PINRequestContext::Purpose::signing ? " signing" : " import");
                SCOPED_TRACE(where);
                SignaturePINDialogController controller;
                auto task = ask(controller, { origin, purpose });
                QWidget* window = controller.currentWindow();
                ASSERT_TRUE(window);
                QApplication::processEvents();
                EXPECT_TRUE(child<QLabel>(window, "signatureSymbol")->isVisible());
                EXPECT_TRUE(child<QPushButton>(window, "confirmButton")->isDefault());
                EXPECT_GE(window->width(), 340);
                expectEverythingReadable(window, where + " empty");

                auto* originLabel = child<QLabel>(window, "originLabel");
                EXPECT_EQ(drawnText(originLabel), QString::fromStdString(origin)) << "every letter, in order";
                EXPECT_EQ(originLabel->accessibleName(), QString::fromStdString(origin));
                EXPECT_TRUE(originLabel->toolTip().isEmpty());
                const QStringList lines = originLabel->text().split("<br>");
                for (const QString& line : lines.mid(0, lines.size() - 1)) {
                    QTextDocument drawn;
                    drawn.setHtml(line);
                    EXPECT_TRUE(drawn.toPlainText().endsWith('.'))
                        << "a line ends only after a dot: " << line.toStdString();
                }

                // Return on the empty field: the error row with its triangle, nothing squeezed.
                QTest::keyClick(child<QLineEdit>(window, "pinField"), Qt::Key_Return);
                QApplication::processEvents();
                EXPECT_TRUE(child<QLabel>(window, "errorSymbol")->isVisible());
                EXPECT_EQ(child<QLabel>(window, "errorLabel")->text().toStdString(),
                    LanguageService::shared().localized("Please enter PIN"));
                expectEverythingReadable(window, where + " error");
                QTest::keyClicks(child<QLineEdit>(window, "pinField"), "12");
                QApplication::processEvents();
                expectEverythingReadable(window, where + " typing");
                child<QPushButton>(window, "cancelButton")->click();
                EXPECT_EQ(QCoro::waitFor(std::move(task)).result, PINInputResult::cancelled());
            }
        }
    }
    LanguageService::shared().setCurrentLanguage(AppLanguage::english);
}

// Two lookalike origins never look alike: the registrable domain, where they differ, is drawn
// whole in bold on a line of its own; a Unicode host shows its punycode too.
TEST(SignaturePINDialog, LookalikeOriginsDifferWhereItMatters)
{
    const struct {
        const char* origin;
        const char* bold; // the one bold run
        const char* punycode; // nullptr: no punycode line
    } cases[] = {
        { "https://online-payments.very-long-subdomain.bank-of-the-region.example:8443", "bank-of-the-region.example",
            nullptr },
        { "https://online-payments.very-long-subdomain.pank-of-the-region.example:8443", "pank-of-the-region.example",
            nullptr },
        { "https://bank.example.verify-session.evil.example", "evil.example", nullptr },
        // A Cyrillic "а" in a Latin name: its punycode is what is drawn, in bold.
        { "https://xn--pple-43d.example", "xn--pple-43d.example", nullptr },
        { "https://xn--aypal-to1b.com", "xn--aypal-to1b.com", nullptr },
        { "https://xn--vxaanbbh.com", "xn--vxaanbbh.com", nullptr },
        { "https://xn--e1afmkfd.xn--p1ai", "пример.рф", "(xn--e1afmkfd.xn--p1ai)" },
        { "http://127.0.0.1:8080", "127.0.0.1", nullptr },
        { "null", "A page with no address (null)", nullptr },
    };
    std::vector<QImage> pictures;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin);
        SignaturePINDialogController controller;
        auto task = ask(controller, { c.origin });
        QWidget* window = controller.currentWindow();
        ASSERT_TRUE(window);
        QApplication::processEvents();
        auto* origin = child<QLabel>(window, "originLabel");
        const QString html = origin->text();
        EXPECT_EQ(html.count("<b>"), 1) << html.toStdString();
        EXPECT_TRUE(html.contains(QStringLiteral("<b>") + QString::fromUtf8(c.bold).toHtmlEscaped() + "</b>"))
            << html.toStdString();
        if (QString(c.origin).count('.') > 3) {
            EXPECT_TRUE(html.contains(QStringLiteral("<br><b>"))) << "the deciding part starts its own line";
        }
        auto* puny = window->findChild<QLabel*>("originPunycodeLabel");
        EXPECT_EQ(puny != nullptr, c.punycode != nullptr);
        if (puny && c.punycode) {
            EXPECT_EQ(drawnText(puny), QString::fromUtf8(c.punycode));
        }
        expectEverythingReadable(window, c.origin);
        pictures.push_back(origin->grab().toImage());
        child<QPushButton>(window, "cancelButton")->click();
        QCoro::waitFor(std::move(task));
    }
    EXPECT_NE(pictures[0], pictures[1]) << "bank- and pank-of-the-region are told apart";
}

// The dialog names the certificate that will sign and where its key is, and asks for that PIN.
TEST(SignaturePINDialog, NamesTheKeyThatWillSign)
{
    using Store = PINKeyDescription::Store;
    const auto day = [](int y, unsigned m, unsigned d) {
        return std::chrono::sys_seconds(std::chrono::sys_days(std::chrono::year(y) / m / d));
    };
    const struct {
        AppLanguage language;
        PINKeyDescription key;
        std::vector<std::pair<const char*, const char*>> labels; // name, text; "" for absent
    } cases[] = {
        { AppLanguage::english,
            { Store::virtualToken, "", "CN=ALISHER NAVOIY, O=Test", "CN=Test Bank CA, O=Test", day(2024, 1, 1),
                day(2099, 12, 31) },
            { { "keyHolderLabel", "ALISHER NAVOIY" }, { "keyIssuerLabel", "Issued by Test Bank CA" },
                { "keyValidityLabel", "Valid until 31.12.2099" }, { "keyStoreLabel", "Virtual token" },
                { "pinCaption", "PIN of the virtual token" }, { "keyWarningLabel", "" } } },
        { AppLanguage::english,
            { Store::usbToken, "Очень длинное имя токена", "CN=Signer", "CN=Root", day(2001, 1, 1), day(2002, 1, 1) },
            { { "keyHolderLabel", "Signer" }, { "keyStoreLabel", "USB token Очень длинное имя токена" },
                { "pinCaption", "PIN of token Очень длинное имя токена" },
                { "keyWarningLabel", "This certificate has expired" } } },
        { AppLanguage::russian, { Store::usbToken, "Token A", "", "", std::nullopt, std::nullopt },
            { { "keyHolderLabel", "" }, { "keyStoreLabel", "USB-токен Token A" },
                { "pinCaption", "PIN токена Token A" } } },
        { AppLanguage::uzbek, { Store::virtualToken, "", "CN=Signer", "CN=Root", day(2098, 1, 1), day(2099, 1, 1) },
            { { "pinCaption", "Virtual token PIN kodi" }, { "keyValidityLabel", "01.01.2099 gacha amal qiladi" },
                { "keyWarningLabel", "Sertifikat hali kuchga kirmagan" } } },
        { AppLanguage::english, {}, { { "keyHolderLabel", "" }, { "pinCaption", "" } } },
        // The USB token named as the main window names it: model (or family) and serial, not the label.
        { AppLanguage::english,
            { Store::usbToken, "Alpha USB-2", "CN=Signer", "", std::nullopt, std::nullopt, "SoftHSM v2", " 1A2B ", 0 },
            { { "keyStoreLabel", "USB token SoftHSM v2 \u00b7 1A2B" },
                { "pinCaption", "PIN of token SoftHSM v2 \u00b7 1A2B" } } },
        { AppLanguage::russian,
            { Store::usbToken, "Alpha USB-2", "CN=Signer", "", std::nullopt, std::nullopt, "TARVIK-2 Pro", "77", 1 },
            { { "keyStoreLabel", "USB-токен Tarvik \u00b7 77" }, { "pinCaption", "PIN токена Tarvik \u00b7 77" } } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.language)) + " " + c.key.tokenLabel + c.key.holder);
        LanguageService::shared().setCurrentLanguage(c.language);
        SignaturePINDialogController controller;
        PINRequestContext context { "https://bank.example" };
        context.key = c.key;
        auto task = ask(controller, context);
        QWidget* window = controller.currentWindow();
        ASSERT_TRUE(window);
        QApplication::processEvents();
        for (const auto& [name, expected] : c.labels) {
            SCOPED_TRACE(name);
            auto* label = window->findChild<QLabel*>(name);
            if (std::string(expected).empty()) {
                EXPECT_FALSE(label);
                continue;
            }
            ASSERT_TRUE(label);
            EXPECT_EQ(label->text().toStdString(), expected);
        }
        expectEverythingReadable(window, "key");
        child<QPushButton>(window, "cancelButton")->click();
        QCoro::waitFor(std::move(task));
    }
    LanguageService::shared().setCurrentLanguage(AppLanguage::english);
}

// A refused PIN keeps the dialog open with the reason; the next PIN may pass (a PIN outside the
// token's bounds says them). A lock, a token's or a virtual token's (which says when it ends),
// leaves only Close and answers the request as locked at once, never as cancelled.
TEST(SignaturePINDialog, ARefusedPINKeepsTheDialogOpenWithTheReason)
{
    using K = PINCheck::Kind;
    const auto verdict = [](K kind, std::optional<int> tries = {}, std::optional<int> minutes = {}) {
        PINCheck check;
        check.kind = kind;
        check.triesLeft = tries;
        check.lockedMinutes = minutes;
        return check;
    };
    PINCheck finalTry = verdict(K::wrongPIN);
    finalTry.finalTry = true;
    finalTry.loginEnded = true;
    PINCheck fewLeft = verdict(K::wrongPIN);
    fewLeft.fewTriesLeft = true;
    PINCheck failed = verdict(K::failed);
    failed.detail = "CKR_DEVICE_ERROR (0x30)";
    // The token's own trouble, in the words every other path gives it.
    PINCheck refusedLogin = verdict(K::failed);
    refusedLogin.detail = "The token refused the login.";
    PINCheck outsideBounds = verdict(K::pinOutsideBounds);
    outsideBounds.bounds = PINBounds::reported(4, 8);
    PINCheck atLeast = verdict(K::pinOutsideBounds);
    atLeast.bounds = PINBounds::reported(6, 0);
    const struct {
        AppLanguage language;
        PINCheck check;
        PINKeyDescription::Store store;
        const char* said;
        bool canRetry;
        // A lock answers the request at once; the window stays, saying why.
        bool answeredLocked = false;
    } cases[] = {
        { AppLanguage::english, verdict(K::wrongPIN, 2), PINKeyDescription::Store::virtualToken,
            "Wrong PIN. Tries left: 2", true },
        { AppLanguage::russian, verdict(K::wrongPIN, 1), PINKeyDescription::Store::virtualToken,
            "Неверный PIN. Осталось попыток: 1", true },
        { AppLanguage::english, finalTry, PINKeyDescription::Store::usbToken,
            "Wrong PIN. Last try: one more wrong PIN will lock the token. The login was ended.", true },
        { AppLanguage::uzbek, fewLeft, PINKeyDescription::Store::usbToken,
            "PIN noto'g'ri. Token bloklanishigacha kam urinish qoldi.", true },
        { AppLanguage::english, verdict(K::locked, {}, 15), PINKeyDescription::Store::virtualToken,
            "The virtual token's PIN is locked after 3 wrong PINs. Try again in 15 min.", false, true },
        { AppLanguage::russian, verdict(K::locked), PINKeyDescription::Store::virtualToken,
            "PIN виртуального токена заблокирован навсегда после слишком многих неверных PIN. Обратитесь в банк.",
            false, true },
        { AppLanguage::english, verdict(K::locked), PINKeyDescription::Store::usbToken,
            "The token's PIN is locked. Unlock it with its PUK, or ask your administrator or bank to unlock it.", false,
            true },
        { AppLanguage::russian, verdict(K::locked), PINKeyDescription::Store::usbToken,
            "PIN токена заблокирован. Разблокируйте его PUK-кодом или попросите администратора или банк "
            "разблокировать его.",
            false, true },
        { AppLanguage::english, failed, PINKeyDescription::Store::usbToken, "The PIN could not be checked.", true },
        { AppLanguage::russian, refusedLogin, PINKeyDescription::Store::usbToken, "Токен отклонил вход.", true },
        // Not tried: the user types the PIN again.
        { AppLanguage::english, outsideBounds, PINKeyDescription::Store::usbToken,
            "The PIN must have 4 to 8 characters; it was not tried on the token.", true },
        { AppLanguage::uzbek, atLeast, PINKeyDescription::Store::usbToken,
            "PIN kamida 6 ta belgidan iborat bo'lishi kerak; u tokenda tekshirilmadi.", true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.said);
        LanguageService::shared().setCurrentLanguage(c.language);
        std::vector<std::string> checked;
        PINRequestContext context;
        context.key.store = c.store;
        context.check = [&checked, refusal = c.check](std::string pin) {
            checked.push_back(pin);
            return readyPINCheck(pin == "right" ? PINCheck::accepted() : refusal);
        };
        SignaturePINDialogController controller;
        auto task = ask(controller, context);
        QWidget* window = controller.currentWindow();
        ASSERT_TRUE(window);
        auto* field = child<QLineEdit>(window, "pinField");
        QTest::keyClicks(field, "wrong");
        QTest::keyClick(field, Qt::Key_Return);
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return child<QLabel>(window, "errorLabel")->isVisibleTo(window); }, orvo::test::scaledMs(5000)));
        EXPECT_EQ(controller.currentWindow(), window) << "the dialog stays open";
        if (c.answeredLocked) {
            EXPECT_TRUE(QTest::qWaitFor([&] { return task.isReady(); }, orvo::test::scaledMs(5000)));
        } else {
            EXPECT_FALSE(task.isReady());
        }
        EXPECT_EQ(child<QLabel>(window, "errorLabel")->text().toStdString(), c.said);
        EXPECT_EQ(field->text(), "") << "the refused PIN is not kept";
        EXPECT_EQ(field->isEnabled(), c.canRetry);
        expectEverythingReadable(window, c.said);
        PINInputResult answered = PINInputResult::cancelled();
        if (c.canRetry) {
            QTest::keyClicks(field, "right");
            child<QPushButton>(window, "confirmButton")->click();
            answered = PINInputResult::success("right");
        } else {
            // Answered already, never as a cancel; Close only closes the window.
            ASSERT_TRUE(c.answeredLocked);
            answered = PINInputResult::pinLocked();
            EXPECT_FALSE(child<QPushButton>(window, "confirmButton")->isVisible());
            child<QPushButton>(window, "cancelButton")->click();
            EXPECT_TRUE(QTest::qWaitFor([&] { return !controller.currentWindow(); }, orvo::test::scaledMs(5000)));
        }
        EXPECT_EQ(QCoro::waitFor(std::move(task)).result, answered);
        if (c.canRetry) {
            EXPECT_EQ(checked, (std::vector<std::string> { "wrong", "right" }));
        }
    }
    LanguageService::shared().setCurrentLanguage(AppLanguage::english);
}

// What was found before any PIN (a virtual token's lock, which a page the user did not trust hears
// only through the window) is said at once, naming who asks and the key, with no PIN field and only
// Close; nothing typed goes anywhere, and the request waits until the user closes the window, however
// that is done. A lock is then answered as locked, anything else as closed.
TEST(SignaturePINDialog, WhatWasFoundBeforeAnyPINIsSaidAndAnsweredOnceClosed)
{
    using K = PINCheck::Kind;
    enum class Closed { closeButton, escape, windowClose };
    PINCheck forMinutes { .kind = K::locked };
    forMinutes.lockedMinutes = 12;
    PINCheck unreadable { .kind = K::failed };
    unreadable.detail = "The virtual-token store could not be read: its tokens cannot sign. The agent's window tells "
                        "where the file was kept.";
    const struct {
        AppLanguage language;
        PINCheck found;
        Closed closed;
        const char* title;
        const char* said;
        const char* close;
        PINInputResult answer;
        PINRequestContext::Purpose purpose = PINRequestContext::Purpose::signing;
    } cases[] = {
        { AppLanguage::english, forMinutes, Closed::closeButton, "Signing is not possible",
            "The virtual token's PIN is locked after 3 wrong PINs. Try again in 12 min.", "Close",
            PINInputResult::pinLocked() },
        { AppLanguage::russian, PINCheck { .kind = K::locked }, Closed::escape, "Подписание невозможно",
            "PIN виртуального токена заблокирован навсегда после слишком многих неверных PIN. Обратитесь в банк.",
            "Закрыть", PINInputResult::pinLocked() },
        { AppLanguage::uzbek, unreadable, Closed::windowClose, "Imzolash imkonsiz",
            "Virtual tokenlar ombori o'qilmadi: uning tokenlari imzolay olmaydi. Fayl qayerda saqlangani agent "
            "oynasida ko'rsatilgan.",
            "Yopish", PINInputResult::cancelled() },
        // A page's deletion of a locked virtual token: the same, under the deletion's title.
        { AppLanguage::uzbek, forMinutes, Closed::escape, "O'chirish imkonsiz",
            "Virtual token PIN kodi 3 ta noto'g'ri PIN dan so'ng bloklandi. 12 daqiqadan so'ng qayta urinib ko'ring.",
            "Yopish", PINInputResult::pinLocked(), PINRequestContext::Purpose::virtualTokenDeletion },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.said);
        LanguageService::shared().setCurrentLanguage(c.language);
        bool checked = false;
        PINRequestContext context { "https://shop.example", c.purpose };
        context.key.store = PINKeyDescription::Store::virtualToken;
        context.key.holder = "CN=ALISHER NAVOIY, O=Test";
        context.check = [&checked](std::string) {
            checked = true;
            return readyPINCheck(PINCheck::accepted());
        };
        context.foundBeforePIN = c.found;
        SignaturePINDialogController controller;
        auto task = ask(controller, context);
        QWidget* window = controller.currentWindow();
        ASSERT_TRUE(window);
        QApplication::processEvents();
        EXPECT_EQ(child<QLabel>(window, "titleLabel")->text().toStdString(), c.title);
        auto* said = child<QLabel>(window, "errorLabel");
        EXPECT_TRUE(said->isVisibleTo(window));
        EXPECT_EQ(said->text().toStdString(), c.said);
        EXPECT_EQ(drawnText(child<QLabel>(window, "originLabel")), QStringLiteral("https://shop.example"));
        EXPECT_EQ(child<QLabel>(window, "keyHolderLabel")->text(), QStringLiteral("ALISHER NAVOIY"));
        EXPECT_TRUE(child<QLabel>(window, "keyStoreLabel")->isVisibleTo(window));
        for (const char* gone : { "pinBox", "pinField", "pinCaption", "subtitleLabel", "confirmButton" }) {
            SCOPED_TRACE(gone);
            EXPECT_FALSE(child<QWidget>(window, gone)->isVisibleTo(window)) << "nothing is asked for";
        }
        auto* close = child<QPushButton>(window, "cancelButton");
        EXPECT_EQ(close->text().toStdString(), c.close);
        EXPECT_EQ(close->accessibleDescription().toStdString(), c.said) << "what a screen reader says on it";
        expectEverythingReadable(window, c.said);
        QTest::keyClicks(window, "123456");
        QApplication::processEvents();
        EXPECT_FALSE(task.isReady()) << "answered before the user closed the window";
        switch (c.closed) {
        case Closed::closeButton:
            close->click();
            break;
        case Closed::escape:
            QTest::keyClick(window, Qt::Key_Escape);
            break;
        case Closed::windowClose:
            window->close();
            break;
        }
        const Answer answer = QCoro::waitFor(std::move(task));
        EXPECT_EQ(answer.result, c.answer);
        EXPECT_TRUE(answer.windowGone);
        EXPECT_FALSE(checked) << "nothing was typed, so nothing is checked";
    }
    LanguageService::shared().setCurrentLanguage(AppLanguage::english);
}

// A check that finds the token gone answers the request at once, as a removed token; the window
// stays, saying why, with nothing left to type, until the user closes it.
TEST(SignaturePINDialog, ACheckThatFindsTheTokenGoneAnswersAtOnce)
{
    PINRequestContext context;
    context.key.store = PINKeyDescription::Store::usbToken;
    context.check = [](std::string) { return readyPINCheck(PINCheck { .kind = PINCheck::Kind::tokenRemoved }); };
    SignaturePINDialogController controller;
    auto task = ask(controller, context);
    QWidget* window = controller.currentWindow();
    ASSERT_TRUE(window);
    auto* field = child<QLineEdit>(window, "pinField");
    QTest::keyClicks(field, "123456");
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(QCoro::waitFor(std::move(task)).result, PINInputResult::tokenRemoved());
    EXPECT_EQ(controller.currentWindow(), window) << "the window says why";
    EXPECT_EQ(
        child<QLabel>(window, "errorLabel")->text().toStdString(), "The token was removed. The request was refused.");
    EXPECT_FALSE(field->isEnabled());
    EXPECT_FALSE(child<QPushButton>(window, "confirmButton")->isEnabled());
    child<QPushButton>(window, "cancelButton")->click();
    EXPECT_TRUE(QTest::qWaitFor([&] { return controller.currentWindow() == nullptr; }, orvo::test::scaledMs(5000)));
}

// A token that says only "few tries" gives no number: each refusal still reads differently.
TEST(SignaturePINDialog, EachRefusalIsVisiblyNew)
{
    PINRequestContext context;
    context.key.store = PINKeyDescription::Store::usbToken;
    context.check = [](std::string) {
        PINCheck few;
        few.kind = PINCheck::Kind::wrongPIN;
        few.fewTriesLeft = true;
        return readyPINCheck(few);
    };
    SignaturePINDialogController controller;
    auto task = ask(controller, context);
    QWidget* window = controller.currentWindow();
    ASSERT_TRUE(window);
    auto* field = child<QLineEdit>(window, "pinField");
    auto* error = child<QLabel>(window, "errorLabel");
    std::vector<QString> said;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        SCOPED_TRACE(attempt);
        QTest::keyClicks(field, "0000");
        QTest::keyClick(field, Qt::Key_Return);
        ASSERT_TRUE(QTest::qWaitFor([&] { return error->isVisibleTo(window) && field->isEnabled(); }, scaledMs(5000)));
        said.push_back(error->text());
    }
    EXPECT_EQ(said[0], "Wrong PIN. Few tries are left before the token locks.");
    EXPECT_EQ(said[1], "Wrong PIN. Few tries are left before the token locks. Wrong PINs typed here: 2");
    EXPECT_EQ(said[2], "Wrong PIN. Few tries are left before the token locks. Wrong PINs typed here: 3");
    child<QPushButton>(window, "cancelButton")->click();
    EXPECT_EQ(QCoro::waitFor(std::move(task)).result, PINInputResult::cancelled());
}

// Keyboard: the PIN field has the focus at once, Tab goes from it to the buttons (the eye is out of
// the chain, Alt+V shows the PIN), and every text reads 4.5:1 in both appearances.
TEST(SignaturePINDialog, KeyboardAndContrast)
{
    for (const AppearancePreference look : { AppearancePreference::light, AppearancePreference::dark }) {
        SCOPED_TRACE(std::string(rawValue(look)));
        AppearanceSettings().setPreference(look);
        SignaturePINDialogController controller;
        PINRequestContext context { "https://online.bank-of-the-region.example" };
        context.key = { PINKeyDescription::Store::usbToken, "Token", "CN=Signer", "CN=Root", std::nullopt,
            std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) - std::chrono::hours(24) };
        auto task = ask(controller, context);
        QWidget* window = controller.currentWindow();
        ASSERT_TRUE(window);
        window->activateWindow();
        QApplication::processEvents();
        auto* field = child<QLineEdit>(window, "pinField");
        EXPECT_EQ(window->focusWidget(), field);
        EXPECT_EQ(child<QToolButton>(window, "eyeButton")->focusPolicy(), Qt::NoFocus);
        EXPECT_EQ(field->nextInFocusChain(), child<QPushButton>(window, "confirmButton"));
        QTest::keyClicks(field, "12");
        auto* eye = child<QToolButton>(window, "eyeButton");
        EXPECT_EQ(eye->shortcut(), QKeySequence(QStringLiteral("Alt+V")));
        eye->click();
        EXPECT_EQ(field->echoMode(), QLineEdit::Normal) << "the eye shows the PIN";
        for (const char* name : { "titleLabel", "subtitleLabel", "originCaption", "originLabel", "keyHolderLabel",
                 "keyIssuerLabel", "keyStoreLabel", "keyWarningLabel", "pinCaption", "pinField" }) {
            SCOPED_TRACE(name);
            QWidget* text = window->findChild<QWidget*>(name);
            ASSERT_TRUE(text);
            EXPECT_GE(drawnContrast(*window, *text), 4.5);
        }
        child<QPushButton>(window, "cancelButton")->click();
        QCoro::waitFor(std::move(task));
    }
    AppearanceSettings().setPreference(AppearancePreference::system);
}

TEST(SignaturePINDialog, SaysWhatThePINIsFor)
{
    using Purpose = PINRequestContext::Purpose;
    const auto signing = [](std::size_t documents, std::uint64_t bytes) {
        PINRequestContext context { "https://bank.example", Purpose::signing };
        context.content = { documents, bytes };
        return context;
    };
    const auto byDigest = [](std::uint64_t bytes, bool sizeKnown) {
        PINRequestContext context { "https://bank.example", Purpose::signing };
        context.content.documents = 1;
        context.content.bytes = bytes;
        context.content.sizeKnown = sizeKnown;
        context.content.digest = "0a1b2c3d" + std::string(48, '5') + "8f9e7d6c";
        return context;
    };
    const struct {
        PINRequestContext context;
        const char* subtitle;
        const char* origin; // caption|origin; nullptr: no origin line
        AppLanguage language = AppLanguage::english;
    } cases[] = {
        { signing(1, 12 * 1024), "Enter PIN to sign a document of 12 KB",
            "Signature requested by|https://bank.example" },
        // A document the page hashed itself: its size when given, and its digest shortened.
        { byDigest(16 * 1024 * 1024, true), "Enter PIN to sign a document of 16.0 MB, digest 0a1b2c3d\u20268f9e7d6c",
            "Signature requested by|https://bank.example" },
        { byDigest(0, false), "Enter PIN to sign a document with digest 0a1b2c3d\u20268f9e7d6c",
            "Signature requested by|https://bank.example" },
        { byDigest(2048, true), "Введите PIN, чтобы подписать документ размером 2 КБ, хеш 0a1b2c3d\u20268f9e7d6c",
            "Подпись запрашивает|https://bank.example", AppLanguage::russian },
        { signing(1, 12 * 1024 + 1), "Enter PIN to sign a document of 13 KB",
            "Signature requested by|https://bank.example" },
        { signing(1, 300), "Enter PIN to sign a document of 300 B", "Signature requested by|https://bank.example" },
        { signing(3, 1536 * 1024), "Enter PIN to sign documents: 3 (1.5 MB)",
            "Signature requested by|https://bank.example" },
        { signing(3, 1536 * 1024), "Введите PIN, чтобы подписать документы: 3 (1,5 МБ)",
            "Подпись запрашивает|https://bank.example", AppLanguage::russian },
        { signing(1, 2048), "2 KB hajmli hujjatni imzolash uchun PIN ni kiriting",
            "Imzoni so'ramoqda|https://bank.example", AppLanguage::uzbek },
        { { "https://bank.example", Purpose::login }, "Enter PIN to log in to the token",
            "Login requested by|https://bank.example" },
        { { "https://bank.example", Purpose::login }, "Введите PIN, чтобы войти в токен",
            "Вход запрашивает|https://bank.example", AppLanguage::russian },
        { {}, "Enter PIN to sign the document", nullptr },
        { { "https://bank.example", PINRequestContext::Purpose::signing }, "Enter PIN to sign the document",
            "Signature requested by|https://bank.example" },
        { { "", PINRequestContext::Purpose::certificateImport }, "Enter PIN to write the certificate to the token",
            nullptr },
        { { "https://bank.example", PINRequestContext::Purpose::certificateImport },
            "Enter PIN to write the certificate to the token", "Import requested by|https://bank.example" },
        { { "https://bank.example", Purpose::virtualTokenDeletion }, "Enter PIN to delete the virtual token",
            "Deletion requested by|https://bank.example" },
        { { "https://bank.example", Purpose::virtualTokenDeletion }, "Virtual tokenni o'chirish uchun PIN ni kiriting",
            "O'chirishni so'ramoqda|https://bank.example", AppLanguage::uzbek },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.subtitle + std::string(" / ") + (c.origin ? c.origin : "-"));
        LanguageService::shared().setCurrentLanguage(c.language);
        SignaturePINDialogController controller;
        QString subtitle;
        std::optional<QString> origin;
        QObject::connect(&controller, &SignaturePINDialogController::dialogShown, [&](QWidget* window) {
            subtitle = child<QLabel>(window, "subtitleLabel")->text();
            if (auto* label = window->findChild<QLabel*>("originLabel"))
                origin = child<QLabel>(window, "originCaption")->text() + "|" + label->accessibleName();
            QTimer::singleShot(0, child<QPushButton>(window, "cancelButton"), &QPushButton::click);
        });
        QCoro::waitFor(ask(controller, c.context));
        EXPECT_EQ(subtitle.toStdString(), c.subtitle);
        EXPECT_EQ(origin.has_value(), c.origin != nullptr);
        if (origin && c.origin) {
            EXPECT_EQ(origin->toStdString(), c.origin);
        }
    }
    LanguageService::shared().setCurrentLanguage(AppLanguage::english);
}

// A token pulled out while its PIN is asked for: the request is answered at once (the page hears
// of it), the window stops asking and says why until the user closes it, and only then does the
// next request's dialog come. Another slot's token, or a virtual token, leaves the dialog alone.
TEST(SignaturePINDialog, ARemovedTokenEndsItsRequestAtOnce)
{
    using Store = PINKeyDescription::Store;
    const auto onSlot = [](Store store, std::optional<std::uint64_t> slot) {
        PINRequestContext context { "https://bank.example" };
        context.key.store = store;
        context.key.slotID = slot;
        return context;
    };
    struct Case {
        const char* name;
        PINRequestContext context;
        bool ends;
    };
    const Case cases[] = {
        { "the dialog's own token", onSlot(Store::usbToken, 3), true },
        { "a USB dialog that named no slot", onSlot(Store::usbToken, std::nullopt), true },
        { "another slot's token", onSlot(Store::usbToken, 4), false },
        { "a virtual token's dialog", onSlot(Store::virtualToken, std::nullopt), false },
    };
    // Slot 3 is listed, then missing from polls until the monitor calls it pulled out.
    int polls = 0;
    TokenMonitorService monitor([&polls]() -> std::vector<SlotData> {
        if (polls++ == 0) {
            SlotData slot;
            slot.id = "slot_3";
            slot.slotID = 3;
            slot.isTokenPresent = true;
            return { slot };
        }
        return {};
    });
    SignaturePINDialogController controller;
    controller.followTokens(monitor);
    QCoro::waitFor(monitor.refreshTokens());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto first = controller.requestPIN(c.context);
        auto second = controller.requestPIN(PINRequestContext { "https://next.example" });
        QWidget* window = controller.currentWindow();
        ASSERT_TRUE(window);
        const QPointer<QWidget> gone = window;
        controller.tokenRemoved(3);
        QApplication::processEvents();
        EXPECT_EQ(first.isReady(), c.ends);
        if (!c.ends) {
            EXPECT_TRUE(child<QLineEdit>(window, "pinField")->isEnabled());
            child<QPushButton>(window, "cancelButton")->click();
            EXPECT_EQ(QCoro::waitFor(std::move(first)), PINInputResult::cancelled());
        } else {
            EXPECT_EQ(QCoro::waitFor(std::move(first)), PINInputResult::tokenRemoved());
            EXPECT_EQ(controller.currentWindow(), window) << "the window stays to say why";
            EXPECT_EQ(child<QLabel>(window, "errorLabel")->text(), "The token was removed. The request was refused.");
            EXPECT_TRUE(child<QLabel>(window, "errorLabel")->isVisible());
            EXPECT_FALSE(child<QLineEdit>(window, "pinField")->isEnabled());
            EXPECT_FALSE(child<QPushButton>(window, "confirmButton")->isVisible());
            auto* close = child<QPushButton>(window, "cancelButton");
            EXPECT_EQ(close->text(), "Close");
            EXPECT_TRUE(close->hasFocus());
            EXPECT_EQ(controller.queuedRequests(), 1u) << "the next request waits for the window to close";
            QTest::keyClick(close, Qt::Key_Escape);
        }
        ASSERT_TRUE(waitUntil(
            [&] {
                return (gone.isNull() || !gone->isVisible()) && controller.currentWindow()
                    && controller.currentWindow() != gone.data();
            },
            5000))
            << "the next request's dialog";
        EXPECT_FALSE(second.isReady());
        child<QPushButton>(controller.currentWindow(), "cancelButton")->click();
        EXPECT_EQ(QCoro::waitFor(std::move(second)), PINInputResult::cancelled());
    }

    SCOPED_TRACE("through the token monitor");
    auto asked = controller.requestPIN(onSlot(Store::usbToken, 3));
    ASSERT_TRUE(controller.currentWindow());
    for (int poll = 0; poll < TokenMonitorService::disconnectThreshold; ++poll)
        QCoro::waitFor(monitor.refreshTokens());
    ASSERT_TRUE(waitUntil([&] { return asked.isReady(); }, 5000)) << "the monitor's word did not reach the dialog";
    EXPECT_EQ(QCoro::waitFor(std::move(asked)), PINInputResult::tokenRemoved());
    controller.currentWindow()->close();
    EXPECT_TRUE(waitUntil([&] { return controller.currentWindow() == nullptr; }, 5000));
}

} // namespace
} // namespace orvo::test
