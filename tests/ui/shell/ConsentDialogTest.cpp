// The window that asks whether an untrusted page may go on, driven through its buttons offscreen.
#include "app/AppearanceSettings.h"
#include "l10n/LanguageService.h"
#include "server/http/Routes.h"
#include "server/ws/NativeActionHandler.h"
#include "server/ws/OrvoProtocolHandler.h"
#include "support/Contrast.h"
#include "support/TestTime.h"
#include "token/RequestPeer.h"
#include "ui/shell/ConsentDialogController.h"
#include "ui/shell/DialogInputGuard.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCoro/QCoroTask>
#include <QKeySequence>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::test
{
namespace
{

// The words the row of a route, command or native action asks with, as the servers hand them over.
std::string wordsOf(std::string_view action)
{
    for (const RouteDescription& route : routeDescriptions()) {
        if (route.entry.name == action)
            return std::string(route.entry.words);
    }
    const EntryPoint* row = OrvoProtocolHandler::entryNamed(action);
    if (!row)
        row = NativeActionHandler::entryNamed(action);
    return row ? std::string(row->words) : std::string(action);
}

ConsentRequest question(const char* origin, std::shared_ptr<RequestPeer> peer, const char* action = "getTokens")
{
    return ConsentRequest { ConsentRequest::Kind::identify, origin, action, std::move(peer), wordsOf(action) };
}

// The origin as the dialog names it (the block's whole text, for a screen reader).
std::string shownOrigin(QDialog* window)
{
    auto* origin = window ? window->findChild<QLabel*>("originLabel") : nullptr;
    return origin ? origin->accessibleName().toStdString() : std::string("(none)");
}

void click(QDialog* window, const char* button)
{
    ASSERT_TRUE(window);
    auto* found = window->findChild<QAbstractButton*>(QString::fromLatin1(button));
    ASSERT_TRUE(found) << button;
    found->click();
}

TEST(ConsentDialog, AnswersAllowAndDeny)
{
    ConsentDialogController controller;
    for (const auto& [button, expected] :
        { std::pair { "allowButton", ConsentAnswer::allowed }, std::pair { "denyButton", ConsentAnswer::denied } }) {
        SCOPED_TRACE(button);
        auto asking = controller.askConsent(question("https://shop.example", nullptr));
        QDialog* window = controller.currentWindow();
        ASSERT_TRUE(window);
        EXPECT_EQ(shownOrigin(window), "https://shop.example");
        auto* deny = window->findChild<QPushButton*>("denyButton");
        EXPECT_TRUE(deny->isDefault()) << "Return refuses";
        EXPECT_FALSE(window->findChild<QPushButton*>("allowButton")->isDefault());
        click(window, button);
        EXPECT_EQ(QCoro::waitFor(std::move(asking)), expected);
    }
    // Closed without a button: no answer of the user's.
    auto closed = controller.askConsent(question("https://shop.example", nullptr));
    ASSERT_TRUE(controller.currentWindow());
    controller.currentWindow()->close();
    EXPECT_EQ(QCoro::waitFor(std::move(closed)), ConsentAnswer::unanswered);
}

// Return presses the button with the focus ring, never another; Escape is no answer, so nothing
// is remembered for the page.
TEST(ConsentDialog, KeysPressTheFocusedButton)
{
    struct Case {
        const char* focused; // nullptr: the focus as the window opens
        int key;
        ConsentAnswer expected;
    };
    const Case cases[] = {
        { "allowButton", Qt::Key_Return, ConsentAnswer::allowed },
        { "allowButton", Qt::Key_Enter, ConsentAnswer::allowed },
        { "denyButton", Qt::Key_Return, ConsentAnswer::denied },
        { nullptr, Qt::Key_Return, ConsentAnswer::denied },
        { "allowButton", Qt::Key_Escape, ConsentAnswer::unanswered },
    };
    ConsentDialogController controller;
    for (const Case& c : cases) {
        SCOPED_TRACE(
            std::string(c.focused ? c.focused : "as opened") + " " + QKeySequence(c.key).toString().toStdString());
        auto asking = controller.askConsent(question("https://shop.example", nullptr));
        QDialog* window = controller.currentWindow();
        ASSERT_TRUE(window);
        QWidget* target = window->focusWidget() ? window->focusWidget() : window;
        if (c.focused) {
            target = window->findChild<QPushButton*>(QString::fromLatin1(c.focused));
            target->setFocus();
        }
        QTest::keyClick(target, Qt::Key(c.key));
        EXPECT_EQ(QCoro::waitFor(std::move(asking)), c.expected);
        QCoreApplication::processEvents();
    }
}

// A question that appears under the user's clicks takes none of them, and says what waits.
TEST(ConsentDialog, ANewWindowIgnoresEarlyClicksAndSaysWhatWaits)
{
    DialogInputGuard::setQuietTime(scaled(std::chrono::milliseconds(700)));
    ConsentDialogController controller;
    auto first = controller.askConsent(question("https://a.example", nullptr));
    auto second = controller.askConsent(question("https://b.example", nullptr));
    QDialog* window = controller.currentWindow();
    ASSERT_TRUE(window);
    auto* waiting = window->findChild<QLabel*>("waitingLabel");
    ASSERT_TRUE(waiting);
    EXPECT_FALSE(waiting->isHidden());
    EXPECT_EQ(waiting->text(), "More requests are waiting after this one: 1");
    auto* allow = window->findChild<QPushButton*>("allowButton");
    QTest::mouseClick(allow, Qt::LeftButton);
    QTest::keyClick(allow, Qt::Key_Return);
    QCoreApplication::processEvents();
    EXPECT_FALSE(first.isReady()) << "input of its first moments";
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->property("acceptsInput").toBool(); }, scaledMs(5000)));
    QTest::mouseClick(allow, Qt::LeftButton);
    EXPECT_EQ(QCoro::waitFor(std::move(first)), ConsentAnswer::allowed);
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller.currentWindow() != nullptr; }, scaledMs(5000)));
    window = controller.currentWindow();
    EXPECT_TRUE(window->findChild<QLabel*>("waitingLabel")->isHidden());
    // A press that skips the events (an accessible action) finds the buttons disabled meanwhile.
    click(window, "denyButton");
    QCoreApplication::processEvents();
    EXPECT_FALSE(second.isReady()) << "a press of its first moments";
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->property("acceptsInput").toBool(); }, scaledMs(5000)));
    click(window, "denyButton");
    EXPECT_EQ(QCoro::waitFor(std::move(second)), ConsentAnswer::denied);
    DialogInputGuard::setQuietTime(std::chrono::milliseconds(0));
}

