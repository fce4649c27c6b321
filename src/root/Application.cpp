#include "root/Application.h"

#include "app/AppearanceSettings.h"
#include "app/ChangePINViewModel.h"
#include "app/ImportCertificateViewModel.h"
#include "app/ServerStatus.h"
#include "app/UIBusinessService.h"
#include "core/Conversions.h"
#include "core/Log.h"
#include "core/Paths.h"
#include "l10n/LanguageService.h"
#include "platform/AppConfig.h"
#include "platform/BackgroundCall.h"
#include "platform/DesktopNotifications.h"
#include "platform/DeviceEventWatcher.h"
#include "platform/EndpointFileLogger.h"
#include "platform/KeychainService.h"
#include "platform/LogExport.h"
#include "platform/NetworkInfo.h"
#include "platform/NotificationCenter.h"
#include "platform/SecretService.h"
#include "platform/SettingsStore.h"
#include "platform/TrayHostWatch.h"
#include "server/common/OriginConsent.h"
#include "server/http/HTTPServerService.h"
#include "server/http/Routes.h"
#include "server/ws/NativeActionHandler.h"
#include "server/ws/NativeMessagingChannel.h"
#include "server/ws/OrvoProtocolHandler.h"
#include "server/ws/WebSocketService.h"
#include "signing/CMSVerifier.h"
#include "signing/CertificateImportService.h"
#include "signing/CertificateService.h"
#include "signing/SignatureAlgorithm.h"
#include "signing/SigningService.h"
#include "signing/TokenCSRService.h"
#include "signing/TokenSigner.h"
#include "store/ActiveSignCertStore.h"
#include "store/InstallationKey.h"
#include "store/InstallationKeySource.h"
#include "store/LocalPFXStorage.h"
#include "store/SecretSealer.h"
#include "store/VirtualBlockStore.h"
#include "store/VirtualPinExpiryService.h"
#include "store/VirtualTokenStore.h"
#include "token/AuthenticationService.h"
#include "token/PKCS11Manager.h"
#include "token/ReaderEvents.h"
#include "token/SessionActivity.h"
#include "token/TimedPINPrompt.h"
#include "token/TokenDirectory.h"
#include "token/TokenMonitorService.h"
#include "ui/shell/ConsentDialogController.h"
#include "ui/shell/DialogAttention.h"
#include "ui/shell/MainWindowRaiser.h"
#include "ui/shell/QtFileOpenChooser.h"
#include "ui/shell/QtFileSaveChooser.h"
#include "ui/shell/SignaturePINDialogController.h"
#include "ui/shell/StatusBarManager.h"
#include "usecase/SessionSigner.h"
#include "usecase/SigningPINPolicy.h"
#include "virtual/KMSClient.h"
#include "virtual/VirtualTokenService.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QPointer>
#include <cstdio>

namespace orvo
{

namespace
{

// The installation's PFX store; its passwords open once the installation key is had.
std::shared_ptr<LocalPFXStorage> openPFXStorage(std::shared_ptr<InstallationKeySource> keys)
{
    const std::filesystem::path folder = Paths::applicationSupport();
    const std::string scrambleKey = AppConfig::secret(Settings::pfxStorageScrambleKey);
    return std::make_shared<LocalPFXStorage>(folder / LocalPFXStorage::fileName, std::move(keys), scrambleKey);
}

// The native protocol's certificate list: the certificate service on the login session.
class SessionCertificates : public NativeCertificateSource
{
public:
    SessionCertificates(CertificateService& service, SessionActivity& activity)
        : service_(service)
        , activity_(activity)
    {
    }

