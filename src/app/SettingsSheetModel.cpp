#include "app/SettingsSheetModel.h"

#include "app/APIServerControl.h"
#include "core/Origin.h"
#include "platform/AppConfig.h"
#include "server/http/HTTPServerService.h"
#include "server/ws/WebSocketService.h"

#include <QPointer>
#include <QTimer>

namespace orvo
{

SettingsSheetModel::SettingsSheetModel(HTTPServerService& http, WebSocketService& webSocket, QObject* parent)
    : QObject(parent)
    , http_(http)
    , webSocket_(webSocket)
{
    connect(&http_, &HTTPServerService::isRunningChanged, this, &SettingsSheetModel::changed);
    connect(&http_, &HTTPServerService::connectedClientsChanged, this, &SettingsSheetModel::changed);
    connect(&http_, &HTTPServerService::httpsRunningChanged, this, &SettingsSheetModel::changed);
    connect(&webSocket_, &WebSocketService::isRunningChanged, this, &SettingsSheetModel::changed);
    connect(&webSocket_, &WebSocketService::connectedClientsChanged, this, &SettingsSheetModel::changed);
    connect(&webSocket_, &WebSocketService::portChanged, this, &SettingsSheetModel::changed);
}

bool SettingsSheetModel::apiServerEnabled() const
{
    return AppConfig::apiServerEnabled();
}

void SettingsSheetModel::setAPIServerEnabled(bool enabled)
{
    SettingsStore::shared().write(Settings::apiServerEnabled, enabled);
    if (enabled) {
        startServers();
        return;
    }
    http_.stop();
    webSocket_.stop();
    errorMessage_.reset();
    emit changed();
}

bool SettingsSheetModel::autoStartAPI() const
{
    return AppConfig::autoStartAPI();
}

std::vector<std::string> SettingsSheetModel::trustedOrigins() const
{
    return AppConfig::trustedOrigins();
}

std::optional<std::string> SettingsSheetModel::unusableTrustedOrigin() const
{
    for (const std::string& entry : AppConfig::trustedOrigins()) {
        const OriginCheck check = checkOrigin(entry);
        if (!check.canonical)
            return entry + ": " + check.problem;
    }
    return std::nullopt;
}

std::optional<std::string> SettingsSheetModel::setTrustedOrigins(const std::string& lines)
{
    QStringList origins;
    std::size_t start = 0;
    while (start <= lines.size()) {
        const std::size_t end = std::min(lines.find('\n', start), lines.size());
        const std::string line = lines.substr(start, end - start);
        start = end + 1;
        if (line.find_first_not_of(" \t\r") == std::string::npos)
            continue;
        const OriginCheck check = checkOrigin(line);
        if (!check.canonical)
            return line + ": " + check.problem;
        if (!origins.contains(QString::fromStdString(*check.canonical)))
            origins.push_back(QString::fromStdString(*check.canonical));
    }
    if (origins.isEmpty())
        SettingsStore::shared().remove(Settings::trustedOrigins.key);
    else
        SettingsStore::shared().setValue(Settings::trustedOrigins.key, origins);
    emit changed();
    return std::nullopt;
}

void SettingsSheetModel::setAutoStartAPI(bool autoStart)
{
    SettingsStore::shared().write(Settings::autoStartAPI, autoStart);
    emit changed();
}

bool SettingsSheetModel::allowRemoteConnections() const
{
    return AppConfig::allowRemoteConnections();
}

std::int64_t SettingsSheetModel::httpPort() const
{
    return AppConfig::httpPort();
}

std::int64_t SettingsSheetModel::wsPort() const
{
    return AppConfig::wsPort();
}

void SettingsSheetModel::setHTTPPort(std::int64_t port)
{
    SettingsStore::shared().write(Settings::httpPort, port);
    emit changed();
}

void SettingsSheetModel::setWSPort(std::int64_t port)
{
    SettingsStore::shared().write(Settings::wsPort, port);
    emit changed();
}

bool SettingsSheetModel::anyRunning() const
{
    return http_.isRunning() || webSocket_.isRunning();
}

void SettingsSheetModel::startServers()
{
    isStarting_ = true;
    errorMessage_.reset();
    emit changed();
    [[maybe_unused]] auto task = startBoth();
}

QCoro::Task<> SettingsSheetModel::startBoth()
{
    QPointer<SettingsSheetModel> self(this);
    ++startsRunning_;
    std::optional<std::string> failure;
    const std::int64_t httpPort = this->httpPort();
    const std::int64_t wsPort = this->wsPort();
    if (!isPort(httpPort) || !isPort(wsPort)) {
        failure = "Port must be a number from 1 to 65535 (HTTP " + std::to_string(httpPort) + ", WebSocket "
            + std::to_string(wsPort) + ")";
    } else {
        // A server still listening on another port restarts to take the new one.
        if (http_.isRunning() && http_.port() != quint16(httpPort))
            http_.stop();
        if (webSocket_.isRunning() && webSocket_.port() != quint16(wsPort))
            webSocket_.stop();
        http_.setPort(quint16(httpPort));
        webSocket_.setPort(quint16(wsPort));
        auto starting = startBothServers(http_, webSocket_);
        failure = co_await std::move(starting);
    }
    if (!self)
        co_return;
    if (failure)
        errorMessage_ = failure;
    isStarting_ = --startsRunning_ > 0;
    emit changed();
}

void SettingsSheetModel::stopServers()
{
    http_.stop();
    webSocket_.stop();
    errorMessage_.reset();
    emit changed();
}

void SettingsSheetModel::restartServers()
{
    http_.stop();
    webSocket_.stop();
    errorMessage_.reset();
    emit changed();
    QTimer::singleShot(restartPause, this, &SettingsSheetModel::startServers);
}

} // namespace orvo

#include "moc_SettingsSheetModel.cpp"
