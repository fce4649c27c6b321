// Entry point of the signing agent.
#include "app/LanguageService.h"
#include "app/QtFileSaveChooser.h"
#include "app/SignaturePINDialogController.h"
#include "app/StatusBarManager.h"
#include "core/AppConfig.h"
#include "core/EndpointFileLogger.h"
#include "core/Log.h"
#include "core/LogExport.h"
#include "server/http/HTTPServerService.h"
#include "token/AuthenticationService.h"
#include "token/PINPrompt.h"
#include "token/TokenMonitorService.h"
#include "token/UIBusinessService.h"

#include <QApplication>
#include <cstdlib>

namespace
{

// The API server starts after the token monitor; a failure is logged and the agent keeps running.
QCoro::Task<> startAPIServers(orvo::HTTPServerService& httpServer)
{
    if (!orvo::AppConfig::apiServerEnabled())
        co_return;
    try {
        auto start = httpServer.start();
        co_await std::move(start);
        orvo::Log::debug("✅ API servers started");
    } catch (const std::exception& error) {
        orvo::Log::debug(std::string("❌ Failed to start API servers: ") + error.what());
    }
}

} // namespace

int main(int argc, char* argv[])
{
    using namespace orvo;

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

    // ---- HTTP API server: belongs in the composition root's server hook once it exists ----
    HTTPServerService httpServer(HTTPServerService::Options::fromSettings());
    httpServer.setup(&AuthenticationService::shared(), &PKCS11Manager::shared());
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &httpServer, &HTTPServerService::stop);
    [[maybe_unused]] auto servers = startAPIServers(httpServer);
    // ---- end of the HTTP API server ----

    const int status = app.exec();
    EndpointFileLogger::shared().waitUntilIdle();
    return status;
}
