// What the composition root hands the main window: the services its faces observe and call.
#pragma once

#include <functional>
#include <memory>

namespace orvo
{

class AppearanceSettings;
class AuthenticationService;
class LanguageService;
class NotificationCenter;
class ServerStatus;
class UIBusinessService;

struct MainWindowServices {
    AuthenticationService& authentication;
    LanguageService& language;
    AppearanceSettings& appearance;
    ServerStatus& httpServer;
    ServerStatus& webSocketServer;
    NotificationCenter& notifications;
    // A new UI business service for each login screen.
    std::function<std::shared_ptr<UIBusinessService>()> makeUIService;
};

} // namespace orvo
