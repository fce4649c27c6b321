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
#include "support/FreePort.h"
#include "support/PrivateSettings.h"
#include "support/SoftHSMToken.h"
#include "support/TempDir.h"
#include "support/XvfbDisplay.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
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

bool pumpUntil(const std::function<bool()>& done, int ms = 20000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::usleep(500);
    }
    return true;
}

void pump(int ms)
{
    pumpUntil([] { return false; }, ms);
}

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
    ASSERT_TRUE(pumpUntil([&] { return application.httpServer().isRunning(); }));

    for (const AppLanguage language : allLanguages) {
        const std::string code(rawValue(language));
        SCOPED_TRACE(code);
        LanguageService::shared().setCurrentLanguage(language);
        shown = nullptr;
        QProcess page;
        page.start(QStringLiteral("/usr/bin/curl"),
            { "-s", "-X", "POST", "-H", QStringLiteral("Origin: ") + longOrigin, "-H",
                "Content-Type: application/json", "-d", "{}",
                QStringLiteral("http://127.0.0.1:%1/auth/request").arg(application.httpServer().port()) });
        ASSERT_TRUE(pumpUntil([&] { return shown != nullptr && shown->isVisible(); })) << "no dialog for the request";
        QWidget* dialog = shown;
        pump(400);

        // A person's Return, through the X server, into the empty field.
        const auto window = desktop->waitForWindow("PIN Verification");
        ASSERT_TRUE(window);
        desktop->xdotool({ "windowactivate", "--sync", *window });
        pump(200);
        desktop->xdotool({ "key", "--window", *window, "Return" });
        auto* error = dialog->findChild<QLabel*>(QStringLiteral("errorLabel"));
        ASSERT_TRUE(pumpUntil([&] { return error->isVisible(); })) << "Return on the empty field shows the error row";
        pump(400);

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
        ASSERT_TRUE(pumpUntil([&] { return page.state() == QProcess::NotRunning; }));
        EXPECT_NE(page.readAllStandardOutput().indexOf("cancel"), -1) << "the page hears the cancel";
    }
    LanguageService::shared().setCurrentLanguage(AppLanguage::english);
    application.stop();
}

} // namespace
} // namespace orvo::test

int main(int argc, char** argv)
{
    using namespace orvo::test;
    ::testing::InitGoogleTest(&argc, argv);
    static TempDir home("orvo-pin-desktop");
    qputenv("XDG_DATA_HOME", QByteArray::fromStdString((home / "data").string()));
    qputenv("XDG_STATE_HOME", QByteArray::fromStdString((home / "state").string()));
    std::unique_ptr<XvfbDisplay> display;
    if (!GTEST_FLAG_GET(list_tests) && XvfbDisplay::available()) {
        try {
            display = std::make_unique<XvfbDisplay>("1366x768");
            display->startTrayHost();
            display->startWindowManager();
            qputenv("DISPLAY", QByteArray::fromStdString(display->name()));
            qputenv("QT_QPA_PLATFORM", "xcb");
            desktop = display.get();
        } catch (const std::exception& failure) {
            std::fprintf(stderr, "no X display: %s\n", failure.what());
            display.reset();
        }
    }
    if (!display)
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // Every run draws the same glyphs.
    QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 10));
    ::testing::AddGlobalTestEnvironment(new PrivateSettings);
    ::testing::AddGlobalTestEnvironment(
        new SoftHSMEnvironment({}, [](SoftHSMToken& token) { token.addRSAKeyPair("01", "Signer", "Orvo Signer"); }));
    const int status = RUN_ALL_TESTS();
    desktop = nullptr;
    return status;
}
