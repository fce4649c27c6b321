// The composition root: what each service is handed, and what start() and stop() run.
#include "app/Application.h"

#include "app/SignaturePINDialogController.h"
#include "app/UIBusinessService.h"
#include "l10n/LanguageService.h"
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

// Calling this starts the request at once: the test reads currentWindow() on the very next line,
// so it relies on the PIN dialog already being open when this call returns with the task still
// waiting.
QCoro::Task<SigningPINResult> askForSigningPIN(AuthenticationService& auth)
{
    auto asking = auth.requestAndVerifyPINForSigning(SigningRequester::untrusted("https://bank.example"));
    co_return co_await std::move(asking);
}

TEST(Application, TheScreensFacadeHasTheClassicPolicyAndSetsTheLanguage)
{
    Application application;
    auto& ui = application.uiService();
    // The classic policy gives 10 minutes whichever way the boolean goes, and auto-logout is on.
    EXPECT_EQ(ui.sessionPolicy().minutes(false), 10);
    EXPECT_EQ(ui.sessionPolicy().minutes(true), 10);
    EXPECT_TRUE(ui.sessionPolicy().autoLogoutEnabled);

    // Codes are switched in turn: "ru" applies, "de" leaves Russian in place, and "en" brings
    // English back.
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
    // start() is called twice on purpose: a second call must leave a single running monitor and
    // must not fail.
    application.start();
    application.start();
    EXPECT_TRUE(application.tokenMonitor().isMonitoring());
    // Waits up to 10000 ms for the first pollFinished signal.
    EXPECT_TRUE(polls.wait(10000)) << "the first poll runs at once";
    application.stop();
    EXPECT_FALSE(application.tokenMonitor().isMonitoring());
    // A second stop() after the monitor has ended must be harmless.
    application.stop();
}

} // namespace
} // namespace orvo::test
