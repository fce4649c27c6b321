// Entry point of the signing agent.
#include "app/LanguageService.h"
#include "app/QtFileSaveChooser.h"
#include "app/SignaturePINDialogController.h"
#include "app/StatusBarManager.h"
#include "core/AppConfig.h"
#include "core/EndpointFileLogger.h"
#include "core/Log.h"
#include "core/LogExport.h"
#include "core/NotificationCenter.h"
#include "server/ws/NativeActionHandler.h"
#include "server/ws/WebSocketService.h"
#include "token/AuthenticationService.h"
#include "token/PINPrompt.h"
#include "token/TokenMonitorService.h"
#include "token/UIBusinessService.h"

#include <QApplication>
#include <QTimer>
#include <cstdlib>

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

    // --- WebSocket server: started after the HTTP server; belongs in the composition root. ---
    NativeActionHandler nativeActions({ &AuthenticationService::shared(), &PKCS11Manager::shared(), nullptr, nullptr });
    WebSocketService webSocketServer(EndpointFileLogger::shared(), nativeActions, nullptr);
    webSocketServer.observeTokenEvents(NotificationCenter::shared());
    // Tests and second instances move the server off its fixed ports.
    if (const int port = qEnvironmentVariableIntValue("ORVO_WS_PORT"); port > 0 && port < 65536)
        webSocketServer.setPort(quint16(port));
    if (const int port = qEnvironmentVariableIntValue("ORVO_WS_ADDITIONAL_PORT"); port > 0 && port < 65536)
        webSocketServer.setAdditionalPort(quint16(port));
    if (AppConfig::apiServerEnabled()) {
        QTimer::singleShot(0, &webSocketServer, [&webSocketServer] {
            try {
                webSocketServer.start();
                Log::debug("✅ API servers started");
            } catch (const std::exception& error) {
                Log::debug("❌ Failed to start API servers:", error.what());
            }
        });
    }
    // --- end of the WebSocket server's start ---

    const int status = app.exec();
    webSocketServer.stop();
    EndpointFileLogger::shared().waitUntilIdle();
    return status;
}
