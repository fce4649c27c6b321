// The composition root: builds the agent's services and the windows they ask the user through
// (the PIN and consent dialogs, the file choosers, the status item), hands each its collaborators
// through their seams and owns them for the life of the process; at start it brings up the status
// item, the token monitor and the servers, and keeps the activation policy and the status item in
// step with the login.
#pragma once

#include "app/AppActivation.h"
#include "app/MainWindowServices.h"
#include "app/UIBusinessService.h"

#include <QObject>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace orvo
{

class ActiveSignCertStore;
class AppearanceSettings;
class AuthenticationService;
class SigningPINPolicy;
class BaseUIService;
class CMSVerifier;
class CertificateImportService;
class CertificateService;
class DeviceEventWatcher;
class ReaderEvents;
class ConsentDialogController;
class ChangePINViewModel;
class HTTPServerService;
class ImportCertificateViewModel;
class InstallationKeySource;
class KMSClient;
class KeychainService;
class LanguageService;
class LocalPFXStorage;
class NativeActionHandler;
class NativeMessagingChannel;
class NativeCertificateSource;
class SessionKeySigner;
class OrvoProtocolHandler;
class OriginConsent;
class PKCS11Manager;
class QtFileOpenChooser;
class QtFileSaveChooser;
class SessionActivity;
class ServerStatus;
class SignaturePINDialogController;
class TimedPINPrompt;
class SigningService;
class StatusBarManager;
class StatusItem;
class TokenCSRService;
class TokenMonitorService;
class TokenDirectory;
class TokenSigner;
class DesktopNotifications;
class DialogAttention;
class TrayHostWatch;
class VirtualBlockStore;
class VirtualPinExpiryService;
class VirtualTokenService;
class VirtualTokenStore;
class WebSocketService;

class Application : public QObject
{
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds menuRefreshInterval { 1000 };
    static constexpr std::chrono::milliseconds windowActivationDelay { 500 };

    // Seams for tests; the defaults are the desktop's.
    struct Options {
        // Brings the main window forward; the first top-level QMainWindow when empty.
        AppActivation::WindowRaiser raiseWindow;
        // The status item; a tray icon when empty.
        std::function<std::unique_ptr<StatusItem>()> makeStatusItem;
        // The menu's quit; QCoreApplication::quit when empty.
        std::function<void()> quit;
    };

    // Everything is built and wired here; nothing runs until start(). Needs the QApplication.
    explicit Application(QObject* parent = nullptr);
    explicit Application(Options options, QObject* parent = nullptr);
    ~Application() override;

    // In this order: the status item and its menu, the token monitor, the activation policy and
    // the once-a-second refresh; the servers start right after, HTTP first, unless the
    // apiServerEnabled setting is off. `showWindow` false (a start at login) leaves the window
    // closed; the tray brings it.
    void start(bool showWindow = true);
    // Stops the refresh, the HTTP server, then the WebSocket server and the monitor, and lets the
    // endpoint log write out what it holds.
    void stop();

    // The activation policy follows the login (accessory only while logged in with no PIN change
    // pending), then the status item is refreshed. Runs on every login change and whenever the
    // status item says it has work due (StatusBarManager::nextRefreshIn), not on a fixed beat.
    void updateStatusMenu();
    // Whether the refresh timer is armed, and when it fires (tests).
    std::optional<std::chrono::milliseconds> statusRefreshDueForTesting() const;

    PKCS11Manager& pkcs11() { return pkcs11_; }
    AuthenticationService& authentication() { return *authentication_; }
    SigningPINPolicy& pinPolicy() { return *pinPolicy_; }
    TokenMonitorService& tokenMonitor() { return *tokenMonitor_; }
    // The facade of the application's own screens (classic session policy).
    BaseUIService& uiService() { return *uiService_; }
    SignaturePINDialogController& pinDialog() { return *pinDialog_; }
    // Asks the user before an untrusted page acts or reads identifying data.
    ConsentDialogController& consentDialog() { return *consentDialog_; }
    OriginConsent& originConsent() { return *originConsent_; }
    StatusBarManager& statusBar() { return *statusBar_; }
    LanguageService& language() { return language_; }
    HTTPServerService& httpServer() { return *httpServer_; }
    WebSocketService& webSocketServer() { return *webSocketServer_; }
    NativeMessagingChannel& extensionChannel() { return *extensionChannel_; }
    AppActivation& activation() { return *activation_; }
    // The PIN and consent dialogs followed while they wait without the keyboard.
    DialogAttention& dialogAttention() { return *attention_; }
    SessionActivity& sessionActivity() { return *sessionActivity_; }
    LocalPFXStorage& pfxStorage() { return *pfxStorage_; }
    // The key that seals virtual tokens and kept PFX passwords, fetched when first needed.
    InstallationKeySource& installationKeys() { return *installationKeys_; }
    SigningService& softwareSigner() { return *softwareSigner_; }
    TokenSigner& tokenSigner() { return *tokenSigner_; }
    CertificateService& certificateService() { return *certificateService_; }
    CertificateImportService& certificateImportService() { return *importService_; }

    // The forms of the change-PIN and import screens, one per screen.
    std::unique_ptr<ChangePINViewModel> makeChangePINViewModel(QObject* parent = nullptr);
    std::unique_ptr<ImportCertificateViewModel> makeImportCertificateViewModel(QObject* parent = nullptr);
    AppearanceSettings& appearance() { return *appearance_; }
    ActiveSignCertStore& activeCertificate() { return *activeCertificate_; }
    VirtualTokenService& virtualTokens() { return *virtualTokens_; }
    KMSClient& kmsClient() { return *kmsClient_; }
    VirtualPinExpiryService& virtualPinAge() { return *pinAge_; }
    // The servers as the window shows them.
    ServerStatus& httpServerStatus() { return *httpStatus_; }
    ServerStatus& webSocketServerStatus() { return *webSocketStatus_; }
    // A new facade over the same session, with the classic policy: one per login screen.
    std::shared_ptr<BaseUIService> makeUIService();
    // Everything the main window is built from.
    MainWindowServices mainWindowServices();

signals:
    // Both servers are listening (HTTPS may follow once its identity is ready).
    void serversStarted();

private:
    // The constructor's parts, in the order they run.
    void buildLogin();
    void buildUIService();
    void buildSigning();
    void buildVirtualTokens();
    void buildServers();
    void buildServerStatus();

    void startServers();
    void stopServers();
    // The change handlers of the login: isAuthenticated and requiresPINChange.
    void authenticationChanged();
    // The dialogs followed, the notices and the status item's waiting entry wired together.
    void buildDialogAttention();
    // Arms the status refresh for when the status item next has work, or disarms it.
    void scheduleStatusRefresh();

    Options options_;
    // One loaded PKCS#11 module per process: the manager is process-wide.
    PKCS11Manager& pkcs11_;
    // The interface language is read by texts everywhere; the process has one.
    LanguageService& language_;
    // A stateless front of the Secret Service worker.
    KeychainService& keychain_;
    std::unique_ptr<QtFileSaveChooser> fileChooser_;
    std::unique_ptr<QtFileOpenChooser> fileOpenChooser_;
    std::unique_ptr<SignaturePINDialogController> pinDialog_;
    // The PIN dialog as requests ask it: one nobody answers in time ends.
    std::unique_ptr<TimedPINPrompt> timedPINDialog_;
    std::unique_ptr<ConsentDialogController> consentDialog_;
    std::unique_ptr<OriginConsent> originConsent_;
    std::unique_ptr<AppActivation> activation_;
    std::unique_ptr<DesktopNotifications> notices_;
    std::unique_ptr<TrayHostWatch> trayHosts_;
    std::unique_ptr<DialogAttention> attention_;
    std::unique_ptr<SessionActivity> sessionActivity_;
    std::unique_ptr<AuthenticationService> authentication_;
    std::unique_ptr<SigningPINPolicy> pinPolicy_;
    std::unique_ptr<TokenMonitorService> tokenMonitor_;
    std::unique_ptr<DeviceEventWatcher> deviceEvents_;
    std::unique_ptr<ReaderEvents> readerEvents_;
    std::unique_ptr<TokenDirectory> tokenDirectory_;
    std::unique_ptr<BaseUIService> uiService_;
    std::shared_ptr<InstallationKeySource> installationKeys_;
    std::shared_ptr<LocalPFXStorage> pfxStorage_;
    std::unique_ptr<SigningService> softwareSigner_;
    std::unique_ptr<TokenSigner> tokenSigner_;
    std::unique_ptr<CertificateService> certificateService_;
    std::unique_ptr<CertificateImportService> importService_;
    std::unique_ptr<TokenCSRService> csrService_;
    std::unique_ptr<CMSVerifier> cmsVerifier_;
    std::unique_ptr<KMSClient> kmsClient_;
    std::unique_ptr<VirtualTokenStore> virtualStore_;
    std::unique_ptr<VirtualBlockStore> virtualBlocks_;
    std::unique_ptr<VirtualPinExpiryService> pinAge_;
    std::unique_ptr<ActiveSignCertStore> activeCertificate_;
    std::unique_ptr<VirtualTokenService> virtualTokens_;
    std::unique_ptr<StatusBarManager> statusBar_;
    std::unique_ptr<HTTPServerService> httpServer_;
    std::unique_ptr<NativeCertificateSource> nativeCertificates_;
    std::unique_ptr<SessionKeySigner> nativeSigner_;
    std::unique_ptr<NativeActionHandler> nativeActions_;
    std::unique_ptr<OrvoProtocolHandler> commandProtocol_;
    std::unique_ptr<WebSocketService> webSocketServer_;
    std::unique_ptr<NativeMessagingChannel> extensionChannel_;
    QTimer menuTimer_;
    std::unique_ptr<AppearanceSettings> appearance_;
    std::unique_ptr<ServerStatus> httpStatus_;
    std::unique_ptr<ServerStatus> webSocketStatus_;
    UIServiceActions uiActions_;
    bool started_ = false;
    std::uint64_t startGeneration_ = 0;
    bool seenAuthenticated_ = false;
    bool seenRequiresPINChange_ = false;
};

} // namespace orvo
