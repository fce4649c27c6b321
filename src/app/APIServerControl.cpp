/*
 * Ties a settings screen to the two shared loopback servers, reading and writing their settings
 * through AppConfig and SettingsStore. Each setter and each forwarded server signal ends in
 * changed(). start() counts the start, clears the old message and launches the startBoth
 * coroutine. startBoth checks the stored ports and hands them to the servers when the control uses
 * them, then awaits startBothServers and keeps any failure text. stop() acts on both servers at
 * once; restart() starts again after restartPause.
 */
#include "app/APIServerControl.h"

#include "platform/AppConfig.h"
#include "platform/SettingsStore.h"
#include "server/http/HTTPServerService.h"
#include "server/ws/WebSocketService.h"

#include <QPointer>
#include <QTimer>
#include <exception>

namespace orvo
{

QCoro::Task<std::optional<std::string>> startBothServers(HTTPServerService& http, WebSocketService& webSocket)
{
    // Pointers, not the references: the caller may be gone when the HTTP start ends.
    HTTPServerService* httpServer = &http;
    WebSocketService* webSocketServer = &webSocket;
    try {
        // An exception from the HTTP start skips the WebSocket start; a standard exception gives
        // its own text, anything else the fixed text.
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
    : APIServerControl(http, webSocket, Ports::servers, parent)
{
}

APIServerControl::APIServerControl(HTTPServerService& http, WebSocketService& webSocket, Ports ports, QObject* parent)
    : QObject(parent)
    , http_(http)
    , webSocket_(webSocket)
    , ports_(ports)
{
    // Server changes the screen did not cause, such as a client connecting or a port moving, also
    // reach it as changed().
    connect(&http_, &HTTPServerService::isRunningChanged, this, &APIServerControl::changed);
    connect(&http_, &HTTPServerService::connectedClientsChanged, this, &APIServerControl::changed);
    connect(&http_, &HTTPServerService::httpsRunningChanged, this, &APIServerControl::changed);
    connect(&webSocket_, &WebSocketService::isRunningChanged, this, &APIServerControl::changed);
    connect(&webSocket_, &WebSocketService::connectedClientsChanged, this, &APIServerControl::changed);
    connect(&webSocket_, &WebSocketService::portChanged, this, &APIServerControl::changed);
}

bool APIServerControl::apiEnabled() const
{
    return AppConfig::apiServerEnabled();
}

void APIServerControl::setAPIEnabled(bool enabled)
{
    // Read before the write: storing the value already held only announces, so a repeated switch
    // never starts or stops a server twice.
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
    // Only stored; no server is started or stopped here.
    SettingsStore::shared().write(Settings::autoStartAPI, autoStart);
    emit changed();
}

std::int64_t APIServerControl::httpPort() const
{
    return AppConfig::httpPort();
}

std::int64_t APIServerControl::wsPort() const
{
    return AppConfig::wsPort();
}

void APIServerControl::setHTTPPort(std::int64_t port)
{
    // Stored unchecked; a value out of range is refused only when startBoth runs with the stored
    // ports.
    SettingsStore::shared().write(Settings::httpPort, port);
    emit changed();
}

void APIServerControl::setWSPort(std::int64_t port)
{
    SettingsStore::shared().write(Settings::wsPort, port);
    emit changed();
}

bool APIServerControl::anyRunning() const
{
    return http_.isRunning() || webSocket_.isRunning();
}

void APIServerControl::start()
{
    // A counter rather than a flag keeps isStarting() true until the last of overlapping starts
    // ends. The task is not awaited; startBoth reports through changed().
    ++startsRunning_;
    errorMessage_.reset();
    emit changed();
    [[maybe_unused]] auto running = startBoth();
}

QCoro::Task<> APIServerControl::startBoth()
{
    // Tells whether this control was destroyed while the start was awaited, in which case no
    // member is touched afterwards.
    QPointer<APIServerControl> self(this);
    std::optional<std::string> failure;
    const std::int64_t httpPort = this->httpPort();
    const std::int64_t wsPort = this->wsPort();
    // Checked before any server is stopped. For example, HTTP 70000 gives "Port must be a number
    // from 1 to 65535 (HTTP 70000, WebSocket 8181)" and nothing starts.
    if (ports_ == Ports::stored && (!isPort(httpPort) || !isPort(wsPort))) {
        failure = "Port must be a number from 1 to 65535 (HTTP " + std::to_string(httpPort) + ", WebSocket "
            + std::to_string(wsPort) + ")";
    } else {
        // Only the settings sheet's control hands ports to the servers; the main window's starts
        // them on the ports they hold.
        if (ports_ == Ports::stored) {
            // A server still listening on another port restarts to take the new one.
            if (http_.isRunning() && http_.port() != quint16(httpPort))
                http_.stop();
            if (webSocket_.isRunning() && webSocket_.port() != quint16(wsPort))
                webSocket_.stop();
            http_.setPort(quint16(httpPort));
            webSocket_.setPort(quint16(wsPort));
        }
        auto starting = startBothServers(http_, webSocket_);
        failure = co_await std::move(starting);
    }
    if (!self)
        co_return;
    // A failure replaces the message; a success leaves it as start() cleared it.
    if (failure)
        errorMessage_ = std::move(failure);
    --startsRunning_;
    emit changed();
}

void APIServerControl::stop()
{
    http_.stop();
    webSocket_.stop();
    errorMessage_.reset();
    emit changed();
}

void APIServerControl::restart()
{
    stop();
    // The timer's context is this object, so a control destroyed during the pause does not start
    // the servers.
    QTimer::singleShot(restartPause, this, &APIServerControl::start);
}

} // namespace orvo

#include "moc_APIServerControl.cpp"