// A chat line typed as the question appeared is dropped, and so is everything typed after it, pauses
// included: Return or a space of the next line would press a button. The question says so and is
// answered only by a click on a button or a screen reader's press of one.
TEST(ConsentDialog, TypingMeantForAnotherWindowHoldsItUntilAButtonIsClicked)
{
    using namespace std::chrono_literals;
    const struct {
        const char* name;
        bool screenReader; // a press with no mouse event; else a click
        const char* button;
        ConsentAnswer answer;
    } cases[] = {
        { "Allow clicked", false, "allowButton", ConsentAnswer::allowed },
        { "Deny pressed by a screen reader", true, "denyButton", ConsentAnswer::denied },
    };
    DialogInputGuard::setQuietTime(scaled(300ms));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConsentDialogController controller;
        auto asking = controller.askConsent(question("https://shop.example", nullptr));
        QDialog* window = controller.currentWindow();
        ASSERT_TRUE(window);
        auto* note = window->findChild<QLabel*>("heldNote");
        ASSERT_TRUE(note);
        // Typed where the keyboard is in the question: on Deny.
        auto* typedOn = window->findChild<QPushButton*>("denyButton");
        QTest::keyClicks(typedOn, "ok ");
        ASSERT_TRUE(QTest::qWaitFor([&] { return note->isVisible(); }, scaledMs(5000))) << "not held";
        EXPECT_EQ(note->text().toStdString(),
            "Typing meant for another window reached this question and was ignored. Click Allow or Deny to answer.");
        EXPECT_FALSE(window->property("acceptsInput").toBool());
        // The next lines after pauses: Return and spaces press nothing.
        for (int line = 0; line < 2; ++line) {
            QTest::qWait(int(DialogInputGuard::pauseTime.count()) + 200);
            QTest::keyClicks(typedOn, "see you");
            QTest::keyClick(typedOn, Qt::Key_Return);
            QTest::keyClick(typedOn, Qt::Key_Space);
            QCoreApplication::processEvents();
            EXPECT_FALSE(asking.isReady()) << "a key of a chat line answered the question";
        }
        auto* button = window->findChild<QPushButton*>(QLatin1String(c.button));
        EXPECT_TRUE(button->isEnabled()) << "a held question takes clicks";
        if (c.screenReader)
            button->click();
        else
            QTest::mouseClick(button, Qt::LeftButton);
        EXPECT_EQ(QCoro::waitFor(std::move(asking)), c.answer);
    }
    DialogInputGuard::setQuietTime(0ms);
}

