// The settings sheet's hold on the two loopback servers: the API switch, the two stored ports
// (handed to the servers just before each start from the sheet), start, stop, restart, and the
// text of the last failed start.
#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvo
{

class HTTPServerService;
class WebSocketService;

class SettingsSheetModel : public QObject
{
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds restartPause { 500 };

    SettingsSheetModel(HTTPServerService& http, WebSocketService& webSocket, QObject* parent = nullptr);

    // "apiServerEnabled". Switching on starts both servers with the stored ports; off stops both.
    bool apiServerEnabled() const;
    void setAPIServerEnabled(bool enabled);
    // "autoStartAPI": shown and stored only.
    bool autoStartAPI() const;
    void setAutoStartAPI(bool autoStart);
    // "allowRemoteConnections": shown, not changed here.
    bool allowRemoteConnections() const;

    // "httpPort" / "wsPort" as stored (any integer the user typed), 6210 / 8181 when unset.
    std::int64_t httpPort() const;
    std::int64_t wsPort() const;
    void setHTTPPort(std::int64_t port);
    void setWSPort(std::int64_t port);
    // 1 to 65535.
    static bool isPort(std::int64_t value) { return value >= 1 && value <= 65535; }

    // "trustedOrigins": the pages that may sign without the agent's consent and PIN dialogs. Each
    // line of the text is one origin (scheme://host[:port]); blank lines are skipped. Stores the
    // canonical forms and answers nothing, or leaves the setting as it was and answers the first
    // line that is not an origin with the reason. Holds from the next request.
    std::vector<std::string> trustedOrigins() const;
    std::optional<std::string> setTrustedOrigins(const std::string& lines);
    // The first stored entry that is not an origin (written in the file by hand), with why: it
    // trusts nothing, and the sheet says so when it opens.
    std::optional<std::string> unusableTrustedOrigin() const;

    bool isStartingServers() const { return isStarting_; }
    const std::optional<std::string>& errorMessage() const { return errorMessage_; }
    bool anyRunning() const;

    // Hands the stored ports to the servers and starts HTTP, then WebSocket; an HTTP failure
    // skips the WebSocket server, a WebSocket failure leaves HTTP running. A stored port out of
    // range is refused with a message and nothing starts. A running server restarts to take a
    // changed port.
    void startServers();
    void stopServers();
    // Stop both, pause restartPause, start both.
    void restartServers();

signals:
    void changed();

private:
    QCoro::Task<> startBoth();

    HTTPServerService& http_;
    WebSocketService& webSocket_;
    bool isStarting_ = false;
    int startsRunning_ = 0;
    std::optional<std::string> errorMessage_;
};

} // namespace orvo
