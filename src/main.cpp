// Entry point of the signing agent.
#include "app/LanguageService.h"
#include "app/QtFileSaveChooser.h"
#include "app/SignaturePINDialogController.h"
#include "app/StatusBarManager.h"
#include "core/AppConfig.h"
#include "core/EndpointFileLogger.h"
#include "core/Log.h"
#include "core/LogExport.h"
#include "core/Paths.h"
#include "token/AuthenticationService.h"
#include "token/PINPrompt.h"
#include "token/TokenMonitorService.h"
#include "token/UIBusinessService.h"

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

    // The token layer reaches the shell only through these registrations.
    PINPrompt::setShared(&SignaturePINDialogController::shared());
    UIBusinessService::registerLanguageSetter([](const std::string& code) {
        if (const auto language = appLanguageFromRaw(code))
            LanguageService::shared().setCurrentLanguage(*language);
    });
    static QtFileSaveChooser fileChooser;
    LogExporting::registerActions({
        [] { LogExporter::saveWithPanel(fileChooser); },
        [] { LogExporter::shareWithPicker(fileChooser); },
        [] { LogExporter::revealInFileManager(fileChooser); },
    });

    auto& monitor = TokenMonitorService::shared();
    StatusBarManager::shared().setup(&AuthenticationService::shared(), &monitor);
    monitor.startMonitoring();
    EndpointFileLogger::shared();

    const int status = app.exec();
    EndpointFileLogger::shared().waitUntilIdle();
    return status;
}