// A connection asks one question at a time; once it ends, its open window closes as a "Deny" and
// its waiting questions are never shown, while another page's question keeps its turn.
TEST(ConsentDialog, QuestionsOfAConnectionThatEndedAreWithdrawn)
{
    ConsentDialogController controller;
    std::vector<std::string> shown;
    QObject::connect(&controller, &ConsentDialogController::dialogShown,
        [&](QDialog* window) { shown.push_back(shownOrigin(window)); });
    const auto a = std::make_shared<RequestPeer>();
    const auto b = std::make_shared<RequestPeer>();
    auto first = controller.askConsent(question("https://a.example", a, "getTokens"));
    auto second = controller.askConsent(question("https://a.example", a, "getSlots"));
    auto other = controller.askConsent(question("https://b.example", b, "getCertificate"));
    QPointer<QDialog> window = controller.currentWindow();
    ASSERT_TRUE(window);

    a->markLeft();
    EXPECT_EQ(QCoro::waitFor(std::move(first)), ConsentAnswer::unanswered);
    EXPECT_EQ(QCoro::waitFor(std::move(second)), ConsentAnswer::unanswered);
    EXPECT_TRUE(QTest::qWaitFor([&] { return window.isNull(); }, orvo::test::scaledMs(5000)));

    ASSERT_TRUE(QTest::qWaitFor([&] { return controller.currentWindow() != nullptr; }, orvo::test::scaledMs(5000)));
    click(controller.currentWindow(), "allowButton");
    EXPECT_EQ(QCoro::waitFor(std::move(other)), ConsentAnswer::allowed);

    EXPECT_EQ(QCoro::waitFor(controller.askConsent(question("https://a.example", a))), ConsentAnswer::unanswered)
        << "asked after it ended";
    EXPECT_EQ(controller.currentWindow(), nullptr);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0], "https://a.example");
    EXPECT_EQ(shown[1], "https://b.example");
}

// Requests with peers of their own on one connection (the extension's) share its one turn: one
// withdrawn while it waits leaves the queue unseen, one withdrawn while shown closes its window and
// hands the turn to the next; the connection's end takes the rest.
TEST(ConsentDialog, ARequestWithdrawnAloneLeavesItsConnectionsTurnToTheNext)
{
    ConsentDialogController controller;
    std::vector<std::string> shown;
    QObject::connect(&controller, &ConsentDialogController::dialogShown,
        [&](QDialog* window) { shown.push_back(shownOrigin(window)); });
    const auto connection = std::make_shared<RequestPeer>();
    const auto open = RequestPeer::forRequest(connection);
    const auto waiting = RequestPeer::forRequest(connection);
    const auto next = RequestPeer::forRequest(connection);
    const auto last = RequestPeer::forRequest(connection);
    auto first = controller.askConsent(question("https://a.example", open, "getTokens"));
    auto second = controller.askConsent(question("https://a.example", waiting, "getSlots"));
    auto third = controller.askConsent(question("https://a.example", next, "getCertificate"));
    auto fourth = controller.askConsent(question("https://a.example", last, "getTokens"));
    QPointer<QDialog> window = controller.currentWindow();
    ASSERT_TRUE(window);
    EXPECT_EQ(controller.queuedQuestions(), 0u) << "the others wait for the connection's turn, not in the queue";

    waiting->markLeft();
    EXPECT_EQ(QCoro::waitFor(std::move(second)), ConsentAnswer::unanswered);
    EXPECT_EQ(controller.currentWindow(), window.data()) << "the open one keeps its window";
    open->markLeft();
    EXPECT_EQ(QCoro::waitFor(std::move(first)), ConsentAnswer::unanswered);
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown.size() == 2; }, orvo::test::scaledMs(5000)));
    EXPECT_TRUE(window.isNull());
    connection->markLeft();
    EXPECT_TRUE(next->hasLeft() && last->hasLeft());
    EXPECT_EQ(QCoro::waitFor(std::move(third)), ConsentAnswer::unanswered);
    EXPECT_EQ(QCoro::waitFor(std::move(fourth)), ConsentAnswer::unanswered);
    EXPECT_TRUE(QTest::qWaitFor([&] { return controller.currentWindow() == nullptr; }, orvo::test::scaledMs(5000)));
    EXPECT_EQ(shown.size(), 2u) << "the connection's last request was shown after it ended";
    EXPECT_TRUE(RequestPeer::forRequest(connection)->hasLeft()) << "a request of a connection that ended";
}

