// The window that asks whether an untrusted page may go on, driven through its buttons offscreen.
#include "app/AppearanceSettings.h"
#include "app/ConsentDialogController.h"
#include "l10n/LanguageService.h"
#include "support/Contrast.h"
#include "support/TestTime.h"
#include "token/RequestPeer.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCoro/QCoroTask>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace orvo::test
{
namespace
{

// Builds an identify request; a null peer means there is no connection that could end and withdraw
// the question.
ConsentRequest question(const char* origin, std::shared_ptr<RequestPeer> peer, const char* action = "getTokens")
{
    return ConsentRequest { ConsentRequest::Kind::identify, origin, action, std::move(peer) };
}

// The origin as the dialog names it (the block's whole text, for a screen reader).
std::string shownOrigin(QDialog* window)
{
    auto* origin = window ? window->findChild<QLabel*>("originLabel") : nullptr;
    return origin ? origin->accessibleName().toStdString() : std::string("(none)");
}

// As a void helper, its ASSERTs end only this helper; the calling test goes on and fails later on
// its own checks.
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
    // The same controller is asked twice, once per button, so one answered question must not block
    // the next.
    for (const auto& [button, expected] : { std::pair { "allowButton", true }, std::pair { "denyButton", false } }) {
        SCOPED_TRACE(button);
        auto asking = controller.askConsent(question("https://shop.example", nullptr));
        QDialog* window = controller.currentWindow();
        ASSERT_TRUE(window);
        EXPECT_EQ(shownOrigin(window), "https://shop.example");
        auto* deny = window->findChild<QPushButton*>("denyButton");
        // Deny is the default button, so pressing Return refuses.
        EXPECT_TRUE(deny->isDefault()) << "Return refuses";
        EXPECT_FALSE(window->findChild<QPushButton*>("allowButton")->isDefault());
        click(window, button);
        EXPECT_EQ(QCoro::waitFor(std::move(asking)), expected);
    }
}

// A connection asks one question at a time; once it ends, its open window closes as a "Deny" and
// its waiting questions are never shown, while another page's question keeps its turn.
TEST(ConsentDialog, QuestionsOfAConnectionThatEndedAreWithdrawn)
{
    ConsentDialogController controller;
    std::vector<std::string> shown;
    QObject::connect(&controller, &ConsentDialogController::dialogShown,
        [&](QDialog* window) { shown.push_back(shownOrigin(window)); });
    // Two separate connections: a asks twice and b once, so b's question waits behind both of a's.
    const auto a = std::make_shared<RequestPeer>();
    const auto b = std::make_shared<RequestPeer>();
    auto first = controller.askConsent(question("https://a.example", a, "getTokens"));
    auto second = controller.askConsent(question("https://a.example", a, "getSlots"));
    auto other = controller.askConsent(question("https://b.example", b, "getCertificate"));
    // A QPointer, so window.isNull() detects that the dialog was deleted rather than leaving a
    // dangling pointer.
    QPointer<QDialog> window = controller.currentWindow();
    ASSERT_TRUE(window);

    // When a's connection ends, its shown question resolves false and its window closes. Its
    // queued second question resolves false without ever appearing.
    a->markLeft();
    EXPECT_FALSE(QCoro::waitFor(std::move(first)));
    EXPECT_FALSE(QCoro::waitFor(std::move(second)));
    EXPECT_TRUE(QTest::qWaitFor([&] { return window.isNull(); }, orvo::test::scaledMs(5000)));

    // b's question then gets the window; the wait is scaled from 5000 ms for slow runs.
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller.currentWindow() != nullptr; }, orvo::test::scaledMs(5000)));
    click(controller.currentWindow(), "allowButton");
    EXPECT_TRUE(QCoro::waitFor(std::move(other)));

    // A question from a connection that has already ended is refused at once, and no window is
    // opened.
    EXPECT_FALSE(QCoro::waitFor(controller.askConsent(question("https://a.example", a)))) << "asked after it ended";
    EXPECT_EQ(controller.currentWindow(), nullptr);
    // Exactly two dialogs were shown, a's first and b's, which proves a's second question never
    // appeared.
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0], "https://a.example");
    EXPECT_EQ(shown[1], "https://b.example");
}

