// Entry point of the signing agent.
#include "app/Application.h"
#include "core/Log.h"
#include "platform/AppConfig.h"
#include "platform/Paths.h"

#include <QApplication>
#include <cstdio>
#include <cstdlib>

int main(int argc, char* argv[])
{
    using namespace orvo;

    // Settings, data and logs live only in private folders: without them the agent does not start.
    try {
        SettingsStore::shared();
        Paths::applicationSupport();
        Paths::logs();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "OrvoTokenManager cannot start: %s\n", error.what());
        return 1;
    }

    // Without a display the agent still serves pages; its dialogs render offscreen.
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") && !std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);

    QApplication app(argc, argv);
    QApplication::setApplicationName("OrvoTokenManager");
    QApplication::setOrganizationName("OrvoTokenManager");
    QApplication::setApplicationVersion(PROJECT_VERSION);
    QApplication::setQuitOnLastWindowClosed(false);

    AppConfig::registerDefaults();
    Log::debug("🚀", "OrvoTokenManager starting");

    Application application;
    application.start();
    const int status = app.exec();
    application.stop();
    return status;
}
