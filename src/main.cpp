// Entry point of the signing agent.
#include "core/AppConfig.h"
#include "core/Log.h"

#include <QApplication>

#include <cstdlib>

int main(int argc, char* argv[])
{
    // Without a display the agent still serves pages; its dialogs render offscreen.
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") && !std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);

    QApplication app(argc, argv);
    QApplication::setApplicationName("OrvoTokenManager");
    QApplication::setOrganizationName("OrvoTokenManager");
    QApplication::setQuitOnLastWindowClosed(false);

    orvo::AppConfig::registerDefaults();
    orvo::Log::debug("🚀", "OrvoTokenManager starting");
    return app.exec();
}
