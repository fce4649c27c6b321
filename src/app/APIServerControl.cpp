#include "app/APIServerControl.h"

#include "platform/AppConfig.h"
#include "server/http/HTTPServerService.h"
#include "server/ws/WebSocketService.h"

#include <QPointer>
#include <exception>

namespace orvo
{

QCoro::Task<std::optional<std::string>> startBothServers(HTTPServerService& http, WebSocketService& webSocket)
{
    // Pointers, not the references: the caller may be gone when the HTTP start ends.
    HTTPServerService* httpServer = &http;
    WebSocketService* webSocketServer = &webSocket;
    try {
        auto starting = httpServer->start();
        co_await std::move(starting);
        webSocketServer->start();
    } catch (const std::exception& error) {
        co_return std::string(error.what());
    } catch (...) {
        co_return std::string("Failed to start server");
    }
    co_return std::nullopt;
}

APIServerControl::APIServerControl(HTTPServerService& http, WebSocketService& webSocket, QObject* parent)
    : QObject(parent)
    , http_(http)
    , webSocket_(webSocket)
{
    connect(&http_, &HTTPServerService::isRunningChanged, this, &APIServerControl::changed);
    connect(&webSocket_, &WebSocketService::isRunningChanged, this, &APIServerControl::changed);
    connect(&webSocket_, &WebSocketService::portChanged, this, &APIServerControl::changed);
}

bool APIServerControl::apiEnabled() const
{
    return AppConfig::apiServerEnabled();
}

void APIServerControl::setAPIEnabled(bool enabled)
{
    const bool was = apiEnabled();
    SettingsStore::shared().write(Settings::apiServerEnabled, enabled);
    if (enabled == was) {
        emit changed();
        return;
    }
    if (enabled) {
        start();
        return;
    }
    stop();
}

bool APIServerControl::autoStart() const
{
    return AppConfig::autoStartAPI();
}

void APIServerControl::setAutoStart(bool autoStart)
{
    SettingsStore::shared().write(Settings::autoStartAPI, autoStart);
    emit changed();
}

bool APIServerControl::anyRunning() const
{
    return http_.isRunning() || webSocket_.isRunning();
}

void APIServerControl::start()
{
    isStarting_ = true;
    errorMessage_.reset();
    emit changed();
    [[maybe_unused]] auto running = startBoth();
}

QCoro::Task<> APIServerControl::startBoth()
{
    QPointer<APIServerControl> self(this);
    auto starting = startBothServers(http_, webSocket_);
    std::optional<std::string> failure = co_await std::move(starting);
    if (!self)
        co_return;
    errorMessage_ = std::move(failure);
    isStarting_ = false;
    emit changed();
}

void APIServerControl::stop()
{
    http_.stop();
    webSocket_.stop();
    errorMessage_.reset();
    emit changed();
}

} // namespace orvo

#include "moc_APIServerControl.cpp"
