// The window that asks whether an untrusted page may go on, driven through its buttons offscreen.
#include "app/ConsentDialogController.h"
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
