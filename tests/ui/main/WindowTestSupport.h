// A main window over a SoftHSM2 token with the real authentication service and UI service, a
// manager that can pretend no token is connected, and screenshots kept in the build folder.
#pragma once

#include "app/AppearanceSettings.h"
#include "app/MainWindowServices.h"
#include "app/ServerStatus.h"
#include "app/UIBusinessService.h"
#include "l10n/LanguageService.h"
#include "platform/NotificationCenter.h"
#include "support/BuildLocations.h"
#include "support/Pictures.h"
#include "token/AuthenticationTestSupport.h"
#include "ui/main/ClassicMainWindow.h"

#include <QDir>
#include <QImage>
#include <QSet>
#include <gtest/gtest.h>
#include <memory>

namespace orvo::test
{

// The real manager over SoftHSM2; with `noSlots` the module lists nothing, as with no token.
class WindowTestManager : public RecordingManager
{
public:
    std::vector<SlotData> getSlots() override
    {
        if (noSlots)
            return {};
        return RecordingManager::getSlots();
    }
    bool noSlots = false;
};

// Grabs the widget, keeps the picture under the build folder's screenshots/ and checks that it
// shows something.
inline QImage screenshot(QWidget& widget, const QString& name)
{
    QDir().mkpath(QString::fromUtf8(ORVO_SCREENSHOT_DIR));
    const QImage image = widget.grab().toImage();
    const QString path = QString::fromUtf8(ORVO_SCREENSHOT_DIR) + QStringLiteral("/") + name + QStringLiteral(".png");
    EXPECT_TRUE(image.save(path)) << path.toStdString();
    EXPECT_GT(distinctColors(image), 40) << name.toStdString() << " looks blank";
    return image;
}

class WindowTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        manager.initialize();
        auth = std::make_unique<AuthenticationService>(manager, clock);
        // As in the running agent: both servers up; a test stops them itself.
        httpServer.setRunning(true);
        webSocketServer.setRunning(true);
    }

    void TearDown() override
    {
        window.reset();
        if (auth->isAuthenticated())
            QCoro::waitFor(auth->logout());
    }

    MainWindowServices services()
    {
        return MainWindowServices { *auth, language, appearance, httpServer, webSocketServer, notifications,
            [this] { return std::make_shared<BaseUIService>(*auth, manager, SessionPolicy::classic()); } };
    }

    // A shown window, as the application brings it up.
    ClassicMainWindow& openWindow()
    {
        window = std::make_unique<ClassicMainWindow>(services());
        window->activate();
        return *window;
    }

    static SoftHSMToken& token() { return SoftHSMEnvironment::token(); }

    WindowTestManager manager;
    FakeClock clock;
    ScriptedPrompt prompt;
    std::unique_ptr<AuthenticationService> auth;
    LanguageService language { "en" };
    AppearanceSettings appearance;
    ServerStatus httpServer { 6210 };
    ServerStatus webSocketServer { 8181 };
    NotificationCenter notifications;
    std::unique_ptr<ClassicMainWindow> window;
};

} // namespace orvo::test
