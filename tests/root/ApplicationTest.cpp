// The composition root: what each service is handed, and what start() and stop() run.
#include "root/Application.h"

#include "app/ChangePINViewModel.h"
#include "app/ImportCertificateViewModel.h"
#include "app/MainWindowServices.h"
#include "app/ServerStatus.h"
#include "app/UIBusinessService.h"
#include "l10n/LanguageService.h"
#include "platform/SettingsStore.h"
#include "server/http/HTTPServerService.h"
#include "server/ws/WebSocketService.h"
#include "support/FreePort.h"
#include "support/TestTime.h"
#include "token/AuthenticationService.h"
#include "token/TokenMonitorService.h"
#include "ui/shell/SignaturePINDialogController.h"
#include "usecase/SigningPINPolicy.h"

#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

namespace orvo::test
{
namespace
{

// Wraps the policy's request for an untrusted web origin in a task, so the test can answer the
// dialog and then wait for the result with QCoro::waitFor.
QCoro::Task<SigningPINResult> askForSigningPIN(SigningPINPolicy& policy)
{
    auto asking = policy.requestAndVerifyPINForSigning(SigningRequester::untrusted("https://bank.example"));
    co_return co_await std::move(asking);
}

// The facade's session policy gives ten minutes whichever flag is passed, with auto-logout on.
// setLanguage accepts "ru" and "en", and leaves the language unchanged for any other code.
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

// The test waits up to a scaled ten seconds for the PIN window, finds its cancelButton by object
// name and clicks it. The pending request must then end as cancelled.
TEST(Application, SigningPINRequestsOpenItsDialog)
{
    Application application;
    auto task = askForSigningPIN(application.pinPolicy());
    // The dialog opens once the token's label (which it names) has been read off the main thread.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return application.pinDialog().currentWindow() != nullptr; }, orvo::test::scaledMs(10000)))
        << "the authentication service asks through the application's dialog";
    QWidget* window = application.pinDialog().currentWindow();
    auto* cancel = window->findChild<QPushButton*>(QStringLiteral("cancelButton"));
    ASSERT_TRUE(cancel);
    cancel->click();
    EXPECT_EQ(QCoro::waitFor(std::move(task)), SigningPINResult::cancelled());
}

// start() and stop() are each called twice. A second start must leave monitoring on, and a second
// stop must do nothing harmful. The spy is made before start() so it catches the first poll.
TEST(Application, StartRunsTheTokenMonitorAndStopEndsIt)
{
    Application application;
    EXPECT_FALSE(application.tokenMonitor().isMonitoring()) << "nothing runs before start()";
    QSignalSpy polls(&application.tokenMonitor(), &TokenMonitorService::pollFinished);
    application.start();
    application.start();
    EXPECT_TRUE(application.tokenMonitor().isMonitoring());
    EXPECT_TRUE(polls.wait(orvo::test::scaledMs(10000))) << "the first poll runs at once";
    application.stop();
    EXPECT_FALSE(application.tokenMonitor().isMonitoring());
    application.stop();
}

// The services must point at the application's own objects, not copies. The virtual certificate
// list must be empty in a new installation. Each factory call must return a new object, and the
// change-PIN model must take the owner given as its parent.
TEST(Application, ThePanelScreensGetTheServersTheStoreAndTheForms)
{
    Application application;
    const MainWindowServices services = application.mainWindowServices();
    EXPECT_EQ(services.httpService, &application.httpServer());
    EXPECT_EQ(services.webSocketService, &application.webSocketServer());
    EXPECT_EQ(services.logs, &application.uiService());
    EXPECT_EQ(services.activeCertificate, &application.activeCertificate());
    EXPECT_TRUE(services.tokenCertificates);
    ASSERT_TRUE(services.virtualCertificates);
    EXPECT_TRUE(services.virtualCertificates().empty()) << "no virtual token in a new installation";
    ASSERT_TRUE(services.makeChangePINViewModel && services.makeImportViewModel);
    QObject owner;
    EXPECT_EQ(services.makeChangePINViewModel(&owner)->parent(), &owner);
    EXPECT_NE(services.makeImportViewModel(nullptr), services.makeImportViewModel(nullptr)) << "one per screen";
    EXPECT_FALSE(application.httpServer().isRunning()) << "nothing starts before start()";
}

TEST(Application, TheWindowGetsTheServersStateAndANewFacadeForEachLoginScreen)
{
    // Free ports: tests never take the agent's own.
    SettingsStore::shared().setValue(Settings::httpPort.key, int(freePort()));
    SettingsStore::shared().setValue("httpsPort", int(freePort()));
    SettingsStore::shared().remove(Settings::wsPort.key);
    Application application;
    const MainWindowServices services = application.mainWindowServices();
    EXPECT_EQ(services.webSocketServer.port(), 8181) << "the configured port while stopped";
    EXPECT_FALSE(services.httpServer.isRunning());
    EXPECT_FALSE(services.webSocketServer.isRunning());

    // Every makeUIService call returns a distinct facade, and each carries the same ten-minute
    // policy.
    const auto first = services.makeUIService();
    const auto second = services.makeUIService();
    EXPECT_NE(first, second);
    EXPECT_EQ(first->sessionPolicy().minutes(false), 10);

    QCoro::waitFor(application.httpServer().start());
    // Port 0 lets the system choose free ports for the WebSocket server and its additional port.
    // HTTP uses the free port written above.
    application.webSocketServer().setPort(0);
    application.webSocketServer().setAdditionalPort(0);
    application.webSocketServer().start();
    ASSERT_TRUE(application.httpServer().isRunning());
    ASSERT_TRUE(application.webSocketServer().isRunning());
    // Each status object is paired with the port its server reports. With port 0 requested, the
    // status must show the port actually bound, not 0.
    const std::pair<ServerStatus*, quint16> shown[] = {
        { &services.httpServer, application.httpServer().port() },
        { &services.webSocketServer, application.webSocketServer().listeningPorts().front() },
    };
    for (const auto& [status, bound] : shown) {
        EXPECT_TRUE(status->isRunning());
        EXPECT_NE(status->port(), 0) << "the bound port, once running";
        EXPECT_EQ(status->port(), bound);
    }
    // After the WebSocket server and then HTTP are stopped, both status objects must report that
    // they are not running.
    application.webSocketServer().stop();
    application.httpServer().stop();
    EXPECT_FALSE(services.httpServer.isRunning());
    EXPECT_FALSE(services.webSocketServer.isRunning());
}

} // namespace
} // namespace orvo::test
