// The composition root: builds the agent's services, hands each its collaborators and owns them
// for the life of the process.
#pragma once

#include "app/MainWindowServices.h"
#include "app/UIBusinessService.h"

#include <QObject>
#include <memory>

namespace orvo
{

class ActiveSignCertStore;
class AppearanceSettings;
class CertificateImportService;
class CertificateService;
class AuthenticationService;
class BaseUIService;
class HTTPServerService;
class KeychainService;
class LanguageService;
class LocalPFXStorage;
class NativeActionHandler;
class PKCS11Manager;
class QtFileOpenChooser;
class QtFileSaveChooser;
class ServerStatus;
class SignaturePINDialogController;
class SigningService;
class StatusBarManager;
class TokenMonitorService;
class WebSocketService;

class Application : public QObject
{
    Q_OBJECT
public:
    // Everything is built and wired here; nothing runs until start(). Needs the QApplication.
    explicit Application(QObject* parent = nullptr);
    ~Application() override;

    // Starts the endpoint log and the token monitor, then the HTTP and WebSocket servers.
    void start();
    // Stops the servers and the monitor, then lets the endpoint log write out what it holds.
    void stop();

    PKCS11Manager& pkcs11() { return pkcs11_; }
    AuthenticationService& authentication() { return *authentication_; }
    TokenMonitorService& tokenMonitor() { return *tokenMonitor_; }
    // The facade of the application's own screens (classic session policy).
    BaseUIService& uiService() { return *uiService_; }
    SignaturePINDialogController& pinDialog() { return *pinDialog_; }
    StatusBarManager& statusBar() { return *statusBar_; }
    LanguageService& language() { return language_; }
    HTTPServerService& httpServer() { return *httpServer_; }
    WebSocketService& webSocketServer() { return *webSocketServer_; }
    AppearanceSettings& appearance() { return *appearance_; }
    ActiveSignCertStore& activeCertificate() { return *activeCertificate_; }
    // Absent when the kept PFX files cannot be opened (no installation key).
    CertificateService* certificates() { return certificates_.get(); }
    CertificateImportService* certificateImport() { return certificateImport_.get(); }
    // The servers as the window shows them.
    ServerStatus& httpServerStatus() { return *httpStatus_; }
    ServerStatus& webSocketServerStatus() { return *webSocketStatus_; }
    // A new facade over the same session, with the classic policy: one per login screen.
    std::shared_ptr<BaseUIService> makeUIService();
    // Everything the main window is built from.
    MainWindowServices mainWindowServices();

private:
    // Servers come up after the token monitor and the authentication service, HTTP first; each
    // is built above with the services it answers from and started here.
    void startServers();
    // The kept PFX files and the certificate services over the token and them.
    void buildSigningServices();
    void stopServers();

    // One loaded PKCS#11 module per process: the manager is process-wide.
    PKCS11Manager& pkcs11_;
    // The interface language is read by texts everywhere; the process has one.
    LanguageService& language_;
    // A stateless front of the Secret Service worker.
    KeychainService& keychain_;
    std::unique_ptr<QtFileSaveChooser> fileChooser_;
    std::unique_ptr<QtFileOpenChooser> fileOpenChooser_;
    std::unique_ptr<SignaturePINDialogController> pinDialog_;
    std::unique_ptr<AuthenticationService> authentication_;
    std::unique_ptr<TokenMonitorService> tokenMonitor_;
    std::unique_ptr<BaseUIService> uiService_;
    std::unique_ptr<StatusBarManager> statusBar_;
    std::unique_ptr<HTTPServerService> httpServer_;
    std::unique_ptr<NativeActionHandler> nativeActions_;
    std::unique_ptr<WebSocketService> webSocketServer_;
    std::unique_ptr<AppearanceSettings> appearance_;
    std::unique_ptr<ServerStatus> httpStatus_;
    std::unique_ptr<ServerStatus> webSocketStatus_;
    UIServiceActions uiActions_;
    std::unique_ptr<LocalPFXStorage> pfxStorage_;
    std::unique_ptr<SigningService> softwareSigner_;
    std::unique_ptr<CertificateService> certificates_;
    std::unique_ptr<CertificateImportService> certificateImport_;
    std::unique_ptr<ActiveSignCertStore> activeCertificate_;
    bool started_ = false;
};

} // namespace orvo