// A controller that goes leaves nobody waiting: the question it shows and the one still waiting
// for its connection's turn both end unanswered, and neither touches the controller after.
TEST(ConsentDialog, AControllerThatGoesLeavesNoQuestionWaiting)
{
    auto controller = std::make_unique<ConsentDialogController>();
    const auto peer = std::make_shared<RequestPeer>();
    auto shown = controller->askConsent(question("https://a.example", peer, "getTokens"));
    auto waiting = controller->askConsent(question("https://a.example", peer, "getSlots"));
    ASSERT_TRUE(controller->currentWindow());
    EXPECT_EQ(controller->queuedQuestions(), 0u) << "the second waits for the connection's turn";
    controller.reset();
    EXPECT_EQ(QCoro::waitFor(std::move(shown)), ConsentAnswer::unanswered);
    EXPECT_EQ(QCoro::waitFor(std::move(waiting)), ConsentAnswer::unanswered);
}

// The user's word about an origin answers its questions still waiting unseen; the open window and
// other origins' questions keep their turn.
TEST(ConsentDialog, AnOriginsWaitingQuestionsTakeTheUsersAnswer)
{
    ConsentDialogController controller;
    auto open = controller.askConsent(question("https://a.example", std::make_shared<RequestPeer>(), "importCert"));
    auto waiting = controller.askConsent(question("https://a.example", std::make_shared<RequestPeer>(), "importCert"));
    auto other = controller.askConsent(question("https://b.example", std::make_shared<RequestPeer>(), "importCert"));
    ASSERT_TRUE(controller.currentWindow());
    EXPECT_EQ(controller.queuedQuestions(), 2u);
    controller.settleOrigin("https://a.example", ConsentAnswer::denied);
    EXPECT_EQ(QCoro::waitFor(std::move(waiting)), ConsentAnswer::denied);
    EXPECT_EQ(controller.queuedQuestions(), 1u);
    click(controller.currentWindow(), "denyButton");
    EXPECT_EQ(QCoro::waitFor(std::move(open)), ConsentAnswer::denied);
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller.currentWindow() != nullptr; }, orvo::test::scaledMs(5000)));
    EXPECT_EQ(shownOrigin(controller.currentWindow()), "https://b.example");
    click(controller.currentWindow(), "allowButton");
    EXPECT_EQ(QCoro::waitFor(std::move(other)), ConsentAnswer::allowed);
}

// Sites take turns in the queue: a site's many questions (over several connections or
// subdomains) do not all come before another site's one, and a site's next round comes after
// every other site's question of this one.
TEST(ConsentDialog, SitesTakeTurnsInTheQueue)
{
    ConsentDialogController controller;
    std::vector<std::string> shown;
    QObject::connect(&controller, &ConsentDialogController::dialogShown,
        [&](QDialog* window) { shown.push_back(shownOrigin(window)); });
    std::vector<QCoro::Task<ConsentAnswer>> asked;
    for (const char* origin : { "https://a.example", "https://one.a.example", "https://two.a.example",
             "https://b.example", "https://three.a.example", "https://online.b.example", "https://c.example" })
        asked.push_back(controller.askConsent(question(origin, std::make_shared<RequestPeer>())));
    EXPECT_EQ(controller.queuedQuestions(), asked.size() - 1);
    for (std::size_t i = 0; i < asked.size(); ++i) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return shown.size() == i + 1; }, orvo::test::scaledMs(5000)));
        click(controller.currentWindow(), "allowButton");
    }
    for (auto& answer : asked)
        EXPECT_EQ(QCoro::waitFor(std::move(answer)), ConsentAnswer::allowed);
    const std::vector<std::string> inTurn { "https://a.example", "https://b.example", "https://c.example",
        "https://one.a.example", "https://online.b.example", "https://two.a.example", "https://three.a.example" };
    EXPECT_EQ(shown, inTurn);
}

