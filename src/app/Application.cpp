/*
 * Builds the agent's services in dependency order. The process-wide PKCS#11 manager, language
 * service and keychain come first. The authentication service gets the PIN dialog as its prompt,
 * and the UI facade, status bar and HTTP server are each handed the services they answer from.
 * started_ guards start() and stop(), so a repeat does nothing, and the destructor calls stop(). A
 * failed server start is only logged.
 */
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
#include "server/http/HTTPServerService.h"
#include "token/AuthenticationService.h"
#include "token/PKCS11Manager.h"
#include "token/TokenMonitorService.h"

namespace orvo
{

namespace
{

// A failure is logged and the agent keeps running without the server.
QCoro::Task<> startLogged(HTTPServerService* server)
{
    try {
        auto start = server->start();
        co_await std::move(start);
        Log::debug("✅ API servers started");
    } catch (const std::exception& error) {
        Log::debug(std::string("❌ Failed to start API servers: ") + error.what());
    }
}

} // namespace

Application::Application(QObject* parent)
    : QObject(parent)
    , pkcs11_(PKCS11Manager::shared())
    , language_(LanguageService::shared())
    , keychain_(KeychainService::shared())
    , fileChooser_(std::make_unique<QtFileSaveChooser>())
    , pinDialog_(std::make_unique<SignaturePINDialogController>())
{
    // pinDialog_ is declared before authentication_, so it is destroyed after the service that
    // holds its pointer.
    authentication_ = std::make_unique<AuthenticationService>(pkcs11_, keychain_, SessionClock::system());
    authentication_->setPINPrompt(pinDialog_.get());

    tokenMonitor_ = std::make_unique<TokenMonitorService>(TokenMonitorService::slotSource(pkcs11_));

    // The actions capture plain pointers: the chooser is owned here and the language service is
    // process-wide.
    QtFileSaveChooser* chooser = fileChooser_.get();
    LanguageService* language = &language_;
    UIServiceActions actions;
    actions.setLanguage = [language](const std::string& code) {
        // An unknown language code is ignored.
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

    httpServer_ = std::make_unique<HTTPServerService>(HTTPServerService::Options::fromSettings());
    httpServer_->setup(authentication_.get(), &pkcs11_);
}

Application::~Application()
{
    // Stopping here lets the endpoint log write out what it holds before the services are
    // destroyed.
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

void Application::startHTTPServer()
{
    // With the API switch off, nothing starts. The returned task is dropped and finishes on its
    // own.
    if (!AppConfig::apiServerEnabled())
        return;
    [[maybe_unused]] auto starting = startLogged(httpServer_.get());
}

void Application::startWebSocketServer() { }

void Application::stopServers()
{
    httpServer_->stop();
}

} // namespace orvo
