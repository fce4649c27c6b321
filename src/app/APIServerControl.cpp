#include "app/APIServerControl.h"

#include "platform/AppConfig.h"
#include "server/http/HTTPServerService.h"
#include "server/ws/WebSocketService.h"

#include <QPointer>
#include <exception>

namespace orvo
{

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
    // The servers outlive the screen; only the screen's own state needs it alive.
    HTTPServerService* http = &http_;
    WebSocketService* webSocket = &webSocket_;
    std::optional<std::string> failure;
    try {
        auto starting = http->start();
        co_await std::move(starting);
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (!failure) {
        try {
            webSocket->start();
        } catch (const std::exception& error) {
            failure = error.what();
        }
    }
    if (!self)
        co_return;
    self->errorMessage_ = std::move(failure);
    self->isStarting_ = false;
    emit self->changed();
}

void APIServerControl::stop()
{
    http_.stop();
    webSocket_.stop();
    errorMessage_.reset();
    emit changed();
}

} // namespace orvo