// The question is the user's to answer: in the language chosen for the agent, whatever the page is
// called ("%2" in its name stays part of the name).
TEST(ConsentDialog, AsksInTheUsersLanguage)
{
    const struct {
        AppLanguage language;
        const char* origin;
        const char* action;
        const char* title;
        const char* text;
        const char* allow;
        const char* deny;
    } cases[] = {
        { AppLanguage::english, "https://shop.example", "/crypto/getTokenSN", "Allow this page?",
            "This page asks to read your token serial numbers.", "Allow", "Deny" },
        { AppLanguage::english, "https://x%2.example", "/crypto/getVirtualCSR", "Allow this page?",
            "This page asks to create a key and a certificate request.", "Allow", "Deny" },
        { AppLanguage::english, "https://<b>x</b>.example", "getCertInfo", "Allow this page?",
            "This page asks to read your certificates and token serial numbers.", "Allow", "Deny" },
        { AppLanguage::russian, "https://shop.example", "/crypto/getTokenSN", "Разрешить этой странице?",
            "Эта страница просит прочитать серийные номера ваших токенов.", "Разрешить", "Запретить" },
        { AppLanguage::russian, "https://shop.example", "/crypto/getVirtualCSR", "Разрешить этой странице?",
            "Эта страница просит создать ключ и запрос на сертификат.", "Разрешить", "Запретить" },
        { AppLanguage::uzbek, "https://shop.example", "getTokenSN", "Bu sahifaga ruxsat berilsinmi?",
            "Bu sahifa tokenlaringiz seriya raqamlarini o'qishni so'ramoqda.", "Ruxsat berish", "Rad etish" },
    };
    ConsentDialogController controller;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.language)) + " " + c.text);
        LanguageService::shared().setCurrentLanguage(c.language);
        auto asking = controller.askConsent(question(c.origin, nullptr, c.action));
        QDialog* window = controller.currentWindow();
        ASSERT_TRUE(window);
        // The title names the agent, as the tray does, before the question.
        EXPECT_EQ(window->windowTitle().toStdString(), "Orvo Token Manager \u2014 " + std::string(c.title));
        auto* text = window->findChild<QLabel*>("questionLabel");
        ASSERT_TRUE(text);
        EXPECT_EQ(text->text().toStdString(), c.text);
        EXPECT_EQ(text->textFormat(), Qt::PlainText) << "the page's words are never markup";
        EXPECT_EQ(shownOrigin(window), c.origin);
        EXPECT_EQ(window->findChild<QAbstractButton*>("allowButton")->text().toStdString(), c.allow);
        EXPECT_EQ(window->findChild<QAbstractButton*>("denyButton")->text().toStdString(), c.deny);
        click(window, "denyButton");
        EXPECT_EQ(QCoro::waitFor(std::move(asking)), ConsentAnswer::denied);
    }
    LanguageService::shared().setCurrentLanguage(AppLanguage::english);
}

// Like the PIN dialog, the question wears the appearance chosen for the agent, its text readable on it.
TEST(ConsentDialog, TakesTheChosenAppearance)
{
    for (const AppearancePreference look : { AppearancePreference::light, AppearancePreference::dark }) {
        SCOPED_TRACE(std::string(rawValue(look)));
        AppearanceSettings().setPreference(look);
        ConsentDialogController controller;
        auto asking = controller.askConsent(question("https://shop.example", nullptr));
        QDialog* window = controller.currentWindow();
        ASSERT_TRUE(window);
        QApplication::processEvents();
        const QImage picture = window->grab().toImage();
        const int lightness = picture.pixelColor(picture.width() / 2, 2).lightness();
        if (look == AppearancePreference::dark)
            EXPECT_LT(lightness, 100);
        else
            EXPECT_GT(lightness, 155);
        for (const char* name : { "titleLabel", "originLabel", "questionLabel", "originCaption" }) {
            SCOPED_TRACE(name);
            auto* text = window->findChild<QLabel*>(name);
            ASSERT_TRUE(text);
            EXPECT_GE(drawnContrast(*window, *text), 4.5);
        }
        click(window, "denyButton");
        EXPECT_EQ(QCoro::waitFor(std::move(asking)), ConsentAnswer::denied);
    }
    AppearanceSettings().setPreference(AppearancePreference::system);
}

} // namespace
} // namespace orvo::test
