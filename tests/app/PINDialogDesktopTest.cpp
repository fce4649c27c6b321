// The signing-PIN dialog as a person meets it: the composition root runs on a 1366x768 Xvfb with a
// tray host and a window manager, a page from an origin the user never trusted asks it to log
// in (curl), xdotool presses Return in the empty PIN field, and the origin line must still be
// whole: its text fits the room it has, in English, Russian and Uzbek. The screenshots are kept
// in the build folder's test-artifacts.
#include "app/Application.h"
#include "app/SignaturePINDialogController.h"
#include "l10n/LanguageService.h"
#include "platform/AppConfig.h"
#include "server/http/HTTPServerService.h"
#include "support/AgentProcess.h"
#include "support/EventLoop.h"
#include "support/FreePort.h"
#include "support/PrivateSettings.h"
#include "support/SoftHSMToken.h"
#include "support/TempDir.h"
#include "support/TestMain.h"
#include "support/XvfbDisplay.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QThread>
#include <QWidget>
#include <gtest/gtest.h>

namespace orvo::test
{

XvfbDisplay* desktop = nullptr;

namespace
{

constexpr const char* longOrigin = "https://online-banking.branch-services.very-long-subdomain.bank.example.uz:8443";

TEST(PINDialogOnADesktop, ReturnOnTheEmptyFieldLeavesTheOriginWholeInEveryLanguage)
{
    if (!desktop)
        GTEST_SKIP() << "needs Xvfb, trayer, xdotool and ImageMagick";
    AppConfig::registerDefaults();
    for (const char* key : { "wsPort", "wsAdditionalPort", "httpPort", "httpsPort" })
        SettingsStore::shared().setValue(key, freePort());
    Application application;
    QWidget* shown = nullptr;
    QObject::connect(&application.pinDialog(), &SignaturePINDialogController::dialogShown,
        [&shown](QWidget* window) { shown = window; });
    application.start();
    ASSERT_TRUE(waitUntil([&] { return application.httpServer().isRunning(); }, 20000));

    for (const AppLanguage language : allLanguages) {
        const std::string code(rawValue(language));
        SCOPED_TRACE(code);
        LanguageService::shared().setCurrentLanguage(language);
        shown = nullptr;
        BackgroundProcess page({ "/usr/bin/curl", "-s", "-X", "POST", "-H", std::string("Origin: ") + longOrigin, "-H",
            "Content-Type: application/json", "-d", "{}",
            "http://127.0.0.1:" + std::to_string(application.httpServer().port()) + "/auth/request" });
        ASSERT_TRUE(waitUntil([&] { return shown != nullptr && shown->isVisible(); }, 20000))
            << "no dialog for the request";
        QWidget* dialog = shown;
        pumpFor(400);

        // A person's Return, through the X server, into the empty field.
        const auto window = desktop->waitForWindow("PIN Verification");
        ASSERT_TRUE(window);
        desktop->xdotool({ "windowactivate", "--sync", *window });
        pumpFor(200);
        desktop->xdotool({ "key", "--window", *window, "Return" });
        auto* error = dialog->findChild<QLabel*>(QStringLiteral("errorLabel"));
        ASSERT_TRUE(waitUntil([&] { return error->isVisible(); }, 20000))
            << "Return on the empty field shows the error row";
        pumpFor(400);

        auto* origin = dialog->findChild<QLabel*>(QStringLiteral("originLabel"));
        auto* caption = dialog->findChild<QLabel*>(QStringLiteral("originCaption"));
        ASSERT_TRUE(origin && caption);
        EXPECT_LE(origin->sizeHint().width(), origin->width()) << origin->text().toStdString();
        EXPECT_LE(origin->sizeHint().height(), origin->height()) << "the letters keep their tops and bottoms";
        EXPECT_LE(caption->heightForWidth(caption->width()), caption->height());
        EXPECT_EQ(origin->toolTip(), QString::fromLatin1(longOrigin));
        EXPECT_TRUE(origin->text().startsWith(QStringLiteral("https://\u2026"))) << origin->text().toStdString();
        EXPECT_TRUE(origin->text().endsWith("bank.example.uz:8443")) << origin->text().toStdString();
        const QRect placed(origin->mapTo(dialog, QPoint(0, 0)), origin->size());
        EXPECT_TRUE(dialog->rect().contains(placed));
        EXPECT_TRUE(dialog->screen()->availableGeometry().contains(dialog->frameGeometry()));

        const auto picture = testArtifactFolder() / ("pin-dialog-return-" + code + ".png");
        EXPECT_TRUE(desktop->screenshot(picture));
        const PictureFacts facts = pictureFacts(picture);
        EXPECT_EQ(facts.width, 1366);
        EXPECT_GT(facts.distinctColours, 20u);

        dialog->findChild<QPushButton*>(QStringLiteral("cancelButton"))->click();
        ASSERT_TRUE(waitUntil([&] { return !page.isRunning(); }, 20000));
        EXPECT_NE(page.log().find("cancel"), std::string::npos) << "the page hears the cancel";
    }
    LanguageService::shared().setCurrentLanguage(AppLanguage::english);
    application.stop();
}

} // namespace

const TestMain testMain({
    .application = TestMainOptions::Application::widgets,
    .desktop = TestMainOptions::Desktop { .size = "1366x768", .windowManager = true, .publish = &desktop },
    .environments = { newEnvironment<PrivateSettings> },
    .softHSM = TestMainOptions::Token {
        .populate = [](SoftHSMToken& token) { token.addRSAKeyPair("01", "Signer", "Orvo Signer"); },
    },
    .home = "orvo-pin-desktop",
    // Every run draws the same glyphs.
    .fixedFont = true,
});

} // namespace orvo::test