// The question is the user's to answer: in the language chosen for the agent, whatever the page is
// called ("%2" in its name stays part of the name).
TEST(ConsentDialog, AsksInTheUsersLanguage)
{
    // The "%2" and "<b>" origins check that the page's text is never treated as an argument
    // placeholder or as markup. Each case is answered with Deny.
    const struct {
        AppLanguage language;
        ConsentRequest::Kind kind;
        const char* origin;
        const char* title;
        const char* text;
        const char* allow;
        const char* deny;
    } cases[] = {
        { AppLanguage::english, ConsentRequest::Kind::identify, "https://shop.example", "Allow this page?",
            "This page asks to read your token serial numbers, certificates and the computer's network addresses.",
            "Allow", "Deny" },
        { AppLanguage::english, ConsentRequest::Kind::act, "https://x%2.example", "Allow this page?",
            "This page asks to: sign", "Allow", "Deny" },
        { AppLanguage::english, ConsentRequest::Kind::act, "https://<b>x</b>.example", "Allow this page?",
            "This page asks to: <b>sign</b>", "Allow", "Deny" },
        { AppLanguage::russian, ConsentRequest::Kind::identify, "https://shop.example", "Разрешить этой странице?",
            "Эта страница просит прочитать серийные номера ваших токенов, сертификаты и сетевые адреса компьютера.",
            "Разрешить", "Запретить" },
        { AppLanguage::russian, ConsentRequest::Kind::act, "https://shop.example", "Разрешить этой странице?",
            "Эта страница просит: sign", "Разрешить", "Запретить" },
        { AppLanguage::uzbek, ConsentRequest::Kind::identify, "https://shop.example", "Bu sahifaga ruxsat berilsinmi?",
            "Bu sahifa tokenlaringiz seriya raqamlari, sertifikatlar va kompyuterning tarmoq manzillarini o'qishni "
            "so'ramoqda.",
            "Ruxsat berish", "Rad etish" },
        { AppLanguage::uzbek, ConsentRequest::Kind::act, "https://shop.example", "Bu sahifaga ruxsat berilsinmi?",
            "Bu sahifa so'ramoqda: sign", "Ruxsat berish", "Rad etish" },
    };
    ConsentDialogController controller;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.language)) + " " + c.text);
        LanguageService::shared().setCurrentLanguage(c.language);
        // The action carries tags only in the case whose expected text contains them, which shows
        // that the action is also displayed literally.
        const std::string action = std::string(c.text).find("<b>") != std::string::npos ? "<b>sign</b>" : "sign";
        auto asking = controller.askConsent(ConsentRequest { c.kind, c.origin, action, nullptr });
        QDialog* window = controller.currentWindow();
        ASSERT_TRUE(window);
        EXPECT_EQ(window->windowTitle().toStdString(), c.title);
        auto* text = window->findChild<QLabel*>("questionLabel");
        ASSERT_TRUE(text);
        EXPECT_EQ(text->text().toStdString(), c.text);
        EXPECT_EQ(text->textFormat(), Qt::PlainText) << "the page's words are never markup";
        EXPECT_EQ(shownOrigin(window), c.origin);
        EXPECT_EQ(window->findChild<QAbstractButton*>("allowButton")->text().toStdString(), c.allow);
        EXPECT_EQ(window->findChild<QAbstractButton*>("denyButton")->text().toStdString(), c.deny);
        click(window, "denyButton");
        EXPECT_FALSE(QCoro::waitFor(std::move(asking)));
    }
    // English is restored for the tests that run after this one in the same process.
    LanguageService::shared().setCurrentLanguage(AppLanguage::english);
}

// Like the PIN dialog, the question wears the appearance chosen for the agent, its text readable on it.
TEST(ConsentDialog, TakesTheChosenAppearance)
{
    for (const AppearancePreference look : { AppearancePreference::light, AppearancePreference::dark }) {
        SCOPED_TRACE(std::string(rawValue(look)));
        // The preference is set before the controller is built, and each look gets a fresh
        // controller.
        AppearanceSettings().setPreference(look);
        ConsentDialogController controller;
        auto asking = controller.askConsent(question("https://shop.example", nullptr));
        QDialog* window = controller.currentWindow();
        ASSERT_TRUE(window);
        QApplication::processEvents();
        const QImage picture = window->grab().toImage();
        // Samples the pixel at the top centre, two pixels down. QColor lightness runs from 0 to
        // 255: dark must be below 100, light above 155.
        const int lightness = picture.pixelColor(picture.width() / 2, 2).lightness();
        if (look == AppearancePreference::dark)
            EXPECT_LT(lightness, 100);
        else
            EXPECT_GT(lightness, 155);
        for (const char* name : { "titleLabel", "originLabel", "questionLabel", "originCaption" }) {
            SCOPED_TRACE(name);
            auto* text = window->findChild<QLabel*>(name);
            ASSERT_TRUE(text);
            // Every label must reach a contrast ratio of at least 4.5 against what is actually
            // drawn behind it.
            EXPECT_GE(drawnContrast(*window, *text), 4.5);
        }
        click(window, "denyButton");
        EXPECT_FALSE(QCoro::waitFor(std::move(asking)));
    }
    // Sets the preference back to following the system, so later tests start from that state.
    AppearanceSettings().setPreference(AppearancePreference::system);
}

} // namespace
} // namespace orvo::test
