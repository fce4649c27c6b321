// The composition root: builds the agent's services, hands each its collaborators and owns them
// for the life of the process.
#pragma once

#include <QObject>
#include <memory>

namespace orvo
{

class AuthenticationService;
class BaseUIService;
class HTTPServerService;
class KeychainService;
class LanguageService;
class PKCS11Manager;
class QtFileSaveChooser;
class SignaturePINDialogController;
class StatusBarManager;
class TokenMonitorService;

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

private:
    // Servers come up after the token monitor and the authentication service, HTTP first; each
    // is built above with the services it answers from and started here.
    void startHTTPServer();
    void startWebSocketServer();
    void stopServers();

    // One loaded PKCS#11 module per process: the manager is process-wide.
    PKCS11Manager& pkcs11_;
    // The interface language is read by texts everywhere; the process has one.
    LanguageService& language_;
    // A stateless front of the Secret Service worker.
    KeychainService& keychain_;
    std::unique_ptr<QtFileSaveChooser> fileChooser_;
    std::unique_ptr<SignaturePINDialogController> pinDialog_;
    std::unique_ptr<AuthenticationService> authentication_;
    std::unique_ptr<TokenMonitorService> tokenMonitor_;
    std::unique_ptr<BaseUIService> uiService_;
    std::unique_ptr<StatusBarManager> statusBar_;
    std::unique_ptr<HTTPServerService> httpServer_;
    bool started_ = false;
};

} // namespace orvo