    QCoro::Task<std::vector<CertificateInfo>> certificates(std::uint64_t sessionID, std::string tokenID) override
    {
        const auto busy = activity_.begin(sessionID);
        auto reading = service_.getCertificates(CK_SESSION_HANDLE(sessionID), std::move(tokenID));
        co_return co_await std::move(reading);
    }

private:
    CertificateService& service_;
    SessionActivity& activity_;
};

} // namespace

Application::Application(QObject* parent)
    : Application(Options {}, parent)
{
}

namespace
{

// How long a page's request waits for its dialog's answer (the settings', read at start).
std::chrono::milliseconds dialogTimeout()
{
    return std::chrono::seconds(SettingsStore::shared().read(Settings::dialogTimeoutSeconds));
}

} // namespace

Application::Application(Options options, QObject* parent)
    : QObject(parent)
    , options_(std::move(options))
    , pkcs11_(PKCS11Manager::shared())
    , language_(LanguageService::shared())
    , keychain_(KeychainService::shared())
    , fileChooser_(std::make_unique<QtFileSaveChooser>())
    , fileOpenChooser_(std::make_unique<QtFileOpenChooser>())
    , pinDialog_(std::make_unique<SignaturePINDialogController>())
    , timedPINDialog_(std::make_unique<TimedPINPrompt>(pinDialog_.get(), dialogTimeout()))
    , consentDialog_(std::make_unique<ConsentDialogController>())
    , originConsent_(std::make_unique<OriginConsent>(consentDialog_.get()))
    , activation_(std::make_unique<AppActivation>(
          options_.raiseWindow ? options_.raiseWindow : AppActivation::WindowRaiser(&raiseFirstMainWindow)))
    , sessionActivity_(std::make_unique<SessionActivity>())
{
    originConsent_->setDialogTimeout(dialogTimeout());
    buildLogin();
    buildUIService();
    buildSigning();
    buildVirtualTokens();
    statusBar_ = std::make_unique<StatusBarManager>();
    buildDialogAttention();
    // A settled read and a change announced (import, token event) can bring the next refresh nearer.
    connect(statusBar_.get(), &StatusBarManager::certificatesLoadSettled, this, &Application::scheduleStatusRefresh);
    connect(statusBar_.get(), &StatusBarManager::refreshWanted, this, &Application::scheduleStatusRefresh);
    buildServers();
    // One shot, armed for when the status item next has work: an idle agent does not wake to find
    // nothing changed.
    menuTimer_.setSingleShot(true);
    connect(&menuTimer_, &QTimer::timeout, this, &Application::updateStatusMenu);

    appearance_ = std::make_unique<AppearanceSettings>();
    buildServerStatus();
}

void Application::buildDialogAttention()
{
    notices_ = std::make_unique<DesktopNotifications>(
        QGuiApplication::applicationDisplayName(), QGuiApplication::desktopFileName());
    trayHosts_ = std::make_unique<TrayHostWatch>();
    attention_ = std::make_unique<DialogAttention>(notices_.get());
    connect(pinDialog_.get(), &SignaturePINDialogController::dialogShown, attention_.get(),
        [this](QWidget* window) { attention_->follow(window, DialogAttention::Asks::pin); });
    connect(consentDialog_.get(), &ConsentDialogController::dialogShown, attention_.get(),
        [this](QDialog* window) { attention_->follow(window, DialogAttention::Asks::consent); });
    connect(attention_.get(), &DialogAttention::waitingChanged, statusBar_.get(), &StatusBarManager::setWaitingDialog);
    connect(
        statusBar_.get(), &StatusBarManager::waitingDialogChosen, attention_.get(), [this] { attention_->raise(); });
}

// The login, the PIN step over it, the token monitor that follows the slots and the PIN dialog
// that follows the monitor.
void Application::buildLogin()
{
    authentication_ = std::make_unique<AuthenticationService>(pkcs11_, SessionClock::system());
    pinPolicy_ = std::make_unique<SigningPINPolicy>(*authentication_);
    pinPolicy_->setPINPrompt(timedPINDialog_.get());
    seenAuthenticated_ = authentication_->isAuthenticated();
    seenRequiresPINChange_ = authentication_->requiresPINChange();
    connect(authentication_.get(), &AuthenticationService::authenticationStateChanged, this,
        &Application::authenticationChanged);

    tokenMonitor_ = std::make_unique<TokenMonitorService>(TokenMonitorService::slotSource(pkcs11_));
    // A PIN dialog for a token that is pulled out stops asking at once.
    pinDialog_->followTokens(*tokenMonitor_, [auth = authentication_.get()] { return auth->serviceGoneText(); });
    // USB device events wake the monitor; without them (no netlink in a sandbox) it keeps polling.
    deviceEvents_ = std::make_unique<DeviceEventWatcher>();
    if (deviceEvents_->isActive()) {
        tokenMonitor_->followDeviceEvents();
        connect(deviceEvents_.get(), &DeviceEventWatcher::devicesChanged, tokenMonitor_.get(),
            &TokenMonitorService::deviceEventArrived);
    }
    // pcscd's word of its readers and of itself wakes the monitor too, when the monitor runs.
    readerEvents_ = std::make_unique<ReaderEvents>();
    connect(
        readerEvents_.get(), &ReaderEvents::readersChanged, tokenMonitor_.get(), &TokenMonitorService::readersChanged);
    connect(
        readerEvents_.get(), &ReaderEvents::serviceChanged, tokenMonitor_.get(), &TokenMonitorService::readersChanged);
    tokenDirectory_ = std::make_unique<TokenDirectory>(pkcs11_);
}

// The login screens' facade and the log actions it offers, through the file choosers.
void Application::buildUIService()
{
    QtFileSaveChooser* chooser = fileChooser_.get();
    LanguageService* language = &language_;
    // Qt's own texts (file dialogs, message-box buttons) follow the chosen language too.
    installQtTranslation(language_.currentLanguage());
    connect(
        &language_, &LanguageService::changed, this, [language] { installQtTranslation(language->currentLanguage()); });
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
}

// The installation key, the kept PFX files and everything that signs, lists, imports or verifies.
void Application::buildSigning()
{
    // Fetched when first needed, on a worker: the servers never wait for the keychain, and a
    // keychain prompt holds up only what needs the key.
    installationKeys_ = installationKeySource(&SecretService::shared(), Paths::applicationSupport());
    installationKeys_->setObserver([](InstallationKeySource::State state, const std::string& text) {
        NotificationCenter::shared().post(Notifications::installationKeyStatus,
            { { QString::fromUtf8(Notifications::installationKeyStateKey.data(),
                    qsizetype(Notifications::installationKeyStateKey.size())),
                  int(state) },
                { QString::fromUtf8(Notifications::installationKeyTextKey.data(),
                      qsizetype(Notifications::installationKeyTextKey.size())),
                    QString::fromStdString(text) } });
    });
    pfxStorage_ = openPFXStorage(installationKeys_);
    // Without a named certificate, the kept PFX of the active signing certificate signs.
    SigningService::Options signing;
    signing.activeThumbprint = [this]() -> std::optional<std::string> {
        const auto current = activeCertificate_ ? activeCertificate_->current() : std::nullopt;
        if (!current || current->thumbprint.empty())
            return std::nullopt;
        return current->thumbprint;
    };
    softwareSigner_ = std::make_unique<SigningService>(*pfxStorage_, std::move(signing));
    tokenSigner_ = std::make_unique<TokenSigner>(pkcs11_, *softwareSigner_, *pfxStorage_);
    // Token listings leave the virtual tokens' certificates to the virtual side.
    certificateService_ = std::make_unique<CertificateService>(pkcs11_, *softwareSigner_, *pfxStorage_,
        [this] { return virtualTokens_ ? virtualTokens_->activeCertificates() : std::vector<Bytes> {}; });
    importService_ = std::make_unique<CertificateImportService>(pkcs11_, *softwareSigner_, *pfxStorage_);
    // verifyCMS trusts the system's roots and those a bank puts into the roots folder.
    TrustedRoots roots;
    const std::string rootsFolder = SettingsStore::shared().read(Settings::verifyRootsFolder);
    roots.folder = rootsFolder.empty() ? Paths::applicationSupport() / "roots" : std::filesystem::path(rootsFolder);
    cmsVerifier_ = std::make_unique<CMSVerifier>(std::move(roots));
    csrService_ = std::make_unique<TokenCSRService>(pkcs11_, *tokenSigner_);
}

// The virtual tokens, their stores and the bank's key service.
void Application::buildVirtualTokens()
{
    kmsClient_ = std::make_unique<KMSClient>();
    KMSClient* kms = kmsClient_.get();
    virtualStore_ = std::make_unique<VirtualTokenStore>(VirtualTokenStore::defaultFile(), installationKeys_);
    virtualBlocks_ = std::make_unique<VirtualBlockStore>(
        VirtualBlockStore::defaultFile(), [kms](const std::string& certSN, const std::string& action) {
            kms->notifyCertStatusFireAndForget(certSN, action);
        });
    pinAge_ = std::make_unique<VirtualPinExpiryService>(SettingsStore::shared());
    activeCertificate_ = std::make_unique<ActiveSignCertStore>(SettingsStore::shared());
    virtualTokens_ = std::make_unique<VirtualTokenService>(VirtualTokenService::Collaborators {
        *virtualStore_, *virtualBlocks_, *pinAge_, *activeCertificate_, *pfxStorage_, *softwareSigner_, *kms });
    virtualTokens_->setPINPrompt(timedPINDialog_.get());
    // What a killed write left is removed off the main thread; meanwhile such a file signs for nobody.
    [[maybe_unused]] auto checking = virtualTokens_->checkKeptFilesInBackground();
}

// Both servers and the extension's door, over one bag of services, one consent and one budget.
void Application::buildServers()
{
    httpServer_ = std::make_unique<HTTPServerService>(HTTPServerService::Options::fromSettings());
    httpServer_->setup(authentication_.get());
    httpServer_->setPINPolicy(pinPolicy_.get());
    // One bag of services for both servers.
    ServerServices services;
    services.auth = authentication_.get();
    services.pinPolicy = pinPolicy_.get();
    services.tokens = tokenDirectory_.get();
    services.certificates = certificateService_.get();
    services.tokenSigner = tokenSigner_.get();
    services.softwareSigner = softwareSigner_.get();
    services.importer = importService_.get();
    services.csrService = csrService_.get();
    services.virtualTokens = virtualTokens_.get();
    services.virtualStore = virtualStore_.get();
    services.activeCertificate = activeCertificate_.get();
    services.cmsVerifier = cmsVerifier_.get();
    services.activity = sessionActivity_.get();
    services.prompt = timedPINDialog_.get();
    services.consent = originConsent_.get();
    services.macAddresses = [] { return NetworkInfo::macAddresses(); };
    services.version = QCoreApplication::applicationVersion().toStdString();
    installRouteHandlers(*httpServer_, services);

    nativeCertificates_ = std::make_unique<SessionCertificates>(*certificateService_, *sessionActivity_);
    nativeSigner_ = std::make_unique<SessionSigner>(*tokenSigner_, *sessionActivity_);
    nativeActions_ = std::make_unique<NativeActionHandler>(NativeActionHandler::Services { authentication_.get(),
        tokenDirectory_.get(), nativeCertificates_.get(), nativeSigner_.get(), pinPolicy_.get() });
    commandProtocol_ = std::make_unique<OrvoProtocolHandler>(std::move(services));
    webSocketServer_
        = std::make_unique<WebSocketService>(EndpointFileLogger::shared(), *nativeActions_, commandProtocol_.get());
    webSocketServer_->observeTokenEvents(*tokenMonitor_);
    webSocketServer_->setConsent(originConsent_.get());
    // One budget of work held for pages, and one rate per requester, across both servers.
    webSocketServer_->setBudget(httpServer_->budget());
    webSocketServer_->setRates(httpServer_->rates());
    webSocketServer_->setPort(quint16(AppConfig::wsPort()));
    webSocketServer_->setAdditionalPort(quint16(SettingsStore::shared().read(Settings::wsAdditionalPort)));
    // The extension's door: the same handlers, consent, budget and rates as the WebSocket server.
    extensionChannel_ = std::make_unique<NativeMessagingChannel>(
        EndpointFileLogger::shared(), *nativeActions_, commandProtocol_.get());
    extensionChannel_->setConsent(originConsent_.get());
    extensionChannel_->setBudget(httpServer_->budget());
    extensionChannel_->setRates(httpServer_->rates());
}

// The servers as the window shows them.
void Application::buildServerStatus()
{
    // The window shows each server's configured port until it runs, then the bound one.
    httpStatus_ = std::make_unique<ServerStatus>(httpServer_->port());
    HTTPServerService* http = httpServer_.get();
    ServerStatus* httpStatus = httpStatus_.get();
    connect(http, &HTTPServerService::isRunningChanged, httpStatus, [http, httpStatus](bool running) {
        httpStatus->setPort(http->port());
        httpStatus->setRunning(running);
    });
    connect(http, &HTTPServerService::failedChanged, httpStatus, &ServerStatus::setFailed);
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
    connect(ws, &WebSocketService::failedChanged, wsStatus, &ServerStatus::setFailed);
}

Application::~Application()
{
    stop();
    // A token or parsing call still running holds references to the services below, and so does
    // the coroutine that awaits it: both end before the services do (the quit waits for the pool
    // all the same, only later).
    settleBackgroundCalls();
}

void Application::start(bool showWindow)
{
    if (started_)
        return;
    started_ = true;
    const std::uint64_t generation = ++startGeneration_;
    EndpointFileLogger::shared();

    // The item and its observers are in place before the first token check.
    CertificateService* certificates = certificateService_.get();
    StatusBarManager::Services bar;
    bar.auth = authentication_.get();
    bar.monitor = tokenMonitor_.get();
    bar.certificates = [certificates](std::uint64_t session, std::string tokenID) {
        return certificates->getCertificates(CK_SESSION_HANDLE(session), std::move(tokenID));
    };
    bar.activity = sessionActivity_.get();
    bar.activation = activation_.get();
    bar.trayHosts = trayHosts_.get();
    bar.makeItem = options_.makeStatusItem;
    bar.quit = options_.quit;
    statusBar_->setup(std::move(bar));
    // A server that could not start (its port taken) is said in the tray too, not only logged.
    const auto showServerProblem = [this] {
        const bool failed = httpServer_->hasFailed() || webSocketServer_->hasFailed();
        statusBar_->setServerProblem(
            failed ? LanguageService::text("The API servers could not start; see Settings") : QString());
    };
    connect(httpServer_.get(), &HTTPServerService::failedChanged, statusBar_.get(), showServerProblem);
    connect(webSocketServer_.get(), &WebSocketService::failedChanged, statusBar_.get(), showServerProblem);

    // Earlier versions kept token PINs in the keychain; a PIN lives in memory only now. Removed on
    // the keychain's worker, with no prompt and nothing waiting for it.
    [[maybe_unused]] auto forgetting = keychain_.removeEarlierPINs();

    tokenMonitor_->startMonitoring();
    if (readerEvents_->start()) {
        if (!deviceEvents_->isActive())
            tokenMonitor_->followDeviceEvents();
        tokenMonitor_->followReaderEvents();
        // The login's session is asked when a reader's card comes or goes, not each second.
        authentication_->followReaderEvents(*readerEvents_);
    }

    // The servers come up once start() has returned, as their own step of the event loop.
    QMetaObject::invokeMethod(
        this,
        [this, generation] {
            if (started_ && generation == startGeneration_)
                startServers();
        },
        Qt::QueuedConnection);

    if (authentication_->isAuthenticated()) {
        activation_->setPolicy(ActivationPolicy::accessory);
    } else {
        activation_->setPolicy(ActivationPolicy::regular);
        if (showWindow)
            QTimer::singleShot(windowActivationDelay, this, [this, generation] {
                if (started_ && generation == startGeneration_)
                    activation_->activateFirstWindow();
            });
    }
    menuTimer_.start(menuRefreshInterval);
}

void Application::stop()
{
    if (!started_)
        return;
    started_ = false;
    menuTimer_.stop();
    stopServers();
    readerEvents_->stop();
    tokenMonitor_->stopMonitoring();
    EndpointFileLogger::shared().waitUntilIdle();
}

namespace
{

// HTTP first, then the WebSocket server. A failure is logged once and ends the start: the agent
// keeps running with what started, and a failed HTTP start leaves the WebSocket server down.
QCoro::Task<> startInOrder(QPointer<HTTPServerService> http, QPointer<WebSocketService> webSocket,
    std::function<bool()> stillWanted, std::function<void()> started)
{
    try {
        auto start = http->start();
        co_await std::move(start);
        // A stop() while HTTP was starting: the WebSocket server stays down.
        if (!webSocket || !stillWanted())
            co_return;
        webSocket->start();
        Log::debug("✅ API servers started");
        started();
    } catch (const std::exception& error) {
        Log::debug(std::string("❌ Failed to start API servers: ") + error.what());
    }
}

} // namespace

void Application::startServers()
{
    if (!AppConfig::apiServerEnabled())
        return;
    // Pages reach the extension's door whether or not the loopback ports could be bound.
    // Said on the console too: the extension's only way to the agent is closed without it.
    std::string why;
    try {
        if (!extensionChannel_->start(Paths::nativeMessagingSocket()))
            why = extensionChannel_->errorString();
    } catch (const std::exception& error) {
        why = error.what();
    }
    if (!why.empty()) {
        Log::debug("❌ No extension channel:", why);
        std::fprintf(stderr, "OrvoTokenManager: the browser extension cannot reach this agent: %s\n", why.c_str());
    }
    QPointer<Application> self(this);
    const std::uint64_t generation = startGeneration_;
    [[maybe_unused]] auto starting = startInOrder(
        httpServer_.get(), webSocketServer_.get(),
        [self, generation] { return self && self->started_ && self->startGeneration_ == generation; },
        [self] {
            if (self)
                emit self->serversStarted();
        });
}

std::shared_ptr<BaseUIService> Application::makeUIService()
{
    return std::make_shared<BaseUIService>(*authentication_, pkcs11_, SessionPolicy::classic(), uiActions_);
}

MainWindowServices Application::mainWindowServices()
{
    MainWindowServices services { *authentication_, language_, *appearance_, *httpStatus_, *webSocketStatus_,
        NotificationCenter::shared(), [this] { return std::shared_ptr<UIBusinessService>(makeUIService()); } };
    CertificateService* certificates = certificateService_.get();
    SessionActivity* activity = sessionActivity_.get();
    services.tokenCertificates = [certificates, activity](std::uint64_t session,
                                     std::string tokenID) -> QCoro::Task<std::vector<CertificateInfo>> {
        // The once-a-second menu refresh leaves a session alone while it is read.
        const auto busy = activity->begin(session);
        auto reading = certificates->getCertificates(CK_SESSION_HANDLE(session), std::move(tokenID));
        co_return co_await std::move(reading);
    };
    VirtualTokenService* virtualTokens = virtualTokens_.get();
    services.virtualCertificates = [virtualTokens] {
        return CertificateListViewModel::virtualCertificates(virtualTokens->active(),
            [virtualTokens](const VirtualTokenRecord& record) { return virtualTokens->certificateInfo(record); });
    };
    services.activeCertificate = activeCertificate_.get();
    services.httpService = httpServer_.get();
    services.webSocketService = webSocketServer_.get();
    services.logs = uiService_.get();
    services.pageAnswers = originConsent_.get();
    services.tokenMonitor = tokenMonitor_.get();
    services.makeChangePINViewModel = [this](QObject* parent) { return makeChangePINViewModel(parent); };
    services.makeImportViewModel = [this](QObject* parent) { return makeImportCertificateViewModel(parent); };
    return services;
}

void Application::stopServers()
{
    httpServer_->stop();
    webSocketServer_->stop();
    extensionChannel_->stop();
}

void Application::updateStatusMenu()
{
    const bool loggedIn = authentication_->isAuthenticated() && !authentication_->requiresPINChange();
    activation_->setPolicy(loggedIn ? ActivationPolicy::accessory : ActivationPolicy::regular);
    statusBar_->notifyAuthenticationStateChanged();
    scheduleStatusRefresh();
}

std::optional<std::chrono::milliseconds> Application::statusRefreshDueForTesting() const
{
    if (!menuTimer_.isActive())
        return std::nullopt;
    return menuTimer_.remainingTimeAsDuration();
}

void Application::scheduleStatusRefresh()
{
    if (!started_)
        return;
    const std::optional<std::chrono::milliseconds> due = statusBar_->nextRefreshIn();
    if (!due) {
        menuTimer_.stop();
        return;
    }
    // An earlier refresh already armed stays: a stream of events must not keep pushing it away.
    if (menuTimer_.isActive() && menuTimer_.remainingTimeAsDuration() <= *due)
        return;
    // Checks seconds apart need no precision; the system may group them with other wake-ups.
    menuTimer_.setTimerType(*due >= std::chrono::seconds(10) ? Qt::VeryCoarseTimer : Qt::CoarseTimer);
    menuTimer_.start(*due);
}

void Application::authenticationChanged()
{
    const bool authenticated = authentication_->isAuthenticated();
    const bool requiresPINChange = authentication_->requiresPINChange();
    const bool authenticationChanged = authenticated != seenAuthenticated_;
    const bool pinChangeChanged = requiresPINChange != seenRequiresPINChange_;
    seenAuthenticated_ = authenticated;
    seenRequiresPINChange_ = requiresPINChange;
    // No decoded key of a kept PFX stays in memory past the session it signed for.
    if (authenticationChanged && !authenticated)
        softwareSigner_->forgetLoadedKeys();
    if (authenticationChanged || pinChangeChanged)
        updateStatusMenu();
    else
        scheduleStatusRefresh();
    if (pinChangeChanged && requiresPINChange)
        NotificationCenter::shared().post(Notifications::showChangePINFromMenu);
}

std::unique_ptr<ChangePINViewModel> Application::makeChangePINViewModel(QObject* parent)
{
    return std::make_unique<ChangePINViewModel>(ChangePINViewModel::Services { .auth = *authentication_,
                                                    .pkcs11 = pkcs11_,
                                                    .clock = SessionClock::system(),
                                                    .activity = sessionActivity_.get() },
        parent);
}

std::unique_ptr<ImportCertificateViewModel> Application::makeImportCertificateViewModel(QObject* parent)
{
    return std::make_unique<ImportCertificateViewModel>(
        ImportCertificateViewModel::Services { .importService = *importService_,
            .auth = *authentication_,
            .chooser = *fileOpenChooser_,
            .clock = SessionClock::system(),
            .activity = sessionActivity_.get() },
        parent);
}

} // namespace orvo

#include "moc_Application.cpp"
