// What the composition root hands the main window: the services its faces observe and call.
#pragma once

#include "app/CertificateListViewModel.h"

#include <QObject>
#include <functional>
#include <memory>

class QString;
class QWidget;

namespace orvo
{

class ActiveSignCertStore;
class AppearanceSettings;
class ChangePINViewModel;
class ImportCertificateViewModel;
class AuthenticationService;
class HTTPServerService;
class LanguageService;
class LogExporting;
class NotificationCenter;
class OriginConsent;
class ServerStatus;
class SessionClock;
class TokenMonitorService;
class UIBusinessService;
class WebSocketService;

struct MainWindowServices {
    AuthenticationService& authentication;
    LanguageService& language;
    AppearanceSettings& appearance;
    ServerStatus& httpServer;
    ServerStatus& webSocketServer;
    NotificationCenter& notifications;
    // A new UI business service for each login screen.
    std::function<std::shared_ptr<UIBusinessService>()> makeUIService;

    // The panel's screens. Whatever is left out here, a screen does without: no certificates
    // to list, no active certificate to mark, no servers to switch, no logs to export.
    CertificateListViewModel::TokenCertificates tokenCertificates {};
    CertificateListViewModel::VirtualCertificates virtualCertificates {};
    ActiveSignCertStore* activeCertificate = nullptr;
    HTTPServerService* httpService = nullptr;
    WebSocketService* webSocketService = nullptr;
    LogExporting* logs = nullptr;
    // The "Allow" and "Deny" given to pages in this session, to list and forget (one origin or
    // all); no list and no button without it.
    OriginConsent* pageAnswers = nullptr;
    // The forms of the change-PIN and import screens, one per screen, owned by the caller.
    std::function<std::unique_ptr<ChangePINViewModel>(QObject* parent)> makeChangePINViewModel {};
    std::function<std::unique_ptr<ImportCertificateViewModel>(QObject* parent)> makeImportViewModel {};
    // The login screen follows it (tokens plugged in and pulled out, pcscd started or stopped);
    // without it the screen lists the slots when shown and on its refresh button only.
    const TokenMonitorService* tokenMonitor = nullptr;
    // The session countdown's clock; the system's when absent.
    SessionClock* clock = nullptr;
    // The virtual-token manager for the panel's route, made with its (translated) title, the way
    // back home and the panel's body; the route shows a placeholder without it.
    std::function<QWidget*(const QString& title, std::function<void()> onClose, QWidget* parent)> virtualTokenScreen {};
};

} // namespace orvo
