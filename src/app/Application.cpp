#include "app/Application.h"

#include "app/QtFileSaveChooser.h"
#include "app/SignaturePINDialogController.h"
#include "app/StatusBarManager.h"
#include "app/UIBusinessService.h"
#include "core/Log.h"
#include "l10n/LanguageService.h"
#include "platform/AppConfig.h"
#include "platform/EndpointFileLogger.h"
#include "platform/KeychainService.h"
#include "platform/LogExport.h"
#include "server/ws/NativeActionHandler.h"
#include "server/ws/WebSocketService.h"
#include "token/AuthenticationService.h"
#include "token/PKCS11Manager.h"
#include "token/TokenMonitorService.h"

#include <QtGlobal>

namespace orvo
{

Application::Application(QObject* parent)
    : QObject(parent)
    , pkcs11_(PKCS11Manager::shared())
    , language_(LanguageService::shared())
    , keychain_(KeychainService::shared())
    , fileChooser_(std::make_unique<QtFileSaveChooser>())
    , pinDialog_(std::make_unique<SignaturePINDialogController>())
{
    authentication_ = std::make_unique<AuthenticationService>(pkcs11_, keychain_, SessionClock::system());
    authentication_->setPINPrompt(pinDialog_.get());

    tokenMonitor_ = std::make_unique<TokenMonitorService>(TokenMonitorService::slotSource(pkcs11_));

    QtFileSaveChooser* chooser = fileChooser_.get();
    LanguageService* language = &language_;
    UIServiceActions actions;
    actions.setLanguage = [language](const std::string& code) {
        if (const auto chosen = appLanguageFromRaw(code))
            language->setCurrentLanguage(*chosen);
    };
    actions.saveLogs = [chooser] { LogExporter::saveWithPanel(*chooser); };
    actions.shareLogs = [chooser] { LogExporter::shareWithPicker(*chooser); };
    actions.revealLogs = [chooser] { LogExporter::revealInFileManager(*chooser); };
    uiService_
        = std::make_unique<BaseUIService>(*authentication_, pkcs11_, SessionPolicy::classic(), std::move(actions));

    statusBar_ = std::make_unique<StatusBarManager>();
    statusBar_->setup(authentication_.get(), tokenMonitor_.get());

    // The native sign action answers its error path until a token signer is built.
    nativeActions_ = std::make_unique<NativeActionHandler>(
        NativeActionHandler::Services { authentication_.get(), &pkcs11_, nullptr, nullptr });
    webSocketServer_ = std::make_unique<WebSocketService>(EndpointFileLogger::shared(), *nativeActions_, nullptr);
    webSocketServer_->observeTokenEvents(*tokenMonitor_);
    // Tests and a second instance move the server off its fixed ports.
    if (const int port = qEnvironmentVariableIntValue("ORVO_WS_PORT"); port > 0 && port < 65536)
        webSocketServer_->setPort(quint16(port));
    if (const int port = qEnvironmentVariableIntValue("ORVO_WS_ADDITIONAL_PORT"); port > 0 && port < 65536)
        webSocketServer_->setAdditionalPort(quint16(port));
}

Application::~Application()
{
    stop();
}

void Application::start()
{
    if (started_)
        return;
    started_ = true;
    EndpointFileLogger::shared();
    tokenMonitor_->startMonitoring();
    startHTTPServer();
    startWebSocketServer();
}

void Application::stop()
{
    if (!started_)
        return;
    started_ = false;
    stopServers();
    tokenMonitor_->stopMonitoring();
    EndpointFileLogger::shared().waitUntilIdle();
}

void Application::startHTTPServer() { }

void Application::startWebSocketServer()
{
    if (!AppConfig::apiServerEnabled())
        return;
    try {
        webSocketServer_->start();
        Log::debug("✅ API servers started");
    } catch (const std::exception& error) {
        Log::debug("❌ Failed to start API servers:", error.what());
    }
}

void Application::stopServers()
{
    webSocketServer_->stop();
}

} // namespace orvo
