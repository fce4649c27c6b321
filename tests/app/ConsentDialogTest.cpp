// The window that asks whether an untrusted page may go on, driven through its buttons offscreen.
#include "app/ConsentDialogController.h"
#include "l10n/LanguageService.h"
#include "support/TestTime.h"
#include "token/RequestPeer.h"

#include <QAbstractButton>
#include <QCoro/QCoroTask>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace orvo::test
{
namespace
{

ConsentRequest question(const char* origin, std::shared_ptr<RequestPeer> peer, const char* action = "getTokens")
{
    return ConsentRequest { ConsentRequest::Kind::identify, origin, action, std::move(peer) };
}

void click(QMessageBox* window, const char* button)
{
    ASSERT_TRUE(window);
    auto* found = window->findChild<QAbstractButton*>(QString::fromLatin1(button));
    ASSERT_TRUE(found) << button;
    found->click();
}

TEST(ConsentDialog, AnswersAllowAndDeny)
{
    ConsentDialogController controller;
    for (const auto& [button, expected] : { std::pair { "allowButton", true }, std::pair { "denyButton", false } }) {
        SCOPED_TRACE(button);
        auto asking = controller.askConsent(question("https://shop.example", nullptr));
        QMessageBox* window = controller.currentWindow();
        ASSERT_TRUE(window);
        EXPECT_TRUE(window->text().contains("https://shop.example"));
        click(window, button);
        EXPECT_EQ(QCoro::waitFor(std::move(asking)), expected);
    }
}

// The question in the user's language; the page's origin and action shown as sent, never filled in
// or read as markup.
TEST(ConsentDialog, AsksInTheUsersLanguageAndShowsTheOriginAsSent)
{
    const struct {
        AppLanguage language;
        const char* title;
        const char* allow;
        const char* deny;
        const char* identify;
        const char* act;
    } cases[] = {
        { AppLanguage::english, "Allow this page?", "Allow", "Deny", "asks to read your token serial numbers",
            "asks to perform \"importCert\"" },
        { AppLanguage::russian, "Разрешить этой странице?", "Разрешить", "Запретить", "запрашивает серийные номера",
            "просит выполнить «importCert»" },
        { AppLanguage::uzbek, "Bu sahifaga ruxsat berilsinmi?", "Ruxsat berish", "Rad etish",
            "seriya raqamlari", "«importCert» amalini" },
    };
    const QString origin = "https://%@.<b>x</b>.example";
    ConsentDialogController controller;
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.language));
        LanguageService::shared().setCurrentLanguage(c.language);
        for (const auto kind : { ConsentRequest::Kind::identify, ConsentRequest::Kind::act }) {
            auto asking = controller.askConsent(
                ConsentRequest { kind, origin.toStdString(), "importCert", std::make_shared<RequestPeer>() });
            QMessageBox* window = controller.currentWindow();
            ASSERT_TRUE(window);
            EXPECT_EQ(window->windowTitle(), QString::fromUtf8(c.title));
            EXPECT_EQ(window->textFormat(), Qt::PlainText);
            EXPECT_TRUE(window->text().contains(origin)) << window->text().toStdString();
            EXPECT_TRUE(window->text().contains(
                QString::fromUtf8(kind == ConsentRequest::Kind::identify ? c.identify : c.act)))
                << window->text().toStdString();
            EXPECT_EQ(window->findChild<QAbstractButton*>("allowButton")->text(), QString::fromUtf8(c.allow));
            EXPECT_EQ(window->findChild<QAbstractButton*>("denyButton")->text(), QString::fromUtf8(c.deny));
            click(window, "denyButton");
            EXPECT_FALSE(QCoro::waitFor(std::move(asking)));
        }
    }
    LanguageService::shared().setCurrentLanguage(AppLanguage::english);
}

// A connection asks one question at a time; once it ends, its open window closes as a "Deny" and
// its waiting questions are never shown, while another page's question keeps its turn.
TEST(ConsentDialog, QuestionsOfAConnectionThatEndedAreWithdrawn)
{
    ConsentDialogController controller;
    std::vector<std::string> shown;
    QObject::connect(&controller, &ConsentDialogController::dialogShown,
        [&](QMessageBox* window) { shown.push_back(window->text().toStdString()); });
    const auto a = std::make_shared<RequestPeer>();
    const auto b = std::make_shared<RequestPeer>();
    auto first = controller.askConsent(question("https://a.example", a, "getTokens"));
    auto second = controller.askConsent(question("https://a.example", a, "getSlots"));
    auto other = controller.askConsent(question("https://b.example", b, "getCertificate"));
    QPointer<QMessageBox> window = controller.currentWindow();
    ASSERT_TRUE(window);

    a->markLeft();
    EXPECT_FALSE(QCoro::waitFor(std::move(first)));
    EXPECT_FALSE(QCoro::waitFor(std::move(second)));
    EXPECT_TRUE(QTest::qWaitFor([&] { return window.isNull(); }, orvo::test::scaledMs(5000)));

    ASSERT_TRUE(QTest::qWaitFor([&] { return controller.currentWindow() != nullptr; }, orvo::test::scaledMs(5000)));
    click(controller.currentWindow(), "allowButton");
    EXPECT_TRUE(QCoro::waitFor(std::move(other)));

    EXPECT_FALSE(QCoro::waitFor(controller.askConsent(question("https://a.example", a)))) << "asked after it ended";
    EXPECT_EQ(controller.currentWindow(), nullptr);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_NE(shown[0].find("https://a.example"), std::string::npos);
    EXPECT_NE(shown[1].find("https://b.example"), std::string::npos);
}

} // namespace
} // namespace orvo::test
