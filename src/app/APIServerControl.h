// The one hold both settings screens have on the two loopback servers: the API switch and the
// auto-start flag kept in the settings, the stored ports, starting (HTTP first, the WebSocket
// server only after it), stopping and restarting both, and the text of the last failed start.
// Lives as long as its screen; the servers are the application's.
#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace orvo
{

class HTTPServerService;
class WebSocketService;

// Starts the HTTP server and then, once it listens, the WebSocket server; a failed HTTP start
// leaves the WebSocket server as it was. The text of the failure, if any. The servers outlive the
// screens that ask, so a start once asked for ends whole.
QCoro::Task<std::optional<std::string>> startBothServers(HTTPServerService& http, WebSocketService& webSocket);

class APIServerControl : public QObject
{
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds restartPause { 500 };

    // The ports a start uses: those the servers hold (the main window's screen), or the stored
    // ones, handed to the servers first (the settings sheet, where they are typed).
    enum class Ports { servers, stored };

    APIServerControl(HTTPServerService& http, WebSocketService& webSocket, QObject* parent = nullptr);
    APIServerControl(HTTPServerService& http, WebSocketService& webSocket, Ports ports, QObject* parent = nullptr);

    // "apiServerEnabled": true unless stored false. Turning it on starts both servers; turning
    // it off stops both, wherever they were started, and clears the message.
    bool apiEnabled() const;
    void setAPIEnabled(bool enabled);
    // "autoStartAPI", stored only.
    bool autoStart() const;
    void setAutoStart(bool autoStart);

    // "httpPort" / "wsPort" as stored (any integer the user typed), 6210 / 8181 when unset.
    std::int64_t httpPort() const;
    std::int64_t wsPort() const;
    void setHTTPPort(std::int64_t port);
    void setWSPort(std::int64_t port);
    // 1 to 65535.
    static bool isPort(std::int64_t value) { return value >= 1 && value <= 65535; }

    bool isStarting() const { return startsRunning_ > 0; }
    const std::optional<std::string>& errorMessage() const { return errorMessage_; }
    // Stop is offered while either server runs, Start while neither does.
    bool anyRunning() const;

    // HTTP, then WebSocket; a failed HTTP start leaves the WebSocket server as it was. A server
    // already running returns at once, so a second start does no harm. With the stored ports, a
    // port out of range is refused with a message and nothing starts, and a server running on
    // another port restarts to take the stored one.
    void start();
    void stop();
    // Stop both, pause restartPause, start both.
    void restart();

signals:
    // Any of the above, a server's running state, its clients or its port changed.
    void changed();

private:
    QCoro::Task<> startBoth();

    HTTPServerService& http_;
    WebSocketService& webSocket_;
    Ports ports_;
    int startsRunning_ = 0;
    std::optional<std::string> errorMessage_;
};

} // namespace orvo
