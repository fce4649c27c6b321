// The composition root: what each service is handed, and what start() and stop() run.
#include "app/Application.h"

#include "app/ServerStatus.h"
#include "app/SignaturePINDialogController.h"
#include "app/UIBusinessService.h"
#include "l10n/LanguageService.h"
#include "platform/AppConfig.h"
#include "server/http/HTTPServerService.h"
#include "token/AuthenticationService.h"
#include "token/TokenMonitorService.h"

#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QPushButton>
#include <QSignalSpy>
#include <gtest/gtest.h>

namespace orvo::test
{
namespace
{

QCoro::Task<SigningPINResult> askForSigningPIN(AuthenticationService& auth)
{
    auto asking = auth.requestAndVerifyPINForSigning(SigningRequester::untrusted("https://bank.example"));
    co_return co_await std::move(asking);
}

TEST(Application, TheScreensFacadeHasTheClassicPolicyAndSetsTheLanguage)
{
    Application application;
    auto& ui = application.uiService();
    EXPECT_EQ(ui.sessionPolicy().minutes(false), 10);
    EXPECT_EQ(ui.sessionPolicy().minutes(true), 10);
    EXPECT_TRUE(ui.sessionPolicy().autoLogoutEnabled);

    ui.setLanguage("ru");
    EXPECT_EQ(application.language().currentLanguage(), AppLanguage::russian);
    ui.setLanguage("de");
    EXPECT_EQ(application.language().currentLanguage(), AppLanguage::russian) << "an unknown code changes nothing";
    ui.setLanguage("en");
    EXPECT_EQ(application.language().currentLanguage(), AppLanguage::english);
}

TEST(Application, SigningPINRequestsOpenItsDialog)
{
    Application application;
    auto task = askForSigningPIN(application.authentication());
    QWidget* window = application.pinDialog().currentWindow();
    ASSERT_TRUE(window) << "the authentication service asks through the application's dialog";
    auto* cancel = window->findChild<QPushButton*>(QStringLiteral("cancelButton"));
    ASSERT_TRUE(cancel);
    cancel->click();
    EXPECT_EQ(QCoro::waitFor(std::move(task)), SigningPINResult::cancelled());
}

TEST(Application, StartRunsTheTokenMonitorAndStopEndsIt)
{
    Application application;
    EXPECT_FALSE(application.tokenMonitor().isMonitoring()) << "nothing runs before start()";
    QSignalSpy polls(&application.tokenMonitor(), &TokenMonitorService::pollFinished);
    application.start();
    application.start();
    EXPECT_TRUE(application.tokenMonitor().isMonitoring());
    EXPECT_TRUE(polls.wait(10000)) << "the first poll runs at once";
    application.stop();
    EXPECT_FALSE(application.tokenMonitor().isMonitoring());
    application.stop();
}

TEST(Application, TheWindowGetsTheServersStateAndANewFacadeForEachLoginScreen)
{
    // Free ports: tests never take the agent's own.
    SettingsStore::shared().setValue(AppConfig::Key::httpPort, 0);
    SettingsStore::shared().setValue("httpsPort", 0);
    SettingsStore::shared().remove(AppConfig::Key::wsPort);
    Application application;
    const MainWindowServices services = application.mainWindowServices();
    EXPECT_EQ(services.webSocketServer.port(), 8181);
    EXPECT_FALSE(services.httpServer.isRunning());
    EXPECT_FALSE(services.webSocketServer.isRunning());

    const auto first = services.makeUIService();
    const auto second = services.makeUIService();
    EXPECT_NE(first, second);
    EXPECT_EQ(first->sessionPolicy().minutes(false), 10);

    QCoro::waitFor(application.httpServer().start());
    ASSERT_TRUE(application.httpServer().isRunning());
    EXPECT_TRUE(services.httpServer.isRunning());
    EXPECT_NE(services.httpServer.port(), 0) << "the bound port, once running";
    EXPECT_EQ(services.httpServer.port(), application.httpServer().port());
    application.httpServer().stop();
    EXPECT_FALSE(services.httpServer.isRunning());
}

} // namespace
} // namespace orvo::test
