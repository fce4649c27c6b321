#include "app/Application.h"

#include "app/AppearanceSettings.h"
#include "app/QtFileOpenChooser.h"
#include "app/QtFileSaveChooser.h"
#include "app/ServerStatus.h"
#include "app/SignaturePINDialogController.h"
#include "app/StatusBarManager.h"
#include "app/UIBusinessService.h"
#include "core/Log.h"
#include "l10n/LanguageService.h"
#include "platform/AppConfig.h"
#include "platform/EndpointFileLogger.h"
#include "platform/KeychainService.h"
#include "platform/LogExport.h"
#include "platform/NotificationCenter.h"
#include "platform/Paths.h"
#include "platform/SecretService.h"
#include "server/http/HTTPServerService.h"
#include "server/ws/NativeActionHandler.h"
#include "server/ws/WebSocketService.h"
#include "signing/CertificateImportService.h"
#include "signing/CertificateService.h"
#include "signing/SigningService.h"
#include "token/AuthenticationService.h"
#include "token/PKCS11Manager.h"
#include "token/TokenMonitorService.h"
#include "virtual/store/ActiveSignCertStore.h"
#include "virtual/store/InstallationKey.h"
#include "virtual/store/LocalPFXStorage.h"

#include <QPointer>

namespace orvo
{

namespace
{

// A port from the settings; a number no port can have gives the default.
quint16 portSetting(std::int64_t value, quint16 fallback)
{
    return value > 0 && value <= 65535 ? quint16(value) : fallback;
}

// HTTP first, then the WebSocket server. A failure is logged once and ends the start: the agent
// keeps running with what started, and a failed HTTP start leaves the WebSocket server down.
QCoro::Task<> startLogged(HTTPServerService* http, QPointer<WebSocketService> webSocket)
{
    try {
        auto start = http->start();
        co_await std::move(start);
        if (webSocket)
            webSocket->start();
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
    , fileOpenChooser_(std::make_unique<QtFileOpenChooser>())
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
    uiActions_ = actions;
    uiService_
        = std::make_unique<BaseUIService>(*authentication_, pkcs11_, SessionPolicy::classic(), std::move(actions));

    statusBar_ = std::make_unique<StatusBarManager>();
    statusBar_->setup(authentication_.get(), tokenMonitor_.get());

    buildSigningServices();
    activeCertificate_ = std::make_unique<ActiveSignCertStore>(SettingsStore::shared(), NotificationCenter::shared());

    httpServer_ = std::make_unique<HTTPServerService>(HTTPServerService::Options::fromSettings());
    httpServer_->setup(authentication_.get(), &pkcs11_);

    // The native sign action answers its error path until a token signer is built.
    nativeActions_ = std::make_unique<NativeActionHandler>(
        NativeActionHandler::Services { authentication_.get(), &pkcs11_, nullptr, nullptr });
    webSocketServer_ = std::make_unique<WebSocketService>(EndpointFileLogger::shared(), *nativeActions_, nullptr);
    webSocketServer_->observeTokenEvents(*tokenMonitor_);
    webSocketServer_->setPort(portSetting(AppConfig::wsPort(), WebSocketService::defaultPort));
    webSocketServer_->setAdditionalPort(
        portSetting(AppConfig::intValue(WebSocketService::additionalPortKey, WebSocketService::defaultAdditionalPort),
            WebSocketService::defaultAdditionalPort));

    appearance_ = std::make_unique<AppearanceSettings>();
    // The window shows each server's configured port until it runs, then the bound one.
    httpStatus_ = std::make_unique<ServerStatus>(httpServer_->port());
    HTTPServerService* http = httpServer_.get();
    ServerStatus* httpStatus = httpStatus_.get();
    connect(http, &HTTPServerService::isRunningChanged, httpStatus, [http, httpStatus](bool running) {
        httpStatus->setPort(http->port());
        httpStatus->setRunning(running);
    });
    webSocketStatus_ = std::make_unique<ServerStatus>(webSocketServer_->port());
    WebSocketService* ws = webSocketServer_.get();
    ServerStatus* wsStatus = webSocketStatus_.get();
    const auto followWebSocket = [ws, wsStatus] {
        const std::vector<quint16> bound = ws->listeningPorts();
        wsStatus->setPort(bound.empty() ? ws->port() : bound.front());
        wsStatus->setRunning(ws->isRunning());
    };
    connect(ws, &WebSocketService::isRunningChanged, wsStatus, followWebSocket);
    connect(ws, &WebSocketService::portChanged, wsStatus, followWebSocket);
}

void Application::buildSigningServices()
{
    const auto support = Paths::applicationSupport();
    try {
        const InstallationKey key = loadInstallationKeyBlocking(&SecretService::shared(), support);
        pfxStorage_ = std::make_unique<LocalPFXStorage>(support / LocalPFXStorage::fileName, SecretSealer(key),
            AppConfig::secret(LocalPFXStorage::scrambleKeySetting));
    } catch (const std::exception& error) {
        Log::debug(std::string("❌ Kept PFX files unavailable, certificate services are off: ") + error.what());
        return;
    }
    softwareSigner_ = std::make_unique<SigningService>(*pfxStorage_);
    certificates_ = std::make_unique<CertificateService>(pkcs11_, *softwareSigner_, *pfxStorage_);
    certificateImport_ = std::make_unique<CertificateImportService>(pkcs11_, *softwareSigner_, *pfxStorage_);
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
    startServers();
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

void Application::startServers()
{
    if (!AppConfig::apiServerEnabled())
        return;
    [[maybe_unused]] auto starting = startLogged(httpServer_.get(), webSocketServer_.get());
}

std::shared_ptr<BaseUIService> Application::makeUIService()
{
    return std::make_shared<BaseUIService>(*authentication_, pkcs11_, SessionPolicy::classic(), uiActions_);
}

MainWindowServices Application::mainWindowServices()
{
    MainWindowServices services { *authentication_, language_, *appearance_, *httpStatus_, *webSocketStatus_,
        NotificationCenter::shared(), [this] { return std::shared_ptr<UIBusinessService>(makeUIService()); } };
    if (CertificateService* certificates = certificates_.get()) {
        services.tokenCertificates = [certificates](std::uint64_t session, std::string tokenID) {
            return certificates->getCertificates(session, std::move(tokenID));
        };
    }
    services.activeCertificate = activeCertificate_.get();
    services.httpService = httpServer_.get();
    services.webSocketService = webSocketServer_.get();
    services.logs = uiService_.get();
    services.pkcs11 = &pkcs11_;
    services.certificateImport = certificateImport_.get();
    services.fileOpenChooser = fileOpenChooser_.get();
    return services;
}

void Application::stopServers()
{
    httpServer_->stop();
    webSocketServer_->stop();
}

} // namespace orvo
